#pragma once
// Password managers, the engine's own app and private-browsing windows are never read.
#include <array>
#include <optional>
#include <string_view>

namespace vistrel::a11y {

inline constexpr std::array<std::string_view, 8> EXCLUDED_APP_WORDS = {
    "1password", "bitwarden", "lastpass", "dashlane", "keepassxc", "keychain access", "vistrel", "loginwindow",
};

// Sought in the lower-cased title.
inline constexpr std::array<std::string_view, 8> PRIVATE_WINDOW_WORDS_A = {
    "incognito",    "inprivate", "private browsing", "private window",
    "private mode", "- private", "(private)",        "brave private",
};
inline constexpr std::array<std::string_view, 46> PRIVATE_WINDOW_WORDS_B = {
    "inkognito",
    "privater modus",
    "privates fenster",
    "navigation privée",
    "navigation privee",
    "incógnito",
    "navegación privada",
    "navegacion privada",
    "navegação privada",
    "navegacao privada",
    "anônima",
    "anonima",
    "navigazione anonima",
    "incognitovenster",
    "privévenster",
    "privevenster",
    "przeglądanie prywatne",
    "przegladanie prywatne",
    "gizli sekme",
    "gizli gezinme",
    "инкогнито",
    "приватное окно",
    "інкогніто",
    "приватне вікно",
    "تصفح متخفي",
    "تصفح خاص",
    "गुप्त",
    "ไม่ระบุตัวตน",
    "ẩn danh",
    "anonymní",
    "soukromé prohlížení",
    "navigare privată",
    "inkognitó",
    "privát böngészés",
    "inkognitofönster",
    "privat surfning",
    "inkognitovindu",
    "privat nettlesing",
    "inkognitovindue",
    "privat browsing",
    "incognito-ikkuna",
    "yksityinen selaus",
    "ανώνυμη περιήγηση",
    "ιδιωτική περιήγηση",
    "גלישה בסתר",
    "גלישה פרטית",
};
// Sought in the title exactly as read.
inline constexpr std::array<std::string_view, 9> PRIVATE_WINDOW_WORDS_C = {
    "シークレット", "プライベートブラウジング", "无痕", "隐身", "隐私浏览", "無痕", "隱私瀏覽", "시크릿", "사생활 보호",
};

// The application name, lower-cased by the caller.
bool is_excluded_app(std::string_view lower_app_name);
// The window's "AXIdentifier", when present.
bool identifier_looks_private(std::optional<std::string_view> identifier);
// The built-in private-window predicate.
bool title_looks_private(std::string_view title);

}  // namespace vistrel::a11y
