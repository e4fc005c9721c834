#include "vistrel/redact/pipeline.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/log_capture.hpp"

#include "fake_redactor.hpp"

namespace vistrel::redact {
namespace {

using test::FakeRedactor;
using C = RedactionCategory;

const std::string kKey = "AIzaSyA1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q";  // a Google API key's shape

std::unique_ptr<runtime::Runtime> make_rt(std::shared_ptr<runtime::Clock> clock = nullptr) {
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  o.blocking_threads = 2;
  o.clock = std::move(clock);
  return std::move(*runtime::Runtime::create(o));
}

std::vector<RedactionOutput> run(runtime::Runtime& rt, RedactionPipeline& p, std::vector<std::string> texts) {
  auto r = rt.block_on(p.redact_batch(std::move(texts)));
  EXPECT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  return std::move(**r);
}

TEST(RedactionPipeline, LabelsGiveCategoriesAndSubtypes) {
  struct Case {
    std::vector<std::string> labels;
    std::vector<C> categories;
    std::vector<std::string> subtypes;
  };
  const std::vector<Case> cases = {
      {{}, {C::Secret}, {}},
      {{"secret"}, {C::Secret}, {}},
      {{" EMAIL ", "email", "Email\t"}, {C::Secret, C::Email}, {}},
      {{"phone", "person", "phone"}, {C::Secret, C::Phone, C::Person}, {}},
      {{"US_SSN", "us-ssn", "nonsense", "iban"}, {C::Secret}, {"iban", "us_ssn"}},
      {{"id"}, {C::Secret, C::Id}, {}},
  };
  for (const auto& c : cases) {
    const auto config = pipeline_config_from_labels(c.labels);
    EXPECT_EQ(config.enabled_categories, c.categories) << ::testing::PrintToString(c.labels);
    EXPECT_EQ(config.enabled_subtypes, c.subtypes) << ::testing::PrintToString(c.labels);
    EXPECT_EQ(config.ai_min_chars, 12u);
    EXPECT_EQ(config.ai_max_regex_spans, 5u);
  }
}

TEST(RedactionPipeline, AppliesOnlyEnabledFindings) {
  auto rt = make_rt();
  const std::string text = "mail a@b.example or call 555-123-4567, ssn 078-05-1120, key " + kKey;
  struct Case {
    std::vector<std::string> labels;
    bool ssn_kept;
  };
  for (const auto& c : std::vector<Case>{{{}, true}, {{"us_ssn"}, false}, {{"id"}, false}, {{"iban"}, true}}) {
    RedactionPipeline p(nullptr, pipeline_config_from_labels(c.labels));
    auto out = run(*rt, p, {text});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].input, text);
    EXPECT_EQ(out[0].redacted.find(kKey), std::string::npos) << out[0].redacted;
    EXPECT_NE(out[0].redacted.find("[SECRET]"), std::string::npos);
    EXPECT_NE(out[0].redacted.find("a@b.example"), std::string::npos) << out[0].redacted;
    EXPECT_NE(out[0].redacted.find("555-123-4567"), std::string::npos) << out[0].redacted;
    EXPECT_EQ(out[0].redacted.find("078-05-1120") != std::string::npos, c.ssn_kept) << out[0].redacted;
    for (const auto& s : out[0].spans) EXPECT_EQ(text.substr(s.start, s.end - s.start), s.text);
  }
}

TEST(RedactionPipeline, ModelGateCountsCharactersAndFindings) {
  auto rt = make_rt();
  const std::string four_ssn = "078-05-1120 078-05-1121 078-05-1122 078-05-1123";
  struct Case {
    std::string text;
    std::vector<std::string> labels;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"", {}, false},
      {"abcdefghijk", {}, false},  // 11 characters
      {"abcdefghijkl", {}, true},  // 12
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", {}, false},  // 11 é
      {four_ssn, {"us_ssn"}, true},
      {four_ssn + " 078-05-1124", {"us_ssn"}, false},
  };
  for (const auto& c : cases) {
    auto ai = std::make_shared<FakeRedactor>("model", 1, test::echo());
    RedactionPipeline p(ai, pipeline_config_from_labels(c.labels));
    auto out = run(*rt, p, {c.text});
    EXPECT_EQ(!ai->seen().empty(), c.asked) << c.text.size();
  }
  RedactionPipeline p(std::make_shared<FakeRedactor>("model", 1, test::echo()), default_pipeline_config());
  EXPECT_TRUE(run(*rt, p, {}).empty());
}

TEST(RedactionPipeline, ModelSeesPlaceholdersAndOnlyEnabledModelFindingsApply) {
  auto rt = make_rt();
  const std::string text = "Alice Smith wrote " + kKey + " to bob@x.example";
  auto ai =
      std::make_shared<FakeRedactor>("m", 1, [](const std::string& t) -> std::expected<RedactionOutput, RedactError> {
        RedactionOutput o{t, "ignored", {}};
        o.spans.push_back({"Alice Smith", std::nullopt, 0, 11, C::Person});
        const auto at = t.find("bob@x.example");
        if (at != std::string::npos) o.spans.push_back({"bob@x.example", std::nullopt, at, at + 13, C::Email});
        // Out of range and cutting nothing real: skipped, never sliced.
        o.spans.push_back({"", std::nullopt, t.size() + 5, t.size() + 9, C::Phone});
        return o;
      });
  RedactionPipeline p(ai, pipeline_config_from_labels({"person"}));
  auto out = run(*rt, p, {text});
  ASSERT_EQ(ai->seen().size(), 1u);
  EXPECT_EQ(ai->seen()[0], "Alice Smith wrote [SECRET] to bob@x.example");
  EXPECT_EQ(out[0].redacted, "[PERSON] wrote [SECRET] to bob@x.example");
  ASSERT_EQ(out[0].spans.size(), 1u);  // the pattern findings only, over the text given
  EXPECT_EQ(out[0].spans[0].text, kKey);
  EXPECT_FALSE(out[0].ai_failed);
}

