#include "vistrel/core/pii_removal.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/core/pii_removal_testing.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace pii = vistrel::core::pii_removal;
using vistrel::core::Regex;
using vistrel::core::RegexMatch;

namespace {

std::string source_dir() {
  const char* dir = std::getenv("VISTREL_TEST_SOURCE_DIR");
  return dir ? dir : ".";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Expands the case-table templates (see the header of pii_cases.tsv). Token-shaped values are
// made here so that the repository holds none.
std::string expand(std::string_view in, std::mt19937& rng) {
  static const std::map<std::string, std::string> kClasses = {
      {"an", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"},
      {"AN", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"},
      {"hex", "0123456789abcdef"},
      {"HEX", "0123456789ABCDEF"},
      {"d", "0123456789"},
      {"b64", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
  };
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\\' && i + 1 < in.size()) {
      const char c = in[++i];
      out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
      continue;
    }
    if (in[i] == '%' && i + 1 < in.size() && in[i + 1] == '{') {
      const std::size_t close = in.find('}', i);
      const std::string body(in.substr(i + 2, close - i - 2));
      i = close;
      if (body.empty()) continue;
      const std::size_t colon = body.find(':');
      const std::string kind = body.substr(0, colon);
      const std::string arg = body.substr(colon + 1);
      if (kind == "u") {
        append_utf8(out, static_cast<std::uint32_t>(std::stoul(arg, nullptr, 16)));
        continue;
      }
      const std::string& chars = kClasses.at(kind);
      const int n = std::stoi(arg);
      for (int k = 0; k < n; ++k) out += chars[rng() % chars.size()];
      continue;
    }
    out += in[i];
  }
  return out;
}

struct PatternCase {
  int line = 0;
  std::size_t entry = 0;  // 1-based
  bool match = false;
  std::string text;       // markers removed
  std::size_t start = 0;  // expected match (match rows)
  std::size_t end = 0;
};

const std::vector<PatternCase>& pattern_cases() {
  static const std::vector<PatternCase> cases = [] {
    std::vector<PatternCase> out;
    std::istringstream in(read_file(source_dir() + "/vistrel-core/tests/data/pii_cases.tsv"));
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      ++n;
      if (line.empty() || line[0] == '#') continue;
      const auto t1 = line.find('\t');
      const auto t2 = line.find('\t', t1 + 1);
      PatternCase c;
      c.line = n;
      c.entry = std::stoul(line.substr(0, t1));
      c.match = line.substr(t1 + 1, t2 - t1 - 1) == "match";
      std::mt19937 rng(static_cast<unsigned>(n));
      std::string text = expand(line.substr(t2 + 1), rng);
      const std::string open = "\xC2\xAB", close = "\xC2\xBB";
      const auto a = text.find(open);
      if (a != std::string::npos) {
        text.erase(a, open.size());
        const auto b = text.find(close);
        text.erase(b, close.size());
        c.start = a;
        c.end = b;
      } else {
        c.start = 0;
        c.end = text.size();
      }
      c.text = std::move(text);
      out.push_back(std::move(c));
    }
    return out;
  }();
  return cases;
}

struct PassCase {
  std::string in;
  std::string out;
};

std::string rnd(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  return expand("%{an:" + std::to_string(n) + "}", rng);
}

// Exact outputs of the whole pass.
std::vector<PassCase> pass_cases() {
  const std::string b64 = rnd(64, 7);
  return {
      {"password: hunter2", "password: [PASSWORD]"},
      {"PASSWORD:hunter2 and Passcode = 1234", "PASSWORD:[PASSWORD] and Passcode = [PASSWORD]"},
      {"master password  =  abc def", "master password  =  [PASSWORD] def"},
      {"Spin: 42", "Spin: [PASSWORD]"},
      {"pin=1234", "pin=[PASSWORD]"},
      {"postgres://admin:s3cret@db.example.com/app", "postgres://admin:[EMAIL]/app"},
      {"https://user:pass@example.com/x", "https://user:[EMAIL]/x"},
      {"DB_PASSWORD=hunter2xyz", "[ENV_SECRET]"},
      {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93-\xef\xbc\x94\xef\xbc\x95-\xef\xbc\x96\xef\xbc\x97\xef\xbc\x98\xef\xbc\x99",
       "[SSN]"},
      {"nothing to see here", "nothing to see here"},
      {"", ""},
      {"cards 4111 1111 1111 1111, 4111-1111-1111-1111; 1234567890123456",
       "cards [CREDIT_CARD], [CREDIT_CARD]; [CREDIT_CARD]"},
      {"call 212-555-0187 or +1 (415) 555-0132", "call [PHONE] or [PHONE]"},
      {"SSN 078-05-1120 ip 10.0.0.1", "SSN [SSN] ip [IP_ADDRESS]"},
      {"dots ........ stars ******** bullets \xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2",
       "dots [PASSWORD_DOTS] stars [PASSWORD_DOTS] bullets [PASSWORD_DOTS]"},
      {"three \xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2 and seven .......",
       "three \xe2\x80\xa2\xe2\x80\xa2\xe2\x80\xa2 and seven ......."},
      {"your password hunter22", "[PASSWORD_FIELD]"},
      // Both GITHUB_TOKEN entries write the same placeholder (16 for 36-40, 34 beyond).
      {"a ghp_" + rnd(36, 1) + " b ghp_" + rnd(50, 2), "a [GITHUB_TOKEN] b [GITHUB_TOKEN]"},
      // Entry 12 runs before 13, which would match the same key.
      {"key sk-ant-api03-" + rnd(50, 3), "key [ANTHROPIC_KEY]"},
      // Entry 36 never fires: 35 takes its matches first.
      {"key sk-ant-" + rnd(30, 4), "key [OPENAI_KEY]"},
      // User and password parts hold no white space: a host:port does not reach the next "@".
      {"redis://cache:6379 card 4111 1111 1111 1111 $ ssh deploy@web-01",
       "redis://cache:6379 card [CREDIT_CARD] $ ssh deploy@web-01"},
      {"mongodb+srv://app:hunter2@cluster0/db", "[CONNECTION_STRING]"},
      {"Authorization: Bearer " + rnd(30, 5), "Authorization: [AUTH_TOKEN]"},
      {"seed phrase: abandon ability able about above absent absorb abstract absurd abuse access accident",
       "[SEED_PHRASE]"},
      {"-----BEGIN PRIV"
       "ATE KEY-----\n" +
           b64 + "\n" + b64 +
           "\nAbCd==\n-----END PRIV"
           "ATE KEY-----\nnext",
       "[PRIVATE_KEY]\nnext"},
      {"{\"private_key\": \"-----BEGIN PRIV"
       "ATE KEY-----\\n" +
           b64 +
           "\\nAbCd\\n-----END PRIV"
           "ATE KEY-----\\n\"}",
       "{\"private_key\": \"[PRIVATE_KEY]\\n\"}"},
      {"-----BEGIN RSA PRIV"
       "ATE KEY-----",
       "[PRIVATE_KEY]"},
      // Bytes outside matches are kept as they are, invalid UTF-8 and NUL included.
      {std::string("a\xff\0b password: x\xfe y", 19), std::string("a\xff\0b password: [PASSWORD]\xfe y", 28)},
  };
}

// Every text the suites know: case rows, pass cases.
std::vector<std::string> all_known_texts() {
  std::vector<std::string> out;
  for (const auto& c : pattern_cases()) out.push_back(c.text);
  for (const auto& c : pass_cases()) out.push_back(c.in);
  return out;
}

std::vector<std::pair<std::size_t, std::size_t>> match_ranges(const Regex& re, std::string_view text) {
  auto all = re.find_all(text);
  EXPECT_TRUE(all) << re.pattern() << ": " << all.error().message;
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (all)
    for (const RegexMatch& m : *all) out.emplace_back(m.start(), m.end());
  return out;
}

}  // namespace

// --- the table ----------------------------------------------------------------------------------

TEST(PiiTable, CompilesAllEntriesInOrderWithTheirPlaceholders) {
  const auto table = pii::pii_regex_table();
  ASSERT_EQ(table.size(), pii::kPiiPatternCount);
  const char* labels[] = {"CREDIT_CARD",
                          "SSN",
                          "EMAIL",
                          "PHONE",
                          "IP_ADDRESS",
                          "JWT_TOKEN",
                          "PRIVATE_KEY",
                          "PRIVATE_KEY",
                          "CONNECTION_STRING",
                          "URL_WITH_CREDENTIALS",
                          "STRIPE_KEY",
                          "ANTHROPIC_KEY",
                          "OPENAI_KEY",
                          "GOOGLE_API_KEY",
                          "HUGGINGFACE_TOKEN",
                          "GITHUB_TOKEN",
                          "CLOUDFLARE_TOKEN",
                          "SUPABASE_KEY",
                          "SLACK_TOKEN",
                          "DISCORD_TOKEN",
                          "GITLAB_TOKEN",
                          "NPM_TOKEN",
                          "PYPI_TOKEN",
                          "DIGITALOCEAN_TOKEN",
                          "TELEGRAM_TOKEN",
                          "TWILIO_KEY",
                          "SENDGRID_KEY",
                          "MAILCHIMP_KEY",
                          "AWS_KEY",
                          "AWS_SECRET",
                          "AZURE_KEY",
                          "GCP_KEY",
                          "GCP_KEY",
                          "GITHUB_TOKEN",
                          "OPENAI_KEY",
                          "ANTHROPIC_KEY",
                          "API_KEY",
                          "AUTH_TOKEN",
                          "ENV_SECRET",
                          "IBAN",
                          "SEED_PHRASE",
                          "BACKUP_CODE",
                          "PASSWORD_CONTEXT",
                          "PASSWORD_DOTS",
                          "PASSWORD_FIELD"};
  std::set<std::string> placeholders;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].number, i + 1);
    EXPECT_EQ(table[i].label, labels[i]);
    EXPECT_EQ(table[i].regex.pattern(), table[i].expression);
    EXPECT_EQ(table[i].regex.jit(), Regex::jit_available()) << table[i].label;
    // The original wording compiles too (the differential suite runs it).
    EXPECT_TRUE(Regex::compile(table[i].reference)) << table[i].number;
    placeholders.insert(std::string(table[i].placeholder));
    if (table[i].label != "PASSWORD_CONTEXT") {
      EXPECT_EQ(table[i].placeholder, "[" + std::string(labels[i]) + "]");
    }
  }
  // 39 label placeholders and "[PASSWORD]"; never "[PASSWORD_CONTEXT]".
  EXPECT_EQ(placeholders.size(), 40u);
  EXPECT_TRUE(placeholders.count("[PASSWORD]"));
  EXPECT_FALSE(placeholders.count("[PASSWORD_CONTEXT]"));
  EXPECT_EQ(pii::password_context_regex().capture_count(), 2u);
}

