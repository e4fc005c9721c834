// 50 MiB of server-sent events through the engine's chat-completions relay against the same
// answer downloaded straight from the upstream, alternating, in one process (both with libcurl,
// the body discarded). Prints "chat proxy ours/direct: X" = direct time / relayed time (the
// relay's share of the direct throughput; 1.0 is as fast as going direct).
//   build/bench/audio_speaker_routes_bench [--chat-runs 5], the relay part.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <curl/curl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "vistrel/connect/testing/fake_upstream.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/engine/routes/api_handlers.hpp"
#include "vistrel/engine/server/api_router.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/engine/server/server.hpp"
#include "vistrel/runtime/runtime.hpp"

#include "audio_speaker_routes_parts.hpp"
#include "bench_timing.hpp"

namespace {

using namespace vistrel;

constexpr std::size_t kEventBytes = 16 * 1024;
constexpr std::size_t kTotalBytes = 50u * 1024 * 1024;

std::size_t count_bytes(char*, std::size_t size, std::size_t n, void* user) {
  *static_cast<std::size_t*>(user) += size * n;
  return size * n;
}

// One POST of a small JSON body; the bytes of the answer's body.
std::size_t download(const std::string& url) {
  CURL* c = curl_easy_init();
  curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
  std::size_t got = 0;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, R"({"stream":true})");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, count_bytes);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK || status != 200) {
    fmt::print(stderr, "download of {} failed: {} (status {})\n", url, curl_easy_strerror(rc), status);
    std::exit(1);
  }
  return got;
}

}  // namespace

int vistrel::bench::chat_proxy_part(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--chat-runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  }
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  connect::testing::FakeUpstream fake;
  connect::testing::FakeReply reply;
  for (std::size_t sent = 0; sent < kTotalBytes; sent += kEventBytes) {
    reply.sse.push_back({.data = std::string(kEventBytes - 8, 'x')});
  }
  fake.script("POST", "/v1/chat/completions", reply);
  ::setenv("VISTREL_API_BASE_URL", fake.url().c_str(), 1);

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("vistrel-chat-proxy-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto rt = runtime::Runtime::create({});
  if (!rt) return 1;
  auto opened = (*rt)->block_on(db::DatabaseManager::open((dir / "db.sqlite").string()));
  if (!opened || !*opened) return 1;
  std::shared_ptr<db::DatabaseManager> database = std::move(**opened);
  engine::server::ApiServer s;
  s.data_dir = dir.string();
  s.video_quality = "balanced";
  s.db = database;
  s.database_path = database->path();
  s.cloud_token->store("bench-token");
  engine::server::HandlerRegistry handlers;
  engine::routes::add_api_handlers(handlers);
  auto built = (*rt)->block_on(engine::server::build_api_router(s, handlers, {}));
  if (!built || !*built) return 1;
  auto server = engine::server::HttpServer::bind((*rt)->executor(), {.address = "127.0.0.1", .port = 0},
                                                 std::move((*built)->router));
  if (!server) return 1;
  auto serving = (*rt)->spawn("bench-accept", (*server)->serve());
  const std::string ours_url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", (*server)->local_address().port);
  const std::string direct_url = fake.url("/v1/chat/completions");

  const std::size_t expected = download(direct_url);
  if (download(ours_url) != expected) {
    fmt::print(stderr, "the relayed body differs in length from the direct one\n");
    return 1;
  }
  std::vector<double> ours, direct;
  for (int r = 0; r < runs; ++r) {
    direct.push_back(bench::seconds([&] { download(direct_url); }));
    ours.push_back(bench::seconds([&] { download(ours_url); }));
  }
  const double mib = static_cast<double>(expected) / (1024.0 * 1024.0);
  fmt::print("chat proxy: {:.1f} MiB, {} runs, ours {:.3f} s ({:.0f} MiB/s), direct {:.3f} s ({:.0f} MiB/s)\n", mib,
             runs, bench::median(ours), mib / bench::median(ours), bench::median(direct), mib / bench::median(direct));
  fmt::print("chat proxy ours/direct: {:.2f}\n", bench::median(direct) / bench::median(ours));

  (*server)->stop();
  (void)(*rt)->block_on(serving.join());
  server->reset();
  (*built)->state.reset();
  (void)(*rt)->block_on(database->close());
  std::filesystem::remove_all(dir);
  return 0;
}
