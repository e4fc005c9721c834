#include "vistrel/db/ocr_input.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vistrel::db {
namespace {

TEST(ParseOcrTextBlocks, ObjectAndArrayForms) {
  auto r = parse_ocr_text_blocks(
      R"( [{"level":"0","page_num":"1","text":"hi","conf":"0.5","extra":{"x":[1,2]},"left":"0.1"},
           {}, ["3","0.9","1"]] )");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].text, "hi");
  EXPECT_EQ((*r)[0].level, "0");
  EXPECT_EQ((*r)[0].conf, "0.5");
  EXPECT_EQ((*r)[0].left, "0.1");
  EXPECT_EQ((*r)[1], OcrTextBlock{});  // every field empty
  EXPECT_EQ((*r)[2].block_num, "3");
  EXPECT_EQ((*r)[2].conf, "0.9");
  EXPECT_EQ((*r)[2].page_num, "1");
  EXPECT_EQ((*r)[2].text, "");
  EXPECT_TRUE(parse_ocr_text_blocks("[]")->empty());
}

TEST(ParseOcrTextBlocks, BadInputIsUnreadableWithPosition) {
  const std::vector<std::string> bad = {
      R"([{"level":0}])",              // not a string
      R"([{"text":"a","text":"b"}])",  // duplicate key
      R"([{"text":null}])",
      R"(["1","2","3","4","5","6","7","8","9","10","11","12","13"])",    // wrong: top-level items are records
      R"([["1","2","3","4","5","6","7","8","9","10","11","12","13"]])",  // 13 values
      R"({"text":"a"})",                                                 // not an array
      R"([] [])",                                                        // two arrays
      R"([{"text":"a"},])",                                              // trailing comma
      "",
  };
  for (const auto& t : bad) {
    auto r = parse_ocr_text_blocks(t);
    ASSERT_FALSE(r) << t;
    EXPECT_NE(r.error().to_string().find("line"), std::string::npos) << r.error().to_string();
  }
  // Deeper than 128 levels inside a skipped member.
  std::string deep = R"([{"x":)" + std::string(200, '[') + std::string(200, ']') + "}]";
  EXPECT_FALSE(parse_ocr_text_blocks(deep));
}

TEST(ParseAxNodes, FieldsBoundsAndOptionals) {
  auto r = parse_ax_nodes(R"([
    {"role":"AXButton","text":"OK","depth":2,"bounds":{"left":0.1,"top":1,"width":0.25,"height":0.5,"z":9},
     "on_screen":null,"class_name":"AXButton","is_enabled":true,"lines":[{"char_start":0,"char_count":2}],
     "char_start":1,"char_count":3},
    {"role":"AXStaticText","text":"","depth":0,"bounds":null},
    {"role":"r","text":"t","depth":255,"bounds":[1,2,3,4]}
  ])");
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 3u);
  const auto& a = (*r)[0];
  EXPECT_EQ(a.role, "AXButton");
  EXPECT_EQ(a.depth, 2);
  ASSERT_TRUE(a.bounds);
  EXPECT_EQ(a.bounds->left, 0.1f);
  EXPECT_EQ(a.bounds->top, 1.0f);
  EXPECT_FALSE(a.on_screen);
  EXPECT_EQ(a.class_name, "AXButton");
  EXPECT_EQ(a.is_enabled, true);
  EXPECT_FALSE(a.is_focused);
  EXPECT_FALSE((*r)[1].bounds);
  ASSERT_TRUE((*r)[2].bounds);
  EXPECT_EQ((*r)[2].bounds->height, 4.0f);
  EXPECT_EQ((*r)[2].depth, 255);
}

TEST(ParseAxNodes, ArrayFormNeedsAll21Values) {
  std::string full =
      R"([["AXButton","OK",1,null,true,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,"k"]])";
  auto r = parse_ax_nodes(full);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((*r)[0].on_screen, true);
  EXPECT_EQ((*r)[0].access_key, "k");
  EXPECT_FALSE(parse_ax_nodes(R"([["AXButton","OK",1]])"));
  std::string extra = full;
  extra.insert(extra.size() - 2, ",null");
  EXPECT_FALSE(parse_ax_nodes(extra));
}

TEST(ParseAxNodes, UnreadableTrees) {
  struct Case {
    std::string text;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {R"([{"text":"a","depth":0}])", "missing field `role`"},
      {R"([{"depth":0}])", "missing field `role`"},  // the first missing one is reported
      {R"([{"role":"r","depth":0}])", "missing field `text`"},
      {R"([{"role":"r","text":"a"}])", "missing field `depth`"},
      {R"([{"role":"r","text":"a","depth":256}])", ""},
      {R"([{"role":"r","text":"a","depth":-1}])", ""},
      {R"([{"role":"r","text":"a","depth":2.0}])", ""},
      {R"([{"role":"r","text":"a","text":"b","depth":0}])", "duplicate"},
      {R"([{"role":"r","text":"a","depth":0,"bounds":{"left":0,"top":0,"width":1}}])", "missing field `height`"},
      {R"([{"role":"r","text":"a","depth":0,"bounds":{"left":0,"left":0,"top":0,"width":1,"height":1}}])", "duplicate"},
      {R"([{"role":"r","text":"a","depth":0,"bounds":[1,2,3]}])", ""},
      {R"([{"role":"r","text":"a","depth":0,"is_enabled":"yes"}])", ""},
      {R"([{"role":"r","text":"a","depth":0}] [])", "trailing"},
      {R"("not a tree")", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_ax_nodes(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().to_string().find(c.message_part), std::string::npos) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find("column"), std::string::npos) << r.error().to_string();
  }
}

TEST(ReadOcrInteger, TableOfCases) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"", 0},
      {"+", 0},
      {"-", 0},
      {" 5", 0},
      {"5 ", 0},
      {"1e3", 0},
      {"99999999999999999999", 0},
      {"-12", -12},
      {"+7", 7},
      {"007", 1 * 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"0x10", 0},
      {"12a", 0},
      {"--1", 0},
  };
  for (const auto& [t, v] : cases) EXPECT_EQ(read_ocr_integer(t), v) << t;
}

TEST(ReadOcrNumber, TableOfCases) {
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"", std::nullopt},
      {" 0.5", std::nullopt},
      {"0.5 ", std::nullopt},
      {"abc", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1,5", std::nullopt},
      {"+", std::nullopt},
      {"e5", std::nullopt},
      {"0.5", 0.5},
      {"1e3", 1000.0},
      {"+3", 3.0},
      {"-2.5E-1", -0.25},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e999", INFINITY},
  };
  for (const auto& [t, v] : cases) EXPECT_EQ(read_ocr_number(t), v) << t;
  for (std::string t : {"inf", "INF", "Infinity", "-infinity", "+Inf"}) {
    auto v = read_ocr_number(t);
    ASSERT_TRUE(v) << t;
    EXPECT_TRUE(std::isinf(*v)) << t;
  }
  for (std::string t : {"nan", "NaN", "-nan"}) {
    auto v = read_ocr_number(t);
    ASSERT_TRUE(v) << t;
    EXPECT_TRUE(std::isnan(*v)) << t;
  }
  EXPECT_EQ(read_ocr_float("0.1"), 0.1f);
}

}  // namespace
}  // namespace vistrel::db
