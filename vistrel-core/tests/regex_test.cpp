#include "vistrel/core/regex.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

using vistrel::core::MatchLimits;
using vistrel::core::Regex;
using vistrel::core::RegexErrorKind;
using vistrel::core::RegexOptions;

namespace {

Regex must(std::string_view p, RegexOptions o = {}) {
  auto r = Regex::compile(p, o);
  EXPECT_TRUE(r.has_value()) << p << ": " << (r ? "" : r.error().message);
  return *r;
}

}  // namespace

TEST(Regex, CompileErrorCarriesOffsetAndMessage) {
  auto r = Regex::compile("ab(c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RegexErrorKind::compile);
  EXPECT_EQ(r.error().offset, 4u);
  EXPECT_NE(r.error().message.find("missing closing parenthesis"), std::string::npos) << r.error().message;
}

TEST(Regex, FindReportsOffsetsAndGroups) {
  Regex re = must(R"((\w+)@(\w+)?\.org)");
  std::string_view text = "mail ana@example.org and bo@.org";
  auto m = re.find(text);
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->start(), 5u);
  EXPECT_EQ((*m)->str(text), "ana@example.org");
  EXPECT_EQ((*m)->str(text, 1), "ana");
  EXPECT_EQ((*m)->str(text, 2), "example");

  auto n = re.find(text, (*m)->end());
  ASSERT_TRUE(n && *n);
  EXPECT_EQ((*n)->str(text, 1), "bo");
  EXPECT_FALSE((*n)->groups[2].matched);

  auto none = re.find(text, (*n)->end());
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(*none);

  auto past = re.find(text, text.size() + 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, RegexErrorKind::bad_offset);
}

TEST(Regex, OptionsChangeMatching) {
  struct Case {
    const char* pattern;
    RegexOptions options;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"abc", {}, "xABCx", false},
      {"abc", {.caseless = true}, "xABCx", true},
      {"^b$", {}, "a\nb\nc", false},
      {"^b$", {.multiline = true}, "a\nb\nc", true},
      {"a.b", {}, "a\nb", false},
      {"a.b", {.dotall = true}, "a\nb", true},
      {"^\\d{3}$", {}, "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93", true},  // fullwidth digits under UCP
      {"^\\d{3}$", {.ucp = false}, "\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93", false},
      {"b", {.anchored = true}, "ab", false},
  };
  for (const auto& c : cases) {
    Regex re = must(c.pattern, c.options);
    auto r = re.is_match(c.text);
    ASSERT_THAT(r, IsOk()) << c.pattern;
    EXPECT_EQ(*r, c.match) << c.pattern << " on " << c.text;
  }
}

TEST(Regex, InvalidUtf8AndNulBytesAreSubjectBytes) {
  Regex re = must("b+");
  std::string text(
      "a\xff\xfe"
      "bb\0bbb",
      9);
  auto all = re.find_all(text);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].start(), 3u);
  EXPECT_EQ((*all)[1].str(text), "bbb");
  auto out = re.replace_all(text, "[B]");
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(*out, std::string("a\xff\xfe[B]\0[B]", 10));
}

TEST(Regex, ReplaceAllExpandsGroups) {
  Regex re = must(R"((?<key>\w+)=(\w+))");
  auto out = re.replace_all("a=1, b=2", "${key}:$2$$");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "a:1$, b:2$");
  auto bad = re.replace_all("a=1", "$9");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, RegexErrorKind::bad_replacement);
  // Output larger than the first buffer guess.
  Regex x = must("x");
  auto big = x.replace_all(std::string(1000, 'x'), "0123456789");
  ASSERT_THAT(big, IsOk());
  EXPECT_EQ(big->size(), 10000u);
}

TEST(Regex, FindAllHandlesEmptyMatches) {
  Regex re = must("a*");
  std::string_view text = "baac\xc3\xa9";
  auto all = re.find_all(text);
  ASSERT_THAT(all, IsOk());
  std::vector<std::pair<std::size_t, std::size_t>> got;
  for (auto& m : *all) got.emplace_back(m.start(), m.end());
  // Empty matches fall on character boundaries, never inside the two-byte e-acute.
  std::vector<std::pair<std::size_t, std::size_t>> want{{0, 0}, {1, 3}, {3, 3}, {4, 4}, {6, 6}};
  EXPECT_EQ(got, want);
}

TEST(Regex, CatastrophicPatternHitsALimitInsteadOfHanging) {
  std::string text(40, 'a');
  text += '!';
  for (bool jit : {true, false}) {
    Regex re = must("^(a+)+$", {.jit = jit});
    auto r = re.is_match(text);
    ASSERT_FALSE(r) << "jit=" << jit;
    EXPECT_TRUE(r.error().is_limit()) << r.error().message;
    EXPECT_EQ(r.error().kind, RegexErrorKind::match_limit);
    EXPECT_FALSE(r.error().message.empty());
  }
  // A per-call bound overrides the compiled one.
  Regex re = must("(x+x+)+y");
  std::string xs = std::string(20, 'x') + "z y";  // a "y" later defeats the required-character shortcut
  auto tiny = re.find(xs, 0, MatchLimits{.match_limit = 50});
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().kind, RegexErrorKind::match_limit);
}

TEST(Regex, DepthAndHeapLimitsAreErrorsInterpreted) {
  Regex re = must("(a|b)*c", {.jit = false, .limits = {.depth_limit = 10}});
  auto r = re.is_match(std::string(5000, 'a') + "dc");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_limit()) << r.error().message;
}

TEST(Regex, JitStateIsReported) {
  Regex re = must("abc");
  EXPECT_EQ(re.jit(), Regex::jit_available());
  Regex off = must("abc", {.jit = false});
  EXPECT_FALSE(off.jit());
  EXPECT_TRUE(off.jit_error().empty());
}

TEST(Regex, EscapeMakesLiterals) {
  std::string lit = "a.b*c(d)[e]{f}|g^h$i\\j?k+l n\tm";
  Regex re = must(Regex::escape(lit));
  auto m = re.find("xx" + lit + "yy");
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->start(), 2u);
  EXPECT_EQ((*m)->end(), 2 + lit.size());
  EXPECT_EQ(re.group_index("nope"), std::nullopt);
}

TEST(Regex, SharedAcrossThreads) {
  Regex re = must(R"(\b(\d{3})-(\d{4})\b)");
  std::string text;
  for (int i = 0; i < 200; ++i) text += "call 555-" + std::to_string(1000 + i) + " now; ";
  auto expected = re.replace_all(text, "[$1]");
  ASSERT_THAT(expected, IsOk());
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        auto r = re.replace_all(text, "[$1]");
        auto all = re.find_all(text);
        if (r && *r == *expected && all && all->size() == 200) ++ok[t];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 50);
}
