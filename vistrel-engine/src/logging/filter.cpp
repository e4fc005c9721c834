#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "vistrel/engine/logging_filter.hpp"

namespace vistrel::engine {
namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? char(x - 'A' + 'a') : x) == y;
         });
}

std::optional<Level> parse_level(std::string_view s, bool spdlog_names) {
  struct Name {
    std::string_view text;
    Level level;
  };
  static constexpr Name names[] = {{"error", Level::error}, {"warn", Level::warn},   {"info", Level::info},
                                   {"debug", Level::debug}, {"trace", Level::trace}, {"off", Level::off}};
  static constexpr Name spdlog_extra[] = {{"warning", Level::warn}, {"err", Level::error}, {"critical", Level::error}};
  for (const auto& n : names)
    if (iequals(s, n.text)) return n.level;
  if (spdlog_names)
    for (const auto& n : spdlog_extra)
      if (iequals(s, n.text)) return n.level;
  return std::nullopt;
}

std::string bad_level(std::string_view level) {
  return fmt::format("unknown level \"{}\", expected one of error, warn, info, debug, trace or off", level);
}

}  // namespace

EnvReader system_env_reader() {
  return [](std::string_view name) -> std::optional<std::string> {
    const std::string key(name);
    if (const char* v = std::getenv(key.c_str())) return std::string(v);
    return std::nullopt;
  };
}

StderrWriter system_stderr_writer() {
  return [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
}

std::string_view directive_level_name(Level level) {
  switch (level) {
    case Level::trace:
      return "trace";
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warn:
      return "warn";
    case Level::error:
      return "error";
    case Level::off:
      return "off";
  }
  return "off";
}

std::expected<LogDirective, std::string> parse_log_directive(std::string_view text, bool spdlog_names) {
  text = trim(text);
  if (text.empty()) return std::unexpected(std::string("empty directive"));
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(text, spdlog_names)) return LogDirective{std::nullopt, *level};
    return std::unexpected(fmt::format("\"{}\" is not a level; expected a level or target=level", text));
  }
  const std::string_view target = trim(text.substr(0, eq));
  const std::string_view level_text = trim(text.substr(eq + 1));
  if (target.empty()) return std::unexpected(std::string("missing target before '='"));
  if (target.find_first_of(" \t,=") != std::string_view::npos)
    return std::unexpected(fmt::format("invalid target \"{}\"", target));
  if (level_text.empty()) return std::unexpected(std::string("missing level after '='"));
  auto level = parse_level(level_text, spdlog_names);
  if (!level) return std::unexpected(bad_level(level_text));
  return LogDirective{std::string(target), *level};
}

void LogFilter::add(LogDirective directive) {
  if (!directive.target) {
    default_ = directive.level;
  } else {
    auto same = std::find_if(targets_.begin(), targets_.end(),
                             [&](const LogDirective& d) { return *d.target == *directive.target; });
    if (same != targets_.end()) {
      same->level = directive.level;
    } else {
      // Keep longest first so the first prefix match is the most specific one.
      auto at = std::find_if(targets_.begin(), targets_.end(),
                             [&](const LogDirective& d) { return d.target->size() < directive.target->size(); });
      targets_.insert(at, std::move(directive));
    }
  }
  update_most_verbose();
}

void LogFilter::add_list(std::string_view list, bool spdlog_names,
                         const std::function<void(std::string_view, std::string_view)>& on_invalid) {
  while (true) {
    const auto comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    if (!trim(item).empty()) {
      auto parsed = parse_log_directive(item, spdlog_names);
      if (parsed)
        add(std::move(*parsed));
      else if (on_invalid)
        on_invalid(item, parsed.error());
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

void LogFilter::update_most_verbose() {
  Level most = default_.value_or(Level::off);
  for (const auto& d : targets_) most = std::min(most, d.level);
  most_verbose_ = most;
}

Level LogFilter::level_for(std::string_view target) const {
  for (const auto& d : targets_)
    if (target.starts_with(*d.target)) return d.level;
  return default_.value_or(Level::off);
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  if (level == Level::off || level < most_verbose_) return false;
  return level >= level_for(target);
}

std::string LogFilter::to_string() const {
  std::string out;
  if (default_) out += directive_level_name(*default_);
  for (const auto& d : targets_) {
    if (!out.empty()) out += ',';
    fmt::format_to(std::back_inserter(out), "{}={}", *d.target, directive_level_name(d.level));
  }
  return out;
}

const std::vector<LogDirective>& fixed_log_defaults() {
  namespace t = log_targets;
  static const std::vector<LogDirective> defaults = {
      {std::string(t::runtime), Level::debug},
      {std::string(t::runtime_instrumentation), Level::debug},
      {std::nullopt, Level::info},
      {std::string(t::tokenizers), Level::error},
      {std::string(t::tesseract), Level::error},
      {std::string(t::audio_decode), Level::error},
      {std::string(t::model_hub), Level::error},
      {std::string(t::whisper), Level::error},
      {std::string(t::speech_models), Level::warn},
      {std::string(t::onnxruntime), Level::warn},
      {std::string(t::screen_capture_window), Level::off},
      {std::string(t::screen_capture_monitor), Level::off},
      {std::string(t::screen_capture_utils), Level::off},
  };
  return defaults;
}

LogFilter build_log_filter(bool debug) { return build_log_filter(debug, system_env_reader(), system_stderr_writer()); }

LogFilter build_log_filter(bool debug, const EnvReader& env, const StderrWriter& err) {
  LogFilter filter;
  if (auto standard = env(kStandardLogEnv)) filter.add_list(*standard, /*spdlog_names=*/true);
  for (const auto& d : fixed_log_defaults()) filter.add(d);
  if (auto ours = env(kVistrelLogEnv)) {
    filter.add_list(*ours, false, [&](std::string_view item, std::string_view reason) {
      if (err) err(fmt::format("warning: invalid log directive '{}': {}\n", item, reason));
    });
  }
  if (debug) filter.add({std::string("vistrel"), Level::debug});
  return filter;
}

}  // namespace vistrel::engine
