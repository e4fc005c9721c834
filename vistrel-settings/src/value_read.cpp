#include "value_read.hpp"

#include <array>
#include <limits>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

namespace vistrel::settings::detail {
namespace {

std::string integer_text(const ValueRef& v) {
  return v.negative() ? fmt::format("-{}", v.magnitude()) : fmt::format("{}", v.magnitude());
}

std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // "1920" reads as 1920.0
  return s;
}

template <class T>
std::string_view int_type_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
}

template <class T>
std::expected<T, Fault> read_int(const ValueRef& v, bool hide) {
  // Secret fields are texts, so `hide` only matters for the type fault.
  const auto name = int_type_name<T>();
  if (v.type() != ValueType::integer) return std::unexpected(invalid_type(v, name, hide));
  const std::uint64_t mag = v.magnitude();
  bool fits = false;
  if (v.negative()) {
    if constexpr (std::is_signed_v<T>) {
      fits = mag <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
    }
  } else {
    fits = mag <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  }
  if (!fits) {
    return std::unexpected(
        Fault{fmt::format("invalid value: integer `{}`, expected {}", integer_text(v), name), v.position()});
  }
  if (v.negative()) return static_cast<T>(-static_cast<std::int64_t>(mag - 1) - 1);
  return static_cast<T>(mag);
}

std::expected<std::string, Fault> read_string(const ValueRef& v, bool hide) {
  if (v.type() != ValueType::string) return std::unexpected(invalid_type(v, "a string", hide));
  return v.string();
}

std::expected<std::vector<std::string>, Fault> read_string_list(const ValueRef& v, bool hide) {
  if (v.type() != ValueType::sequence) return std::unexpected(invalid_type(v, "a sequence", hide));
  std::vector<std::string> out;
  out.reserve(v.size());
  std::optional<Fault> fault;
  v.for_each_element([&](const ValueRef& e) {
    auto s = read_string(e, hide);
    if (!s) {
      fault = std::move(s.error());
      return false;
    }
    out.push_back(std::move(*s));
    return true;
  });
  if (fault) return std::unexpected(std::move(*fault));
  return out;
}

template <class T, class Reader>
std::expected<std::vector<T>, Fault> read_record_list(const ValueRef& v, Reader reader) {
  if (v.type() != ValueType::sequence) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  std::optional<Fault> fault;
  v.for_each_element([&](const ValueRef& e) {
    auto r = reader(e);
    if (!r) {
      fault = std::move(r.error());
      return false;
    }
    out.push_back(std::move(*r));
    return true;
  });
  if (fault) return std::unexpected(std::move(*fault));
  return out;
}

// Visits the members of a record given as a map (or, where allowed, as a sequence of its
// fields in order). `set(index, value)` reads one field; `names` are the keys in order.
template <std::size_t N, class Set>
std::optional<Fault> read_record(const ValueRef& v, std::string_view record,
                                 const std::array<std::string_view, N>& names, std::size_t required, Set set) {
  std::array<bool, N> seen{};
  std::optional<Fault> fault;
  if (v.type() == ValueType::map) {
    v.for_each_member([&](std::string_view key, const ValueRef& value) {
      for (std::size_t i = 0; i < N; ++i) {
        if (key != names[i]) continue;
        if (seen[i]) {
          fault = Fault{fmt::format("duplicate field `{}`", key), value.position()};
          return false;
        }
        seen[i] = true;
        fault = set(i, value);
        return !fault;
      }
      return true;  // unknown member: skipped
    });
    if (fault) return fault;
    for (std::size_t i = 0; i < required; ++i) {
      if (!seen[i]) return Fault{fmt::format("missing field `{}`", names[i]), v.position()};
    }
    return std::nullopt;
  }
  if (v.type() == ValueType::sequence && v.records_as_sequences()) {
    const std::size_t n = v.size();
    if (n < required) {
      return Fault{fmt::format("invalid length {}, expected struct {} with {} elements", n, record, N), v.position()};
    }
    if (n > N) return Fault{fmt::format("invalid length {}, expected fewer elements in array", n), v.position()};
    std::size_t i = 0;
    v.for_each_element([&](const ValueRef& e) {
      fault = set(i++, e);
      return !fault;
    });
    return fault;
  }
  return invalid_type(v, fmt::format("struct {}", record));
}

}  // namespace

std::string describe(const ValueRef& v, bool hide) {
  switch (v.type()) {
    case ValueType::null:
      return "null";
    case ValueType::boolean:
      return hide ? "boolean" : fmt::format("boolean `{}`", v.boolean());
    case ValueType::integer:
      return hide ? "integer" : fmt::format("integer `{}`", integer_text(v));
    case ValueType::floating:
      return hide ? "floating point" : fmt::format("floating point `{}`", float_text(v.floating()));
    case ValueType::string:
      return hide ? "string" : fmt::format("string {:?}", v.string());
    case ValueType::sequence:
      return "sequence";
    case ValueType::map:
      return "map";
    case ValueType::other:
      return "datetime";
  }
  return "value";
}

