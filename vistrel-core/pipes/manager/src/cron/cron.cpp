#include "vistrel/pipes/cron.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <vector>

#include <date/tz.h>
#include <fmt/format.h>

namespace vistrel::pipes {

std::string_view kind_name(CronErrorKind kind) {
  switch (kind) {
    case CronErrorKind::fields:
      return "fields";
    case CronErrorKind::field:
      return "field";
  }
  return "unknown";
}

std::string CronError::to_string() const { return context.empty() ? message : context + ": " + message; }

namespace {

struct Name {
  std::string_view text;
  int value;
};

constexpr Name kMonthNames[] = {
    {"jan", 1},     {"feb", 2},       {"mar", 3},      {"apr", 4},       {"may", 5},       {"jun", 6},
    {"jul", 7},     {"aug", 8},       {"sep", 9},      {"oct", 10},      {"nov", 11},      {"dec", 12},
    {"january", 1}, {"february", 2},  {"march", 3},    {"april", 4},     {"june", 6},      {"july", 7},
    {"august", 8},  {"september", 9}, {"october", 10}, {"november", 11}, {"december", 12},
};
constexpr Name kDayNames[] = {
    {"sun", 1},       {"mon", 2},      {"tue", 3},    {"tues", 3},     {"wed", 4},    {"thu", 5},
    {"thurs", 5},     {"fri", 6},      {"sat", 7},    {"sunday", 1},   {"monday", 2}, {"tuesday", 3},
    {"wednesday", 4}, {"thursday", 5}, {"friday", 6}, {"saturday", 7},
};

struct FieldSpec {
  std::string_view label;
  int min;
  int max;
  bool question_mark;  // "?" allowed
  std::span<const Name> names;
};

const FieldSpec kCronFields[7] = {
    {"second", 0, 59, false, {}},
    {"minute", 0, 59, false, {}},
    {"hour", 0, 23, false, {}},
    {"day of month", 1, 31, true, {}},
    {"month", 1, 12, false, kMonthNames},
    {"day of week", 1, 7, true, kDayNames},
    {"year", kCronFirstYear, kCronLastYear, false, {}},
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::unexpected<CronError> field_error(std::string_view expression, const FieldSpec& spec, std::string message) {
  return std::unexpected(
      CronError{CronErrorKind::field, std::string(expression), fmt::format("{}: {}", spec.label, message)});
}

// One value: a decimal number or a name of the field.
std::expected<int, std::string> read_value(std::string_view text, const FieldSpec& spec) {
  if (text.empty()) return std::unexpected(std::string("empty value"));
  for (const auto& n : spec.names) {
    if (iequals(text, n.text)) return n.value;
  }
  int v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size() || text.front() == '-') {
    return std::unexpected(fmt::format("'{}' is not a value", text));
  }
  if (v < spec.min || v > spec.max) {
    return std::unexpected(fmt::format("{} is out of range {}-{}", v, spec.min, spec.max));
  }
  return v;
}

// One field into its bits (indexed by value - 0; year bits by value - first year). `any` is set
// when the field is "*" or "?" alone.
template <std::size_t N>
std::expected<void, CronError> parse_field(std::string_view expression, std::string_view field, const FieldSpec& spec,
                                           std::bitset<N>& bits, bool& any) {
  const int offset = spec.min == kCronFirstYear ? kCronFirstYear : 0;
  any = field == "*" || (spec.question_mark && field == "?");
  if (field == "?" && !spec.question_mark) return field_error(expression, spec, "'?' is only for the day fields");
  std::size_t pos = 0;
  while (pos <= field.size()) {
    const std::size_t comma = std::min(field.find(',', pos), field.size());
    std::string_view item = field.substr(pos, comma - pos);
    pos = comma + 1;
    if (item.empty()) return field_error(expression, spec, "empty list element");
    int step = 1;
    bool stepped = false;
    if (const auto slash = item.find('/'); slash != std::string_view::npos) {
      const std::string_view step_text = item.substr(slash + 1);
      auto [ptr, ec] = std::from_chars(step_text.data(), step_text.data() + step_text.size(), step);
      if (step_text.empty() || ec != std::errc() || ptr != step_text.data() + step_text.size() || step < 1) {
        return field_error(expression, spec, fmt::format("'{}' is not a step", step_text));
      }
      stepped = true;
      item = item.substr(0, slash);
    }
    int lo = spec.min;
    int hi = spec.max;
    if (item == "*" || (spec.question_mark && item == "?")) {
      // the whole range
    } else if (const auto dash = item.find('-'); dash != std::string_view::npos && dash > 0) {
      auto a = read_value(item.substr(0, dash), spec);
      if (!a) return field_error(expression, spec, a.error());
      auto b = read_value(item.substr(dash + 1), spec);
      if (!b) return field_error(expression, spec, b.error());
      if (*a > *b) return field_error(expression, spec, fmt::format("range {} is backwards", item));
      lo = *a;
      hi = *b;
    } else {
      auto a = read_value(item, spec);
      if (!a) return field_error(expression, spec, a.error());
      lo = *a;
      hi = stepped ? spec.max : *a;  // "a/n": from a to the end in steps of n
    }
    for (int v = lo; v <= hi; v += step) {
      bits.set(static_cast<std::size_t>(v - offset));
      if (hi - v < step) break;  // the next step passes the end (and could overflow)
    }
  }
  return {};
}

// The first set bit at or after `from`, or -1.
template <std::size_t N>
int next_bit(const std::bitset<N>& bits, int from) {
  for (int i = std::max(from, 0); i < static_cast<int>(N); ++i) {
    if (bits.test(static_cast<std::size_t>(i))) return i;
  }
  return -1;
}

const date::time_zone* find_zone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::expected<CronSchedule, CronError> parse_cron(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  if (fields.size() != 7) {
    return std::unexpected(
        CronError{CronErrorKind::fields, std::string(text), fmt::format("expected 7 fields, found {}", fields.size())});
  }
  CronSchedule c;
  c.text_ = std::string(text);
  bool ignored = false;
  if (auto r = parse_field(text, fields[0], kCronFields[0], c.seconds_, ignored); !r) return std::unexpected(r.error());
  if (auto r = parse_field(text, fields[1], kCronFields[1], c.minutes_, ignored); !r) return std::unexpected(r.error());
  if (auto r = parse_field(text, fields[2], kCronFields[2], c.hours_, ignored); !r) return std::unexpected(r.error());
  if (auto r = parse_field(text, fields[3], kCronFields[3], c.days_of_month_, c.any_day_of_month_); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = parse_field(text, fields[4], kCronFields[4], c.months_, ignored); !r) return std::unexpected(r.error());
  if (auto r = parse_field(text, fields[5], kCronFields[5], c.days_of_week_, c.any_day_of_week_); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = parse_field(text, fields[6], kCronFields[6], c.years_, ignored); !r) return std::unexpected(r.error());
  return c;
}

std::optional<std::chrono::sys_seconds> next_after(const CronSchedule& cron, std::chrono::sys_seconds instant,
                                                   const date::time_zone* zone) {
  using namespace std::chrono;
  if (zone == nullptr) zone = local_time_zone();
  const auto to_local = [zone](sys_seconds t) {
    if (zone == nullptr) return date::local_seconds{t.time_since_epoch()};
    return zone->to_local(t);
  };
  const date::local_seconds first_local{date::local_days{date::year{kCronFirstYear} / 1 / 1}};
  date::local_seconds cur = to_local(instant) + seconds{1};
  if (cur < first_local) cur = first_local;
  // Each step moves `cur` forward to the next local time the failing field allows, so the loop
  // ends after a few thousand steps at most (years x months x days).
  while (true) {
    const auto day = date::floor<date::days>(cur);
    const date::year_month_day ymd{day};
    const int y = static_cast<int>(ymd.year());
    if (y > kCronLastYear) return std::nullopt;
    const int yi = next_bit(cron.years_, y - kCronFirstYear);
    if (yi < 0) return std::nullopt;
    if (yi != y - kCronFirstYear) {
      cur = date::local_days{date::year{yi + kCronFirstYear} / 1 / 1};
      continue;
    }
    const unsigned mo = static_cast<unsigned>(ymd.month());
    if (!cron.months_.test(mo)) {
      const int mi = next_bit(cron.months_, static_cast<int>(mo) + 1);
      cur = mi < 0 ? date::local_days{date::year{y + 1} / 1 / 1}
                   : date::local_days{ymd.year() / date::month{static_cast<unsigned>(mi)} / 1};
      continue;
    }
    const unsigned d = static_cast<unsigned>(ymd.day());
    const unsigned wd = date::weekday{day}.c_encoding() + 1;  // 1 = Sunday
    const bool day_ok = (cron.any_day_of_month_ || cron.days_of_month_.test(d)) &&
                        (cron.any_day_of_week_ || cron.days_of_week_.test(wd));
    if (!day_ok) {
      cur = day + date::days{1};
      continue;
    }
    const auto tod = cur - day;
    const int h = static_cast<int>(duration_cast<hours>(tod).count());
    const int m = static_cast<int>(duration_cast<minutes>(tod).count() % 60);
    const int s = static_cast<int>(tod.count() % 60);
    if (!cron.hours_.test(static_cast<std::size_t>(h))) {
      const int hi = next_bit(cron.hours_, h + 1);
      cur = hi < 0 ? day + date::days{1} : day + hours{hi};
      continue;
    }
    if (!cron.minutes_.test(static_cast<std::size_t>(m))) {
      const int mi = next_bit(cron.minutes_, m + 1);
      cur = mi < 0 ? day + hours{h + 1} : day + hours{h} + minutes{mi};
      continue;
    }
    if (!cron.seconds_.test(static_cast<std::size_t>(s))) {
      const int si = next_bit(cron.seconds_, s + 1);
      cur = si < 0 ? day + hours{h} + minutes{m + 1} : day + hours{h} + minutes{m} + seconds{si};
      continue;
    }
    // A matching local time: map it to UTC.
    if (zone == nullptr) return sys_seconds{cur.time_since_epoch()};
    const date::local_info info = zone->get_info(cur);
    if (info.result == date::local_info::nonexistent) {
      // Skipped by the clocks going forward: resume at the first local time after the gap.
      cur = date::local_seconds{(info.second.begin + info.second.offset).time_since_epoch()};
      continue;
    }
    // A repeated local time counts at its first occurrence only.
    const sys_seconds utc{(cur - info.first.offset).time_since_epoch()};
    if (utc > instant) return utc;
    cur += seconds{1};
  }
}

const date::time_zone* local_time_zone() {
  // Resolved once per TZ text: current_zone() reads /etc/localtime on every call.
  static std::mutex mutex;
  static std::string last_tz;
  static bool resolved = false;
  static const date::time_zone* zone = nullptr;
  const char* env = std::getenv("TZ");
  const std::string tz = env ? env : "";
  std::lock_guard lock(mutex);
  if (resolved && tz == last_tz) return zone;
  zone = nullptr;
  std::string_view name(tz);
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  if (!name.empty()) zone = find_zone(name);
  if (zone == nullptr) {
    try {
      zone = date::current_zone();
    } catch (const std::exception&) {
      zone = find_zone("UTC");
    }
  }
  last_tz = tz;
  resolved = true;
  return zone;
}

}  // namespace vistrel::pipes
