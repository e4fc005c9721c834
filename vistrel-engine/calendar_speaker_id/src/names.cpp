#include "vistrel/engine/calendar_speaker_id/names.hpp"

#include "vistrel/db/text.hpp"

namespace vistrel::engine::calendar_speaker_id {
namespace {

std::string lower_trimmed(std::string_view name) { return db::lowercase_full(db::trim_white_space(name)); }

// `longer` starts with `prefix` and a space follows it.
bool prefix_then_space(std::string_view prefix, std::string_view longer) {
  return longer.size() > prefix.size() && longer.starts_with(prefix) && longer[prefix.size()] == ' ';
}

std::string_view first_word(std::string_view text) {
  const auto words = db::split_words(text);
  return words.empty() ? std::string_view{} : words.front();
}

}  // namespace

std::string normalize_speaker_name(std::string_view name) {
  std::string x = lower_trimmed(name);
  if (const auto at = x.find('@'); at != std::string::npos) {
    x.resize(at);
    if (const auto plus = x.find('+'); plus != std::string::npos) x.resize(plus);
  }
  for (char& ch : x) {
    if (ch == '.' || ch == '_') ch = ' ';
  }
  return x;
}

bool names_match(std::string_view a, std::string_view b, bool first_name_rule) {
  const std::string la = lower_trimmed(a);
  const std::string lb = lower_trimmed(b);
  if (la.empty() || lb.empty()) return false;
  if (la == lb) return true;
  const std::string na = normalize_speaker_name(la);
  const std::string nb = normalize_speaker_name(lb);
  if (na == nb) return true;
  if (prefix_then_space(na, nb) || prefix_then_space(nb, na)) return true;
  if (!first_name_rule) return false;
  const std::string_view fa = first_word(na);
  const std::string_view fb = first_word(nb);
  if (fa.empty() || fb.empty() || fa != fb || fa.size() < 2) return false;
  return na.find(' ') != std::string::npos || nb.find(' ') != std::string::npos;
}

bool looks_like_email(std::string_view name) {
  const std::string_view t = db::trim_white_space(name);
  if (t.find('@') == std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const auto at = t.find('@', start);
    const auto piece = t.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (piece.empty()) return false;
    if (at == std::string_view::npos) return true;
    start = at + 1;
  }
}

}  // namespace vistrel::engine::calendar_speaker_id