TEST(RedactionPipeline, FailedModelStepIsFlaggedNotCachedAndWarnedOnce) {
  auto rt = make_rt();
  auto logs = testing::LogCapture::install();
  struct Case {
    RedactError error;
    std::size_t warnings_for_three_texts;
  };
  const std::vector<Case> cases = {
      {RedactError{RedactError::Unavailable{"not loaded"}, {}}, 1},
      {RedactError{RedactError::HttpStatus{503, "busy"}, "enclave"}, 3},
  };
  for (const auto& c : cases) {
    logs->clear();
    auto ai = std::make_shared<FakeRedactor>("m", 1, test::fail_with(c.error));
    RedactionPipeline p(ai, default_pipeline_config());
    const std::vector<std::string> texts = {"first text with " + kKey, "second text long enough",
                                            "third text long enough"};
    auto out = run(*rt, p, texts);
    ASSERT_EQ(out.size(), 3u);
    for (const auto& o : out) EXPECT_TRUE(o.ai_failed);
    EXPECT_EQ(out[0].redacted, "first text with [SECRET]");
    const auto warns = logs->find(log::Level::warn, "AI redactor failed; falling back to regex-only output");
    EXPECT_EQ(warns.size(), c.warnings_for_three_texts) << logs->dump();
    if (!warns.empty()) {
      EXPECT_NE(warns[0].fields.find("detail=" + c.error.to_string()), std::string::npos) << warns[0].fields;
    }
    // Not cached: the next pass asks the model again.
    run(*rt, p, {texts[0]});
    EXPECT_EQ(ai->seen().size(), 4u);
    EXPECT_EQ(p.cached(), 0u);
  }
}

TEST(RedactionPipeline, CacheServesRepeatsForAnHour) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  auto rt = make_rt(clock);
  auto ai = std::make_shared<FakeRedactor>("m", 1, test::echo());
  RedactionPipeline p(ai, default_pipeline_config(), clock);
  const std::string text = "a text long enough for the model";
  auto first = run(*rt, p, {text, text});
  EXPECT_EQ(ai->seen().size(), 1u);  // the second copy is a hit
  EXPECT_EQ(first[0], first[1]);
  clock->advance(std::chrono::seconds(3599));
  run(*rt, p, {text});
  EXPECT_EQ(ai->seen().size(), 1u);
  clock->advance(std::chrono::seconds(2));
  run(*rt, p, {text});
  EXPECT_EQ(ai->seen().size(), 2u);
}

TEST(RedactionPipeline, NameVersionAndCacheKey) {
  struct Case {
    std::string adapter;
    std::uint32_t version;
    std::string name;
    std::uint32_t pipeline_version;
  };
  for (const auto& c : std::vector<Case>{{"tinfoil", 1, "pipeline+tinfoil", 2001},
                                         {"tinfoil2", 1, "pipeline+ai", 2001},
                                         {"my-onnx-model", 5, "pipeline+onnx", 2005},
                                         {"v45_phase5_pruned", 5, "pipeline+ai", 2005},
                                         {"pellusk", 6, "pipeline+ai", 2006}}) {
    RedactionPipeline p(std::make_shared<FakeRedactor>(c.adapter, c.version, test::echo()), default_pipeline_config());
    EXPECT_EQ(p.name(), c.name);
    EXPECT_EQ(p.version(), c.pipeline_version);
  }
  RedactionPipeline none(nullptr, default_pipeline_config());
  EXPECT_EQ(none.name(), "pipeline+regex");
  EXPECT_EQ(none.version(), 2000u);

  // The digest covers text, 0, name, 0 and the version's four bytes, least significant first.
  const std::string material = std::string("hi") + '\0' + "pipeline+ai" + '\0' + std::string("\xD6\x07\0\0", 4);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(material.data(), material.size(), md, &len, EVP_sha256(), nullptr);
  EXPECT_EQ(redaction_cache_key("hi", "pipeline+ai", 2006), std::string(reinterpret_cast<char*>(md), len));
  EXPECT_NE(redaction_cache_key("hi", "pipeline+ai", 2006), redaction_cache_key("hi", "pipeline+ai", 2005));
  EXPECT_NE(redaction_cache_key("a", "b\0c", 1), redaction_cache_key("a\0b", "c", 1));
}

TEST(RedactionPipeline, OverlappingSpansApplyTheFirst) {
  RedactionOutput o{"0123456789", "", {}};
  o.spans.push_back({"01234", std::nullopt, 0, 5, C::Secret});
  o.spans.push_back({"3456789", std::nullopt, 3, 10, C::Secret});
  EXPECT_EQ(filter_enabled_spans(o, default_pipeline_config()).redacted, "[SECRET]56789");
}

}  // namespace
}  // namespace vistrel::redact
