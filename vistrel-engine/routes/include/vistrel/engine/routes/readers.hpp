#pragma once
// Lenient readers of loosely typed JSON (raw-SQL rows, stored OCR records) and small text
// extractors shared by the routes. None of them fails: a missing or mistyped value gives the
// documented default.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vistrel/db/record_types.hpp"

namespace vistrel::engine::routes {

// The member's string trimmed of white space; absent for a non-object, a missing or non-string
// member, or a string that is blank.
std::optional<std::string> json_text_trimmed(const nlohmann::json& v, std::string_view key);
std::optional<std::string> json_text_trimmed(const nlohmann::ordered_json& v, std::string_view key);
// The member's string as it is; "" otherwise.
std::string json_text_or_empty(const nlohmann::json& v, std::string_view key);
std::string json_text_or_empty(const nlohmann::ordered_json& v, std::string_view key);
// A number as a double, a string read as a decimal number (untrimmed; 0 when it does not read),
// 0 otherwise.
double json_number_or_zero(const nlohmann::json& v, std::string_view key);
double json_number_or_zero(const nlohmann::ordered_json& v, std::string_view key);
// An integer that fits as it is; other numbers rounded half away from zero (saturating); a
// decimal integer string with an optional sign; absent for everything else.
std::optional<std::int64_t> json_integer_lenient(const nlohmann::json& v);
std::optional<std::int64_t> json_integer_lenient(const nlohmann::ordered_json& v);

// Links ("http://" or "https://", at least 11 bytes) among the white-space separated words,
// with quotes, closing brackets, '>' and ',' stripped from both ends; in order, repeats kept.
std::vector<std::string> extract_urls(std::string_view text);

// One element of a frame's OCR word list with {"text", "bounds": {left, top, width, height}};
// absent for a blank text, a missing or non-numeric box member, or a box without area.
std::optional<db::TextPosition> parse_word_box(const nlohmann::json& v);
std::optional<db::TextPosition> parse_word_box(const nlohmann::ordered_json& v);

}  // namespace vistrel::engine::routes
