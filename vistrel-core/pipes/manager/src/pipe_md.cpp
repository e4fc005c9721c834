#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "vistrel/core/json_writer.hpp"
#include "vistrel/core/window_pattern.hpp"
#include "vistrel/pipes/pipe_config.hpp"

#include "front_matter.hpp"

namespace vistrel::pipes {

std::string_view kind_name(PipeMdErrorKind kind) {
  switch (kind) {
    case PipeMdErrorKind::format:
      return "format";
    case PipeMdErrorKind::too_large:
      return "too_large";
    case PipeMdErrorKind::yaml:
      return "yaml";
    case PipeMdErrorKind::type:
      return "type";
    case PipeMdErrorKind::write:
      return "write";
  }
  return "unknown";
}

std::string PipeMdError::to_string() const { return context.empty() ? message : context + ": " + message; }

namespace {

using detail::ScalarKind;
using detail::TypedScalar;

PipeMdError make_error(PipeMdErrorKind kind, std::string message) { return PipeMdError{kind, {}, std::move(message)}; }

constexpr std::string_view kPresetExpected = "a string or array of strings";
constexpr std::string_view kPermissionsExpected = R"(a string preset ("reader") or a map with allow/deny lists)";

bool is_default_model(std::string_view model) {
  return model == "auto" || model == "claude-haiku-4-5" || model == "claude-haiku-4-5@20251001";
}

bool is_permissions_none(const PipePermissionsConfig& p) {
  const auto* word = std::get_if<std::string>(&p.form);
  return word != nullptr && *word == "none";
}

// ---- reading ----

class FieldReader {
 public:
  std::expected<std::string, PipeMdError> text(std::string_view key, const detail::YamlNode& n) const {
    auto t = detail::type_scalar(n);
    if (!t) return std::unexpected(t.error());
    if (t->kind != ScalarKind::string || !n.IsScalar()) return type_error(key, n, "a string");
    return t->text;
  }

  std::expected<std::optional<std::string>, PipeMdError> optional_text(std::string_view key,
                                                                       const detail::YamlNode& n) const {
    if (n.IsNull()) return std::optional<std::string>{};
    auto t = text(key, n);
    if (!t) return std::unexpected(t.error());
    return std::optional<std::string>{std::move(*t)};
  }

  std::expected<bool, PipeMdError> boolean(std::string_view key, const detail::YamlNode& n) const {
    auto t = detail::type_scalar(n);
    if (!t) return std::unexpected(t.error());
    if (t->kind != ScalarKind::boolean) return type_error(key, n, "a boolean");
    return t->boolean;
  }

  std::expected<std::optional<std::uint64_t>, PipeMdError> optional_u64(std::string_view key,
                                                                        const detail::YamlNode& n) const {
    if (n.IsNull()) return std::optional<std::uint64_t>{};
    auto t = detail::type_scalar(n);
    if (!t) return std::unexpected(t.error());
    if (t->kind == ScalarKind::unsigned_integer) return std::optional<std::uint64_t>{t->u};
    if (t->kind == ScalarKind::signed_integer) {
      return std::unexpected(make_error(
          PipeMdErrorKind::type, fmt::format("`{}`: invalid value: integer `{}`, expected an unsigned integer {}", key,
                                             t->i, detail::position(n.Mark()))));
    }
    return type_error(key, n, "an unsigned integer");
  }

  std::expected<std::optional<std::int64_t>, PipeMdError> optional_i64(std::string_view key,
                                                                       const detail::YamlNode& n) const {
    if (n.IsNull()) return std::optional<std::int64_t>{};
    auto t = detail::type_scalar(n);
    if (!t) return std::unexpected(t.error());
    if (t->kind == ScalarKind::signed_integer) return std::optional<std::int64_t>{t->i};
    if (t->kind == ScalarKind::unsigned_integer) {
      if (t->u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::optional<std::int64_t>{static_cast<std::int64_t>(t->u)};
      }
      return std::unexpected(make_error(
          PipeMdErrorKind::type, fmt::format("`{}`: invalid value: integer `{}`, expected a 64-bit integer {}", key,
                                             t->u, detail::position(n.Mark()))));
    }
    return type_error(key, n, "an integer");
  }

