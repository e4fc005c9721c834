#include "vistrel/core/download/download.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "vistrel/core/download/sha256.hpp"
#include "vistrel/files/file_ops.hpp"

namespace vistrel::core::download {
namespace {

constexpr int kMaxRedirects = 10;

DownloadError make_error(DownloadErrorKind kind, std::string message) {
  DownloadError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

DownloadError io_error(int err, std::string_view what, const std::filesystem::path& path) {
  auto e = make_error(DownloadErrorKind::io, fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
  e.os_errno = err;
  return e;
}

struct EvpFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md.data(), &n);
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, EvpFree> ctx_;
};

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct CurlUrlFree {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// "scheme://host:port" of a URL, lower-cased; nothing when it does not parse.
std::optional<std::string> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto port = url_part(u.get(), CURLUPART_PORT);
  if (!scheme || !host) return std::nullopt;
  return lower_ascii(*scheme + "://" + *host + ":" + port.value_or(""));
}

// `location` read against `base` (relative redirects).
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, std::string(location).c_str(), 0) != CURLUE_OK) return std::nullopt;
  return url_part(u.get(), CURLUPART_URL);
}

bool safe_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// One streamed attempt's writer: opens the partial file on the first body byte.
struct PartialWriter {
  std::filesystem::path path;
  int fd = -1;
  std::uint64_t bytes = 0;
  std::uint64_t max_bytes = 0;
  Sha256 sha;
  std::optional<DownloadError> failure;

  bool write(std::string_view chunk) {
    if (max_bytes != 0 && bytes + chunk.size() > max_bytes) {
      failure =
          make_error(DownloadErrorKind::too_large, fmt::format("the download is larger than {} bytes", max_bytes));
      return false;
    }
    auto& ops = files::file_ops();
    if (fd < 0) {
      fd = ops.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        failure = io_error(errno, "cannot create", path);
        return false;
      }
    }
    while (!chunk.empty()) {
      const ssize_t n = ops.write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = io_error(n < 0 ? errno : EIO, "cannot write", path);
        return false;
      }
      sha.update(chunk.substr(0, static_cast<std::size_t>(n)));
      bytes += static_cast<std::uint64_t>(n);
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Closes and removes the partial file.
  void discard() {
    auto& ops = files::file_ops();
    if (fd >= 0) ops.close(fd);
    fd = -1;
    ops.unlink(path.c_str());
  }
};

}  // namespace

std::string_view kind_name(DownloadErrorKind kind) {
  switch (kind) {
    case DownloadErrorKind::request:
      return "request";
    case DownloadErrorKind::status:
      return "status";
    case DownloadErrorKind::html:
      return "html";
    case DownloadErrorKind::body:
      return "body";
    case DownloadErrorKind::empty:
      return "empty";
    case DownloadErrorKind::io:
      return "io";
    case DownloadErrorKind::checksum:
      return "checksum";
    case DownloadErrorKind::invalid:
      return "invalid";
    case DownloadErrorKind::too_large:
      return "too_large";
  }
  return "request";
}

std::filesystem::path partial_path(const std::filesystem::path& folder, std::string_view name) {
  return folder / (std::string(name) + ".downloading");
}

std::optional<std::string_view> network_hint(const HttpClientError& error) {
  switch (error.curl_code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return kHintDns;
    case CURLE_OPERATION_TIMEDOUT:
      return kHintLongTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return kHintTls;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return kHintBlocked;
    default:
      break;
  }
  if (error.os_errno == ETIMEDOUT) return kHintLongTimeout;
  const std::string text = lower_ascii(error.message + "\n" + error.context);
  struct Row {
    std::initializer_list<std::string_view> words;
    std::string_view hint;
  };
  static const Row rows[] = {
      {{"certificate", "unknownissuer", "self-signed", "self signed", "tls", "ssl"}, kHintTls},
      {{"dns", "failed to lookup", "name or service not known", "nodename nor servname"}, kHintDns},
      {{"connection refused", "network is unreachable", "no route to host", "connection reset", "connection closed"},
       kHintBlocked},
      {{"timed out", "timeout"}, kHintShortTimeout},
  };
  for (const auto& row : rows) {
    for (auto w : row.words) {
      if (text.find(w) != std::string::npos) return row.hint;
    }
  }
  return std::nullopt;
}

std::string_view status_hint(long status) {
  if (status == 401 || status == 403) return "; request blocked, a proxy or firewall may be filtering this host";
  if (status == 407) return "; proxy authentication required, configure your corporate proxy credentials";
  if (status == 511) return "; captive portal, sign in to your network then retry";
  if (status >= 300 && status <= 399)
    return "; unexpected redirect, a captive portal or proxy may be intercepting the request";
  return "";
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

std::expected<std::string, DownloadError> file_sha256(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_error(errno, "cannot open", path));
  Sha256 sha;
  std::array<char, 1 << 16> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(io_error(err, "cannot read", path));
    }
    if (n == 0) break;
    sha.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return sha.hex();
}

