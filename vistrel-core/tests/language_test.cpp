#include "vistrel/core/language.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

using namespace vistrel::core;

TEST(LanguageTable, CodesAndNamesAreUniqueAndWellFormed) {
  ASSERT_EQ(all_languages().size(), kLanguageCount);
  std::set<std::string_view> texts;
  for (std::size_t i = 0; i < kLanguageCount; ++i) {
    const Language l = all_languages()[i];
    EXPECT_EQ(static_cast<std::size_t>(l), i);
    const auto code = language_code(l);
    const auto name = language_name(l);
    ASSERT_EQ(code.size(), 2u) << name;
    for (char c : code) EXPECT_TRUE(c >= 'a' && c <= 'z') << code;
    EXPECT_GE(name.size(), 3u);
    EXPECT_LE(name.size(), 13u);
    for (char c : name) EXPECT_TRUE(c >= 'a' && c <= 'z') << name;
    texts.insert(code);
    texts.insert(name);
    // Every text of the table reads back as its own value.
    EXPECT_EQ(parse_language(code), l);
    EXPECT_EQ(parse_language(name), l);
  }
  EXPECT_EQ(texts.size(), 2 * kLanguageCount);
}

TEST(LanguageTable, ParseCases) {
  struct Case {
    std::string text;
    Language expected;
  };
  const Case cases[] = {
      {"en", Language::English},
      {"EN", Language::English},
      {"En", Language::English},
      {"english", Language::English},
      {"English", Language::English},
      {"zh", Language::Chinese},
      {"Chinese", Language::Chinese},
      {"hr", Language::Croatian},
      {"no", Language::Norwegian},
      {"lao", Language::Lao},
      {"luxembourgish", Language::Luxembourgish},
      {"jw", Language::Javanese},
      {"javanese", Language::Javanese},
      {"myanmar", Language::Myanmar},
      // KELVIN SIGN lower-cases to "k" under the full mapping.
      {"\u212Ahmer", Language::Khmer},
  };
  for (const auto& c : cases) {
    auto got = parse_language(c.text);
    ASSERT_THAT(got, IsOk()) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
  EXPECT_EQ(static_cast<int>(Language::Croatian), 31);
  EXPECT_EQ(static_cast<int>(Language::Norwegian), 28);
  EXPECT_EQ(static_cast<int>(Language::Lao), 62);
  EXPECT_EQ(static_cast<int>(Language::Luxembourgish), 68);
  EXPECT_EQ(static_cast<int>(Language::Khmer), 56);
  EXPECT_EQ(static_cast<int>(Language::Javanese), 75);
}

TEST(LanguageTable, FailuresQuoteTheTextAsGiven) {
  for (const std::string text : {"jv", "default", " en", "en ", "", "KLingon", "burmese", "\xff"}) {
    auto got = parse_language(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().message, "unknown language: " + text);
  }
}
