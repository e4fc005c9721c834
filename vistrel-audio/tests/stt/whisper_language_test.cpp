#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <whisper.h>

#include "vistrel/audio/transcription/whisper.hpp"

namespace vistrel::audio {
namespace {

using core::Language;

int whisper_id(const char* code) { return whisper_lang_id(code); }

struct LanguageCase {
  const char* name;
  std::vector<Language> languages;
  std::vector<std::pair<const char*, float>> probabilities;  // by whisper code, the rest 0
  std::optional<std::string> want;
};

TEST(WhisperLanguage, PicksAmongConfiguredLanguages) {
  const std::vector<LanguageCase> cases = {
      {"one language wins without the probabilities", {Language::German}, {{"en", 0.9F}}, "de"},
      {"a tie keeps the lower id", {Language::English, Language::French}, {{"en", 0.30F}, {"fr", 0.30F}}, "en"},
      {"strictly higher wins", {Language::English, Language::French}, {{"en", 0.30F}, {"fr", 0.31F}}, "fr"},
      {"an unconfigured language never wins",
       {Language::English, Language::French},
       {{"en", 0.05F}, {"fr", 0.04F}, {"es", 0.90F}},
       "en"},
      {"none configured: the best of all", {}, {{"ja", 0.7F}, {"en", 0.2F}}, "ja"},
      {"none configured, all zero: id 0", {}, {}, whisper_lang_str(0)},
  };
  const auto n = static_cast<std::size_t>(whisper_lang_max_id() + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> p(n, 0.0F);
    for (const auto& [code, value] : c.probabilities) p[static_cast<std::size_t>(whisper_id(code))] = value;
    const auto got = whisper_detect_language(p, c.languages);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::string(*got), *c.want);
    }
  }
}

TEST(WhisperLanguage, EdgeLists) {
  EXPECT_EQ(whisper_detect_language({}, std::vector<Language>{}), std::nullopt);
  EXPECT_EQ(whisper_detect_language({}, std::vector<Language>{Language::English, Language::French}), std::nullopt);
  // Three-letter whisper names ("haw", "yue") can only win when nothing is configured.
  const auto n = static_cast<std::size_t>(whisper_lang_max_id() + 1);
  std::vector<float> p(n, 0.0F);
  p[static_cast<std::size_t>(whisper_id("haw"))] = 0.99F;
  EXPECT_EQ(whisper_detect_language(p, std::vector<Language>{}), std::optional<std::string_view>("haw"));
  const auto configured = whisper_detect_language(p, std::vector<Language>{Language::English, Language::German});
  ASSERT_TRUE(configured);
  EXPECT_EQ(*configured, "en");
}

}  // namespace
}  // namespace vistrel::audio
