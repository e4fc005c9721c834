#include "vistrel/a11y/recorder/filters.hpp"

#include <array>

namespace vistrel::a11y::recorder {
namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

template <class F>
bool with_patterns(const std::vector<core::WindowPattern>& compiled, const std::vector<std::string>& plain, F f) {
  if (!compiled.empty()) return f(compiled);
  return f(core::compile_window_patterns(plain));
}

}  // namespace

bool is_app_allowed(const UiRecorderConfig& config, std::string_view app_name) {
  if (!config.enabled) return false;
  const std::string app = core::window_text_lower(app_name);
  for (const auto& entry : config.excluded_apps) {
    if (contains(app, core::window_text_lower(entry))) return false;
  }
  return !with_patterns(config.ignored_windows_compiled, config.ignored_windows,
                        [&](const auto& p) { return core::window_matches_any_pattern(p, app, ""); });
}

bool is_title_allowed(const UiRecorderConfig& config, std::string_view window_title) {
  if (!config.enabled) return false;
  for (const auto& re : config.ignored_title_regexes) {
    auto m = re.is_match(window_title);
    // A search that hits its bound counts as a match: the title is not recorded.
    if (!m || *m) return false;
  }
  const std::string title = core::window_text_lower(window_title);
  return !with_patterns(config.ignored_windows_compiled, config.ignored_windows,
                        [&](const auto& p) { return core::window_matches_any_pattern(p, "", title); });
}

bool is_window_allowed(const UiRecorderConfig& config, std::string_view app_name,
                       std::optional<std::string_view> window_title) {
  if (!is_app_allowed(config, app_name)) return false;
  if (window_title && !is_title_allowed(config, *window_title)) return false;
  const std::string app = core::window_text_lower(app_name);
  const std::string title = core::window_text_lower(window_title.value_or(""));
  if (with_patterns(config.ignored_windows_compiled, config.ignored_windows,
                    [&](const auto& p) { return core::window_matches_any_pattern(p, app, title); })) {
    return false;
  }
  return with_patterns(config.included_windows_compiled, config.included_windows,
                       [&](const auto& p) { return core::window_passes_include_patterns(p, app, title); });
}

bool is_secure_role(std::string_view role) { return role == "AXSecureTextField" || contains(role, "Password"); }

bool is_sensitive_field(bool check, std::string_view role, std::optional<std::string_view> name) {
  if (!check) return false;
  if (is_secure_role(role)) return true;
  if (!name) return false;
  static constexpr std::array<std::string_view, 12> kWords{"password",     "passwd",     "passwort", "contraseña",
                                                           "mot de passe", "pin",        "secret",   "credential",
                                                           "passphrase",   "master key", "api key",  "access token"};
  const std::string lower = core::window_text_lower(*name);
  for (auto w : kWords) {
    if (contains(lower, w)) return true;
  }
  return false;
}

std::string role_text(std::string_view value) {
  auto at = value.find("AX");
  if (at == std::string_view::npos) return "Unknown";
  auto rest = value.substr(at);
  auto end = rest.find_first_of("\")}");
  return std::string(rest.substr(0, end));
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t pos = limit >= 3 ? limit - 3 : 0;
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  std::string out(text.substr(0, pos));
  out += "...";
  return out;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace vistrel::a11y::recorder
