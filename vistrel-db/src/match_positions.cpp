#include "vistrel/db/match_positions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/db/text.hpp"

namespace vistrel::db {

namespace {

using ojson = nlohmann::ordered_json;

std::optional<std::string_view> pick_needle(std::string_view query, std::span<const std::string_view> words,
                                            std::string_view lower) {
  if (lower.find(query) != std::string_view::npos) return query;
  for (auto w : words) {
    if (lower.find(w) != std::string_view::npos) return w;
  }
  return std::nullopt;
}

struct Box {
  float left, top, width, height;
};

std::optional<Box> read_box(const ojson& node) {
  auto it = node.find("bounds");
  if (it == node.end() || !it->is_object()) return std::nullopt;
  const ojson& b = *it;
  float v[4];
  const char* keys[4] = {"left", "top", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto k = b.find(keys[i]);
    if (k == b.end() || !k->is_number()) return std::nullopt;
    v[i] = static_cast<float>(k->get<double>());
  }
  return Box{v[0], v[1], v[2], v[3]};
}

std::optional<std::uint64_t> read_count(const ojson& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto s = it->get<std::int64_t>();
  if (s < 0) return std::nullopt;
  return static_cast<std::uint64_t>(s);
}

}  // namespace

std::optional<TextPosition> ocr_word_position(const OcrTextBlock& word) {
  if (trim_white_space(word.text).empty()) return std::nullopt;
  float conf = 0;
  if (auto c = read_ocr_float(word.conf); c && std::isfinite(*c)) conf = *c;
  if (conf < 0) return std::nullopt;
  auto left = read_ocr_float(word.left);
  auto top = read_ocr_float(word.top);
  auto width = read_ocr_float(word.width);
  auto height = read_ocr_float(word.height);
  for (auto* v : {&left, &top, &width, &height}) {
    if (!*v || !std::isfinite(**v)) return std::nullopt;
  }
  if (!(*width > 0) || !(*height > 0)) return std::nullopt;
  return TextPosition{word.text, conf, TextBounds{*left, *top, *width, *height}};
}

std::pair<float, float> narrow_to_match(std::string_view text, std::string_view lower, std::string_view needle,
                                        float left, float width, float height) {
  const std::size_t n = utf8_char_count(text);
  if (n == 0 || !(height > 0)) return {left, width};
  const auto nf = static_cast<float>(n);
  if (width / height / CHAR_WIDTH_RATIO * LINE_FIT_SLACK < nf) return {left, width};
  auto at = lower.find(needle);
  if (at == std::string_view::npos) return {left, width};
  const std::size_t c = utf8_char_count(lower.substr(0, at));
  const std::size_t k = utf8_char_count(needle);
  if (k == 0) return {left, width};
  float new_left = left + width * (static_cast<float>(c) / nf);
  float new_width = std::max(width * (static_cast<float>(k) / nf), std::min(height * 0.5f, width));
  // Lower-casing can lengthen a text ("İ"): keep the result inside the original box.
  if (width > 0) {
    const float right = left + width;
    new_width = std::min(new_width, width);
    new_left = std::clamp(new_left, left, right - new_width);
  }
  return {new_left, new_width};
}

std::optional<TextPosition> ocr_word_match_position(std::string_view query, std::span<const std::string_view> words,
                                                    const OcrTextBlock& word) {
  const std::string lower = lowercase_full(word.text);
  std::string_view needle;
  if (!query.empty()) {
    auto n = pick_needle(query, words, lower);
    if (!n) return std::nullopt;
    needle = *n;
  }
  auto num = [](const std::string& s) { return read_ocr_float(s).value_or(0.0f); };
  float left = num(word.left), top = num(word.top), width = num(word.width), height = num(word.height);
  float conf = num(word.conf);
  if (!needle.empty()) std::tie(left, width) = narrow_to_match(word.text, lower, needle, left, width, height);
  return TextPosition{word.text, conf, TextBounds{left, top, width, height}};
}

std::optional<TextPosition> ax_node_match_position(std::string_view query, std::span<const std::string_view> words,
                                                   const ojson& node) {
  if (!node.is_object()) return std::nullopt;
  auto t = node.find("text");
  if (t == node.end() || !t->is_string()) return std::nullopt;
  const std::string& text = t->get_ref<const std::string&>();
  if (trim_white_space(text).empty()) return std::nullopt;
  if (query.empty()) return std::nullopt;
  const std::string lower = lowercase_full(text);
  auto needle = pick_needle(query, words, lower);
  if (!needle) return std::nullopt;
  const std::size_t c = utf8_char_count(std::string_view(lower).substr(0, lower.find(*needle)));
  const std::size_t k = utf8_char_count(*needle);
  if (k == 0) return std::nullopt;

  auto lines = node.find("lines");
  if (lines != node.end() && lines->is_array()) {
    for (const auto& line : *lines) {
      if (!line.is_object()) break;
      auto start = read_count(line, "char_start");
      auto count = read_count(line, "char_count");
      if (!start || !count) break;
      if (*start > std::numeric_limits<std::uint64_t>::max() - *count) break;
      if (!(*start <= c && *start + *count >= c + k)) continue;
      auto box = read_box(line);
      if (!box) break;
      if (box->width <= MIN_AX_BOX_SIDE || box->height <= MIN_AX_BOX_SIDE) continue;
      std::string line_text = take_chars(text, static_cast<std::size_t>(*start), static_cast<std::size_t>(*count));
      std::string line_lower = lowercase_full(line_text);
      auto [left, width] = narrow_to_match(line_text, line_lower, *needle, box->left, box->width, box->height);
      return TextPosition{text, 1.0f, TextBounds{left, box->top, width, box->height}};
    }
  }
  auto box = read_box(node);
  if (!box || !(box->width > MIN_AX_BOX_SIDE) || !(box->height > MIN_AX_BOX_SIDE)) return std::nullopt;
  auto [left, width] = narrow_to_match(text, lower, *needle, box->left, box->width, box->height);
  return TextPosition{text, 1.0f, TextBounds{left, box->top, width, box->height}};
}

std::vector<TextPosition> ax_tree_match_positions(std::string_view tree_json, std::string_view query) {
  auto tree = core::parse_json(tree_json);
  if (!tree || !tree->is_array()) return {};
  const std::string q = lowercase_full(query);
  const auto words = split_words(q);
  std::vector<TextPosition> out;
  for (const auto& node : *tree) {
    if (auto p = ax_node_match_position(q, words, node)) out.push_back(std::move(*p));
  }
  if (out.size() < 2) return out;
  std::stable_sort(out.begin(), out.end(), [](const TextPosition& a, const TextPosition& b) {
    return a.bounds.width * a.bounds.height > b.bounds.width * b.bounds.height;
  });
  std::vector<TextPosition> kept;
  kept.reserve(out.size());
  for (auto& p : out) {
    if (!kept.empty() && kept.back().text == p.text) continue;
    kept.push_back(std::move(p));
  }
  return kept;
}

}  // namespace vistrel::db
