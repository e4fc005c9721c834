#include "vistrel/engine/timezone/timezone.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/db/time.hpp"

namespace vistrel::engine::timezone {

namespace {

using Nanos = std::chrono::sys_time<std::chrono::nanoseconds>;

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD HH:MM:SS" with an optional "." and fraction digits, read as UTC.
std::optional<Nanos> parse_naive(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d) ||
      s[10] != ' ' || !digits(s, 11, 2, h) || s.size() < 19 || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return std::nullopt;
  std::int64_t frac = 0;
  if (s.size() > 19) {
    if (s[19] != '.' || s.size() == 20 || s.size() > 29) return std::nullopt;
    std::size_t n = s.size() - 20;
    for (std::size_t i = 20; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      frac = frac * 10 + (s[i] - '0');
    }
    for (std::size_t i = n; i < 9; ++i) frac *= 10;
  }
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  Nanos t = std::chrono::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{se} +
            std::chrono::nanoseconds{frac};
  return t;
}

std::string local_rfc3339(Nanos t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto sub = (t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (sub != 0) {
    if (sub % 1'000'000 == 0)
      out += fmt::format(".{:03}", sub / 1'000'000);
    else if (sub % 1'000 == 0)
      out += fmt::format(".{:06}", sub / 1'000);
    else
      out += fmt::format(".{:09}", sub);
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  return out;
}

template <class J>
void walk(J& v) {
  if (v.is_string()) {
    if (auto r = localize_timestamp_text(v.template get_ref<const std::string&>())) v = std::move(*r);
  } else if (v.is_array() || v.is_object()) {
    for (auto& e : v) walk(e);
  }
}

}  // namespace

std::optional<std::string> localize_timestamp_text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.ends_with('Z') || (s.size() >= 6 && s.ends_with("+00:00"))) {
    if (auto p = db::parse_rfc3339(s)) return local_rfc3339(p->instant);
  }
  if (s.size() >= 19 && s.size() <= 26 && s[10] == ' ') {
    if (auto t = parse_naive(s)) return local_rfc3339(*t);
  }
  return std::nullopt;
}

void localize_timestamps_in_value(nlohmann::json& v) { walk(v); }
void localize_timestamps_in_value(nlohmann::ordered_json& v) { walk(v); }

std::string localize_json_timestamps(std::string_view text) {
  auto v = core::parse_json(text);
  if (!v) return std::string(text);
  walk(*v);
  try {
    std::string out;
    out.reserve(128);
    out = core::to_json_text(*v, core::JsonKeyOrder::sorted);
    return out;
  } catch (...) {
    return std::string(text);
  }
}

}  // namespace vistrel::engine::timezone