TEST(PiiTable, DocumentListsEveryCompiledExpression) {
  const std::string doc = read_file(source_dir() + "/docs/pii-pass.md");
  ASSERT_FALSE(doc.empty());
  for (const auto& p : pii::pii_regex_table()) {
    EXPECT_NE(doc.find(std::string(p.expression)), std::string::npos) << "entry " << p.number;
    if (p.reference != p.expression) {
      EXPECT_NE(doc.find(std::string(p.reference)), std::string::npos) << "entry " << p.number;
    }
  }
}

// --- per-entry cases ----------------------------------------------------------------------------

TEST(PiiPatternCases, EachEntryAloneMatchesItsPositivesAndNotItsNearMisses) {
  const auto table = pii::pii_regex_table();
  const auto& cases = pattern_cases();
  ASSERT_GT(cases.size(), 90u);
  std::vector<int> positives(table.size()), misses(table.size());
  for (const auto& c : cases) {
    ASSERT_GE(c.entry, 1u);
    ASSERT_LE(c.entry, table.size());
    const auto& p = table[c.entry - 1];
    (c.match ? positives : misses)[c.entry - 1]++;
    auto m = p.regex.find(c.text);
    ASSERT_THAT(m, IsOk()) << "line " << c.line;
    if (c.match) {
      ASSERT_TRUE(*m) << "line " << c.line << " entry " << c.entry << ": no match in " << c.text;
      EXPECT_EQ((*m)->str(c.text), c.text.substr(c.start, c.end - c.start)) << "line " << c.line;
      EXPECT_TRUE(p.matches(c.text)) << "line " << c.line;
    } else {
      EXPECT_FALSE(*m) << "line " << c.line << " entry " << c.entry << ": matched '" << (*m)->str(c.text) << "'";
      EXPECT_FALSE(p.matches(c.text)) << "line " << c.line;
    }
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_GE(positives[i], 1) << "entry " << i + 1 << " has no positive case";
    EXPECT_GE(misses[i], 1) << "entry " << i + 1 << " has no near miss";
  }
}

