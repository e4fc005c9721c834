#include "vistrel/pipes/pipe_config.hpp"

#include "vistrel/core/json_writer.hpp"

namespace vistrel::pipes {

std::string_view kind_name(PipeMdErrorKind kind) {
  switch (kind) {
    case PipeMdErrorKind::format: return "format";
    case PipeMdErrorKind::too_large: return "too_large";
    case PipeMdErrorKind::yaml: return "yaml";
    case PipeMdErrorKind::type: return "type";
    case PipeMdErrorKind::write: return "write";
  }
  return "unknown";
}

std::string PipeMdError::to_string() const { return context.empty() ? message : context + ": " + message; }

std::expected<ParsedPipeMd, PipeMdError> parse_pipe_md(std::string_view) {
  return std::unexpected(PipeMdError{PipeMdErrorKind::format, {}, "not available in this build yet"});
}

std::expected<std::string, PipeMdError> serialize_pipe_md(const PipeConfig&, std::string_view) {
  return std::unexpected(PipeMdError{PipeMdErrorKind::write, {}, "not available in this build yet"});
}

nlohmann::ordered_json pipe_config_to_json(const PipeConfig&) { return nlohmann::ordered_json::object(); }
void write_pipe_config_json(const PipeConfig& config, core::JsonWriter& writer) {
  writer.json(pipe_config_to_json(config), core::JsonKeyOrder::as_stored);
}
std::string pipe_config_json(const PipeConfig& config) {
  return core::to_json_text(pipe_config_to_json(config), core::JsonKeyOrder::as_stored);
}

std::expected<TriggerConfig, PipeMdError> trigger_config_from_json(const nlohmann::ordered_json&) {
  return std::unexpected(PipeMdError{PipeMdErrorKind::type, {}, "not available in this build yet"});
}
std::expected<TriggerConfig, PipeMdError> trigger_config_from_json(const nlohmann::json& value) {
  return trigger_config_from_json(nlohmann::ordered_json(value));
}

}  // namespace vistrel::pipes
