#include "vistrel/core/download/download.hpp"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vistrel/core/download/hub.hpp"
#include "vistrel/core/download/testing/loopback_server.hpp"
#include "vistrel/files/file_ops.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::core::download {
namespace {

using testing::LoopbackServer;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Download, StreamsTheBodyIntoPlaceAndReportsItsDigest) {
  vistrel::testing::TempDir dir;
  const std::string body(3 << 20, 'm');  // larger than any one chunk
  LoopbackServer server([&](const std::string&) { return LoopbackServer::reply(200, "OK", body); });
  const auto folder = dir.path() / "a" / "b";
  auto got = download_file(*curl_http_client(), {.name = "model.onnx", .url = server.url("/m"), .folder = folder});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->path, folder / "model.onnx");
  EXPECT_EQ(got->bytes, body.size());
  EXPECT_EQ(slurp(got->path), body);
  EXPECT_FALSE(fs::exists(partial_path(folder, "model.onnx")));
  auto digest = file_sha256(got->path);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, got->sha256);
  // The same digest pinned passes.
  auto pinned = download_file(*curl_http_client(),
                              {.name = "model.onnx", .url = server.url("/m"), .folder = folder, .sha256 = got->sha256});
  EXPECT_TRUE(pinned) << pinned.error().message;
}

// Every refusal leaves neither the final file nor the partial one.
TEST(Download, RefusesErrorPagesEmptyBodiesAndWrongDigests) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<std::string> sha256;
    DownloadErrorKind kind;
    std::string text;  // with {url}
  };
  const std::vector<Case> cases = {
      {"404",
       LoopbackServer::reply(404, "Not Found", "<html>gone</html>", "text/html"),
       {},
       DownloadErrorKind::status,
       "download failed: HTTP 404 Not Found for {url}"},
      {"407",
       LoopbackServer::reply(407, "Proxy Authentication Required", "x"),
       {},
       DownloadErrorKind::status,
       "download failed: HTTP 407 Proxy Authentication Required for {url}; proxy authentication required, configure "
       "your corporate proxy credentials"},
      {"500",
       LoopbackServer::reply(500, "Internal Server Error", "x"),
       {},
       DownloadErrorKind::status,
       "download failed: HTTP 500 Internal Server Error for {url}"},
      {"302 without Location",
       LoopbackServer::reply(302, "Found", ""),
       {},
       DownloadErrorKind::status,
       "download failed: HTTP 302 Found for {url}; unexpected redirect, a captive portal or proxy may be intercepting "
       "the request"},
      {"html page",
       LoopbackServer::reply(200, "OK", "<html>login</html>", "text/html; charset=utf-8"),
       {},
       DownloadErrorKind::html,
       "download for m.bin returned an HTML page, not the model binary. a captive portal or corporate proxy is likely "
       "intercepting the request ({url})"},
      {"empty body",
       LoopbackServer::reply(200, "OK", ""),
       {},
       DownloadErrorKind::empty,
       "download returned empty body for m.bin"},
      {"digest", LoopbackServer::reply(200, "OK", "model bytes"), std::string(64, 'a'), DownloadErrorKind::checksum,
       "checksum mismatch for m.bin: expected " + std::string(64, 'a') + ", got "},
      {"cut body",
       LoopbackServer::cut_reply("half", 100),
       {},
       DownloadErrorKind::body,
       "failed reading m.bin download body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vistrel::testing::TempDir dir;
    LoopbackServer server([&](const std::string&) { return c.reply; });
    const auto url = server.url("/m.bin");
    auto got =
        download_file(*curl_http_client(), {.name = "m.bin", .url = url, .folder = dir.path(), .sha256 = c.sha256});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
    std::string want = c.text;
    if (auto at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, url);
    EXPECT_TRUE(got.error().message.starts_with(want)) << got.error().message;
    EXPECT_FALSE(fs::exists(dir.path() / "m.bin"));
    EXPECT_FALSE(fs::exists(partial_path(dir.path(), "m.bin")));
  }
}

