// The permission record from a pipe's front matter, and its file for the agent.
#include <algorithm>
#include <charconv>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/json_writer.hpp"
#include "vistrel/pipes/permissions.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::pipes {

namespace {

constexpr std::string_view kTarget = "vistrel_core::pipes::permissions";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return parts;
}

std::optional<std::uint32_t> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

constexpr std::string_view kDayNames[] = {"mon",    "tue",     "wed",       "thu",      "fri",    "sat",      "sun",
                                          "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};

PipePermissions from_word(std::string_view pipe_name, const std::string& word) {
  PipePermissions p;
  const std::string w = lower(word);
  if (w == "none" || w.empty()) return p;
  if (w == "writer") {
    p.use_default_allowlist = true;
    for (auto text : kWriterRules) {
      if (auto rule = split_method_path_rule(text)) p.allow_rules.emplace_back(std::move(*rule));
    }
    return p;
  }
  if (w == "admin") {
    p.allow_rules.emplace_back(ApiRule{"*", "/*"});
    return p;
  }
  if (w != "reader")
    log::warn(kTarget, "pipe '{}': unknown permissions preset '{}', treated as reader", pipe_name, word);
  p.use_default_allowlist = true;
  return p;
}

PipePermissions from_rules(const PermissionRulesConfig& r) {
  PipePermissions p;
  for (const auto& text : r.allow) {
    for (auto& rule : parse_permission_rule(text)) p.allow_rules.push_back(std::move(rule));
  }
  for (const auto& text : r.deny) {
    for (auto& rule : parse_permission_rule(text)) p.deny_rules.push_back(std::move(rule));
  }
  p.use_default_allowlist = std::none_of(p.allow_rules.begin(), p.allow_rules.end(),
                                         [](const PermissionRule& rule) { return rule.index() == 0; });
  if (r.time) {
    auto parts = split(*r.time, '-');
    if (parts.size() == 2) {
      auto start = parse_time_of_day(trim(parts[0]));
      auto end = parse_time_of_day(trim(parts[1]));
      if (start && end) p.time_range = TimeOfDayRange{start->first, start->second, end->first, end->second};
    }
  }
  if (r.days) {
    std::set<std::uint8_t> days;
    for (auto part : split(*r.days, ',')) {
      const std::string name = lower(trim(part));
      for (std::size_t i = 0; i < std::size(kDayNames); ++i) {
        if (name == kDayNames[i]) days.insert(static_cast<std::uint8_t>(i % 7));
      }
    }
    p.days = std::move(days);
  }
  return p;
}

void write_rule(core::JsonWriter& w, const PermissionRule& rule) {
  w.begin_object();
  w.member("type", permission_rule_type(rule));
  if (const auto* api = std::get_if<ApiRule>(&rule)) {
    w.member("method", api->method).member("path", api->path);
  } else {
    std::visit(
        [&](const auto& r) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(r)>, ApiRule>) w.member("value", r.value);
        },
        rule);
  }
  w.end_object();
}

std::optional<PermissionRule> read_rule(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto type = text("type");
  if (!type) return std::nullopt;
  if (*type == "api") {
    auto method = text("method");
    auto path = text("path");
    if (!method || !path) return std::nullopt;
    return ApiRule{std::move(*method), std::move(*path)};
  }
  auto value = text("value");
  if (!value) return std::nullopt;
  if (*type == "app") return AppRule{std::move(*value)};
  if (*type == "window") return WindowRule{std::move(*value)};
  if (*type == "content") return ContentRule{std::move(*value)};
  return std::nullopt;
}