Fault invalid_type(const ValueRef& v, std::string_view expected, bool hide) {
  return Fault{fmt::format("invalid type: {}, expected {}", describe(v, hide), expected), v.position()};
}

std::expected<ScheduleRule, Fault> read_schedule_rule(const ValueRef& v) {
  static constexpr std::array<std::string_view, 4> kNames{"dayOfWeek", "startTime", "endTime", "recordMode"};
  ScheduleRule rule;
  auto fault =
      read_record(v, "ScheduleRule", kNames, 4, [&](std::size_t i, const ValueRef& value) -> std::optional<Fault> {
        if (i == 0) {
          auto day = read_int<std::uint8_t>(value, false);
          if (!day) return std::move(day.error());
          rule.day_of_week = *day;
          return std::nullopt;
        }
        auto text = read_string(value, false);
        if (!text) return std::move(text.error());
        (i == 1 ? rule.start_time : i == 2 ? rule.end_time : rule.record_mode) = std::move(*text);
        return std::nullopt;
      });
  if (fault) return std::unexpected(std::move(*fault));
  return rule;
}

std::expected<VocabEntry, Fault> read_vocab_entry(const ValueRef& v) {
  static constexpr std::array<std::string_view, 2> kNames{"word", "replace_with"};
  VocabEntry entry;
  auto fault =
      read_record(v, "VocabEntry", kNames, 1, [&](std::size_t i, const ValueRef& value) -> std::optional<Fault> {
        if (i == 1 && value.type() == ValueType::null) {
          entry.replace_with.reset();
          return std::nullopt;
        }
        auto text = read_string(value, false);
        if (!text) return std::move(text.error());
        if (i == 0) {
          entry.word = std::move(*text);
        } else {
          entry.replace_with = std::move(*text);
        }
        return std::nullopt;
      });
  if (fault) return std::unexpected(std::move(*fault));
  return entry;
}

std::optional<Fault> read_field(const FieldDescriptor& field, RecordingSettings& out, const ValueRef& v) {
  const bool hide = field.secret;
  auto assign = [](auto& dst, auto&& result) -> std::optional<Fault> {
    if (!result) return std::move(result.error());
    dst = std::move(*result);
    return std::nullopt;
  };
  return std::visit(
      [&](auto member) -> std::optional<Fault> {
        auto& dst = out.*member;
        using T = std::remove_cvref_t<decltype(dst)>;
        if constexpr (std::is_same_v<T, bool>) {
          if (v.type() != ValueType::boolean) return invalid_type(v, "a boolean", hide);
          dst = v.boolean();
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
          if (v.type() == ValueType::null) return dst.reset(), std::nullopt;
          if (v.type() != ValueType::boolean) return invalid_type(v, "a boolean", hide);
          dst = v.boolean();
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return assign(dst, read_string(v, hide));
        } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
          if (v.type() == ValueType::null) return dst.reset(), std::nullopt;
          return assign(dst, read_string(v, hide));
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return assign(dst, read_string_list(v, hide));
        } else if constexpr (std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
                             std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::uint64_t>) {
          return assign(dst, read_int<T>(v, hide));
        } else if constexpr (std::is_same_v<T, std::optional<std::uint64_t>>) {
          if (v.type() == ValueType::null) return dst.reset(), std::nullopt;
          return assign(dst, read_int<std::uint64_t>(v, hide));
        } else if constexpr (std::is_same_v<T, std::optional<double>>) {
          if (v.type() == ValueType::null) return dst.reset(), std::nullopt;
          if (v.type() == ValueType::floating) {
            dst = v.floating();
          } else if (v.type() == ValueType::integer) {
            const auto mag = static_cast<double>(v.magnitude());
            dst = v.negative() ? -mag : mag;
          } else {
            return invalid_type(v, "f64", hide);
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::optional<StringMap>>) {
          if (v.type() == ValueType::null) return dst.reset(), std::nullopt;
          if (v.type() != ValueType::map) return invalid_type(v, "a map", hide);
          StringMap map;
          std::optional<Fault> fault;
          v.for_each_member([&](std::string_view key, const ValueRef& value) {
            // Header values are secrets: never quoted in a fault.
            auto s = read_string(value, true);
            if (!s) {
              fault = std::move(s.error());
              return false;
            }
            map.insert_or_assign(std::string(key), std::move(*s));
            return true;
          });
          if (fault) return fault;
          dst = std::move(map);
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, std::vector<VocabEntry>>) {
          return assign(dst, read_record_list<VocabEntry>(v, read_vocab_entry));
        } else {
          static_assert(std::is_same_v<T, std::vector<ScheduleRule>>);
          return assign(dst, read_record_list<ScheduleRule>(v, read_schedule_rule));
        }
      },
      field.member);
}

}  // namespace vistrel::settings::detail
