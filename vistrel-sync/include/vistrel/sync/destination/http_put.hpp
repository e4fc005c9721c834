#pragma once
// Stores one object at a fixed URL with a single HTTP PUT: a bounded number of attempts with a
// doubling backoff on the runtime's clock, no retry on a 4xx, and an optional shutdown watch
// that ends the upload before the first attempt or during a backoff. Log target
// "vistrel_sync::destination::http_put".
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vistrel/core/http_client.hpp"
#include "vistrel/runtime/error_kit.hpp"
#include "vistrel/runtime/watch.hpp"

namespace vistrel::sync::destination {

struct HttpPutDestination {
  // Full target URL; may carry a query string (a presigned signature) and a fragment.
  std::string url;
  // Sends every attempt (the shared libcurl client unless a test hands in another).
  std::shared_ptr<core::HttpClient> client;
  // The client's own limit on each attempt (the destination sets none of its own beyond it).
  std::chrono::milliseconds timeout{120'000};
  // Wait before the second attempt; each later wait doubles it.
  std::chrono::nanoseconds base_backoff{std::chrono::seconds(2)};
  std::uint32_t max_attempts = 3;
  // True means stop.
  std::optional<runtime::watch::Receiver<bool>> shutdown;
};

struct PutRequest {
  std::span<const std::uint8_t> body;  // must not be empty
  std::string content_type;
  // Extra headers, visited in ascending byte order of the name.
  std::map<std::string, std::string> headers;
};

struct PutOutcome {
  std::string location;  // `url` cut before its first "?", then before its first "#"
  std::uint64_t bytes = 0;
};

enum class PutErrorKind : std::uint8_t {
  Rejected,  // the endpoint answered 400 to 499
  Failed,    // shutdown seen, or every attempt failed
  Invalid,   // empty body, or a header that does not parse
};

std::string_view kind_name(PutErrorKind kind) noexcept;

struct PutError {
  PutErrorKind kind = PutErrorKind::Failed;
  std::string message;
  std::string context;
  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};

static_assert(runtime::ComponentError<PutError>);

boost::asio::awaitable<std::expected<PutOutcome, PutError>> http_put_upload(const HttpPutDestination& destination,
                                                                            const PutRequest& request);

// A header value HTTP accepts: no control characters but tab (bytes of 128 and above are fine).
bool is_valid_header_value(std::string_view value) noexcept;

// A duration the way the retry line writes it: 2s, 250ms, 1.5s, 10µs.
std::string format_backoff(std::chrono::nanoseconds wait);

}  // namespace vistrel::sync::destination
