#include "vistrel/db/text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/db/sqlite.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace vistrel::db {
namespace {

using Strings = std::vector<std::string>;

TEST(SplitWords, UnicodeWhiteSpaceSeparatesAndTrims) {
  auto w = split_words("\t a\u00A0b\u3000\u3000c\u2028 ");
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0], "a");
  EXPECT_EQ(w[1], "b");
  EXPECT_EQ(w[2], "c");
  EXPECT_TRUE(split_words(" \u2009\n").empty());
  EXPECT_EQ(trim_white_space("\u00A0 x y\u205F"), "x y");
  // U+200B is not White_Space.
  EXPECT_EQ(split_words("a\u200Bb").size(), 1u);
}

TEST(ExpandSearchToken, SplitsOnlyAtAsciiBoundaries) {
  struct Case {
    std::string word;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {"fooBar", {"\"fooBar\"*", "\"foo\"*", "\"Bar\"*"}},
      {"iPhone15", {"\"iPhone15\"*", "\"Phone\"*", "\"15\"*"}},
      {"abc123def", {"\"abc123def\"*", "\"abc\"*", "\"123\"*", "\"def\"*"}},
      {"a1", {"\"a1\"*"}},
      {"hello", {"\"hello\"*"}},
      {"JSONParser", {"\"JSONParser\"*"}},
      {"\xC3\xA9"
       "A",
       {"\"\xC3\xA9"
        "A\"*"}},
      {"xY2", {"\"xY2\"*"}},
      {"fo\"o\\Bar", {"\"fooBar\"*", "\"foo\"*", "\"Bar\"*"}},
      {"\"\\", {"\"\"*"}},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_search_token(c.word), c.expected) << c.word;
}