TEST(PiiPatternCases, PositivesComeOutWithTheirEntrysPlaceholderOrAnEarlierOne) {
  // Through the whole pass, the matched text is gone and only known placeholders appear.
  std::set<std::string> known{"[PASSWORD]"};
  for (const auto& p : pii::pii_regex_table()) known.insert(std::string(p.placeholder));
  const Regex bracket = *Regex::compile(R"(\[[A-Z_]+\])");
  for (const auto& c : pattern_cases()) {
    if (!c.match) continue;
    const std::string out = pii::remove_passwords(c.text);
    const std::string secret = c.text.substr(c.start, c.end - c.start);
    if (secret.size() >= 8) {
      EXPECT_EQ(out.find(secret), std::string::npos) << "line " << c.line << ": " << out;
    }
    auto all = bracket.find_all(out);
    ASSERT_THAT(all, IsOk());
    for (const auto& m : *all) EXPECT_TRUE(known.count(std::string(m.str(out)))) << m.str(out);
    EXPECT_EQ(out.find("[PASSWORD_CONTEXT]"), std::string::npos);
  }
}

// --- the pass -----------------------------------------------------------------------------------

TEST(PiiPassCases, ExactOutputs) {
  for (const auto& c : pass_cases()) EXPECT_EQ(pii::remove_passwords(c.in), c.out) << "input: " << c.in;
}

