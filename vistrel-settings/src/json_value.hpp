#pragma once
// ValueRef over an nlohmann::ordered_json value (the settings store's form).
#include <nlohmann/json.hpp>

#include "value_read.hpp"

namespace vistrel::settings::detail {

class JsonValue final : public ValueRef {
 public:
  explicit JsonValue(const nlohmann::ordered_json& j) : j_(j) {}

  ValueType type() const override {
    switch (j_.type()) {
      case nlohmann::ordered_json::value_t::null:
        return ValueType::null;
      case nlohmann::ordered_json::value_t::boolean:
        return ValueType::boolean;
      case nlohmann::ordered_json::value_t::number_integer:
      case nlohmann::ordered_json::value_t::number_unsigned:
        return ValueType::integer;
      case nlohmann::ordered_json::value_t::number_float:
        return ValueType::floating;
      case nlohmann::ordered_json::value_t::string:
        return ValueType::string;
      case nlohmann::ordered_json::value_t::array:
        return ValueType::sequence;
      case nlohmann::ordered_json::value_t::object:
        return ValueType::map;
      default:
        return ValueType::other;
    }
  }
  bool boolean() const override { return j_.get<bool>(); }
  bool negative() const override {
    return j_.is_number_integer() && !j_.is_number_unsigned() && j_.get<std::int64_t>() < 0;
  }
  std::uint64_t magnitude() const override {
    if (j_.is_number_unsigned()) return j_.get<std::uint64_t>();
    const auto v = j_.get<std::int64_t>();
    return v < 0 ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  }
  double floating() const override { return j_.get<double>(); }
  const std::string& string() const override { return j_.get_ref<const std::string&>(); }
  std::size_t size() const override { return j_.size(); }
  void for_each_element(const std::function<bool(const ValueRef&)>& fn) const override {
    for (const auto& e : j_) {
      if (!fn(JsonValue(e))) return;
    }
  }
  void for_each_member(const std::function<bool(std::string_view, const ValueRef&)>& fn) const override {
    for (auto it = j_.begin(); it != j_.end(); ++it) {
      if (!fn(it.key(), JsonValue(it.value()))) return;
    }
  }
  std::optional<SourcePos> position() const override { return std::nullopt; }
  bool records_as_sequences() const override { return true; }

 private:
  const nlohmann::ordered_json& j_;
};

}  // namespace vistrel::settings::detail
