#include "vistrel/core/json_writer.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/utf8.hpp"

#include "json_utf8.hpp"

namespace vistrel::core {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Lays out shortest digits: `digits` are the significant digits, `point` the position of the
// decimal point counted from the first digit; plain layout for point in [min_point, max_point].
void layout_float(std::string& out, bool negative, std::string_view digits, int point, int max_point, int min_point) {
  if (negative) out += '-';
  const int n = static_cast<int>(digits.size());
  if (point >= n && point <= max_point) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else if (point >= 1 && point <= max_point) {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point >= min_point && point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    fmt::format_to(std::back_inserter(out), "{}", point - 1);
  }
}

template <class F>
void append_float(std::string& out, F value, int max_point, int min_point) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits in scientific form: "-d.ddde-XX".
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const bool negative = !s.empty() && s[0] == '-';
  if (negative) s.remove_prefix(1);
  const auto e = s.find('e');
  std::string_view mantissa = s.substr(0, e);
  int exponent = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
  char digits[40];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digits[n++] = c;
  }
  layout_float(out, negative, std::string_view(digits, n), exponent + 1, max_point, min_point);
}

template <class Json>
void append_generic(std::string& out, const Json& v, JsonKeyOrder order) {
  using value_t = nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return;
    case value_t::boolean:
      json_append_bool(out, v.template get<bool>());
      return;
    case value_t::number_integer:
      json_append_i64(out, v.template get<std::int64_t>());
      return;
    case value_t::number_unsigned:
      json_append_u64(out, v.template get<std::uint64_t>());
      return;
    case value_t::number_float:
      json_append_f64(out, v.template get<double>());
      return;
    case value_t::string:
      json_append_string(out, v.template get_ref<const typename Json::string_t&>());
      return;
    case value_t::binary: {
      out += '[';
      bool first = true;
      for (auto b : v.template get_ref<const typename Json::binary_t&>()) {
        if (!first) out += ',';
        first = false;
        json_append_u64(out, b);
      }
      out += ']';
      return;
    }
    case value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        append_generic(out, item, order);
      }
      out += ']';
      return;
    }
    case value_t::object: {
      const auto& members = v.template get_ref<const typename Json::object_t&>();
      out += '{';
      const auto member = [&](const std::string& key, const Json& value, bool first) {
        if (!first) out += ',';
        json_append_string(out, key);
        out += ':';
        append_generic(out, value, order);
      };
      if (order == JsonKeyOrder::sorted && members.size() > 1) {
        std::vector<const typename Json::object_t::value_type*> sorted;
        sorted.reserve(members.size());
        for (const auto& m : members) sorted.push_back(&m);
        // std::string compares bytes as unsigned: ascending byte order.
        std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
        bool first = true;
        for (const auto* m : sorted) {
          member(m->first, m->second, first);
          first = false;
        }
      } else {
        bool first = true;
        for (const auto& m : members) {
          member(m.first, m.second, first);
          first = false;
        }
      }
      out += '}';
      return;
    }
  }
}

template <class Json>
void append_pretty(std::string& out, const Json& v, JsonKeyOrder order, std::size_t depth) {
  using value_t = nlohmann::detail::value_t;
  const auto newline = [&](std::size_t level) {
    out += '\n';
    out.append(level * 2, ' ');
  };
  if (v.type() == value_t::array && !v.empty()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      append_pretty(out, item, order, depth + 1);
    }
    newline(depth);
    out += ']';
    return;
  }
  if (v.type() == value_t::object && !v.empty()) {
    const auto& members = v.template get_ref<const typename Json::object_t&>();
    std::vector<const typename Json::object_t::value_type*> list;
    list.reserve(members.size());
    for (const auto& m : members) list.push_back(&m);
    if (order == JsonKeyOrder::sorted) {
      std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->first < b->first; });
    }
    out += '{';
    bool first = true;
    for (const auto* m : list) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      json_append_string(out, m->first);
      out += ": ";
      append_pretty(out, m->second, order, depth + 1);
    }
    newline(depth);
    out += '}';
    return;
  }
  append_generic(out, v, order);
}

}  // namespace

std::string to_json_text_pretty(const nlohmann::ordered_json& value, JsonKeyOrder order) {
  std::string out;
  append_pretty(out, value, order, 0);
  return out;
}

std::string to_json_text_pretty(const nlohmann::json& value) {
  std::string out;
  append_pretty(out, value, JsonKeyOrder::as_stored, 0);
  return out;
}

void json_append_null(std::string& out) { out += "null"; }

void json_append_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

void json_append_i64(std::string& out, std::int64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void json_append_u64(std::string& out, std::uint64_t value) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void json_append_f64(std::string& out, double value) { append_float(out, value, 16, -4); }

void json_append_f32(std::string& out, float value) { append_float(out, value, 13, -5); }

namespace {

// Escapes `text` into `out`; false (with `out` partly written) at a byte that is not UTF-8.
bool escape_into(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t run = detail::json_plain_run_end(text, i);
    out.append(text.substr(i, run - i));
    i = run;
    if (i >= text.size()) break;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      const auto n = detail::utf8_sequence_length(text, i);
      if (n == 0) return false;
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
        break;
    }
    ++i;
  }
  return true;
}

}  // namespace