  // A sequence of strings; an empty value (null) is the empty list.
  std::expected<std::vector<std::string>, PipeMdError> text_list(
      std::string_view key, const detail::YamlNode& n, std::string_view expected = "a sequence of strings") const {
    std::vector<std::string> out;
    if (n.IsNull()) return out;
    if (!n.IsSequence()) return type_error(key, n, expected);
    for (const detail::YamlNode& item : n.items) {
      auto t = detail::type_scalar(item);
      if (!t) return std::unexpected(t.error());
      if (t->kind != ScalarKind::string || !item.IsScalar()) return type_error(key, item, expected);
      out.push_back(std::move(t->text));
    }
    return out;
  }

  std::expected<std::vector<std::string>, PipeMdError> preset(const detail::YamlNode& n) const {
    std::vector<std::string> out;
    if (n.IsNull()) return out;
    if (n.IsScalar()) {
      auto t = detail::type_scalar(n);
      if (!t) return std::unexpected(t.error());
      if (t->kind != ScalarKind::string) return type_error("preset", n, kPresetExpected);
      const auto trimmed = core::trim_unicode_whitespace(t->text);
      if (!trimmed.empty()) out.emplace_back(trimmed);
      return out;
    }
    auto items = text_list("preset", n, kPresetExpected);
    if (!items) return std::unexpected(items.error());
    for (const auto& item : *items) {
      const auto trimmed = core::trim_unicode_whitespace(item);
      if (!trimmed.empty()) out.emplace_back(trimmed);
    }
    return out;
  }

  std::expected<PipePermissionsConfig, PipeMdError> permissions(const detail::YamlNode& n) const {
    if (n.IsNull()) return PipePermissionsConfig::word("none");
    if (n.IsScalar()) {
      auto t = detail::type_scalar(n);
      if (!t) return std::unexpected(t.error());
      if (t->kind != ScalarKind::string) return type_error("permissions", n, kPermissionsExpected);
      if (t->text.empty()) return PipePermissionsConfig::word("none");
      return PipePermissionsConfig::word(std::move(t->text));
    }
    if (!n.IsMap()) return type_error("permissions", n, kPermissionsExpected);
    PermissionRulesConfig rules;
    for (const auto& kv : n.pairs) {
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
      if (key == "allow" || key == "deny") {
        auto list = text_list(key, kv.second);
        if (!list) return std::unexpected(list.error());
        (key == "allow" ? rules.allow : rules.deny) = std::move(*list);
      } else if (key == "time" || key == "days") {
        auto v = optional_text(key, kv.second);
        if (!v) return std::unexpected(v.error());
        (key == "time" ? rules.time : rules.days) = std::move(*v);
      }
    }
    return PipePermissionsConfig::rules(std::move(rules));
  }

  std::expected<std::optional<TriggerConfig>, PipeMdError> trigger(const detail::YamlNode& n) const {
    if (n.IsNull()) return std::optional<TriggerConfig>{};
    if (!n.IsMap()) return type_error("trigger", n, "a map with events/custom lists");
    TriggerConfig t;
    for (const auto& kv : n.pairs) {
      const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
      if (key != "events" && key != "custom") continue;
      auto list = text_list(key, kv.second);
      if (!list) return std::unexpected(list.error());
      (key == "events" ? t.events : t.custom) = std::move(*list);
    }
    return std::optional<TriggerConfig>{std::move(t)};
  }

