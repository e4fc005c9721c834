// The per-text redaction step over the small rank table and the designed checkpoint, whose zero
// blocks leave each token's label fixed by its embedding row: "Ana" and "<|pii|>" are S of
// category 0 (Person), "Z" S of category 1 (Email), the byte 0xA9 S of category 2 (Phone), and
// "[", "#", "]" B, I, E of category 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vistrel/pellusk/lib.hpp"

#include "pellusk_fixture.hpp"

namespace {

using namespace vistrel::pellusk;
using pellusk_test::fixtures;
namespace tk = vistrel::redact::tokenizer;

const PelluskFilter& filter() {
  static const PelluskFilter f = [] {
    auto enc = tk::BpeEncoding::from_file(fixtures() / "ranks.js", "");
    if (!enc) throw std::runtime_error(enc.error().to_string());
    auto model = load_privacy_filter_model(fixtures() / "designed", Device::cpu());
    if (!model) throw std::runtime_error(model.error().to_string());
    return PelluskFilter{std::make_shared<const PelluskModel>(std::move(*model)), std::move(*enc), 256, true};
  }();
  return f;
}

TEST(PelluskRedact, SpansAndRenderedTexts) {
  struct Case {
    std::string text;
    std::string redacted;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  } cases[] = {
      {"", "", {}},
      {"call Ana today", "call [PERSON] today", {{5, 8}}},
      {"mail Z now", "mail [EMAIL] now", {{5, 6}}},
      {"id [#] end", "id [PERSON] end", {{3, 6}}},
      // The special token's text is one token of its own length; ranges still add up.
      {"to <|pii|> ok", "to [PERSON] ok", {{3, 10}}},
      // Only the second byte of "é" is labelled: the span widens to the whole character.
      {"caf\xc3\xa9!", "caf[PHONE]!", {{3, 5}}},
  };
  for (const auto& c : cases) {
    auto r = pellusk_redact_text(filter(), c.text);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->input, c.text);
    EXPECT_EQ(r->redacted, c.redacted) << c.text;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (const auto& s : r->spans) got.emplace_back(s.start, s.end);
    EXPECT_EQ(got, c.ranges) << c.text;
  }
}

TEST(PelluskRedact, ByteRangesAddUp) {
  const std::string text = "call Ana <|endoftext|> caf\xc3\xa9 Z\n\n  end";
  auto ids = filter().encoding.encode_with_special(text);
  ASSERT_TRUE(ids);
  std::size_t total = 0;
  for (auto id : *ids) total += filter().encoding.token_bytes(id)->size();
  EXPECT_EQ(total, text.size());
  EXPECT_NE(std::find(ids->begin(), ids->end(), 298u), ids->end());
  EXPECT_TRUE(pellusk_redact_text(filter(), text));
}

TEST(PelluskRedact, TextPastTheFirstWindowIsClassified) {
  // "q" and " " alternate: 2 tokens per "q "; the name sits after token 256.
  std::string text;
  for (int i = 0; i < 140; ++i) text += "q ";
  text += "Ana";
  for (int i = 0; i < 5; ++i) text += " q";
  auto ids = filter().encoding.encode_with_special(text);
  ASSERT_TRUE(ids);
  ASSERT_GT(ids->size(), 256u);
  ASSERT_LT(ids->size(), 256u + 208u);  // two windows
  auto r = pellusk_redact_text(filter(), text);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->spans.size(), 1u);
  EXPECT_EQ(r->spans[0].start, 280u);
  EXPECT_EQ(r->spans[0].end, 283u);
  EXPECT_EQ(r->redacted.find("Ana"), std::string::npos);
}

TEST(PelluskRedact, SpanInTheOverlapIsFoundOnce) {
  // The name lies in tokens 208..255, which both windows classify.
  std::string text;
  for (int i = 0; i < 110; ++i) text += "q ";
  text += "Ana";
  for (int i = 0; i < 100; ++i) text += " q";
  auto r = pellusk_redact_text(filter(), text);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->spans.size(), 1u);
  EXPECT_EQ(r->spans[0].start, 220u);
}

TEST(PelluskRedact, UnencodableBytesDesync) {
  auto r = pellusk_redact_text(filter(), "call \xff Ana");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "tokenizer: tokenizer offset cursor desync: 9 bytes consumed but input is 10 bytes — unpaired surrogate or "
            "special-token in the input?");
}

TEST(PelluskRedact, BatchStopsAtTheFirstError) {
  auto ok = pellusk_redact_batch(filter(), {"call Ana", "Z"});
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].redacted, "[EMAIL]");
  auto bad = pellusk_redact_batch(filter(), {"call Ana", "\xff", "Z"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, PelluskErrorKind::Tokenizer);
}

TEST(PelluskRedact, FromDirWithTheO200kTable) {
  auto f = PelluskFilter::from_dir(fixtures() / "designed_o200k");
  ASSERT_TRUE(f) << f.error().to_string();
  EXPECT_EQ(f->max_tokens, 256u);
  EXPECT_TRUE(f->use_viterbi);
  auto r = pellusk_redact_batch(*f, {"call Ana today", "nothing here"});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((*r)[0].redacted, "call [PERSON] today");
  ASSERT_EQ((*r)[0].spans.size(), 1u);
  EXPECT_EQ((*r)[0].spans[0].category, SpanCategory::Person);
  EXPECT_EQ((*r)[1].redacted, "nothing here");
  EXPECT_TRUE((*r)[1].spans.empty());
}

TEST(PelluskRedact, FromDirFailures) {
  auto missing = PelluskFilter::from_dir(fixtures() / "no-such-model");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, PelluskErrorKind::ModelDirNotFound);
  auto metal = PelluskFilter::from_dir(fixtures() / "designed", Device{DeviceKind::Metal});
  ASSERT_FALSE(metal);
  EXPECT_EQ(metal.error().kind, PelluskErrorKind::Tensor);
}

}  // namespace
