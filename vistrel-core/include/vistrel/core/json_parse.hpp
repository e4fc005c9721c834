#pragma once
// A whole JSON text into an `nlohmann::ordered_json` value (members in document order), with the
// checks and messages of the pull reader (json_reader.hpp). Kept apart from the reader so that
// the reader's many users need not compile nlohmann's templates.
#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vistrel/core/json_error.hpp"
#include "vistrel/core/json_reader.hpp"

namespace vistrel::core {

// Parses a complete JSON text.
std::expected<nlohmann::ordered_json, JsonError> parse_json(std::string_view text, const JsonReadOptions& options = {});

}  // namespace vistrel::core
