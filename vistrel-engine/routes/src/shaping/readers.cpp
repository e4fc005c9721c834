#include "vistrel/engine/routes/readers.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "vistrel/db/text.hpp"

namespace vistrel::engine::routes {

namespace {

template <class J>
const J* member(const J& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

template <class J>
std::optional<std::string> text_trimmed(const J& v, std::string_view key) {
  const J* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  std::string_view t = db::trim_white_space(m->template get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

template <class J>
std::string text_or_empty(const J& v, std::string_view key) {
  const J* m = member(v, key);
  if (!m || !m->is_string()) return {};
  return m->template get<std::string>();
}

std::optional<double> read_double(std::string_view s) {
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return d;
}

template <class J>
double number_or_zero(const J& v, std::string_view key) {
  const J* m = member(v, key);
  if (!m) return 0;
  if (m->is_number()) return m->template get<double>();
  if (m->is_string()) {
    const auto& s = m->template get_ref<const std::string&>();
    // from_chars takes no leading '+', while a decimal reading of "+2.5" should.
    std::string_view sv = s;
    if (sv.starts_with('+')) {
      sv.remove_prefix(1);
      if (sv.starts_with('+') || sv.starts_with('-')) return 0;
    }
    return read_double(sv).value_or(0);
  }
  return 0;
}

std::int64_t round_saturating(double d) {
  if (std::isnan(d)) return 0;
  double r = std::round(d);  // halves away from zero
  if (r >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

template <class J>
std::optional<std::int64_t> integer_lenient(const J& v) {
  if (v.is_number_unsigned()) {
    auto u = v.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.template get<std::int64_t>();
  if (v.is_number_float()) return round_saturating(v.template get<double>());
  if (v.is_string()) {
    std::string_view s = v.template get_ref<const std::string&>();
    if (s.starts_with('+')) {
      s.remove_prefix(1);
      if (s.starts_with('+') || s.starts_with('-')) return std::nullopt;
    }
    if (s.empty() || s == "-") return std::nullopt;
    std::int64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

template <class J>
std::optional<db::TextPosition> word_box(const J& v) {
  const J* text = member(v, "text");
  if (!text || !text->is_string()) return std::nullopt;
  const auto& t = text->template get_ref<const std::string&>();
  if (db::trim_white_space(t).empty()) return std::nullopt;
  const J* b = member(v, "bounds");
  if (!b || !b->is_object()) return std::nullopt;
  float f[4];
  const char* names[4] = {"left", "top", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    const J* m = member(*b, names[i]);
    if (!m || !m->is_number()) return std::nullopt;
    f[i] = static_cast<float>(m->template get<double>());
  }
  if (!(f[2] > 0.0f) || !(f[3] > 0.0f)) return std::nullopt;
  db::TextPosition pos;
  pos.text = t;
  pos.confidence = 1.0f;
  pos.bounds = db::TextBounds{f[0], f[1], f[2], f[3]};
  return pos;
}

}  // namespace

std::optional<std::string> json_text_trimmed(const nlohmann::json& v, std::string_view key) {
  return text_trimmed(v, key);
}
std::optional<std::string> json_text_trimmed(const nlohmann::ordered_json& v, std::string_view key) {
  return text_trimmed(v, key);
}
std::string json_text_or_empty(const nlohmann::json& v, std::string_view key) { return text_or_empty(v, key); }
std::string json_text_or_empty(const nlohmann::ordered_json& v, std::string_view key) { return text_or_empty(v, key); }
double json_number_or_zero(const nlohmann::json& v, std::string_view key) { return number_or_zero(v, key); }
double json_number_or_zero(const nlohmann::ordered_json& v, std::string_view key) { return number_or_zero(v, key); }
std::optional<std::int64_t> json_integer_lenient(const nlohmann::json& v) { return integer_lenient(v); }
std::optional<std::int64_t> json_integer_lenient(const nlohmann::ordered_json& v) { return integer_lenient(v); }
std::optional<db::TextPosition> parse_word_box(const nlohmann::json& v) { return word_box(v); }
std::optional<db::TextPosition> parse_word_box(const nlohmann::ordered_json& v) { return word_box(v); }

std::vector<std::string> extract_urls(std::string_view text) {
  std::vector<std::string> out;
  constexpr std::string_view strip = "\"')]>,";
  for (std::string_view w : db::split_words(text)) {
    while (!w.empty() && strip.find(w.front()) != std::string_view::npos) w.remove_prefix(1);
    while (!w.empty() && strip.find(w.back()) != std::string_view::npos) w.remove_suffix(1);
    if (w.size() >= 11 && (w.starts_with("http://") || w.starts_with("https://"))) out.emplace_back(w);
  }
  return out;
}

}  // namespace vistrel::engine::routes
