#include "vistrel/sync/destination/http_put.hpp"

#include <cctype>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "vistrel/core/utf8.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::sync::destination {
namespace {

constexpr std::string_view kTarget = "vistrel_sync::destination::http_put";
constexpr std::string_view kValueError = "failed to parse header value";
constexpr std::string_view kNameError = "invalid HTTP header name";
constexpr std::size_t kErrorBodyChars = 200;

PutError put_error(PutErrorKind kind, std::string message) { return PutError{kind, std::move(message), {}}; }

// RFC 9110 token characters.
bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The first `n` characters (scalar values) of `text`, invalid bytes replaced.
std::string first_chars(std::string_view text, std::size_t n) {
  std::string lossy = core::utf8_lossy(text);
  std::size_t i = 0, count = 0;
  while (i < lossy.size() && count < n) {
    std::size_t bad = 0;
    auto len = core::utf8_sequence_length(lossy, i, bad);
    i += len == 0 ? 1 : len;
    ++count;
  }
  return lossy.substr(0, i);
}

std::string location_of(std::string_view url) {
  url = url.substr(0, url.find('?'));
  url = url.substr(0, url.find('#'));
  return std::string(url);
}

// Ends when the watch reports a change or loses its sender.
boost::asio::awaitable<void> shutdown_signalled(runtime::watch::Receiver<bool> rx) { (void)co_await rx.changed(); }

}  // namespace

std::string_view kind_name(PutErrorKind kind) noexcept {
  switch (kind) {
    case PutErrorKind::Rejected:
      return "Rejected";
    case PutErrorKind::Failed:
      return "Failed";
    case PutErrorKind::Invalid:
      return "Invalid";
  }
  return "unknown";
}

bool is_valid_header_value(std::string_view value) noexcept {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

std::string format_backoff(std::chrono::nanoseconds wait) {
  using namespace std::chrono;
  const auto ns = wait.count();
  struct Unit {
    std::int64_t per;
    std::string_view symbol;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  for (const auto& u : kUnits) {
    if (ns >= u.per || u.per == 1) {
      std::string text = std::to_string(ns / u.per);
      if (auto frac = ns % u.per; frac != 0) {
        std::string digits = std::to_string(frac);
        const auto width = std::to_string(u.per).size() - 1;
        digits.insert(0, width - digits.size(), '0');
        while (!digits.empty() && digits.back() == '0') digits.pop_back();
        text += "." + digits;
      }
      return text + std::string(u.symbol);
    }
  }
  return "0ns";
}

boost::asio::awaitable<std::expected<PutOutcome, PutError>> http_put_upload(const HttpPutDestination& destination,
                                                                            const PutRequest& request) {
  if (request.body.empty()) co_return std::unexpected(put_error(PutErrorKind::Invalid, "refusing to PUT empty body"));
  if (destination.shutdown && destination.shutdown->borrow())
    co_return std::unexpected(put_error(PutErrorKind::Failed, "shutdown signalled before PUT started"));

  // Headers by lower-cased name; of two names equal but for case, the later in byte order wins.
  std::vector<std::pair<std::string, std::string>> headers;
  if (!is_valid_header_value(request.content_type))
    co_return std::unexpected(put_error(PutErrorKind::Invalid, fmt::format("bad content-type: {}", kValueError)));
  headers.emplace_back("content-type", request.content_type);
  for (const auto& [name, value] : request.headers) {
    if (ascii_lower(name) == "content-type") continue;
    if (!valid_header_name(name))
      co_return std::unexpected(
          put_error(PutErrorKind::Invalid, fmt::format("bad header name {}: {}", name, kNameError)));
    if (!is_valid_header_value(value))
      co_return std::unexpected(
          put_error(PutErrorKind::Invalid, fmt::format("bad header value for {}: {}", name, kValueError)));
    auto lower = ascii_lower(name);
    auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower; });
    if (it != headers.end())
      it->second = value;
    else
      headers.emplace_back(std::move(lower), value);
  }

  auto client = core::client_or_default(destination.client);
  core::HttpRequest http;
  http.method = "PUT";
  http.url = destination.url;
  http.headers = std::move(headers);
  // Copied once; every attempt sends this buffer.
  http.body.assign(reinterpret_cast<const char*>(request.body.data()), request.body.size());
  http.timeout = destination.timeout;

  std::optional<PutError> last;
  for (std::uint32_t n = 1; n <= destination.max_attempts; ++n) {
    if (n >= 2) {
      // The exponent is bounded so that many attempts cannot overflow the shift.
      const auto shift = std::min<std::uint32_t>(n - 2, 32);
      const auto base = destination.base_backoff.count();
      const auto factor = std::int64_t{1} << shift;
      const auto wait = std::chrono::nanoseconds(base > std::numeric_limits<std::int64_t>::max() / factor
                                                     ? std::numeric_limits<std::int64_t>::max()
                                                     : base * factor);
      log::warn(kTarget, "vistrel-sync: PUT retry {}/{} after {}", n, destination.max_attempts, format_backoff(wait));
      if (destination.shutdown) {
        if (destination.shutdown->borrow())
          co_return std::unexpected(put_error(PutErrorKind::Failed, "shutdown signalled during retry backoff"));
        auto rx = *destination.shutdown;
        rx.mark_unchanged();
        auto sleep = runtime::sleep_for(wait);
        auto stop = shutdown_signalled(std::move(rx));
        const bool slept = co_await runtime::detail::race(std::move(sleep), std::move(stop));
        if (!slept)
          co_return std::unexpected(put_error(PutErrorKind::Failed, "shutdown signalled during retry backoff"));
      } else {
        co_await runtime::sleep_for(wait);
      }
    }
    auto job = [&client, &http] { return client->send(http); };
    auto reply = co_await runtime::spawn_blocking(std::move(job));
    if (!reply) {
      last = put_error(PutErrorKind::Failed, reply.error().message);
      continue;
    }
    const long status = reply->status;
    if (status >= 200 && status <= 299) co_return PutOutcome{location_of(destination.url), request.body.size()};
    auto message = fmt::format("{}: {}", core::reason_phrase(status), first_chars(reply->body, kErrorBodyChars));
    if (status >= 400 && status <= 499)
      co_return std::unexpected(put_error(PutErrorKind::Rejected, std::move(message)));
    last = put_error(PutErrorKind::Failed, std::move(message));
  }
  if (last) co_return std::unexpected(std::move(*last));
  co_return std::unexpected(put_error(PutErrorKind::Failed, "upload failed after retries"));
}

}  // namespace vistrel::sync::destination
