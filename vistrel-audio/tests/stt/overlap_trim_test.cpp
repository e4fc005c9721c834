#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/audio/transcription/text_utils.hpp"

namespace vistrel::audio {
namespace {

struct TrimCase {
  const char* previous;
  const char* current;
  std::optional<std::pair<std::string, std::string>> want;
};

// Only a run that ends the previous text and opens the current one is a repeat; a shared word
// elsewhere is speech of its own and stays in both.
TEST(OverlapTrim, BoundaryRuns) {
  using P = std::pair<std::string, std::string>;
  const std::vector<TrimCase> cases = {
      {"", "hello there", std::nullopt},
      {"hello there", "", std::nullopt},
      {"Good morning, everyone.", "everyone. Let's start", P{"Good morning,", "Let's start"}},
      {"we should ship it today", "ship it today or tomorrow", P{"we should", "or tomorrow"}},
      {"see you then", "See you then.", P{"", ""}},
      {"A B", "a, b!", P{"", ""}},
      // Shared words that do not straddle the boundary.
      {"one two three", "two four one", std::nullopt},
      {"the cat sat", "I saw the dog", std::nullopt},
      {"alpha beta", "alpha gamma", std::nullopt},
      // A punctuation-only token holds no word and shifts no cut.
      {"- alpha beta", "beta gamma", P{"- alpha", "gamma"}},
      {"alpha beta", "- beta gamma", P{"alpha", "gamma"}},
      {"alpha beta —", "beta gamma", std::nullopt},  // non-ASCII punctuation is a word
      // The longest run wins over a shorter one.
      {"x a b a b", "a b a b c", P{"x", "c"}},
      {"a b a", "a b c", P{"a b", "b c"}},
      {"   ", "hello", std::nullopt},
      {"hello", "?! ...", std::nullopt},
      // Full Unicode lower-casing and white space.
      {"Straße ÉCOLE", "école\u00a0suivante", P{"Straße", "suivante"}},
      {"don't stop", "dont stop now", P{"", "now"}},
      {"well, don't", "dont\tgo", P{"well,", "go"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("«") + c.previous + "» / «" + c.current + "»");
    EXPECT_EQ(trim_transcript_overlap(c.previous, c.current), c.want);
  }
}

TEST(OverlapTrim, WordSplitAndNormalisation) {
  EXPECT_EQ(split_unicode_whitespace("  a\u2003b \n c  ").size(), 3u);
  EXPECT_TRUE(split_unicode_whitespace(" \t\u00a0").empty());
  EXPECT_EQ(normalize_transcript_word("Well-Known!"), "wellknown");
  EXPECT_EQ(normalize_transcript_word("¿QUÉ?"), "¿qué");
}

}  // namespace
}  // namespace vistrel::audio