void json_append_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  const std::size_t mark = out.size();
  out += '"';
  if (!escape_into(out, text)) {
    // Text from outside (window titles, file names) may hold stray bytes: written as U+FFFD.
    out.resize(mark + 1);
    escape_into(out, utf8_lossy(text));
  }
  out += '"';
}

void json_append_datetime(std::string& out, std::chrono::sys_time<std::chrono::nanoseconds> instant) {
  using namespace std::chrono;
  // Day and time of day by integer division: floor<days> would overflow converting the first
  // day of the range back to nanoseconds.
  constexpr std::int64_t kDay = 86'400'000'000'000;
  std::int64_t day_count = instant.time_since_epoch().count() / kDay;
  std::int64_t in_day = instant.time_since_epoch().count() % kDay;
  if (in_day < 0) {
    in_day += kDay;
    --day_count;
  }
  const year_month_day ymd{sys_days{days{day_count}}};
  // Digits written by hand: date-times sit in every record, and this is many times cheaper than
  // a format call. Nanosecond instants span the years 1677 to 2262, always four digits.
  char buf[32];
  char* p = buf;
  const auto put = [&p](std::uint64_t v, int digits) {
    for (int k = digits - 1; k >= 0; --k) {
      p[k] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p += digits;
  };
  const std::uint64_t secs_in_day = static_cast<std::uint64_t>(in_day) / 1'000'000'000;
  const std::uint64_t ns = static_cast<std::uint64_t>(in_day) % 1'000'000'000;
  *p++ = '"';
  put(static_cast<std::uint64_t>(static_cast<int>(ymd.year())), 4);
  *p++ = '-';
  put(static_cast<unsigned>(ymd.month()), 2);
  *p++ = '-';
  put(static_cast<unsigned>(ymd.day()), 2);
  *p++ = 'T';
  put(secs_in_day / 3600, 2);
  *p++ = ':';
  put(secs_in_day / 60 % 60, 2);
  *p++ = ':';
  put(secs_in_day % 60, 2);
  if (ns != 0) {
    *p++ = '.';
    if (ns % 1'000'000 == 0) {
      put(ns / 1'000'000, 3);
    } else if (ns % 1'000 == 0) {
      put(ns / 1'000, 6);
    } else {
      put(ns, 9);
    }
  }
  *p++ = 'Z';
  *p++ = '"';
  out.append(buf, p);
}

void json_append_value(std::string& out, const nlohmann::ordered_json& value, JsonKeyOrder order) {
  append_generic(out, value, order);
}

void json_append_value(std::string& out, const nlohmann::json& value) {
  append_generic(out, value, JsonKeyOrder::as_stored);
}

std::string to_json_text(const nlohmann::ordered_json& value, JsonKeyOrder order) {
  std::string out;
  out.reserve(128);
  append_generic(out, value, order);
  return out;
}

std::string to_json_text(const nlohmann::json& value) {
  std::string out;
  out.reserve(128);
  append_generic(out, value, JsonKeyOrder::as_stored);
  return out;
}

// ---- JsonWriter ----

void JsonWriter::before_value() {
  if (stack_.empty()) {
    assert(!wrote_top_ && "one top-level value per JsonWriter");
    wrote_top_ = true;
    return;
  }
  Level& top = stack_.back();
  if (top.object) {
    assert(top.after_key && "object members need a key first");
    top.after_key = false;
  } else {
    if (!top.first) out_ += ',';
    top.first = false;
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  stack_.push_back({true, true, false});
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  assert(!stack_.empty() && stack_.back().object && !stack_.back().after_key);
  stack_.pop_back();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  stack_.push_back({false, true, false});
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  assert(!stack_.empty() && !stack_.back().object);
  stack_.pop_back();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  assert(!stack_.empty() && stack_.back().object && !stack_.back().after_key);
  Level& top = stack_.back();
  if (!top.first) out_ += ',';
  top.first = false;
  top.after_key = true;
  json_append_string(out_, name);
  out_ += ':';
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  json_append_null(out_);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  before_value();
  json_append_bool(out_, v);
  return *this;
}

JsonWriter& JsonWriter::i64(std::int64_t v) {
  before_value();
  json_append_i64(out_, v);
  return *this;
}

JsonWriter& JsonWriter::u64(std::uint64_t v) {
  before_value();
  json_append_u64(out_, v);
  return *this;
}

JsonWriter& JsonWriter::f32(float v) {
  before_value();
  json_append_f32(out_, v);
  return *this;
}

JsonWriter& JsonWriter::f64(double v) {
  before_value();
  json_append_f64(out_, v);
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view v) {
  before_value();
  json_append_string(out_, v);
  return *this;
}

JsonWriter& JsonWriter::datetime(std::chrono::sys_time<std::chrono::nanoseconds> v) {
  before_value();
  json_append_datetime(out_, v);
  return *this;
}

JsonWriter& JsonWriter::json(const nlohmann::ordered_json& v, JsonKeyOrder order) {
  before_value();
  append_generic(out_, v, order);
  return *this;
}

JsonWriter& JsonWriter::json(const nlohmann::json& v) {
  before_value();
  append_generic(out_, v, JsonKeyOrder::as_stored);
  return *this;
}

}  // namespace vistrel::core