TEST(PiiPassCases, SetIsDecidedOnTheInput) {
  // The context rewrite turns "x = [PASSWORD]" into something ENV_SECRET would match only if
  // its name were upper case; ENV_SECRET did not match the input here, so it is not run.
  EXPECT_EQ(pii::remove_passwords("Db_password=hunter2xyz"), "Db_password=[PASSWORD]");
  // ENV_SECRET matched the input, so it runs over the rewritten text.
  EXPECT_EQ(pii::remove_passwords("X DB_PASSWORD=hunter2xyz Y"), "X [ENV_SECRET] Y");
}

TEST(PiiPassCases, RemovalRunsBeforeTruncation) {
  // A caller that cuts a text to a byte budget must redact first: the cut would otherwise
  // split the card number so that no pattern recognises what is left of it.
  const std::string text = std::string(990, 'x') + " 4111 1111 1111 1111 tail";
  const std::string redacted = pii::remove_passwords(text);
  EXPECT_EQ(redacted.substr(0, 1000).find("4111"), std::string::npos);
  const std::string cut_first = pii::remove_passwords(text.substr(0, 1000));
  EXPECT_NE(cut_first.find("4111 1111"), std::string::npos);  // why the order matters
}

TEST(PiiPassCases, UnchangedTextIsAByteIdenticalCopy) {
  const std::string clean = read_file(source_dir() + "/bench/data/ocr_screen_5k_clean.txt");
  ASSERT_GT(clean.size(), 4000u);
  EXPECT_EQ(pii::remove_passwords(clean), clean);
  const std::string screen = read_file(source_dir() + "/bench/data/ocr_screen_5k.txt");
  const std::string out = pii::remove_passwords(screen);
  for (const char* item : {"ana.lima@example.org", "4111 1111 1111 1111", "078-05-1120", "Winter2024x",
                           "DE89370400440532013000", "correct-horse-battery", "(312) 555-0199"})
    EXPECT_EQ(out.find(item), std::string::npos) << item;
}

