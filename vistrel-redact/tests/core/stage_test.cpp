#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "vistrel/redact/detectors.hpp"
#include "vistrel/testing/log_capture.hpp"

namespace vistrel::redact {
namespace {

using C = RedactionCategory;

struct Want {
  std::string_view text;  // the covered bytes
  C category;
  std::string_view subtype;  // empty: none
};

std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  s.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

TEST(RegexStage, Cases) {
  const std::string slack_app = "xapp-1-A1B2-12345-" + repeat("3f", 32);
  const std::string pad50(50, ' ');
  // "pesel" begins exactly 48 bytes before the number: the window starts on it, although the
  // word goes on before the window.
  const std::string window_edge = "xxpesel" + std::string(43, ' ') + "44051401359";
  struct Case {
    const char* name;
    std::string text;
    std::vector<Want> spans;
    std::string redacted;  // empty: not checked
  };
  const Case cases[] = {
      {"empty text", "", {}, ""},
      {"nothing to find", "a quiet line of text", {}, "a quiet line of text"},
      {"card in groups of four",
       "card 4111 1111 1111 1111, ok",
       {{"4111 1111 1111 1111", C::Id, "credit_card"}},
       "card [ID], ok"},
      // The row's pattern allows a separator after every digit, the last one included.
      {"card before a word",
       "card 4111-1111-1111-1111 ok",
       {{"4111-1111-1111-1111 ", C::Id, "credit_card"}},
       "card [ID]ok"},
      {"card failing Luhn", "card 4111 1111 1111 1112 ok", {}, "card 4111 1111 1111 1112 ok"},
      {"eleven digits after pesel", "pesel 44051401359", {{"44051401359", C::Id, "poland_pesel"}}, "pesel [ID]"},
      {"eleven digits after partita iva", "partita iva 07270019123", {{"07270019123", C::Id, "italy_vat"}}, ""},
      {"eleven digits with no keyword", "ref 44051401359 end", {}, ""},
      {"keyword in capitals", "CUSIP 037833100", {{"037833100", C::Id, "cusip"}}, ""},
      {"Armenian keyword in capitals", "ՀԾՀ 1234567890", {{"1234567890", C::Id, "armenia_ssn"}}, ""},
      {"Armenian keyword in small letters", "հծհ 1234567890", {}, ""},
      {"IPv4 is a URL", "host 192.168.10.7 up", {{"192.168.10.7", C::Url, ""}}, "host [URL] up"},
      {"IPv6 is an identifier",
       "2001:0db8:85a3:0000:0000:8a2e:0370:7334",
       {{"2001:0db8:85a3:0000:0000:8a2e:0370:7334", C::Id, "ipv6"}},
       "[ID]"},
      {"full-width digits: unvalidated row",
       "\xEF\xBC\x90\xEF\xBC\x97\xEF\xBC\x98-\xEF\xBC\x90\xEF\xBC\x95-"
       "\xEF\xBC\x91\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x90",
       {{"\xEF\xBC\x90\xEF\xBC\x97\xEF\xBC\x98-\xEF\xBC\x90\xEF\xBC\x95-"
         "\xEF\xBC\x91\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x90",
         C::Id, "us_ssn"}},
       "[ID]"},
      {"full-width digits: validated row",
       "pesel \xEF\xBC\x94\xEF\xBC\x94\xEF\xBC\x90\xEF\xBC\x95\xEF\xBC\x91\xEF\xBC"
       "\x94\xEF\xBC\x90\xEF\xBC\x91\xEF\xBC\x93\xEF\xBC\x95\xEF\xBC\x99",
       {},
       ""},
      {"PEM block: the boundary line only",
       "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAK\n-----END RSA PRIVATE KEY-----",
       {{"-----BEGIN RSA PRIVATE KEY-----", C::Secret, ""}},
       ""},
      // A Secret row with a higher index than an identifier row inside it still wins.
      {"secret before an earlier identifier row",
       "cpt " + slack_app,
       {{slack_app, C::Secret, "slack_app_token"}},
       "cpt [SECRET]"},
      {"touching findings",
       "jane.doe@example.com-----BEGIN RSA PRIVATE KEY-----",
       {{"jane.doe@example.com", C::Email, ""}, {"-----BEGIN RSA PRIVATE KEY-----", C::Secret, ""}},
       "[EMAIL][SECRET]"},
      {"keyword inside a longer word", "xpesel 44051401359", {}, ""},
      {"keyword before an underscore", "pesel_ 44051401359", {{"44051401359", C::Id, "poland_pesel"}}, ""},
      {"keyword touching the match by a hyphen", "pesel-44051401359", {{"44051401359", C::Id, "poland_pesel"}}, ""},
      {"keyword after the match", "44051401359 (pesel)", {{"44051401359", C::Id, "poland_pesel"}}, ""},
      {"keyword out of reach", "pesel" + pad50 + "44051401359", {}, ""},
      {"window edge is a separator", window_edge, {{"44051401359", C::Id, "poland_pesel"}}, ""},
      {"each match needs its own keyword",
       "pesel 44051401359" + pad50 + "02070803628",
       {{"44051401359", C::Id, "poland_pesel"}},
       ""},
      {"a rejected match does not stop the row",
       "pesel 44051401350 44051401359",
       {{"44051401359", C::Id, "poland_pesel"}},
       "pesel 44051401350 [ID]"},
      {"a later row's match inside a span is dropped",
       "icd9 192.168.10.7",
       {{"192.168.10.7", C::Url, ""}},
       "icd9 [URL]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RedactionOutput out = regex_redact(c.text);
    EXPECT_EQ(out.input, c.text);
    ASSERT_EQ(out.spans.size(), c.spans.size()) << out.redacted;
    for (std::size_t i = 0; i < c.spans.size(); ++i) {
      const RedactionSpan& s = out.spans[i];
      EXPECT_EQ(s.text, c.spans[i].text);
      EXPECT_EQ(c.text.substr(s.start, s.end - s.start), c.spans[i].text);
      EXPECT_EQ(s.category, c.spans[i].category);
      EXPECT_EQ(s.subtype.value_or(""), c.spans[i].subtype);
    }
    if (!c.redacted.empty() || c.text.empty()) {
      EXPECT_EQ(out.redacted, c.redacted);
    }
    if (c.spans.empty()) {
      EXPECT_EQ(out.redacted, c.text);
    }
  }
}

TEST(RegexStage, ContainsWholeWord) {
  struct Case {
    std::string_view window, keyword;
    bool want;
  };
  const Case cases[] = {
      {"my pesel:", "pesel", true}, {"xpesel", "pesel", false}, {"pesel9", "pesel", false},
      {"pesel_", "pesel", true},    {"é-pesel", "pesel", true}, {"pesels pesel", "pesel", true},
      {"anything", "", false},      {"", "pesel", false},       {"cedula\xC3\xA9", "cedula", true},
  };
  for (const Case& c : cases) EXPECT_EQ(contains_whole_word(c.window, c.keyword), c.want) << c.window;
}

// Spans never overlap, come in order, and the rendering matches them, whatever the bytes.
void expect_consistent(const RedactionOutput& out) {
  std::uint64_t last_end = 0;
  for (const RedactionSpan& s : out.spans) {
    ASSERT_GE(s.start, last_end);
    ASSERT_LE(s.end, out.input.size());
    last_end = s.end;
  }
  EXPECT_EQ(out.redacted, render_with_placeholders(out.input, out.spans));
}

struct Family {
  const char* name;
  std::string text;
};

std::vector<Family> hostile_families(std::size_t size) {
  std::vector<std::string_view> words;
  for (std::string_view kw : detector_set().distinct_keywords) words.push_back(kw);
  std::string word_list;
  for (std::size_t i = 0; word_list.size() < size; ++i) {
    word_list += words[i % words.size()];
    word_list += i % 7 == 0 ? ": " : " ";
  }
  std::string invalid;
  for (std::size_t i = 0; invalid.size() < size; ++i)
    invalid += i % 3 ? "\xFF\x80"
                       "1"
                     : "\xE2\x82"
                       "a@";
  auto fill = [&](std::string_view piece) {
    std::string s = repeat(piece, size / piece.size() + 1);
    s.resize(size);
    return s;
  };
  return {{"digit run", fill("0123456789")},
          {"a:b@", fill("a:b@")},
          {"eyJ-", fill("eyJ-")},
          {"separators", fill("1 2-3.4 ")},
          {"word list", word_list},
          {"invalid UTF-8", invalid},
          {"NUL bytes", fill(std::string_view("7\0", 2))}};
}

TEST(RegexStageHostile, MegabyteFamiliesHitNoLimit) {
  const std::uint64_t before = regex_stage_limit_hits();
  for (const Family& f : hostile_families(1 << 20)) {
    SCOPED_TRACE(f.name);
    expect_consistent(regex_redact(f.text));
  }
  EXPECT_EQ(regex_stage_limit_hits(), before);
}

TEST(RegexStageHostile, ATinyLimitFailsClosedAndLogsNoText) {
  testing::ScopedLogCapture logs({.min_level = log::Level::warn});
  const std::string secret_part = "user jane.doe@example.com and more text after it";
  set_regex_stage_match_limit(1);
  const std::uint64_t before = regex_stage_limit_hits();
  const RedactionOutput out = regex_redact(secret_part);
  set_regex_stage_match_limit(0);
  EXPECT_GT(regex_stage_limit_hits(), before);
  ASSERT_FALSE(out.spans.empty());
  EXPECT_EQ(out.spans.back().end, secret_part.size());  // the rest of the text is a finding
  EXPECT_EQ(out.redacted.find("jane.doe"), std::string::npos);
  expect_consistent(out);
  ASSERT_GE(logs->count("hit its match limit"), 1u);
  for (const auto& line : logs->lines()) {
    EXPECT_EQ(line.text().find("jane"), std::string::npos) << line.text();
    if (line.message.find("hit its match limit") != std::string::npos) {
      EXPECT_NE(line.message.find("the rest of the text is treated as a finding"), std::string::npos);
    }
  }
}

TEST(RegexStageHostile, ThreadsAgreeWithOne) {
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "pesel 44051401359 card 4111 1111 1111 1111 mail jane.doe@example.com ip 10.0.0." + std::to_string(i) +
            " cusip 037833100\n";
  const RedactionOutput one = regex_redact(text);
  ASSERT_GT(one.spans.size(), 500u);
  std::vector<std::future<RedactionOutput>> runs;
  for (int t = 0; t < 8; ++t) runs.push_back(std::async(std::launch::async, [&] { return regex_redact(text); }));
  for (auto& r : runs) EXPECT_EQ(r.get(), one);
}

}  // namespace
}  // namespace vistrel::redact
