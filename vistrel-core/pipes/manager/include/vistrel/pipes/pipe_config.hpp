#pragma once
// A pipe's definition file, pipe.md: YAML front matter between two "---" lines, then the prompt.
// PipeConfig is the front matter as a plain value; its JSON form is what leaves the process.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vistrel/pipes/permissions.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::core {
class JsonWriter;
}

namespace vistrel::pipes {

// Bus events that start a pipe besides its schedule.
struct TriggerConfig {
  std::vector<std::string> events;
  std::vector<std::string> custom;
  friend bool operator==(const TriggerConfig&, const TriggerConfig&) = default;
};

// Members in their declared order, which is also the order they are written in.
struct PipeConfig {
  std::string name;                 // never written to the file; the folder name after load
  std::string schedule = "manual";  // always written
  bool enabled = true;              // always written
  std::string agent = "pi";         // left out when "pi"
  std::string model = "auto";       // left out when "auto", "claude-haiku-4-5" or "claude-haiku-4-5@20251001"
  std::optional<std::string> provider;
  std::vector<std::string> preset;       // left out when empty
  std::vector<std::string> connections;  // left out when empty
  PipePermissionsConfig permissions;     // left out when the word "none"
  std::optional<std::uint64_t> timeout;  // seconds; runs get 600 when none
  std::optional<TriggerConfig> trigger;
  std::optional<std::string> source_slug;
  std::optional<std::int64_t> installed_version;
  std::optional<std::string> source_hash;
  bool subagent = false;        // left out when false
  bool privacy_filter = false;  // left out when false
  // Every other front-matter key with its value (objects keep their keys sorted).
  std::map<std::string, nlohmann::json> config;

  friend bool operator==(const PipeConfig&, const PipeConfig&) = default;
};

// The largest pipe.md text the reader takes.
inline constexpr std::size_t kMaxPipeMdBytes = std::size_t{1} << 20;

// The keys the writer drops from `config`: the field keys other than subagent and
// privacy_filter, and "config".
inline constexpr std::string_view kReservedConfigKeys[] = {
    "config",  "name",     "schedule",    "enabled",           "agent",
    "model",   "provider", "preset",      "connections",       "permissions",
    "timeout", "trigger",  "source_slug", "installed_version", "source_hash"};

enum class PipeMdErrorKind : std::uint8_t {
  format,     // the "---" delimiters
  too_large,  // over kMaxPipeMdBytes
  yaml,       // the front matter is not one readable YAML mapping (duplicate keys, aliases, syntax)
  type,       // a value of the wrong type
  write,      // the YAML writer failed
};
std::string_view kind_name(PipeMdErrorKind kind);

struct PipeMdError {
  PipeMdErrorKind kind = PipeMdErrorKind::format;
  std::string context;            // what the caller was reading, e.g. the file path; empty from this module
  std::string message;            // e.g. "duplicate key `schedule` at line 3, column 1"
  std::string to_string() const;  // "[<context>: ]<message>"
};
static_assert(runtime::ComponentError<PipeMdError>);

struct ParsedPipeMd {
  PipeConfig config;
  std::string body;  // the prompt, trimmed at both ends
};

// The file text into its configuration and prompt. Pure; no partial configuration on error.
std::expected<ParsedPipeMd, PipeMdError> parse_pipe_md(std::string_view text);

// The file text: "---\n" + block YAML + "---\n\n" + body + "\n". `name` is never written.
std::expected<std::string, PipeMdError> serialize_pipe_md(const PipeConfig& config, std::string_view body);

// The JSON form: the written keys in declared order (`name` when not empty), then the `config`
// entries merged in sorted by key. as_stored keeps that order; sorted order is the API's.
nlohmann::ordered_json pipe_config_to_json(const PipeConfig& config);
void write_pipe_config_json(const PipeConfig& config, core::JsonWriter& writer);
std::string pipe_config_json(const PipeConfig& config);  // compact, declared order

// A trigger set by a configuration change: {"events": [...], "custom": [...]} or a two-element
// array [events, custom]; a missing member is an empty list, other members are ignored.
std::expected<TriggerConfig, PipeMdError> trigger_config_from_json(const nlohmann::ordered_json& value);
std::expected<TriggerConfig, PipeMdError> trigger_config_from_json(const nlohmann::json& value);

}  // namespace vistrel::pipes
