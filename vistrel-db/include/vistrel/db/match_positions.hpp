#pragma once
// Where on a frame a search hit lies: boxes from the stored OCR words and accessibility tree,
// narrowed horizontally to the part of a word or line that matches the query.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vistrel/db/ocr_input.hpp"
#include "vistrel/db/record_types.hpp"

namespace vistrel::db {

inline constexpr float CHAR_WIDTH_RATIO = 0.55f;  // width of one character / line height
inline constexpr float LINE_FIT_SLACK = 1.6f;     // how many more characters a box may hold
inline constexpr float MIN_AX_BOX_SIDE = 0.001f;

// The box of one OCR word, or none for blank text, a bad box or a negative confidence.
std::optional<TextPosition> ocr_word_position(const OcrTextBlock& word);

// (left, width) narrowed to the needle's share of the text; unchanged when the text does not
// fit on one line of the box or the needle is not found. `lower` is the lower-cased text;
// the result always stays inside the original box.
std::pair<float, float> narrow_to_match(std::string_view text, std::string_view lower, std::string_view needle,
                                        float left, float width, float height);

// `query` is lower-cased; `words` are its words.
std::optional<TextPosition> ocr_word_match_position(std::string_view query, std::span<const std::string_view> words,
                                                    const OcrTextBlock& word);
std::optional<TextPosition> ax_node_match_position(std::string_view query, std::span<const std::string_view> words,
                                                   const nlohmann::ordered_json& node);
// Every node of the tree JSON that matches, largest box first, neighbouring equal texts
// dropped. A text that is not a JSON array gives an empty list.
std::vector<TextPosition> ax_tree_match_positions(std::string_view tree_json, std::string_view query);

}  // namespace vistrel::db
