#include "vistrel/db/time.hpp"

#include <cmath>

#include <fmt/format.h>

namespace vistrel::db {

namespace {
using namespace std::chrono;

struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  char peek() const { return done() ? '\0' : s[i]; }
  bool digits(int n, int& out) {
    if (i + static_cast<std::size_t>(n) > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += static_cast<std::size_t>(n);
    out = v;
    return true;
  }
  bool lit(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
};

struct Fields {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  long long nanos = 0;
  int offset_minutes = 0;
  bool has_offset = false;
};

bool valid_date(int y, int mo, int d) {
  auto ymd = year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)};
  return ymd.ok();
}

// Fraction after '.', at least one digit; digits past the ninth are ignored.
bool fraction(Cursor& c, long long& nanos) {
  std::size_t start = c.i;
  long long v = 0;
  int n = 0;
  while (!c.done() && c.peek() >= '0' && c.peek() <= '9') {
    if (n < 9) {
      v = v * 10 + (c.peek() - '0');
      ++n;
    }
    ++c.i;
  }
  if (c.i == start) return false;
  for (; n < 9; ++n) v *= 10;
  nanos = v;
  return true;
}

bool offset(Cursor& c, Fields& f) {
  char ch = c.peek();
  if (ch == 'Z' || ch == 'z') {
    ++c.i;
    f.has_offset = true;
    f.offset_minutes = 0;
    return true;
  }
  if (ch != '+' && ch != '-') return false;
  ++c.i;
  int oh = 0, om = 0;
  if (!c.digits(2, oh) || !c.lit(':') || !c.digits(2, om)) return false;
  if (oh > 23 || om > 59) return false;
  f.has_offset = true;
  f.offset_minutes = (ch == '-' ? -1 : 1) * (oh * 60 + om);
  return true;
}

UtcTime to_instant(const Fields& f) {
  auto days = sys_days{year{f.y} / month{static_cast<unsigned>(f.mo)} / day{static_cast<unsigned>(f.d)}};
  int sec = f.sec == 60 ? 59 : f.sec;
  auto t = UtcTime{days} + hours{f.h} + minutes{f.mi} + seconds{sec} + nanoseconds{f.nanos};
  return t - minutes{f.offset_minutes};
}

std::string render(UtcTime t, bool leap) {
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  auto tod = t - days;
  auto h = duration_cast<hours>(tod);
  tod -= h;
  auto m = duration_cast<minutes>(tod);
  tod -= m;
  auto s = duration_cast<seconds>(tod);
  tod -= s;
  long long ns = tod.count();
  long long sec = s.count() + (leap ? 1 : 0);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), h.count(), m.count(), sec);
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      out += fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      out += fmt::format(".{:06}", ns / 1'000);
    } else {
      out += fmt::format(".{:09}", ns);
    }
  }
  out += "+00:00";
  return out;
}
}  // namespace

std::string format_db_timestamp(UtcTime t) { return render(t, false); }

std::string now_db_timestamp() { return format_db_timestamp(time_point_cast<nanoseconds>(system_clock::now())); }

std::string format_utc_millis(UtcTime t) {
  auto ms = floor<milliseconds>(t);
  auto days = floor<std::chrono::days>(ms);
  year_month_day ymd{days};
  hh_mm_ss<milliseconds> tod{ms - days};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), tod.hours().count(),
                     tod.minutes().count(), tod.seconds().count(), tod.subseconds().count());
}

std::optional<ParsedRfc3339> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  Fields f;
  if (!c.digits(4, f.y) || !c.lit('-') || !c.digits(2, f.mo) || !c.lit('-') || !c.digits(2, f.d)) return std::nullopt;
  char sep = c.peek();
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  ++c.i;
  if (!c.digits(2, f.h) || !c.lit(':') || !c.digits(2, f.mi) || !c.lit(':') || !c.digits(2, f.sec)) {
    return std::nullopt;
  }
  if (c.peek() == '.') {
    ++c.i;
    if (!fraction(c, f.nanos)) return std::nullopt;
  }
  if (!offset(c, f) || !c.done()) return std::nullopt;
  if (!valid_date(f.y, f.mo, f.d) || f.h > 23 || f.mi > 59 || f.sec > 60) return std::nullopt;
  return ParsedRfc3339{to_instant(f), f.sec == 60};
}

std::string normalize_timestamp_text(std::string_view text) {
  auto p = parse_rfc3339(text);
  if (!p) return std::string(text);
  // A leap second keeps its :60 only where it still falls on the last second of a minute.
  bool leap = p->leap_second;
  if (leap) {
    auto secs = floor<seconds>(p->instant) - floor<minutes>(p->instant);
    leap = secs.count() == 59;
  }
  return render(p->instant, leap);
}

std::optional<UtcTime> parse_utc_datetime_text(std::string_view text) {
  if (auto p = parse_rfc3339(text)) return p->instant;
  // SQLite's forms: date, then optional time HH:MM[:SS[.f]], then optional zone.
  Cursor c{text};
  Fields f;
  if (!c.digits(4, f.y) || !c.lit('-') || !c.digits(2, f.mo) || !c.lit('-') || !c.digits(2, f.d)) return std::nullopt;
  if (!valid_date(f.y, f.mo, f.d)) return std::nullopt;
  if (c.done()) return to_instant(f);
  char sep = c.peek();
  if (sep != 'T' && sep != ' ') return std::nullopt;
  ++c.i;
  if (!c.digits(2, f.h) || !c.lit(':') || !c.digits(2, f.mi)) return std::nullopt;
  if (c.lit(':')) {
    if (!c.digits(2, f.sec)) return std::nullopt;
    if (c.lit('.') && !fraction(c, f.nanos)) return std::nullopt;
  }
  if (!c.done()) {
    // SQLite allows a space before the zone.
    if (c.peek() == ' ') ++c.i;
    if (!offset(c, f) || !c.done()) return std::nullopt;
  }
  if (f.h > 23 || f.mi > 59 || f.sec > 59) return std::nullopt;
  return to_instant(f);
}

UtcTime julian_day_to_utc(double jd) {
  // Julian day 2440587.5 is 1970-01-01T00:00:00Z.
  double secs = (jd - 2440587.5) * 86400.0;
  auto ns = static_cast<long long>(std::llround(secs * 1e9));
  return UtcTime{nanoseconds{ns}};
}

}  // namespace vistrel::db
