#include "vistrel/engine/api/time_param.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "vistrel/core/window_pattern.hpp"

namespace vistrel::engine::routes::time {

namespace {

using namespace std::chrono;

bool digits_at(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<Instant> rfc3339(std::string_view s) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits_at(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits_at(s, 5, 2, month) || s[7] != '-' ||
      !digits_at(s, 8, 2, day)) {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits_at(s, 11, 2, hour) || s[13] != ':' || !digits_at(s, 14, 2, minute) || s[16] != ':' ||
      !digits_at(s, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    int scale = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++scale;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (; scale < 9; ++scale) nanos *= 10;
  }
  const std::string_view rest = s.substr(pos);
  int offset_minutes = 0;
  if (rest == "Z" || rest == "z" || iequals_ascii(rest, "UTC") || iequals_ascii(rest, " UTC")) {
    offset_minutes = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (!digits_at(rest, 1, 2, oh) || !digits_at(rest, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (oh * 60 + om) * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  // A leap second reads as the first instant of the next minute.
  Instant t = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} + nanoseconds{nanos};
  return t - minutes{offset_minutes};
}

// Rust-style decimal float syntax: digits with an optional fraction and exponent.
std::optional<double> read_decimal(std::string_view n) {
  if (n.empty() || n == ".") return std::nullopt;
  if (n.find('.') != n.rfind('.')) return std::nullopt;
  double v = 0;
  const auto r = std::from_chars(n.data(), n.data() + n.size(), v, std::chars_format::fixed);
  if (r.ec != std::errc{} || r.ptr != n.data() + n.size()) {
    // from_chars refuses "5." and ".5" on some inputs: pad them.
    std::string padded(n);
    if (padded.front() == '.') padded.insert(padded.begin(), '0');
    if (padded.back() == '.') padded.push_back('0');
    const auto r2 = std::from_chars(padded.data(), padded.data() + padded.size(), v, std::chars_format::fixed);
    if (r2.ec != std::errc{} || r2.ptr != padded.data() + padded.size()) return std::nullopt;
  }
  return v;
}

std::optional<std::int64_t> unit_seconds(std::string_view unit) {
  if (unit == "s" || unit == "sec" || unit == "second" || unit == "seconds") return 1;
  if (unit == "m" || unit == "min" || unit == "minute" || unit == "minutes") return 60;
  if (unit == "h" || unit == "hr" || unit == "hour" || unit == "hours") return 3600;
  if (unit == "d" || unit == "day" || unit == "days") return 86400;
  if (unit == "w" || unit == "week" || unit == "weeks") return 604800;
  return std::nullopt;
}

}  // namespace

std::string invalid_time_message(std::string_view text) {
  return fmt::format(
      "invalid time '{}': expected ISO 8601 (e.g. 2024-01-15T10:00:00Z) or relative (e.g. 16h ago, 2d ago, now)", text);
}

std::expected<Instant, std::string> parse_rfc3339_lenient(std::string_view text) {
  if (auto t = rfc3339(text)) return *t;
  return std::unexpected(invalid_time_message(text));
}

std::expected<Instant, std::string> parse_time_param(std::string_view text) {
  return parse_time_param(text, time_point_cast<nanoseconds>(system_clock::now()));
}

std::expected<Instant, std::string> parse_time_param(std::string_view text, Instant now) {
  if (auto t = rfc3339(text)) return *t;
  const auto fail = [&] { return std::unexpected(invalid_time_message(text)); };
  std::string_view t = core::trim_unicode_whitespace(text);
  if (iequals_ascii(t, "now")) return now;
  if (t.ends_with("ago")) t.remove_suffix(3);
  t = core::trim_unicode_whitespace(t);
  std::size_t n = 0;
  while (n < t.size() && ((t[n] >= '0' && t[n] <= '9') || t[n] == '.')) ++n;
  if (n == 0 || n == t.size()) return fail();
  const auto number = read_decimal(t.substr(0, n));
  if (!number) return fail();
  const auto unit = unit_seconds(core::trim_unicode_whitespace(t.substr(n)));
  if (!unit) return fail();
  const double count = std::trunc(*number);
  // The offset in nanoseconds must fit 64 bits, and so must the instant it gives.
  const double limit = static_cast<double>(std::numeric_limits<std::int64_t>::max()) / 1e9 / static_cast<double>(*unit);
  if (!(count < limit)) return fail();
  const auto offset = seconds{static_cast<std::int64_t>(count) * *unit};
  const auto offset_ns = duration_cast<nanoseconds>(offset);
  if (now.time_since_epoch().count() < std::numeric_limits<std::int64_t>::min() + offset_ns.count()) return fail();
  return now - offset_ns;
}

}  // namespace vistrel::engine::routes::time

namespace vistrel::engine::routes {

std::expected<bool, std::string> parse_bool_param(std::string_view text) {
  std::string t(core::trim_unicode_whitespace(text));
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (t.empty() || t == "false" || t == "0" || t == "no" || t == "off") return false;
  if (t == "true" || t == "1" || t == "yes" || t == "on") return true;
  return std::unexpected(fmt::format("expected one of true/false/1/0/yes/no/on/off, got `{}`", t));
}

}  // namespace vistrel::engine::routes
