#pragma once
// Typed reading of settings values from any document tree (TOML here, JSON for the settings
// store), so each field kind has one reader whatever the file format.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vistrel/settings/recording_settings.hpp"

namespace vistrel::settings::detail {

struct SourcePos {
  std::size_t line = 0;
  std::size_t column = 0;
};

// A reading failure: the fault text and, when the document knows it, where it is.
struct Fault {
  std::string message;
  std::optional<SourcePos> at;
};

enum class ValueType { null, boolean, integer, floating, string, sequence, map, other };

// A read-only view of one document value.
class ValueRef {
 public:
  virtual ~ValueRef() = default;
  virtual ValueType type() const = 0;
  virtual bool boolean() const = 0;
  // Integers: sign and magnitude, so both i64 and u64 sources fit.
  virtual bool negative() const = 0;
  virtual std::uint64_t magnitude() const = 0;
  virtual double floating() const = 0;
  virtual const std::string& string() const = 0;
  virtual std::size_t size() const = 0;  // sequences
  virtual void for_each_element(const std::function<bool(const ValueRef&)>& fn) const = 0;
  // Maps, in document order; `fn` returns false to stop.
  virtual void for_each_member(const std::function<bool(std::string_view, const ValueRef&)>& fn) const = 0;
  virtual std::optional<SourcePos> position() const = 0;
  // Whether records may also be given as sequences of their fields (JSON may, TOML may not).
  virtual bool records_as_sequences() const = 0;
};

// How the value is named in "invalid type" faults: `string "x"`, `integer `5``,
// `floating point `1.0``, `boolean `true``, `null`, `sequence`, `map`; values left out when
// `hide_value` (secret fields).
std::string describe(const ValueRef& v, bool hide_value = false);

Fault invalid_type(const ValueRef& v, std::string_view expected, bool hide_value = false);

std::optional<Fault> read_field(const FieldDescriptor& field, RecordingSettings& out, const ValueRef& v);
std::expected<ScheduleRule, Fault> read_schedule_rule(const ValueRef& v);
std::expected<VocabEntry, Fault> read_vocab_entry(const ValueRef& v);

}  // namespace vistrel::settings::detail