TEST(Download, ARefusedConnectionCarriesTheBlockedHint) {
  int port = 0;
  {
    LoopbackServer gone([](const std::string&) { return std::string(); });
    port = gone.port();
  }
  vistrel::testing::TempDir dir;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/m";
  auto got = download_file(*curl_http_client(), {.name = "m", .url = url, .folder = dir.path()});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, DownloadErrorKind::request);
  EXPECT_EQ(got.error().message,
            "failed to download m from " + url + ": " + std::string(kHintBlocked) + " (Couldn't connect to server)");
}

TEST(Download, NetworkHints) {
  struct Case {
    const char* name;
    HttpClientError error;
    std::optional<std::string_view> hint;
  };
  auto err = [](std::string message, int code = 0, int os = 0) {
    HttpClientError e{std::move(message)};
    e.curl_code = code;
    e.os_errno = os;
    return e;
  };
  const std::vector<Case> cases = {
      {"resolve code", err("Could not resolve host: x", CURLE_COULDNT_RESOLVE_HOST), kHintDns},
      {"curl time-out", err("Timeout was reached", CURLE_OPERATION_TIMEDOUT), kHintLongTimeout},
      {"os time-out", err("Failure when receiving data from the peer", 0, ETIMEDOUT), kHintLongTimeout},
      {"tls code", err("SSL peer certificate or SSH remote key was not OK", CURLE_PEER_FAILED_VERIFICATION), kHintTls},
      {"receive code", err("Failure when receiving data", CURLE_RECV_ERROR), kHintBlocked},
      // Without a code, the words; TLS words win over DNS words.
      {"tls and dns words", err("dns lookup through a tls proxy failed"), kHintTls},
      {"dns words", err("failed to lookup address information: Name or service not known"), kHintDns},
      {"blocked words", err("Connection reset by peer"), kHintBlocked},
      {"timeout words", err("operation timed out"), kHintShortTimeout},
      {"nothing", err("something else"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(network_hint(c.error), c.hint);
  }
  EXPECT_EQ(status_hint(401), status_hint(403));
  EXPECT_EQ(status_hint(511), "; captive portal, sign in to your network then retry");
  EXPECT_EQ(status_hint(404), "");
}

TEST(Download, RedirectsKeepHeadersOnlyOnTheSameOrigin) {
  vistrel::testing::TempDir dir;
  LoopbackServer other([](const std::string&) { return LoopbackServer::reply(200, "OK", "from other"); });
  LoopbackServer server([&](const std::string& head) {
    if (head.starts_with("GET /same "))
      return LoopbackServer::reply(302, "Found", "", "text/plain", "Location: /file\r\n");
    if (head.starts_with("GET /away ")) {
      return LoopbackServer::reply(302, "Found", "", "text/plain", "Location: " + other.url("/file") + "\r\n");
    }
    return LoopbackServer::reply(200, "OK", "from here");
  });
  const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer s3cret"}};
  auto same = download_file(*curl_http_client(),
                            {.name = "a", .url = server.url("/same"), .folder = dir.path(), .headers = auth});
  ASSERT_TRUE(same) << same.error().message;
  EXPECT_EQ(slurp(same->path), "from here");
  auto away = download_file(*curl_http_client(),
                            {.name = "b", .url = server.url("/away"), .folder = dir.path(), .headers = auth});
  ASSERT_TRUE(away) << away.error().message;
  EXPECT_EQ(slurp(away->path), "from other");
  const auto here = server.requests();
  ASSERT_EQ(here.size(), 3u);
  for (const auto& r : here) EXPECT_NE(r.find("Authorization: Bearer s3cret"), std::string::npos) << r;
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].find("Authorization"), std::string::npos) << other.requests()[0];
}

