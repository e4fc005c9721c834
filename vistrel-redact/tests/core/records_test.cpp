#include <gtest/gtest.h>

#include "vistrel/redact/redaction.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace vistrel::redact {
namespace {

RedactionSpan span(std::uint64_t s, std::uint64_t e, RedactionCategory c) {
  return RedactionSpan{.text = {}, .subtype = std::nullopt, .start = s, .end = e, .category = c};
}

TEST(RedactorRecords, PlaceholdersAndNames) {
  const std::pair<RedactionCategory, std::string_view> table[] = {{RedactionCategory::Person, "[PERSON]"},
                                                                  {RedactionCategory::Email, "[EMAIL]"},
                                                                  {RedactionCategory::Phone, "[PHONE]"},
                                                                  {RedactionCategory::Address, "[ADDRESS]"},
                                                                  {RedactionCategory::Url, "[URL]"},
                                                                  {RedactionCategory::Company, "[COMPANY]"},
                                                                  {RedactionCategory::Repo, "[REPO]"},
                                                                  {RedactionCategory::Handle, "[HANDLE]"},
                                                                  {RedactionCategory::Channel, "[CHANNEL]"},
                                                                  {RedactionCategory::Id, "[ID]"},
                                                                  {RedactionCategory::Date, "[DATE]"},
                                                                  {RedactionCategory::Secret, "[SECRET]"},
                                                                  {RedactionCategory::Sensitive, "[SENSITIVE]"}};
  for (std::size_t i = 0; i < std::size(table); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(table[i].first), i);
    EXPECT_EQ(placeholder(table[i].first), table[i].second);
    EXPECT_EQ(parse_redaction_category(category_name(table[i].first)), table[i].first);
  }
  EXPECT_EQ(parse_redaction_category("secret"), RedactionCategory::Secret);
  EXPECT_EQ(parse_redaction_category("Secrets"), std::nullopt);
  EXPECT_EQ(parse_redaction_category(""), std::nullopt);
}

TEST(RedactorRecords, RenderingCases) {
  using C = RedactionCategory;
  const std::string text = "call 555-123-4567 or mail a@b.io \xC3\xA9!";  // ends with "é!"
  struct Case {
    const char* name;
    std::vector<RedactionSpan> spans;
    std::string want;
  };
  const std::size_t phone = text.find("555"), mail = text.find("a@b");
  const Case cases[] = {
      {"no spans", {}, text},
      {"out of order",
       {span(mail, mail + 6, C::Email), span(phone, phone + 12, C::Phone)},
       "call [PHONE] or mail [EMAIL] \xC3\xA9!"},
      {"overlap keeps the first",
       {span(phone, phone + 12, C::Phone), span(phone + 4, mail + 6, C::Secret)},
       "call [PHONE] or mail a@b.io \xC3\xA9!"},
      {"equal starts keep list order",
       {span(phone, phone + 3, C::Id), span(phone, phone + 12, C::Phone)},
       "call [ID]-123-4567 or mail a@b.io \xC3\xA9!"},
      {"empty span is a bare placeholder", {span(4, 4, C::Date)}, "call[DATE] 555-123-4567 or mail a@b.io \xC3\xA9!"},
      {"adjacent spans",
       {span(0, 4, C::Person), span(4, 5, C::Date)},
       "[PERSON][DATE]555-123-4567 or mail a@b.io \xC3\xA9!"},
      // Spans a caller got wrong are skipped rather than cutting the text apart.
      {"reversed", {span(10, 5, C::Id)}, text},
      {"past the end", {span(text.size() - 1, text.size() + 5, C::Id)}, text},
      {"inside a character", {span(text.size() - 2, text.size(), C::Id)}, text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render_with_placeholders(text, c.spans), c.want);
  }
}

TEST(RedactorRecords, ErrorTexts) {
  EXPECT_EQ((RedactError{RedactError::Http{"timed out"}, {}}.to_string()), "redactor http request failed: timed out");
  EXPECT_EQ((RedactError{RedactError::HttpStatus{503, "busy"}, {}}.to_string()), "redactor returned status 503: busy");
  EXPECT_EQ((RedactError{RedactError::Runtime{"x"}, {}}.to_string()), "redactor runtime error: x");
  EXPECT_EQ((RedactError{RedactError::Unavailable{"x"}, {}}.to_string()), "redactor unavailable: x");
  EXPECT_EQ((RedactError{RedactError::Database{"x"}, {}}.to_string()), "database error: x");
  EXPECT_EQ((RedactError{RedactError::Unexpected{"x"}, {}}.to_string()), "unexpected error: x");
}

// A redactor whose batch answer is scripted.
class Scripted final : public PiiRedactor {
 public:
  explicit Scripted(std::expected<std::vector<RedactionOutput>, RedactError> answer) : answer_(std::move(answer)) {}
  std::string_view name() const override { return "scripted"; }
  std::uint32_t version() const override { return 1; }
  boost::asio::awaitable<std::expected<std::vector<RedactionOutput>, RedactError>> redact_batch(
      std::vector<std::string> texts) override {
    seen = std::move(texts);
    co_return answer_;
  }
  std::vector<std::string> seen;

 private:
  std::expected<std::vector<RedactionOutput>, RedactError> answer_;
};

TEST(RedactorRecords, RedactIsABatchOfOne) {
  auto rt = runtime::Runtime::create({.worker_threads = 1});
  ASSERT_TRUE(rt);
  const RedactionOutput a{"a", "a", {}}, b{"b", "[B]", {}};

  Scripted two(std::vector<RedactionOutput>{a, b});
  auto last = (*rt)->block_on(two.redact("text"));
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(**last, b);  // the last element; the rest is dropped
  EXPECT_EQ(two.seen, std::vector<std::string>{"text"});

  Scripted none(std::vector<RedactionOutput>{});
  auto empty = (*rt)->block_on(none.redact("text"));
  ASSERT_TRUE(empty && !*empty);
  EXPECT_EQ(empty->error().to_string(), "unexpected error: empty batch result");

  Scripted failing(std::unexpected(RedactError{RedactError::HttpStatus{500, "no"}, {}}));
  auto failed = (*rt)->block_on(failing.redact("text"));
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().to_string(), "redactor returned status 500: no");
}

}  // namespace
}  // namespace vistrel::redact
