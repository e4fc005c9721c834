#include "vistrel/core/language.hpp"

#include <array>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace vistrel::core {
namespace {

struct Row {
  std::string_view code;
  std::string_view name;
};

constexpr std::array<Row, kLanguageCount> kRows{{
    {"en", "english"},    {"zh", "chinese"},    {"de", "german"},      {"es", "spanish"},       {"ru", "russian"},
    {"ko", "korean"},     {"fr", "french"},     {"ja", "japanese"},    {"pt", "portuguese"},    {"tr", "turkish"},
    {"pl", "polish"},     {"ca", "catalan"},    {"nl", "dutch"},       {"ar", "arabic"},        {"sv", "swedish"},
    {"it", "italian"},    {"id", "indonesian"}, {"hi", "hindi"},       {"vi", "vietnamese"},    {"fi", "finnish"},
    {"he", "hebrew"},     {"uk", "ukrainian"},  {"el", "greek"},       {"ms", "malay"},         {"cs", "czech"},
    {"ro", "romanian"},   {"da", "danish"},     {"hu", "hungarian"},   {"no", "norwegian"},     {"th", "thai"},
    {"ur", "urdu"},       {"hr", "croatian"},   {"bg", "bulgarian"},   {"lt", "lithuanian"},    {"la", "latin"},
    {"ml", "malayalam"},  {"cy", "welsh"},      {"sk", "slovak"},      {"fa", "persian"},       {"lv", "latvian"},
    {"bn", "bengali"},    {"sr", "serbian"},    {"az", "azerbaijani"}, {"sl", "slovenian"},     {"et", "estonian"},
    {"mk", "macedonian"}, {"ne", "nepali"},     {"mn", "mongolian"},   {"bs", "bosnian"},       {"kk", "kazakh"},
    {"sq", "albanian"},   {"sw", "swahili"},    {"gl", "galician"},    {"mr", "marathi"},       {"pa", "punjabi"},
    {"si", "sinhala"},    {"km", "khmer"},      {"af", "afrikaans"},   {"be", "belarusian"},    {"gu", "gujarati"},
    {"am", "amharic"},    {"yi", "yiddish"},    {"lo", "lao"},         {"uz", "uzbek"},         {"fo", "faroese"},
    {"ps", "pashto"},     {"mt", "maltese"},    {"sa", "sanskrit"},    {"lb", "luxembourgish"}, {"my", "myanmar"},
    {"bo", "tibetan"},    {"tl", "tagalog"},    {"as", "assamese"},    {"tt", "tatar"},         {"ha", "hausa"},
    {"jw", "javanese"},
}};

constexpr std::array<Language, kLanguageCount> make_all() {
  std::array<Language, kLanguageCount> all{};
  for (std::size_t i = 0; i < kLanguageCount; ++i) all[i] = static_cast<Language>(i);
  return all;
}
constexpr std::array<Language, kLanguageCount> kAll = make_all();

std::string full_lower(std::string_view text) {
  std::string out;
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    out.assign(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string_view language_code(Language language) noexcept { return kRows[static_cast<std::size_t>(language)].code; }

std::string_view language_name(Language language) noexcept { return kRows[static_cast<std::size_t>(language)].name; }

std::span<const Language> all_languages() noexcept { return kAll; }

std::string_view kind_name(LanguageErrorKind kind) {
  switch (kind) {
    case LanguageErrorKind::unknown_language:
      return "unknown_language";
  }
  return "unknown_language";
}

std::expected<Language, LanguageError> parse_language(std::string_view text) {
  const std::string lower = full_lower(text);
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    if (lower == kRows[i].code || lower == kRows[i].name) return static_cast<Language>(i);
  }
  return std::unexpected(LanguageError{fmt::format("unknown language: {}", text)});
}

}  // namespace vistrel::core