 private:
  static std::unexpected<PipeMdError> type_error(std::string_view key, const detail::YamlNode& n,
                                                 std::string_view expected) {
    return std::unexpected(
        make_error(PipeMdErrorKind::type, fmt::format("`{}`: invalid type: {}, expected {} {}", key,
                                                      detail::describe(n), expected, detail::position(n.Mark()))));
  }
};

std::expected<PipeConfig, PipeMdError> read_front_matter(std::string_view front_matter) {
  auto root = detail::load_front_matter(front_matter);
  if (!root) return std::unexpected(root.error());
  const detail::YamlNode& doc = *(*root)->root;
  PipeConfig c;
  FieldReader r;
  for (const auto& kv : doc.pairs) {
    auto key_text = detail::mapping_key(kv.first);
    if (!key_text) return std::unexpected(key_text.error());
    const std::string& key = *key_text;
    const detail::YamlNode& v = kv.second;
    // Each branch assigns or returns; `fail` carries the first error out.
    std::optional<PipeMdError> fail;
    auto take = [&fail](auto result, auto& target) {
      if (result) {
        target = std::move(*result);
      } else {
        fail = std::move(result.error());
      }
    };
    if (key == "name") {
      take(r.text(key, v), c.name);
    } else if (key == "schedule") {
      take(r.text(key, v), c.schedule);
    } else if (key == "enabled") {
      take(r.boolean(key, v), c.enabled);
    } else if (key == "agent") {
      take(r.text(key, v), c.agent);
    } else if (key == "model") {
      take(r.text(key, v), c.model);
    } else if (key == "provider") {
      take(r.optional_text(key, v), c.provider);
    } else if (key == "preset") {
      take(r.preset(v), c.preset);
    } else if (key == "connections") {
      take(r.text_list(key, v), c.connections);
    } else if (key == "permissions") {
      take(r.permissions(v), c.permissions);
    } else if (key == "timeout") {
      take(r.optional_u64(key, v), c.timeout);
    } else if (key == "trigger") {
      take(r.trigger(v), c.trigger);
    } else if (key == "source_slug") {
      take(r.optional_text(key, v), c.source_slug);
    } else if (key == "installed_version") {
      take(r.optional_i64(key, v), c.installed_version);
    } else if (key == "source_hash") {
      take(r.optional_text(key, v), c.source_hash);
    } else if (key == "subagent") {
      take(r.boolean(key, v), c.subagent);
    } else if (key == "privacy_filter") {
      take(r.boolean(key, v), c.privacy_filter);
    } else {
      take(detail::to_json(v), c.config[key]);
    }
    if (fail) return std::unexpected(std::move(*fail));
  }
  return c;
}

// ---- writing ----

void emit_string(YAML::Emitter& e, std::string_view s) {
  if (detail::needs_quotes(s)) e << YAML::DoubleQuoted;
  e << std::string(s);
}

// A mapping key; an implicit key is limited to 1024 characters, so a long one (or one whose
// escapes make it long) is written in the explicit "? key" form.
void emit_key(YAML::Emitter& e, std::string_view key) {
  e << YAML::Key;
  if (key.size() > 128) e << YAML::LongKey;
  emit_string(e, key);
  e << YAML::Value;
}

void emit_text_list(YAML::Emitter& e, const std::vector<std::string>& items) {
  e << YAML::BeginSeq;
  for (const auto& s : items) emit_string(e, s);
  e << YAML::EndSeq;
}

// A float in a form every YAML reader takes for a float.
std::string float_text(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

void emit_json(YAML::Emitter& e, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      if (v.empty()) {
        e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        return;
      }
      e << YAML::BeginMap;
      for (const auto& [k, item] : v.items()) {
        emit_key(e, k);
        emit_json(e, item);
      }
      e << YAML::EndMap;
      return;
    case nlohmann::json::value_t::array:
      if (v.empty()) {
        e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        return;
      }
      e << YAML::BeginSeq;
      for (const auto& item : v) emit_json(e, item);
      e << YAML::EndSeq;
      return;
    case nlohmann::json::value_t::string:
      emit_string(e, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      e << v.get<bool>();
      return;
    case nlohmann::json::value_t::number_integer:
      e << v.get<std::int64_t>();
      return;
    case nlohmann::json::value_t::number_unsigned:
      e << v.get<std::uint64_t>();
      return;
    case nlohmann::json::value_t::number_float:
      e << float_text(v.get<double>());
      return;
    default:
      e << YAML::Null;
      return;
  }
}

bool is_reserved_key(std::string_view key) {
  return std::find(std::begin(kReservedConfigKeys), std::end(kReservedConfigKeys), key) !=
         std::end(kReservedConfigKeys);
}

// An extra entry that the writer keeps. `subagent` and `privacy_filter` entries are written like
// other extra keys (and so read back as the field), except when the field itself is written or
// the value is not a boolean: either would make a file that the reader refuses.
bool keep_extra(const PipeConfig& c, std::string_view key, const nlohmann::json& value) {
  if (is_reserved_key(key)) return false;
  if (key == "subagent") return !c.subagent && value.is_boolean();
  if (key == "privacy_filter") return !c.privacy_filter && value.is_boolean();
  return true;
}

}  // namespace

std::expected<ParsedPipeMd, PipeMdError> parse_pipe_md(std::string_view text) {
  if (text.size() > kMaxPipeMdBytes) {
    return std::unexpected(make_error(PipeMdErrorKind::too_large, "pipe.md is larger than 1 MiB"));
  }
  const std::string_view trimmed = core::trim_unicode_whitespace(text);
  if (!trimmed.starts_with("---")) {
    return std::unexpected(make_error(PipeMdErrorKind::format, "pipe.md must start with --- (YAML front-matter)"));
  }
  const std::string_view rest = trimmed.substr(3);
  const auto close = rest.find("\n---");
  if (close == std::string_view::npos) {
    return std::unexpected(make_error(PipeMdErrorKind::format, "could not find closing --- in front-matter"));
  }
  std::string_view front_matter = rest.substr(0, close);
  // The line break before the closing dashes belongs to them; its carriage return is no text.
  if (front_matter.ends_with('\r')) front_matter.remove_suffix(1);
  auto config = read_front_matter(front_matter);
  if (!config) return std::unexpected(config.error());
  return ParsedPipeMd{std::move(*config), std::string(core::trim_unicode_whitespace(rest.substr(close + 4)))};
}

std::expected<std::string, PipeMdError> serialize_pipe_md(const PipeConfig& config, std::string_view body) {
  const PipeConfig& c = config;  // `name` is never written, so no copy is needed
  YAML::Emitter e;
  e.SetNullFormat(YAML::LowerNull);
  e << YAML::BeginMap;
  e << YAML::Key << "schedule" << YAML::Value;
  emit_string(e, c.schedule);
  e << YAML::Key << "enabled" << YAML::Value << (c.enabled ? "true" : "false");
  if (c.agent != "pi") {
    e << YAML::Key << "agent" << YAML::Value;
    emit_string(e, c.agent);
  }
  if (!is_default_model(c.model)) {
    e << YAML::Key << "model" << YAML::Value;
    emit_string(e, c.model);
  }
  if (c.provider) {
    e << YAML::Key << "provider" << YAML::Value;
    emit_string(e, *c.provider);
  }
  if (!c.preset.empty()) {
    e << YAML::Key << "preset" << YAML::Value;
    emit_text_list(e, c.preset);
  }
  if (!c.connections.empty()) {
    e << YAML::Key << "connections" << YAML::Value;
    emit_text_list(e, c.connections);
  }
  if (!is_permissions_none(c.permissions)) {
    e << YAML::Key << "permissions" << YAML::Value;
    if (const auto* word = std::get_if<std::string>(&c.permissions.form)) {
      emit_string(e, *word);
    } else {
      const auto& rules = std::get<PermissionRulesConfig>(c.permissions.form);
      if (rules.allow.empty() && rules.deny.empty() && !rules.time && !rules.days) {
        e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
      } else {
        e << YAML::BeginMap;
        if (!rules.allow.empty()) {
          e << YAML::Key << "allow" << YAML::Value;
          emit_text_list(e, rules.allow);
        }
        if (!rules.deny.empty()) {
          e << YAML::Key << "deny" << YAML::Value;
          emit_text_list(e, rules.deny);
        }
        if (rules.time) {
          e << YAML::Key << "time" << YAML::Value;
          emit_string(e, *rules.time);
        }
        if (rules.days) {
          e << YAML::Key << "days" << YAML::Value;
          emit_string(e, *rules.days);
        }
        e << YAML::EndMap;
      }
    }
  }
  if (c.timeout) e << YAML::Key << "timeout" << YAML::Value << *c.timeout;
  if (c.trigger) {
    e << YAML::Key << "trigger" << YAML::Value;
    if (c.trigger->events.empty() && c.trigger->custom.empty()) {
      e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    } else {
      e << YAML::BeginMap;
      if (!c.trigger->events.empty()) {
        e << YAML::Key << "events" << YAML::Value;
        emit_text_list(e, c.trigger->events);
      }
      if (!c.trigger->custom.empty()) {
        e << YAML::Key << "custom" << YAML::Value;
        emit_text_list(e, c.trigger->custom);
      }
      e << YAML::EndMap;
    }
  }
  if (c.source_slug) {
    e << YAML::Key << "source_slug" << YAML::Value;
    emit_string(e, *c.source_slug);
  }
  if (c.installed_version) e << YAML::Key << "installed_version" << YAML::Value << *c.installed_version;
  if (c.source_hash) {
    e << YAML::Key << "source_hash" << YAML::Value;
    emit_string(e, *c.source_hash);
  }
  if (c.subagent) e << YAML::Key << "subagent" << YAML::Value << true;
  if (c.privacy_filter) e << YAML::Key << "privacy_filter" << YAML::Value << true;
  for (const auto& [key, value] : c.config) {
    if (!keep_extra(c, key, value)) continue;
    emit_key(e, key);
    emit_json(e, value);
  }
  e << YAML::EndMap;
  if (!e.good()) {
    return std::unexpected(make_error(PipeMdErrorKind::write, fmt::format("YAML writer: {}", e.GetLastError())));
  }
  std::string out = "---\n";
  out.append(e.c_str(), e.size());
  out += "\n---\n\n";
  out.append(body);
  out += '\n';
  // Expanded aliases can make the text larger than the one read; a file the reader refuses
  // would lose the pipe.
  if (out.size() > kMaxPipeMdBytes) {
    return std::unexpected(make_error(PipeMdErrorKind::write, "the written pipe.md would be larger than 1 MiB"));
  }
  return out;
}

nlohmann::ordered_json pipe_config_to_json(const PipeConfig& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (!c.name.empty()) o["name"] = c.name;
  o["schedule"] = c.schedule;
  o["enabled"] = c.enabled;
  if (c.agent != "pi") o["agent"] = c.agent;
  if (!is_default_model(c.model)) o["model"] = c.model;
  if (c.provider) o["provider"] = *c.provider;
  if (!c.preset.empty()) o["preset"] = c.preset;
  if (!c.connections.empty()) o["connections"] = c.connections;
  if (!is_permissions_none(c.permissions)) {
    if (const auto* word = std::get_if<std::string>(&c.permissions.form)) {
      o["permissions"] = *word;
    } else {
      const auto& rules = std::get<PermissionRulesConfig>(c.permissions.form);
      nlohmann::ordered_json p = nlohmann::ordered_json::object();
      if (!rules.allow.empty()) p["allow"] = rules.allow;
      if (!rules.deny.empty()) p["deny"] = rules.deny;
      if (rules.time) p["time"] = *rules.time;
      if (rules.days) p["days"] = *rules.days;
      o["permissions"] = std::move(p);
    }
  }
  if (c.timeout) o["timeout"] = *c.timeout;
  if (c.trigger) {
    nlohmann::ordered_json t = nlohmann::ordered_json::object();
    if (!c.trigger->events.empty()) t["events"] = c.trigger->events;
    if (!c.trigger->custom.empty()) t["custom"] = c.trigger->custom;
    o["trigger"] = std::move(t);
  }
  if (c.source_slug) o["source_slug"] = *c.source_slug;
  if (c.installed_version) o["installed_version"] = *c.installed_version;
  if (c.source_hash) o["source_hash"] = *c.source_hash;
  if (c.subagent) o["subagent"] = true;
  if (c.privacy_filter) o["privacy_filter"] = true;
  for (const auto& [key, value] : c.config) {
    if (keep_extra(c, key, value) && !o.contains(key)) o[key] = nlohmann::ordered_json(value);
  }
  return o;
}

void write_pipe_config_json(const PipeConfig& config, core::JsonWriter& writer) {
  writer.json(pipe_config_to_json(config), core::JsonKeyOrder::as_stored);
}

std::string pipe_config_json(const PipeConfig& config) {
  return core::to_json_text(pipe_config_to_json(config), core::JsonKeyOrder::as_stored);
}

namespace {

template <class Json>
std::expected<std::vector<std::string>, PipeMdError> json_text_list(const Json& v, std::string_view what) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    return std::unexpected(
        make_error(PipeMdErrorKind::type, fmt::format("trigger {}: expected an array of strings", what)));
  }
  for (const auto& item : v) {
    if (!item.is_string()) {
      return std::unexpected(
          make_error(PipeMdErrorKind::type, fmt::format("trigger {}: expected an array of strings", what)));
    }
    out.push_back(item.template get<std::string>());
  }
  return out;
}

template <class Json>
std::expected<TriggerConfig, PipeMdError> trigger_from(const Json& v) {
  const Json* events = nullptr;
  const Json* custom = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("events"); it != v.end()) events = &*it;
    if (auto it = v.find("custom"); it != v.end()) custom = &*it;
  } else if (v.is_array() && v.size() == 2) {
    events = &v[0];
    custom = &v[1];
  } else {
    return std::unexpected(make_error(
        PipeMdErrorKind::type, "trigger: expected an object with events and custom lists or a two-element array"));
  }
  TriggerConfig t;
  if (events) {
    auto list = json_text_list(*events, "events");
    if (!list) return std::unexpected(list.error());
    t.events = std::move(*list);
  }
  if (custom) {
    auto list = json_text_list(*custom, "custom");
    if (!list) return std::unexpected(list.error());
    t.custom = std::move(*list);
  }
  return t;
}

}  // namespace

std::expected<TriggerConfig, PipeMdError> trigger_config_from_json(const nlohmann::ordered_json& value) {
  return trigger_from(value);
}
std::expected<TriggerConfig, PipeMdError> trigger_config_from_json(const nlohmann::json& value) {
  return trigger_from(value);
}

}  // namespace vistrel::pipes
