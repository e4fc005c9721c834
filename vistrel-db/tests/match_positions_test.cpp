#include "vistrel/db/match_positions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/db/text.hpp"

namespace vistrel::db {
namespace {

OcrTextBlock word(std::string text, std::string left, std::string top, std::string width, std::string height,
                  std::string conf) {
  OcrTextBlock b;
  b.text = std::move(text);
  b.left = std::move(left);
  b.top = std::move(top);
  b.width = std::move(width);
  b.height = std::move(height);
  b.conf = std::move(conf);
  return b;
}

TEST(OcrWordPosition, TableOfCases) {
  struct Case {
    OcrTextBlock w;
    bool some;
    float conf;
  };
  const std::vector<Case> cases = {
      {word("hi", "0.1", "0.2", "0.3", "0.4", "0.9"), true, 0.9f},
      {word("   ", "0.1", "0.2", "0.3", "0.4", "0.9"), false, 0},
      {word("hi", "0.1", "0.2", "0", "0.4", "0.9"), false, 0},
      {word("hi", "0.1", "0.2", "0.3", "-0.4", "0.9"), false, 0},
      {word("hi", "abc", "0.2", "0.3", "0.4", "0.9"), false, 0},
      {word("hi", "inf", "0.2", "0.3", "0.4", "0.9"), false, 0},
      {word("hi", "0.1", "0.2", "0.3", "0.4", "abc"), true, 0},
      {word("hi", "0.1", "0.2", "0.3", "0.4", "nan"), true, 0},
      {word("hi", "0.1", "0.2", "0.3", "0.4", "-1"), false, 0},
  };
  for (const auto& c : cases) {
    auto p = ocr_word_position(c.w);
    ASSERT_EQ(p.has_value(), c.some) << c.w.text << " " << c.w.left << " " << c.w.conf;
    if (p) {
      EXPECT_EQ(p->confidence, c.conf);
      EXPECT_EQ(p->text, c.w.text);
      EXPECT_EQ(p->bounds, (TextBounds{0.1f, 0.2f, 0.3f, 0.4f}));
    }
  }
}

TEST(NarrowToMatch, ProportionalBoxAndLimits) {
  // 10 characters, needle of 2 after 5: left + 50, width 20.
  auto [l, w] = narrow_to_match("abcdeXYhij", "abcdexyhij", "xy", 0, 100, 10);
  EXPECT_FLOAT_EQ(l, 50);
  EXPECT_FLOAT_EQ(w, 20);
  // 40 characters do not fit (limit about 29.1): box stays whole.
  std::string long_text(40, 'a');
  auto whole = narrow_to_match(long_text, long_text, "aa", 3, 100, 10);
  EXPECT_EQ(whole, std::make_pair(3.0f, 100.0f));
  // A one-character needle keeps at least min(height / 2, width).
  std::string line(28, 'a');
  line[10] = 'q';
  auto narrow = narrow_to_match(line, line, "q", 0, 400, 40);
  EXPECT_FLOAT_EQ(narrow.first, 400.0f * 10 / 28);
  EXPECT_FLOAT_EQ(narrow.second, 20);
  // Not found, empty needle, zero height: unchanged.
  EXPECT_EQ(narrow_to_match("abc", "abc", "z", 1, 2, 3), std::make_pair(1.0f, 2.0f));
  EXPECT_EQ(narrow_to_match("abc", "abc", "", 1, 2, 3), std::make_pair(1.0f, 2.0f));
  EXPECT_EQ(narrow_to_match("abc", "abc", "a", 1, 2, 0), std::make_pair(1.0f, 2.0f));
}

TEST(NarrowToMatch, LengtheningLowerCaseStaysInsideTheBox) {
  // "İİİİx" lower-cases to 9 code points; the match at its end must not leave the box.
  std::string text = "İİİİx";
  std::string lower = lowercase_full(text);
  auto [l, w] = narrow_to_match(text, lower, "x", 10, 40, 10);
  EXPECT_FLOAT_EQ(w, 8);
  EXPECT_GE(l, 10.0f);
  EXPECT_LE(l + w, 50.0f + 1e-4f);
}

TEST(OcrWordMatchPosition, NeedleFromQueryOrItsWords) {
  auto w = word("Hello World", "0", "0.5", "100", "10", "0.8");
  std::string q = "world";
  auto words = split_words(q);
  auto p = ocr_word_match_position(q, words, w);
  ASSERT_TRUE(p);
  EXPECT_FLOAT_EQ(p->bounds.left, 100.0f * 6 / 11);
  EXPECT_FLOAT_EQ(p->bounds.width, 100.0f * 5 / 11);
  EXPECT_FLOAT_EQ(p->bounds.top, 0.5f);
  EXPECT_FLOAT_EQ(p->confidence, 0.8f);
  // Only the second query word is found: the box sits on it.
  std::string q2 = "zzz hello";
  auto words2 = split_words(q2);
  auto p2 = ocr_word_match_position(q2, words2, w);
  ASSERT_TRUE(p2);
  EXPECT_FLOAT_EQ(p2->bounds.left, 0);
  EXPECT_FLOAT_EQ(p2->bounds.width, 100.0f * 5 / 11);
  // No word found: none. Empty query: whole box. Bad numbers read as 0.
  std::string q3 = "nope";
  auto words3 = split_words(q3);
  EXPECT_FALSE(ocr_word_match_position(q3, words3, w));
  auto whole = ocr_word_match_position("", {}, word("x", "abc", "1", "2", "3", "zz"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->bounds, (TextBounds{0, 1, 2, 3}));
  EXPECT_EQ(whole->confidence, 0);
}

TEST(AxTreeMatchPositions, LinesNodeBoxesAndOrdering) {
  const char* tree = R"([
    {"role":"AXStaticText","text":"alpha beta gamma","depth":0,
     "bounds":{"left":0,"top":0,"width":0.9,"height":0.3},
     "lines":[{"char_start":0,"char_count":16,"bounds":{"left":0.1,"top":0.1,"width":0.0005,"height":0.02}},
              {"char_start":6,"char_count":10,"bounds":{"left":0.2,"top":0.2,"width":2.0,"height":0.1}}]},
    {"role":"AXStaticText","text":"beta","depth":1},
    {"role":"AXButton","text":"Beta","depth":1,"bounds":{"left":0.5,"top":0.5,"width":0.1,"height":0.1}},
    {"role":"AXGroup","text":"beta","depth":1,"bounds":{"left":0,"top":0,"width":0.2,"height":0.2}},
    {"role":"AXGroup","text":"other beta","depth":1,"bounds":{"left":0,"top":0,"width":0.15,"height":0.15}},
    {"role":"AXGroup","text":"beta","depth":1,"bounds":{"left":0,"top":0,"width":0.12,"height":0.12}},
    {"role":"AXCell","text":"   ","depth":1,"bounds":{"left":0,"top":0,"width":1,"height":1}},
    {"role":"AXGroup","text":"beta","depth":1,"bounds":{"left":0,"top":0,"width":0.0009,"height":1}}
  ])";
  auto out = ax_tree_match_positions(tree, "BETA");
  // Line 1 is too thin, line 2 contains the match: the result uses its box.
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].text, "alpha beta gamma");
  EXPECT_FLOAT_EQ(out[0].bounds.top, 0.2f);
  EXPECT_FLOAT_EQ(out[0].bounds.height, 0.1f);
  EXPECT_FLOAT_EQ(out[0].bounds.left, 0.2f);   // "beta" starts the line
  EXPECT_FLOAT_EQ(out[0].bounds.width, 0.8f);  // 4 of 10 characters
  EXPECT_EQ(out[0].confidence, 1.0f);
  // Area order: 0.08 (the line), 0.04 ("beta"), 0.0225 ("other beta"), 0.0144 ("beta"), 0.01 ("Beta").
  EXPECT_EQ(out[1].text, "beta");
  EXPECT_EQ(out[2].text, "other beta");
  EXPECT_EQ(out[3].text, "beta");  // survives: another text lies between
  EXPECT_EQ(out[4].text, "Beta");
}

