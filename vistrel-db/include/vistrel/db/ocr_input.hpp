#pragma once
// The stored OCR JSON (ocr_text.text_json) and accessibility tree JSON
// (frames.accessibility_tree_json) as the database reads them. The readers take the whole
// text: exactly one JSON array of valid records, or a read error with line and column;
// nothing is ever partly read.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/core/json_error.hpp"

namespace vistrel::db {

// One OCR record; every field is the text the recogniser wrote.
struct OcrTextBlock {
  std::string block_num;
  std::string conf;
  std::string page_num;
  std::string left;
  std::string height;
  std::string level;
  std::string text;
  std::string par_num;
  std::string top;
  std::string word_num;
  std::string width;
  std::string line_num;
  bool operator==(const OcrTextBlock&) const = default;
};

struct AxBounds {
  float left = 0;
  float top = 0;
  float width = 0;
  float height = 0;
  bool operator==(const AxBounds&) const = default;
};

struct AxNode {
  std::string role;
  std::string text;
  std::uint8_t depth = 0;
  std::optional<AxBounds> bounds;
  std::optional<bool> on_screen;
  std::optional<std::string> automation_id;
  std::optional<std::string> class_name;
  std::optional<std::string> value;
  std::optional<std::string> help_text;
  std::optional<std::string> url;
  std::optional<std::string> placeholder;
  std::optional<std::string> role_description;
  std::optional<std::string> subrole;
  std::optional<bool> is_enabled;
  std::optional<bool> is_focused;
  std::optional<bool> is_selected;
  std::optional<bool> is_expanded;
  std::optional<bool> is_password;
  std::optional<bool> is_keyboard_focusable;
  std::optional<std::string> accelerator_key;
  std::optional<std::string> access_key;
  bool operator==(const AxNode&) const = default;
};

using OcrReadError = core::JsonError;

std::expected<std::vector<OcrTextBlock>, OcrReadError> parse_ocr_text_blocks(std::string_view text);
std::expected<std::vector<AxNode>, OcrReadError> parse_ax_nodes(std::string_view text);

// Decimal signed 64-bit integer with an optional sign; anything else (white space, overflow,
// a lone sign, the empty text) reads as 0. Never fails.
std::int64_t read_ocr_integer(std::string_view text);
// Decimal floating-point number (optional sign, fraction, exponent, inf/infinity/nan in any
// case); anything else, surrounding white space included, is absent.
std::optional<double> read_ocr_number(std::string_view text);
// The same form read as the nearest 32-bit float.
std::optional<float> read_ocr_float(std::string_view text);

}  // namespace vistrel::db