// Callers with small files cap the body; callers that require TLS refuse a redirect off https.
TEST(Download, ABodyOverTheCapAndARedirectOffHttpsLeaveNothing) {
  vistrel::testing::TempDir dir;
  LoopbackServer server([](const std::string& head) {
    if (head.starts_with("GET /moved ")) {
      return LoopbackServer::reply(302, "Found", "", "text/plain", "Location: /big\r\n");
    }
    return LoopbackServer::reply(200, "OK", std::string(2048, 'x'));
  });
  auto big = download_file(*curl_http_client(),
                           {.name = "big", .url = server.url("/big"), .folder = dir.path(), .max_bytes = 1024});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, DownloadErrorKind::too_large);
  auto fits = download_file(*curl_http_client(),
                            {.name = "fits", .url = server.url("/big"), .folder = dir.path(), .max_bytes = 2048});
  ASSERT_TRUE(fits) << fits.error().message;
  auto moved = download_file(*curl_http_client(),
                             {.name = "moved", .url = server.url("/moved"), .folder = dir.path(), .https_only = true});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, DownloadErrorKind::invalid);
  EXPECT_NE(moved.error().message.find("redirect to a non-https address refused"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "big"));
  EXPECT_FALSE(fs::exists(partial_path(dir.path(), "big")));
  EXPECT_FALSE(fs::exists(dir.path() / "moved"));
  EXPECT_EQ(server.requests().size(), 3u);
}

// A process that dies after writing but before the rename leaves only the partial file.
TEST(Download, AKillBeforeTheRenameLeavesOnlyThePartialFile) {
  vistrel::testing::TempDir dir;
  LoopbackServer server([](const std::string&) { return LoopbackServer::reply(200, "OK", "model bytes"); });
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct DieAtRename final : files::ForwardingFileOps {
      int rename(const char*, const char*) override { ::_exit(9); }
    } ops;
    files::ScopedFileOps scoped(ops);
    (void)download_file(*curl_http_client(), {.name = "m.bin", .url = server.url("/m"), .folder = dir.path()});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 9);
  EXPECT_FALSE(fs::exists(dir.path() / "m.bin"));
  EXPECT_EQ(slurp(partial_path(dir.path(), "m.bin")), "model bytes");
}

TEST(Hub, FetchesThroughTheEndpointIntoOneFolderPerRevisionWithTheToken) {
  vistrel::testing::TempDir dir;
  LoopbackServer server([](const std::string&) { return LoopbackServer::reply(200, "OK", "ggml"); });
  const auto home = dir.path() / "hf";
  fs::create_directories(home);
  std::ofstream(home / "token") << "hf_tok\n";
  vistrel::testing::ScopedEnv hf_home("HF_HOME", home.string());
  vistrel::testing::ScopedEnv endpoint("HF_ENDPOINT", server.url("/"));
  auto hub = HubClient::from_env();
  ASSERT_TRUE(hub) << hub.error().message;
  EXPECT_EQ(hub->file_url("org/models", "main", "ggml-tiny.bin"), server.url("/org/models/resolve/main/ggml-tiny.bin"));
  EXPECT_FALSE(hub->cached("org/models", "main", "ggml-tiny.bin"));
  auto path = hub->download(*curl_http_client(), "org/models", "main", "ggml-tiny.bin");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_TRUE(path->string().starts_with((home / "hub").string()));
  EXPECT_EQ(slurp(*path), "ggml");
  EXPECT_EQ(hub->cached("org/models", "main", "ggml-tiny.bin"), *path);
  EXPECT_FALSE(hub->cached("org/models", "v2", "ggml-tiny.bin"));  // another revision, another folder
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET /org/models/resolve/main/ggml-tiny.bin HTTP/1.1"));
  EXPECT_NE(server.requests()[0].find("Authorization: Bearer hf_tok\r\n"), std::string::npos);
  // Names that would leave the cache are refused without a request.
  for (auto [repo, rev, file] : {std::tuple{"../x", "main", "f"},
                                 {"org/m", "..", "f"},
                                 {"org/m", "main", "../../f"},
                                 {"/abs", "main", "f"},
                                 {"org/m", "main", ""}}) {
    auto bad = hub->download(*curl_http_client(), repo, rev, file);
    ASSERT_FALSE(bad) << repo << " " << rev << " " << file;
    EXPECT_EQ(bad.error().kind, DownloadErrorKind::invalid);
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Hub, RefusesAnEndpointThatIsNotHttp) {
  vistrel::testing::TempDir dir;
  vistrel::testing::ScopedEnv endpoint("HF_ENDPOINT", "file:///etc");
  auto hub = HubClient::from_env();
  ASSERT_FALSE(hub);
  EXPECT_EQ(hub.error().kind, DownloadErrorKind::invalid);
}

}  // namespace
}  // namespace vistrel::core::download