TEST(AxTreeMatchPositions, NeighbouringDuplicatesDroppedAndBadTrees) {
  const char* tree = R"([
    {"text":"same","bounds":{"left":0,"top":0,"width":0.5,"height":0.5}},
    {"text":"same","bounds":{"left":0,"top":0,"width":0.4,"height":0.4}},
    "not an object",
    {"text":"same","lines":"x"}
  ])";
  auto out = ax_tree_match_positions(tree, "same");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(out[0].bounds.width, 0.5f);
  EXPECT_TRUE(ax_tree_match_positions("{\"text\":\"same\"}", "same").empty());
  EXPECT_TRUE(ax_tree_match_positions("not json", "same").empty());
  EXPECT_TRUE(ax_tree_match_positions(tree, "").empty());
}

TEST(AxNodeMatchPosition, LineWalkEndsOnBadEntry) {
  std::string q = "two";
  auto words = split_words(q);
  // A bad line entry ends the walk: the node box is used.
  auto node = nlohmann::ordered_json::parse(R"({"text":"one two","bounds":{"left":0,"top":0,"width":1,"height":0.1},
      "lines":[{"char_start":-1,"char_count":3},{"char_start":0,"char_count":7,"bounds":{"left":5,"top":5,"width":1,"height":1}}]})");
  auto p = ax_node_match_position(q, words, node);
  ASSERT_TRUE(p);
  EXPECT_FLOAT_EQ(p->bounds.top, 0);
  // No bounds and no usable line: none.
  auto bare = nlohmann::ordered_json::parse(R"({"text":"one two"})");
  EXPECT_FALSE(ax_node_match_position(q, words, bare));
}

}  // namespace
}  // namespace vistrel::db