// --- set ----------------------------------------------------------------------------------------

TEST(PiiSetAgreement, SetEqualsEachEntrySearchedAlone) {
  std::vector<std::string> texts = all_known_texts();
  for (auto& h : pii::testing::hostile_inputs(4096)) texts.push_back(std::move(h.text));
  texts.push_back(read_file(source_dir() + "/bench/data/ocr_screen_5k.txt"));
  const auto table = pii::pii_regex_table();
  for (const auto& text : texts) {
    const pii::PiiMatchBits bits = pii::pii_regex_set().matches(text);
    for (std::size_t i = 0; i < table.size(); ++i) {
      auto alone = table[i].regex.is_match(text);
      ASSERT_THAT(alone, IsOk());
      EXPECT_EQ(bits[i], *alone) << "entry " << i + 1 << " on: " << text.substr(0, 80);
    }
  }
}

// --- rewrites against the original wording ------------------------------------------------------

TEST(PiiDifferential, RewrittenEntriesMatchLikeTheOriginalWording) {
  // Pieces each entry is made of, plus neighbours that probe boundaries and Unicode classes.
  const std::map<std::size_t, std::vector<std::string>> pieces = {
      {1, {"4111", "1", "12", " ", "-", "\t", "x", "\xef\xbc\x91", "_", "\xc3\xa9", "1234 ", "\n"}},
      {2, {"123", "-", "45", "6789", "1", "x", "\xef\xbc\x91", " ", "\xc3\xa9", "--"}},
      {5, {"192", ".", "168", "1", "25", "255", "256", "0", " ", "a", "\xc3\xa9", "300", "\xd9\xa1"}},
      {6, {"eyJ", "a", "Z", "0", "_", "-", ".", " ", "x", "eyJhbGciOiJ", "\xc3\xa9", "abcdefghij"}},
      {25,
       {"12345678", "1", ":", "a", "_", "-", "Z9", " ", "\xef\xbc\x91", "\xc3\xa9", "abcdefghij", "abcdefghijklmnopq"}},
      {38,
       {"authorization", "Bearer", "BEARER", " ", "\t", ":", "a", "Z", "0", "_", "-", "abcdefghijklmnopqrst", "x",
        "\xc3\xa9", "\n", "\xc2\xa0"}},
      {39,
       {"KEY", "SECRET", "TOKEN", "PASSWORD", "CREDENTIAL", "A", "_", "9", "=", " ", "\t", "abc", ",", ";", "x", "DB",
        "\xc3\xa9", "abcdefgh"}},
      {40, {"DE", "89", "3704", "0044053", "A", "1", "Z", " ", "\xc3\xa9", "GB", "12", "\xef\xbc\x91", "ABCDEFGHIJ"}},
      {41,
       {"seed", "recovery", "phrase", "word", "words", " ", "\t", ":", "abandon", "a", "b", "\n", "1", "x", "mnemonic",
        "able about above ", "\xc2\xa0"}},
      {42,
       {"backup", "recovery", "2fa", "totp", "code", "key", "s", " ", ":", "ABCD", "1234", "-", "x", "\t", "EFGH5678",
        "\xc2\xa0"}},
  };
  const auto table = pii::pii_regex_table();
  for (const auto& p : table) {
    if (p.reference == p.expression) continue;
    if (p.number >= 7 && p.number <= 10) continue;  // changed on purpose; covered by the cases
    ASSERT_TRUE(pieces.count(p.number)) << "entry " << p.number << " is rewritten but has no pieces";
    const auto& parts = pieces.at(p.number);
    auto ref = Regex::compile(p.reference);
    ASSERT_THAT(ref, IsOk());
    std::mt19937 rng(static_cast<unsigned>(p.number) * 7919u);
    int differing = 0;
    for (int n = 0; n < 20000; ++n) {
      const std::size_t target = rng() % 257;
      std::string text;
      while (text.size() < target) {
        const std::string& piece = parts[rng() % parts.size()];
        if (text.size() + piece.size() > 256) break;
        text += piece;
      }
      if (match_ranges(p.regex, text) != match_ranges(*ref, text) && ++differing <= 3)
        ADD_FAILURE() << "entry " << p.number << " differs from its original wording on: " << text;
    }
    EXPECT_EQ(differing, 0) << "entry " << p.number;
  }
}