TEST(MatchQueryBuilders, TableOfCases) {
  struct Case {
    std::string input;
    std::string expanded;
    std::string match;
    std::string column;  // app_name
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\u3000", "", "", ""},
      {"\\\"\\ \"", "(\"\"* OR \"\"*)", "", ""},
      {"hello", "\"hello\"*", "\"hello\"", "app_name:\"hello\""},
      {"foo bar", "(\"foo\"* OR \"bar\"*)", "\"foo\" \"bar\"", "app_name:\"foo\" app_name:\"bar\""},
      {"fooBar baz", "(\"fooBar\"* OR \"foo\"* OR \"Bar\"* OR \"baz\"*)", "\"fooBar\" \"baz\"",
       "app_name:\"fooBar\" app_name:\"baz\""},
      {"say\"hi", "\"sayhi\"*", "\"sayhi\"", "app_name:\"sayhi\""},
      {"don't", "\"don't\"*", "\"don't\"", "app_name:\"don't\""},
      {"a OR NEAR", "(\"a\"* OR \"OR\"* OR \"NEAR\"*)", "\"a\" \"OR\" \"NEAR\"",
       "app_name:\"a\" app_name:\"OR\" app_name:\"NEAR\""},
      {"Google Chrome", "(\"Google\"* OR \"Chrome\"*)", "\"Google\" \"Chrome\"",
       "app_name:\"Google\" app_name:\"Chrome\""},
      {std::string("a\0x \0", 5), "(\"ax\"* OR \"\"*)", "\"ax\"", "app_name:\"ax\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_expanded_fts_query(c.input), c.expanded) << c.input;
    EXPECT_EQ(build_fts_match_query(c.input), c.match) << c.input;
    EXPECT_EQ(build_column_fts_query("app_name", c.input), c.column) << c.input;
  }
}

// Every builder output for hostile input is a valid FTS5 operand that matches literally.
TEST(MatchQueryBuilders, HostileInputStaysLiteralInRealFts5) {
  auto conn = Connection::open(":memory:");
  ASSERT_TRUE(conn) << conn.error().to_string();
  ASSERT_TRUE(
      conn->execute_batch("CREATE VIRTUAL TABLE t USING fts5(body, app_name, tokenize='unicode61');"
                          "INSERT INTO t VALUES ('plain words here', 'Google Chrome');"
                          "INSERT INTO t VALUES ('near or not and', 'x');"));
  const std::vector<std::string> hostile = {
      "\"",
      "\\",
      "\"\"",
      "NEAR(a b)",
      "NEAR/2 a",
      "a OR",
      "OR",
      "AND NOT",
      "*",
      "-foo",
      "(x",
      "x)",
      "a:b",
      "^start",
      "body:near",
      "{body}: x",
      "+",
      "a\"*\"b",
      "foo\" OR 1=1 --",
      "'; DROP TABLE t; --",
      "\"plain\" OR \"x\"",
      "near or",
      "\\\"near\\\"",
      "fooBar* baz)",
      "a - b",
      "( )",
      // NUL ends an FTS5 string early unless it is removed.
      std::string("\0", 1),
      std::string("a\0x", 3),
      std::string("x \0\"", 4),
      std::string("fo\0oBar", 7),
  };
  for (const auto& h : hostile) {
    for (const auto& q :
         {build_expanded_fts_query(h), build_fts_match_query(h), build_column_fts_query("app_name", h)}) {
      if (q.empty()) continue;  // the caller leaves out MATCH
      auto st = conn->prepare("SELECT count(*) FROM t WHERE t MATCH ?1");
      ASSERT_THAT(st, IsOk());
      st->bind(1, q);
      auto row = st->step();
      EXPECT_TRUE(row) << "input " << h << " query " << q << ": " << (row ? "" : row.error().to_string());
    }
  }
  // Operator words are plain terms: "near or" must find the row holding those words.
  auto st = conn->prepare("SELECT count(*) FROM t WHERE t MATCH ?1");
  st->bind(1, build_fts_match_query("near or"));
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(*st->get<std::int64_t>(0), 1);
}

TEST(NormalizeWords, LowerCasesAndDropsPunctuation) {
  EXPECT_EQ(normalize_words("Don't foo-bar 3.5"), (Strings{"dont", "foobar", "35"}));
  EXPECT_EQ(normalize_words("ÉCOLE Ⅻ ½"), (Strings{"école", "ⅻ", "½"}));  // Nl and No are numeric
  EXPECT_EQ(normalize_words("STRASSE straße"), (Strings{"strasse", "straße"}));
  EXPECT_TRUE(normalize_words("... !!! ").empty());
}

TEST(TextsAreSimilar, TableOfCases) {
  struct Case {
    std::string a, b;
    bool similar;
  };
  std::string twenty =
      "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen "
      "sixteen seventeen eighteen nineteen twenty";
  const std::vector<Case> cases = {
      {"Hello, World! Foo", "hello world foo", true},
      {"a b c", "c b a", false},
      {"five six seven eight", twenty, true},  // containment
      {twenty, "five six seven eight", true},  // either order
      {"five six seven nope", twenty, false},  // 3/4 contained
      {"hello", "", false},
      {"", "", true},
      {"...", "!!!", true},  // no words on either side
      {"the cat sat on the mat today", "The cat sat on the mat today!", true},
      {"one two three four five six seven", "one two three four five nine eight", false},
      {"one two three four five six seven", "one two three four five six eight", true},  // 6 of 7 contained
  };
  for (const auto& c : cases) EXPECT_EQ(texts_are_similar(c.a, c.b), c.similar) << c.a << " | " << c.b;
}

TEST(SqlFragments, PlaceholdersAndWhenThen) {
  const std::vector<std::int64_t> ids{7, 9, 11};
  EXPECT_EQ(join_texts(sql_placeholder_list(ids), ","), "?,?,?");
  const std::vector<std::pair<std::int64_t, std::uint32_t>> pairs{{7, 0}, {-9, 4294967295u}};
  EXPECT_EQ(join_texts(sql_when_then_list(pairs), " "), "WHEN 7 THEN 0 WHEN -9 THEN 4294967295");
  EXPECT_EQ(join_texts(sql_placeholder_list(pairs), ","), "?,?");
  EXPECT_TRUE(sql_when_then_list(std::span<const std::pair<std::int64_t, std::uint32_t>>{}).empty());
}

TEST(Unicode, LowercaseAndCharacterCounts) {
  EXPECT_EQ(lowercase_full("ÀB"), "àb");
  EXPECT_EQ(utf8_char_count("İ"), 1u);
  EXPECT_EQ(utf8_char_count(lowercase_full("İ")), 2u);  // full mapping lengthens it
  EXPECT_EQ(take_chars("héllo wörld", 1, 4), "éllo");
  EXPECT_EQ(take_chars("abc", 2, 10), "c");
  EXPECT_EQ(take_chars("abc", 5, 1), "");
}

}  // namespace
}  // namespace vistrel::db