std::optional<std::uint8_t> day_number(const nlohmann::ordered_json& j) {
  if (j.is_number_unsigned() && j.get<std::uint64_t>() <= 255) return static_cast<std::uint8_t>(j.get<std::uint64_t>());
  if (j.is_number_integer() && j.get<std::int64_t>() >= 0 && j.get<std::int64_t>() <= 255) {
    return static_cast<std::uint8_t>(j.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

PipePermissions build_pipe_permissions(std::string_view pipe_name, const PipePermissionsConfig& config,
                                       bool privacy_filter) {
  PipePermissions p;
  if (const auto* word = std::get_if<std::string>(&config.form)) {
    p = from_word(pipe_name, *word);
  } else {
    p = from_rules(std::get<PermissionRulesConfig>(config.form));
  }
  p.pipe_name = std::string(pipe_name);
  p.privacy_filter = privacy_filter;
  return p;
}

std::vector<PermissionRule> parse_permission_rule(std::string_view text) {
  std::vector<PermissionRule> rules;
  text = trim(text);
  const auto open = text.find('(');
  if (!text.empty() && text.back() == ')' && open != std::string_view::npos) {
    const std::string kind = lower(trim(text.substr(0, open)));
    const auto arg = trim(text.substr(open + 1, text.size() - open - 2));
    if (kind == "api") {
      if (auto rule = split_method_path_rule(arg)) rules.emplace_back(std::move(*rule));
      return rules;
    }
    if (kind != "app" && kind != "window" && kind != "content") return rules;
    for (auto item : split(arg, ',')) {
      item = trim(item);
      if (item.empty()) continue;
      if (kind == "app") {
        rules.emplace_back(AppRule{lower(item)});
      } else if (kind == "window") {
        rules.emplace_back(WindowRule{std::string(item)});
      } else {
        rules.emplace_back(ContentRule{lower(item)});
      }
    }
    return rules;
  }
  if (auto rule = split_method_path_rule(text)) rules.emplace_back(std::move(*rule));
  return rules;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_time_of_day(std::string_view text) {
  auto parts = split(text, ':');
  if (parts.size() != 2) return std::nullopt;
  auto hour = parse_unsigned(parts[0]);
  auto minute = parse_unsigned(parts[1]);
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return std::pair{*hour, *minute};
}

bool restricts(const PipePermissions& r) noexcept {
  return !r.allow_rules.empty() || !r.deny_rules.empty() || r.use_default_allowlist || r.time_range.has_value() ||
         r.days.has_value();
}

void serialize_pipe_permissions(const PipePermissions& r, core::JsonWriter& w) {
  w.begin_object();
  w.member("pipe_name", r.pipe_name);
  w.key("allow_rules").begin_array();
  for (const auto& rule : r.allow_rules) write_rule(w, rule);
  w.end_array();
  w.key("deny_rules").begin_array();
  for (const auto& rule : r.deny_rules) write_rule(w, rule);
  w.end_array();
  w.member("use_default_allowlist", r.use_default_allowlist);
  w.key("time_range");
  if (r.time_range) {
    const auto& t = *r.time_range;
    w.begin_array().u64(t.start_hour).u64(t.start_minute).u64(t.end_hour).u64(t.end_minute).end_array();
  } else {
    w.null();
  }
  w.key("days");
  if (r.days) {
    w.begin_array();
    for (auto d : *r.days) w.u64(d);
    w.end_array();
  } else {
    w.null();
  }
  if (r.pipe_token) w.member("pipe_token", *r.pipe_token);
  if (r.pipe_dir) w.member("pipe_dir", *r.pipe_dir);
  w.member("privacy_filter", r.privacy_filter);
  w.end_object();
}

std::string pipe_permissions_json(const PipePermissions& record) {
  std::string out;
  core::JsonWriter w(out);
  serialize_pipe_permissions(record, w);
  return out;
}

std::optional<core::AtomicWriteError> write_pipe_permissions_file(const std::filesystem::path& dir,
                                                                  const PipePermissions& record) {
  return core::write_file_atomic(dir / kPermissionsFileName, pipe_permissions_json(record));
}

std::optional<PipePermissions> parse_pipe_permissions_json(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto& j = *parsed;
  PipePermissions p;
  auto member = [&](const char* key) -> const nlohmann::ordered_json* {
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
  };
  if (auto* v = member("pipe_name"); v && v->is_string()) p.pipe_name = v->get<std::string>();
  auto rules = [&](const char* key, std::vector<PermissionRule>& out) {
    auto* v = member(key);
    if (!v || !v->is_array()) return;
    for (const auto& e : *v) {
      if (auto rule = read_rule(e)) out.push_back(std::move(*rule));
    }
  };
  rules("allow_rules", p.allow_rules);
  rules("deny_rules", p.deny_rules);
  if (auto* v = member("use_default_allowlist"); v && v->is_boolean()) p.use_default_allowlist = v->get<bool>();
  if (auto* v = member("time_range"); v && v->is_array() && v->size() == 4) {
    std::uint32_t n[4] = {};
    bool ok = true;
    for (std::size_t i = 0; i < 4; ++i) {
      const auto& e = (*v)[i];
      if (e.is_number_unsigned() && e.get<std::uint64_t>() <= UINT32_MAX) {
        n[i] = static_cast<std::uint32_t>(e.get<std::uint64_t>());
      } else {
        ok = false;
      }
    }
    if (ok) p.time_range = TimeOfDayRange{n[0], n[1], n[2], n[3]};
  }
  if (auto* v = member("days")) {
    if (v->is_array()) {
      std::set<std::uint8_t> days;
      for (const auto& e : *v) {
        if (auto d = day_number(e)) days.insert(*d);
      }
      p.days = std::move(days);
    } else if (v->is_object()) {
      std::set<std::uint8_t> days;
      for (const auto& [key, _] : v->items()) {
        if (auto d = parse_unsigned(key); d && *d <= 255) days.insert(static_cast<std::uint8_t>(*d));
      }
      p.days = std::move(days);
    }
  }
  if (auto* v = member("pipe_token"); v && v->is_string()) p.pipe_token = v->get<std::string>();
  if (auto* v = member("pipe_dir"); v && v->is_string()) p.pipe_dir = v->get<std::string>();
  if (auto* v = member("privacy_filter"); v && v->is_boolean()) p.privacy_filter = v->get<bool>();
  return p;
}

std::optional<PipePermissions> read_pipe_permissions_file(const std::filesystem::path& dir) {
  auto file = core::read_whole_file(dir / kPermissionsFileName);
  if (file.error) return std::nullopt;
  return parse_pipe_permissions_json(file.bytes);
}

}  // namespace vistrel::pipes