// --- hostile input, bounds, spans, threads ------------------------------------------------------

class PiiAdversarial : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PiiAdversarial, HostileMegabyteEndsWithoutALimitHit) {
  const auto h = pii::testing::hostile_input(GetParam(), 1 << 20);
  const auto before = pii::pii_pass_limit_hits();
  const std::string out = pii::remove_passwords(h.text);
  EXPECT_EQ(pii::pii_pass_limit_hits(), before) << h.name;
  EXPECT_FALSE(out.empty()) << h.name;
}

INSTANTIATE_TEST_SUITE_P(Inputs, PiiAdversarial, ::testing::Range<std::size_t>(0, pii::testing::hostile_input_count()));

TEST(PiiAdversarialBounds, TinyLimitFailsClosedCountsAndLogsWithoutText) {
  auto sink = vistrel::testing::LogCapture::install();
  pii::set_match_limit(3);
  const std::string text = "prefix then mail ana@example.org and card 4111 1111 1111 1111";
  const auto before = pii::pii_pass_limit_hits();
  const std::string out = pii::remove_passwords(text);
  const auto spans = pii::redact_with_spans(text);
  pii::set_match_limit(0);
  vistrel::log::install(nullptr);

  EXPECT_GT(pii::pii_pass_limit_hits(), before);
  // Every search failed at offset 0: the whole text is withheld behind one placeholder.
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find("ana"), std::string::npos) << out;
  EXPECT_EQ(out.find("4111"), std::string::npos) << out;
  EXPECT_EQ(out.front(), '[');
  EXPECT_EQ(out.back(), ']');
  ASSERT_EQ(spans.spans.size(), 1u);
  EXPECT_EQ(spans.spans[0].start, 0u);
  EXPECT_EQ(spans.spans[0].end, text.size());

  bool warned = false;
  for (const auto& l : sink->lines()) {
    EXPECT_EQ(l.text().find("ana@"), std::string::npos) << l.text();
    EXPECT_EQ(l.text().find("4111"), std::string::npos) << l.text();
    if (l.level == vistrel::log::Level::warn &&
        l.message.find("hit its match limit at byte 0 of ") != std::string::npos &&
        l.message.find("the rest of the text is withheld") != std::string::npos) {
      warned = true;
      EXPECT_EQ(l.target, "vistrel_core::pii_removal");
    }
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(pii::remove_passwords(text), "prefix then mail [EMAIL] and card [CREDIT_CARD]");
}

TEST(PiiAdversarialBounds, LimitHitPartWayWithholdsFromThatSearchOn) {
  // The first EMAIL search is cheap; the next one backtracks through a long dotted domain and
  // hits the bound. What came before stays redacted the normal way.
  std::string text = "mail a@b.co and x@";
  for (int i = 0; i < 5000; ++i) text += "b.";
  text += "1 end";
  pii::set_match_limit(1000);
  const auto before = pii::pii_pass_limit_hits();
  const std::string out = pii::remove_passwords(text);
  pii::set_match_limit(0);
  EXPECT_EQ(out, "mail [EMAIL][EMAIL]");
  EXPECT_EQ(pii::pii_pass_limit_hits(), before + 1);
  EXPECT_EQ(pii::remove_passwords(text).substr(0, 20), "mail [EMAIL] and x@b");
}

