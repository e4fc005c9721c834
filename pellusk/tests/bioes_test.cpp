#include "vistrel/pellusk/decode/bioes.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vistrel::pellusk {
namespace {

constexpr std::size_t kLabels = 49;  // 12 categories
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Label numbers: B, I, E, S of a category.
std::size_t B(SpanCategory c) { return 4 * static_cast<std::size_t>(c) + 1; }
std::size_t I(SpanCategory c) { return B(c) + 1; }
std::size_t E(SpanCategory c) { return B(c) + 2; }
std::size_t S(SpanCategory c) { return B(c) + 3; }

// One row per wanted label: that label scores `high`, the others 0.
std::vector<float> rows(const std::vector<std::size_t>& labels, float high = 5.0f) {
  std::vector<float> out(labels.size() * kLabels, 0.0f);
  for (std::size_t t = 0; t < labels.size(); ++t) out[t * kLabels + labels[t]] = high;
  return out;
}

// Tokens of one byte each over a text.
std::vector<TokenOffset> unit_offsets(std::size_t n) {
  std::vector<TokenOffset> o;
  for (std::size_t i = 0; i < n; ++i) o.push_back({i, i + 1});
  return o;
}

float chosen_probability(float high) { return std::exp(high) / (std::exp(high) + static_cast<float>(kLabels - 1)); }

TEST(BioesDecode, TokenWalkCases) {
  using C = SpanCategory;
  struct Case {
    const char* name;
    std::vector<std::size_t> labels;
    bool viterbi;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::vector<C> categories;
  };
  const Case cases[] = {
      {"B I E between O", {0, B(C::Person), I(C::Person), E(C::Person), 0}, true, {{1, 4}}, {C::Person}},
      {"lone I (argmax)", {0, I(C::Email), 0}, false, {{1, 2}}, {C::Email}},
      {"B then E of another category", {B(C::Person), E(C::Email)}, false, {{0, 1}, {1, 2}}, {C::Person, C::Email}},
      {"S between B spans", {B(C::Id), S(C::Date), I(C::Id)}, false, {{0, 1}, {1, 2}, {2, 3}}, {C::Id, C::Date, C::Id}},
      {"open span closed at the end", {0, B(C::Url), I(C::Url)}, false, {{1, 3}}, {C::Url}},
      {"label above 48 reads as O", {B(C::Secret), 48}, false, {{0, 1}, {1, 2}}, {C::Secret, C::Secret}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto logits = rows(c.labels);
    const auto offsets = unit_offsets(c.labels.size());
    const auto spans = bioes_decode(logits, kLabels, offsets, c.viterbi);
    ASSERT_EQ(spans.size(), c.ranges.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].start, c.ranges[i].first);
      EXPECT_EQ(spans[i].end, c.ranges[i].second);
      EXPECT_EQ(spans[i].category, c.categories[i]);
    }
  }
}

TEST(BioesDecode, ScoreIsTheMeanProbabilityOfTheSpanTokens) {
  using C = SpanCategory;
  std::vector<float> logits = rows({0, B(C::Person), I(C::Person), E(C::Person), 0});
  logits[2 * kLabels + I(C::Person)] = 3.0f;  // a less certain middle token
  const auto spans = bioes_decode(logits, kLabels, unit_offsets(5), true);
  ASSERT_EQ(spans.size(), 1u);
  const float expected = (2 * chosen_probability(5.0f) + chosen_probability(3.0f)) / 3;
  EXPECT_NEAR(spans[0].score, expected, 1e-5);
}

TEST(BioesDecode, ViterbiForbidsTransitionsThatArgmaxTakes) {
  using C = SpanCategory;
  const auto logits = rows({0, I(C::Phone), 0});
  const auto argmax = label_path(logits, kLabels, false);
  EXPECT_EQ(argmax[1], I(C::Phone));
  const auto viterbi = label_path(logits, kLabels, true);
  for (std::uint8_t l : viterbi) EXPECT_NE(label_tag(l), TokenTag::I);
}

TEST(BioesDecode, NoFiniteFinalScoreFallsBackToArgmax) {
  // One token whose only finite labels are B and I (which cannot end a path) plus E (cannot start).
  std::vector<float> logits(kLabels, kNegInf);
  logits[B(SpanCategory::Email)] = 1.0f;
  logits[I(SpanCategory::Email)] = 2.0f;
  const auto path = label_path(logits, kLabels, true);
  ASSERT_EQ(path.size(), 1u);
  EXPECT_EQ(path[0], I(SpanCategory::Email));
}

TEST(BioesDecode, EmptyInputsAndShortOffsets) {
  EXPECT_TRUE(bioes_decode({}, kLabels, {}, true).empty());
  // Two tokens in a span but only one offset: the span is clipped to the offsets it has.
  const auto logits = rows({B(SpanCategory::Id), E(SpanCategory::Id)});
  const std::vector<TokenOffset> one = {{3, 7}};
  const auto spans = bioes_decode(logits, kLabels, one, true);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].start, 3u);
  EXPECT_EQ(spans[0].end, 7u);
  // A token of zero width gives no span.
  const std::vector<TokenOffset> empty_token = {{4, 4}};
  EXPECT_TRUE(bioes_decode(rows({S(SpanCategory::Id)}), kLabels, empty_token, true).empty());
}

TEST(BioesDecode, SnapTrimAndRender) {
  const std::string text = "x \xC3\xA9t\xC3\xA9 \t name\n";  // "x été \t name\n"
  // Ends inside the last "é", starts inside the first one.
  std::vector<EntitySpan> spans = {{3, 6, 1, SpanCategory::Person}};
  snap_spans_to_char_boundaries(spans, text);
  EXPECT_EQ(spans[0].start, 2u);
  EXPECT_EQ(spans[0].end, 7u);

  std::vector<EntitySpan> ws = {{7, 10, 1, SpanCategory::Person}, {9, 15, 1, SpanCategory::Handle}};
  trim_span_whitespace(ws, text);  // the first is " \t " only and goes; the second loses its tab and newline
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(text.substr(ws[0].start, ws[0].end - ws[0].start), "name");

  const std::vector<EntitySpan> both = {
      {2, 7, 1, SpanCategory::Person}, {4, 9, 1, SpanCategory::Phone}, {10, 14, 1, SpanCategory::Phone}};
  EXPECT_EQ(render_redacted_text(text, both), "x [PERSON] \t [PHONE]\n");
  EXPECT_EQ(render_redacted_text(text, {}), text);
  // A span cutting a character, or past the end, is skipped rather than slicing the text.
  const std::vector<EntitySpan> bad = {{3, 5, 1, SpanCategory::Id}, {10, 99, 1, SpanCategory::Id}};
  EXPECT_EQ(render_redacted_text(text, bad), text);
}

}  // namespace
}  // namespace vistrel::pellusk
