#pragma once
// One file fetched over HTTP into a folder without ever leaving a torn file under its name: the
// body streams to "<name>.downloading" beside it, is synced, checked against a pinned SHA-256 when
// one is given, and renamed into place. Error pages are refused before anything is written: a
// status outside 2xx, an HTML page (captive portals, proxies) or an empty body.
//
// Blocking (network and disk): from async code run it on the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/core/http_client.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::core::download {

enum class DownloadErrorKind : std::uint8_t {
  request,    // nothing came back (connect, DNS, TLS, time-out)
  status,     // a status outside 200..299
  html,       // an HTML page instead of the file
  body,       // the transfer broke off while reading the body
  empty,      // a 2xx answer without a body
  io,         // creating the folder or writing, syncing or renaming the file
  checksum,   // the body's SHA-256 is not the pinned one
  invalid,    // a name or URL that cannot be used, a redirect off https when only https is allowed
  too_large,  // the body went past max_bytes
};
std::string_view kind_name(DownloadErrorKind kind);

struct DownloadError {
  DownloadErrorKind kind = DownloadErrorKind::request;
  std::string message;  // the whole user-facing text
  std::string context;
  long status = 0;    // status errors
  int curl_code = 0;  // request and body errors: libcurl's code
  int os_errno = 0;   // io errors, or the socket's errno of a request error

  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};
static_assert(runtime::ComponentError<DownloadError>);

struct DownloadRequest {
  std::string name;  // the file name inside `folder`, also the name used in every text
  std::string url;
  std::filesystem::path folder;       // created with its parents when missing
  std::optional<std::string> sha256;  // lower-case hex; the file is refused when it differs
  // Sent to the URL's own origin only: a redirect to another origin drops them (tokens).
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{0};  // zero: no limit of its own
  std::uint64_t max_bytes = 0;           // zero: no limit; more is refused and nothing kept
  bool https_only = false;               // a redirect to another scheme is refused
};

struct Downloaded {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::string sha256;
};

// "<folder>/<name>.downloading".
std::filesystem::path partial_path(const std::filesystem::path& folder, std::string_view name);

// Fetches `request.url` (following up to 10 redirects) into `folder/name`. On every failure
// nothing is left under the final name; a partial file is removed unless the process dies first.
std::expected<Downloaded, DownloadError> download_file(HttpClient& client, const DownloadRequest& request);

// Lower-case hex SHA-256 of a file, or an io error.
std::expected<std::string, DownloadError> file_sha256(const std::filesystem::path& path);

// A short explanation of a failed request a user can act on, or nothing: libcurl's code first
// (DNS, time-out, TLS, a refused or broken connection), then words of the error's text.
std::optional<std::string_view> network_hint(const HttpClientError& error);
// The hint appended right after the URL in a status error ("; ..."), empty for most statuses.
std::string_view status_hint(long status);

// The texts of the hints (tests and callers compare against them).
inline constexpr std::string_view kHintLongTimeout =
    "connection timed out: a corporate proxy or firewall may be throttling or blocking the download. try another "
    "network or your IT proxy settings";
inline constexpr std::string_view kHintShortTimeout =
    "connection timed out: a corporate proxy or firewall may be throttling or blocking the download. try another "
    "network";
inline constexpr std::string_view kHintTls =
    "TLS certificate rejected: a corporate network is likely intercepting HTTPS (MITM proxy). install or trust your "
    "company's root certificate, or download on an unfiltered network";
inline constexpr std::string_view kHintDns =
    "DNS lookup failed: the model host could not be resolved. check your network, VPN, or DNS settings";
inline constexpr std::string_view kHintBlocked =
    "connection blocked: a firewall or proxy may be refusing the download. try another network or your IT proxy "
    "settings";

}  // namespace vistrel::core::download