TEST(PiiAdversarialSpans, SpansMapBackThroughEarlierReplacements) {
  {
    const std::string in = "X DB_PASSWORD=hunter2xyz Y";
    const auto r = pii::redact_with_spans(in);
    EXPECT_EQ(r.text, "X [ENV_SECRET] Y");
    ASSERT_EQ(r.spans.size(), 1u);
    EXPECT_EQ(in.substr(r.spans[0].start, r.spans[0].end - r.spans[0].start), "DB_PASSWORD=hunter2xyz");
    EXPECT_EQ(r.spans[0].placeholder, "[ENV_SECRET]");
    EXPECT_EQ(r.spans[0].out_start, 2u);
  }
  {
    const std::string in = "go postgres://admin:s3cret@db.example.com/app; password: x1";
    const auto r = pii::redact_with_spans(in);
    EXPECT_EQ(r.text, "go postgres://admin:[EMAIL]/app; password: [PASSWORD]");
    ASSERT_EQ(r.spans.size(), 2u);
    EXPECT_EQ(in.substr(r.spans[0].start, r.spans[0].end - r.spans[0].start), "s3cret@db.example.com");
    EXPECT_EQ(in.substr(r.spans[1].start, r.spans[1].end - r.spans[1].start), "x1");
    EXPECT_EQ(r.spans[1].placeholder, "[PASSWORD]");
  }
  {
    // OCR words joined by spaces: the card covers four words, one span.
    const std::vector<std::string> words{"Card:", "4111", "1111", "1111", "1111", "ok"};
    std::string joined;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const auto& w : words) {
      if (!joined.empty()) joined += ' ';
      ranges.emplace_back(joined.size(), joined.size() + w.size());
      joined += w;
    }
    const auto r = pii::redact_with_spans(joined);
    ASSERT_EQ(r.spans.size(), 1u);
    int touched = 0;
    for (const auto& [a, b] : ranges) touched += a < r.spans[0].end && b > r.spans[0].start;
    EXPECT_EQ(touched, 4);
    EXPECT_EQ(r.spans[0].placeholder, "[CREDIT_CARD]");
  }
}

TEST(PiiAdversarialSpans, RenderingTheInputWithItsSpansGivesTheText) {
  std::vector<std::string> texts = all_known_texts();
  texts.push_back(read_file(source_dir() + "/bench/data/ocr_screen_5k.txt"));
  for (const auto& in : texts) {
    const auto r = pii::redact_with_spans(in);
    EXPECT_EQ(r.text, pii::remove_passwords(in));
    std::string rendered;
    std::size_t cursor = 0;
    for (const auto& s : r.spans) {
      ASSERT_GE(s.start, cursor) << in;
      ASSERT_LE(s.end, in.size());
      rendered.append(in, cursor, s.start - cursor);
      EXPECT_EQ(r.text.compare(s.out_start, s.placeholder.size(), s.placeholder), 0);
      rendered += s.placeholder;
      cursor = s.end;
    }
    rendered.append(in, cursor);
    EXPECT_EQ(rendered, r.text) << in;
  }
}

TEST(PiiAdversarialThreads, EightThreadsAgreeWithOne) {
  const std::vector<std::string> texts = all_known_texts();
  std::vector<std::string> expected;
  for (const auto& t : texts) expected.push_back(pii::remove_passwords(t));
  std::vector<int> bad(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round)
        for (std::size_t i = 0; i < texts.size(); ++i) {
          const std::size_t k = (i * 7 + static_cast<std::size_t>(t)) % texts.size();
          if (pii::remove_passwords(texts[k]) != expected[k]) ++bad[t];
        }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}