std::expected<Downloaded, DownloadError> download_file(HttpClient& client, const DownloadRequest& request) {
  if (!safe_file_name(request.name)) {
    return std::unexpected(
        make_error(DownloadErrorKind::invalid, fmt::format("invalid file name: {:?}", request.name)));
  }
  std::error_code ec;
  std::filesystem::create_directories(request.folder, ec);
  if (ec) return std::unexpected(io_error(ec.value(), "cannot create folder", request.folder));

  const auto final_path = request.folder / request.name;
  const auto origin = origin_of(request.url);
  std::string url = request.url;
  for (int hop = 0;; ++hop) {
    PartialWriter writer{.path = partial_path(request.folder, request.name), .max_bytes = request.max_bytes};
    std::optional<DownloadError> refused;  // decided at the head
    std::optional<std::string> redirect;
    HttpRequest req{.method = "GET", .url = url, .timeout = request.timeout};
    if (origin && origin_of(url) == origin) req.headers = request.headers;
    HttpBodySink sink{
        .on_head =
            [&](const HttpResponseHead& head) {
              if (head.status >= 300 && head.status <= 399 && hop < kMaxRedirects) {
                if (auto loc = head.header("location"); loc && !loc->empty()) {
                  redirect = resolve_location(url, *loc);
                  if (redirect && request.https_only && !redirect->starts_with("https://")) {
                    refused = make_error(DownloadErrorKind::invalid,
                                         fmt::format("redirect to a non-https address refused: {}", *redirect));
                    redirect.reset();
                    return false;
                  }
                  if (redirect) return false;
                }
              }
              if (head.status < 200 || head.status > 299) {
                auto e = make_error(DownloadErrorKind::status,
                                    fmt::format("download failed: HTTP {} {} for {}{}", head.status, head.reason,
                                                request.url, status_hint(head.status)));
                e.status = head.status;
                refused = std::move(e);
                return false;
              }
              if (auto type = head.header("content-type");
                  type && visible_ascii(*type) && type->find("text/html") != std::string_view::npos) {
                refused = make_error(DownloadErrorKind::html,
                                     fmt::format("download for {} returned an HTML page, not the model binary. a "
                                                 "captive portal or corporate proxy is likely intercepting the "
                                                 "request ({})",
                                                 request.name, request.url));
                return false;
              }
              return true;
            },
        .on_body = [&](std::string_view chunk) { return writer.write(chunk); }};
    bool head_seen = false;
    auto on_head = sink.on_head;
    sink.on_head = [&](const HttpResponseHead& h) {
      head_seen = true;
      return on_head(h);
    };
    auto got = client.send_streamed(req, sink);
    if (redirect) {
      writer.discard();
      url = *redirect;
      continue;
    }
    if (refused) {
      writer.discard();
      return std::unexpected(std::move(*refused));
    }
    if (writer.failure) {
      writer.discard();
      return std::unexpected(std::move(*writer.failure));
    }
    if (!got) {
      writer.discard();
      const auto& err = got.error();
      const auto hint = network_hint(err);
      DownloadError e;
      if (head_seen) {
        e = make_error(DownloadErrorKind::body,
                       hint ? fmt::format("failed reading {} download body: {} ({})", request.name, *hint, err.message)
                            : fmt::format("failed reading {} download body: {}", request.name, err.message));
      } else {
        e = make_error(
            DownloadErrorKind::request,
            hint ? fmt::format("failed to download {} from {}: {} ({})", request.name, request.url, *hint, err.message)
                 : fmt::format("failed to download {} from {}: {}", request.name, request.url, err.message));
      }
      e.curl_code = err.curl_code;
      e.os_errno = err.os_errno;
      return std::unexpected(std::move(e));
    }
    if (writer.bytes == 0) {
      writer.discard();
      return std::unexpected(
          make_error(DownloadErrorKind::empty, fmt::format("download returned empty body for {}", request.name)));
    }
    auto& ops = files::file_ops();
    if (ops.fsync(writer.fd) != 0) {
      auto e = io_error(errno, "cannot sync", writer.path);
      writer.discard();
      return std::unexpected(std::move(e));
    }
    const int fd = std::exchange(writer.fd, -1);
    if (ops.close(fd) != 0) {
      auto e = io_error(errno, "cannot close", writer.path);
      writer.discard();
      return std::unexpected(std::move(e));
    }
    std::string digest = writer.sha.hex();
    if (request.sha256 && lower_ascii(*request.sha256) != digest) {
      writer.discard();
      return std::unexpected(make_error(
          DownloadErrorKind::checksum,
          fmt::format("checksum mismatch for {}: expected {}, got {}", request.name, *request.sha256, digest)));
    }
    if (ops.rename(writer.path.c_str(), final_path.c_str()) != 0) {
      auto e = io_error(errno, "cannot rename into", final_path);
      writer.discard();
      return std::unexpected(std::move(e));
    }
    files::fsync_parent_folder(final_path);
    return Downloaded{.path = final_path, .bytes = writer.bytes, .sha256 = std::move(digest)};
  }
}

}  // namespace vistrel::core::download
