#pragma once
// Which log events pass: directives "level" or "target=level", longest matching target wins.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/runtime/log.hpp"

namespace vistrel::engine {

using vistrel::log::Level;

// Reads one environment variable; nullopt when it is unset. Injected by tests.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;
EnvReader system_env_reader();

// Where warnings meant for standard error go. Injected by tests.
using StderrWriter = std::function<void(std::string_view text)>;
StderrWriter system_stderr_writer();

// Environment variables the filter reads.
// SPDLOG_LEVEL is spdlog's own standard variable ("info,vistrel_db=debug"); it comes first
// and the fixed defaults below override what it sets for the same target.
inline constexpr std::string_view kStandardLogEnv = "SPDLOG_LEVEL";
inline constexpr std::string_view kVistrelLogEnv = "VISTREL_LOG";

// Targets under which our wrappers forward what outside libraries log. The fixed defaults
// quieten them; a wrapper that forwards library output must log under its target here.
namespace log_targets {
inline constexpr std::string_view runtime = "vistrel_runtime";          // the async runtime
inline constexpr std::string_view runtime_instrumentation = "runtime";  // its instrumentation
inline constexpr std::string_view tokenizers = "vistrel_ext::tokenizers";
inline constexpr std::string_view tesseract = "vistrel_ext::tesseract";
inline constexpr std::string_view audio_decode = "vistrel_ext::audio_decode";
inline constexpr std::string_view model_hub = "vistrel_ext::model_hub";
inline constexpr std::string_view whisper = "vistrel_ext::whisper";
inline constexpr std::string_view speech_models = "ambrisk";
inline constexpr std::string_view onnxruntime = "vistrel_ext::onnxruntime";
inline constexpr std::string_view screen_capture_window = "vistrel_ext::screen_capture::window";
inline constexpr std::string_view screen_capture_monitor = "vistrel_ext::screen_capture::monitor";
inline constexpr std::string_view screen_capture_utils = "vistrel_ext::screen_capture::utils";
// Records that libraries emit through spdlog's default logger arrive under this target
// (or under their logger's name when it has one).
inline constexpr std::string_view spdlog_forward = "spdlog";
}  // namespace log_targets

// One directive: no target sets the level of every target without a directive of its own.
struct LogDirective {
  std::optional<std::string> target;
  Level level = Level::info;

  bool operator==(const LogDirective&) const = default;
};

// Parses "level" or "target=level" (level one of error, warn, info, debug, trace, off; case
// ignored; surrounding blanks ignored). The error is the reason, without the item itself.
// `spdlog_names` also accepts spdlog's spellings "warning", "err" and "critical".
std::expected<LogDirective, std::string> parse_log_directive(std::string_view text, bool spdlog_names = false);

// "error", "warn", "info", "debug", "trace", "off".
std::string_view directive_level_name(Level level);

class LogFilter {
 public:
  // Adds a directive, replacing the one for the same target (or the bare level).
  void add(LogDirective directive);
  // Parses and adds every item of a comma-separated list, skipping empty items. Items that do
  // not parse are reported to `on_invalid` (item, reason) when given, else skipped silently.
  void add_list(std::string_view list, bool spdlog_names = false,
                const std::function<void(std::string_view item, std::string_view reason)>& on_invalid = {});

  bool enabled(Level level, std::string_view target) const;
  // The level in force for `target` (Level::off when nothing applies).
  Level level_for(std::string_view target) const;
  // The most verbose level any directive lets through (Level::off when none).
  Level most_verbose() const { return most_verbose_; }

  // Target directives, longest target first; the bare level, if any, is `default_level()`.
  const std::vector<LogDirective>& target_directives() const { return targets_; }
  std::optional<Level> default_level() const { return default_; }
  // "info,vistrel=debug,..." (bare level first, then targets longest first).
  std::string to_string() const;

 private:
  void update_most_verbose();

  std::optional<Level> default_;
  std::vector<LogDirective> targets_;  // sorted by target length, longest first
  Level most_verbose_ = Level::off;
};

// The fixed defaults, in the order they are added (after the standard variable).
const std::vector<LogDirective>& fixed_log_defaults();

// The filter in the order: SPDLOG_LEVEL, the fixed defaults, VISTREL_LOG (items that do not
// parse write "warning: invalid log directive '{}': {}\n" to standard error), then
// "vistrel=debug" when `debug`.
LogFilter build_log_filter(bool debug);
LogFilter build_log_filter(bool debug, const EnvReader& env, const StderrWriter& err);

}  // namespace vistrel::engine
