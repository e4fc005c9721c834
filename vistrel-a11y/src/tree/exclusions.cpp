#include "vistrel/a11y/tree/exclusions.hpp"

#include <algorithm>
#include <string>

#include "vistrel/a11y/tree/types.hpp"
#include "vistrel/core/window_pattern.hpp"

namespace vistrel::a11y {

namespace {
template <class Words>
bool any_word_in(const Words& words, std::string_view text) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

class TitlePredicate final : public PrivateWindowCheck {
 public:
  bool is_private(std::string_view, std::string_view title) const override { return title_looks_private(title); }
};
}  // namespace

bool is_excluded_app(std::string_view lower_app_name) { return any_word_in(EXCLUDED_APP_WORDS, lower_app_name); }

bool identifier_looks_private(std::optional<std::string_view> identifier) {
  if (!identifier) return false;
  const std::string lower = core::window_text_lower(*identifier);
  return lower.find("incognito") != std::string::npos || lower.find("private") != std::string::npos;
}

bool title_looks_private(std::string_view title) {
  if (title.empty()) return false;
  const std::string lower = core::window_text_lower(title);
  if (any_word_in(PRIVATE_WINDOW_WORDS_A, lower) || any_word_in(PRIVATE_WINDOW_WORDS_B, lower)) return true;
  return any_word_in(PRIVATE_WINDOW_WORDS_C, title);
}

std::shared_ptr<const PrivateWindowCheck> builtin_private_window_check() {
  static const auto check = std::make_shared<const TitlePredicate>();
  return check;
}

}  // namespace vistrel::a11y
