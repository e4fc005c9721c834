#pragma once
// The languages of the user's record: 76 values, each with a two-letter code and an English
// name. This table is the single source of both texts.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::core {

enum class Language : std::uint8_t {
  English,
  Chinese,
  German,
  Spanish,
  Russian,
  Korean,
  French,
  Japanese,
  Portuguese,
  Turkish,
  Polish,
  Catalan,
  Dutch,
  Arabic,
  Swedish,
  Italian,
  Indonesian,
  Hindi,
  Vietnamese,
  Finnish,
  Hebrew,
  Ukrainian,
  Greek,
  Malay,
  Czech,
  Romanian,
  Danish,
  Hungarian,
  Norwegian,
  Thai,
  Urdu,
  Croatian,
  Bulgarian,
  Lithuanian,
  Latin,
  Malayalam,
  Welsh,
  Slovak,
  Persian,
  Latvian,
  Bengali,
  Serbian,
  Azerbaijani,
  Slovenian,
  Estonian,
  Macedonian,
  Nepali,
  Mongolian,
  Bosnian,
  Kazakh,
  Albanian,
  Swahili,
  Galician,
  Marathi,
  Punjabi,
  Sinhala,
  Khmer,
  Afrikaans,
  Belarusian,
  Gujarati,
  Amharic,
  Yiddish,
  Lao,
  Uzbek,
  Faroese,
  Pashto,
  Maltese,
  Sanskrit,
  Luxembourgish,
  Myanmar,
  Tibetan,
  Tagalog,
  Assamese,
  Tatar,
  Hausa,
  Javanese,
};

inline constexpr std::size_t kLanguageCount = 76;

// Two lowercase ASCII letters (ISO 639-1, except Javanese "jw").
std::string_view language_code(Language language) noexcept;
// Lowercase English name ("myanmar" for Burmese).
std::string_view language_name(Language language) noexcept;
// Every value, in table order.
std::span<const Language> all_languages() noexcept;

enum class LanguageErrorKind : std::uint8_t { unknown_language };
std::string_view kind_name(LanguageErrorKind kind);

struct LanguageError {
  std::string message;  // "unknown language: <text as given>"
  LanguageErrorKind kind = LanguageErrorKind::unknown_language;
  std::string context;

  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};

static_assert(runtime::ComponentError<LanguageError>);

// A code or a name in any letter case (full Unicode lower-casing; nothing trimmed).
std::expected<Language, LanguageError> parse_language(std::string_view text);

}  // namespace vistrel::core
