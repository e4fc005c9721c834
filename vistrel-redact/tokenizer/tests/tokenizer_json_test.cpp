#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/process.hpp"
#include "vistrel/redact/tokenizer/tokenizer.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::redact::tokenizer {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Offsets = std::pair<std::size_t, std::size_t>;

fs::path fixtures() {
  const char* dir = std::getenv("VISTREL_REDACT_FIXTURES");
  return dir ? fs::path(dir) : fs::path("build/fixtures");
}

Tokenizer load(std::string_view name) {
  auto t = Tokenizer::from_file(fixtures() / "tokenizers" / name);
  if (!t) throw std::runtime_error(t.error().to_string());
  return std::move(*t);
}

struct Tok {
  std::string token;
  Offsets offsets;
  friend bool operator==(const Tok&, const Tok&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Tok& t) {
    return os << "{" << t.token << " " << t.offsets.first << ".." << t.offsets.second << "}";
  }
};

std::vector<Tok> toks(const Encoding& e) {
  std::vector<Tok> out;
  for (std::size_t i = 0; i < e.size(); ++i) out.push_back({e.tokens[i], e.offsets[i]});
  return out;
}

struct FixtureCase {
  const char* file;
  std::string text;
  std::vector<Tok> want;
};

// Every byte range points back into the original text, through normalizers that change lengths.
TEST(TokenizerJson, FixtureTokensAndByteOffsets) {
  const std::vector<FixtureCase> cases = {
      {"wordpiece.json",
       "Call Ana today",
       {{"[CLS]", {0, 0}}, {"call", {0, 4}}, {"ana", {5, 8}}, {"today", {9, 14}}, {"[SEP]", {0, 0}}}},
      // é is two bytes; the decomposed e + U+0301 three.
      {"wordpiece.json",
       "Café cafe\xCC\x81",
       {{"[CLS]", {0, 0}}, {"cafe", {0, 5}}, {"cafe", {6, 10}}, {"[SEP]", {0, 0}}}},
      {"wordpiece.json",
       "東京 is",
       {{"[CLS]", {0, 0}}, {"東", {0, 3}}, {"京", {3, 6}}, {"is", {7, 9}}, {"[SEP]", {0, 0}}}},
      {"wordpiece.json",
       "hi \xF0\x9F\x98\x80!",
       {{"[CLS]", {0, 0}}, {"h", {0, 1}}, {"##i", {1, 2}}, {"[UNK]", {3, 7}}, {"!", {7, 8}}, {"[SEP]", {0, 0}}}},
      {"wordpiece.json",
       "bob@example.com",
       {{"[CLS]", {0, 0}},
        {"bob", {0, 3}},
        {"@", {3, 4}},
        {"example", {4, 11}},
        {".", {11, 12}},
        {"com", {12, 15}},
        {"[SEP]", {0, 0}}}},
      // A control character goes, the offsets still count it.
      {"wordpiece.json",
       "a\x07"
       "b unables",
       {{"[CLS]", {0, 0}},
        {"a", {0, 1}},
        {"##b", {2, 3}},
        {"un", {4, 6}},
        {"##able", {6, 10}},
        {"##s", {10, 11}},
        {"[SEP]", {0, 0}}}},
      // An added token typed into the text is matched before normalisation and keeps its range.
      {"wordpiece.json", "[MASK] call", {{"[CLS]", {0, 0}}, {"[MASK]", {0, 6}}, {"call", {7, 11}}, {"[SEP]", {0, 0}}}},
      {"bpe_bytelevel.json",
       "hello world",
       {{"<s>", {0, 0}}, {"hello", {0, 5}}, {"\u0120world", {6, 11}}, {"</s>", {0, 0}}}},
      // NFKC: full-width letters are three bytes each, the ligature one character of three bytes.
      {"bpe_bytelevel.json",
       "ｈｅｌｌｏ ana",
       {{"<s>", {0, 0}}, {"hello", {0, 15}}, {"\u0120ana", {16, 19}}, {"</s>", {0, 0}}}},
      {"bpe_bytelevel.json", "\xEF\xAC\x81", {{"<s>", {0, 0}}, {"fi", {0, 3}}, {"</s>", {0, 0}}}},
      // An emoji comes out as its four bytes, each token covering the whole character.
      {"bpe_bytelevel.json",
       "\xF0\x9F\x98\x80",
       {{"<s>", {0, 0}},
        {"\u00F0", {0, 4}},
        {"\u0141", {0, 4}},
        {"\u013A", {0, 4}},
        {"\u0122", {0, 4}},
        {"</s>", {0, 0}}}},
      {"unigram_metaspace.json",
       "Call  Ana today",
       {{"<s>", {0, 0}}, {"\u2581call", {0, 4}}, {"\u2581ana", {4, 9}}, {"\u2581today", {9, 15}}, {"</s>", {0, 0}}}},
      {"unigram_metaspace.json", "Café", {{"<s>", {0, 0}}, {"\u2581", {0, 1}}, {"cafe", {0, 5}}, {"</s>", {0, 0}}}},
      {"unigram_metaspace.json",
       "ａｎａ 東京",
       {{"<s>", {0, 0}},
        {"\u2581ana", {0, 9}},
        {"\u2581", {9, 10}},
        {"東", {10, 13}},
        {"京", {13, 16}},
        {"</s>", {0, 0}}}},
      // Unknown characters in a row are one unknown token.
      {"unigram_metaspace.json",
       "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
       {{"<s>", {0, 0}}, {"\u2581", {0, 4}}, {"<unk>", {0, 8}}, {"</s>", {0, 0}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.file, c.text));
    Tokenizer t = load(c.file);
    t.disable_truncation();
    auto e = t.encode(c.text);
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(toks(*e), c.want);
    ASSERT_EQ(e->ids.size(), e->size());
    for (std::size_t i = 0; i < e->size(); ++i) {
      EXPECT_EQ(e->attention_mask[i], 1);
      EXPECT_EQ(t.token_to_id(e->tokens[i]), e->ids[i]) << e->tokens[i];
    }
    // The post-processor's specials at both ends, without a range.
    for (std::size_t i : {std::size_t{0}, e->size() - 1}) {
      EXPECT_EQ(e->special_tokens_mask[i], 1);
      EXPECT_EQ(e->offsets[i], (Offsets{0, 0}));
    }
  }
}

TEST(TokenizerJson, TruncationIsTheFilesUntilTurnedOff) {
  Tokenizer t = load("wordpiece.json");
  ASSERT_TRUE(t.truncation());
  EXPECT_EQ(t.truncation()->max_length, 8u);
  const std::string text = "call ana today bob smith mail at example com";
  auto cut = t.encode(text);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 8u);
  EXPECT_EQ(cut->tokens.back(), "[SEP]");
  t.disable_truncation();
  auto whole = t.encode(text);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 11u);
  EXPECT_EQ(t.special_tokens_around_single(), (std::pair<std::size_t, std::size_t>{1, 1}));
  auto bare = t.encode(text, false);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->size(), 9u);
}

// A WordPiece tokenizer whose vocabulary is `words` (plus [UNK]), with the parts given.
std::string with_parts(const Json& normalizer, const Json& pre, const std::vector<std::string>& words) {
  Json vocab = Json::object();
  vocab["[UNK]"] = 0;
  for (const auto& w : words) vocab[w] = vocab.size();
  Json j = {{"normalizer", normalizer},
            {"pre_tokenizer", pre},
            {"model", {{"type", "WordPiece"}, {"unk_token", "[UNK]"}, {"vocab", vocab}}}};
  return j.dump();
}

struct PartCase {
  const char* what;
  Json normalizer;
  Json pre;
  std::string text;
  std::vector<Tok> want;
};

TEST(TokenizerJson, NormalizersAndPreTokenizers) {
  auto split = [](const char* behavior) {
    return Json{{"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", behavior}, {"invert", false}};
  };
  const Json none = nullptr;
  const Json ws = {{"type", "WhitespaceSplit"}};
  const std::vector<PartCase> cases = {
      {"removed", none, split("Removed"), "a-b--c", {{"a", {0, 1}}, {"b", {2, 3}}, {"c", {5, 6}}}},
      {"isolated",
       none,
       split("Isolated"),
       "a-b--c",
       {{"a", {0, 1}}, {"-", {1, 2}}, {"b", {2, 3}}, {"-", {3, 4}}, {"-", {4, 5}}, {"c", {5, 6}}}},
      {"with previous",
       none,
       split("MergedWithPrevious"),
       "a-b--c",
       {{"a-", {0, 2}}, {"b-", {2, 4}}, {"-", {4, 5}}, {"c", {5, 6}}}},
      {"with next",
       none,
       split("MergedWithNext"),
       "a-b--c",
       {{"a", {0, 1}}, {"-b", {1, 3}}, {"-", {3, 4}}, {"-c", {4, 6}}}},
      {"contiguous",
       none,
       split("Contiguous"),
       "a-b--c",
       {{"a", {0, 1}}, {"-", {1, 2}}, {"b", {2, 3}}, {"--", {3, 5}}, {"c", {5, 6}}}},
      {"inverted regex",
       none,
       {{"type", "Split"}, {"pattern", {{"Regex", "\\d+"}}}, {"behavior", "Removed"}, {"invert", true}},
       "ab 12 c345",
       {{"12", {3, 5}}, {"345", {7, 10}}}},
      {"whitespace",
       none,
       {{"type", "Whitespace"}},
       "hi, you!",
       {{"hi", {0, 2}}, {",", {2, 3}}, {"you", {4, 7}}, {"!", {7, 8}}}},
      {"punctuation",
       none,
       Json::parse(R"({"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"}, {"type": "Punctuation"}]})"),
       "a.b «c»",
       {{"a", {0, 1}}, {".", {1, 2}}, {"b", {2, 3}}, {"«", {4, 6}}, {"c", {6, 7}}, {"»", {7, 9}}}},
      {"digits together",
       none,
       {{"type", "Digits"}, {"individual_digits", false}},
       "ab12c3",
       {{"ab", {0, 2}}, {"12", {2, 4}}, {"c", {4, 5}}, {"3", {5, 6}}}},
      {"digits apart",
       none,
       {{"type", "Digits"}, {"individual_digits", true}},
       "a12",
       {{"a", {0, 1}}, {"1", {1, 2}}, {"2", {2, 3}}}},
      {"lowercase expands", {{"type", "Lowercase"}}, ws, "İ AB", {{"i\u0307", {0, 2}}, {"ab", {3, 5}}}},
      {"nfc composes", {{"type", "NFC"}}, ws, "e\xCC\x81 x", {{"é", {0, 3}}, {"x", {4, 5}}}},
      {"nfd decomposes", {{"type", "NFD"}}, ws, "é x", {{"e\xCC\x81", {0, 2}}, {"x", {3, 4}}}},
      {"nfkd then accents",
       Json::parse(R"({"type": "Sequence", "normalizers": [{"type": "NFKD"}, {"type": "StripAccents"}]})"),
       ws,
       "ｅ\xCC\x81 é",
       {{"e", {0, 3}}, {"e", {6, 8}}}},
      {"strip", {{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}}, none, "  ab  ", {{"ab", {2, 4}}}},
      {"replace regex",
       {{"type", "Replace"}, {"pattern", {{"Regex", "[0-9]+"}}}, {"content", "#"}},
       ws,
       "a 123 b",
       {{"a", {0, 1}}, {"#", {2, 5}}, {"b", {6, 7}}}},
      {"replace literal to nothing",
       {{"type", "Replace"}, {"pattern", {{"String", "x"}}}, {"content", ""}},
       ws,
       "axb",
       {{"ab", {0, 3}}}},
      {"prepend", {{"type", "Prepend"}, {"prepend", "_"}}, none, "ab", {{"_ab", {0, 2}}}},
      {"bert normalizer keeps case",
       {{"type", "BertNormalizer"}, {"lowercase", false}},
       {{"type", "BertPreTokenizer"}},
       "Ab\u3000中c",
       {{"Ab", {0, 2}}, {"中", {5, 8}}, {"c", {8, 9}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> words;
    for (const auto& w : c.want) words.push_back(w.token);
    auto t = Tokenizer::from_json(with_parts(c.normalizer, c.pre, words));
    ASSERT_TRUE(t) << t.error().to_string();
    auto e = t->encode(c.text);
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(toks(*e), c.want);
  }
}

TEST(TokenizerJson, BpeOptionsAndPadding) {
  const Json vocab = {{"<unk>", 0}, {"a", 1}, {"b", 2}, {"ab", 3}, {"<0x63>", 4}, {"<pad>", 5}};
  struct Case {
    const char* what;
    Json model_extra;
    Json padding;
    std::string text;
    std::vector<std::uint32_t> ids;
  };
  const std::vector<Case> cases = {
      {"merge", {{"merges", {"a b"}}}, nullptr, "abab", {3, 3}},
      {"array merges", {{"merges", Json::array({Json::array({"a", "b"})})}}, nullptr, "ab", {3}},
      {"unknown dropped without unk", {{"merges", Json::array()}}, nullptr, "axb", {1, 2}},
      {"unk fused",
       {{"merges", Json::array()}, {"unk_token", "<unk>"}, {"fuse_unk", true}},
       nullptr,
       "axxb",
       {1, 0, 2}},
      {"unk apart", {{"merges", Json::array()}, {"unk_token", "<unk>"}}, nullptr, "axxb", {1, 0, 0, 2}},
      {"byte fallback",
       {{"merges", Json::array()}, {"byte_fallback", true}, {"unk_token", "<unk>"}},
       nullptr,
       "ca",
       {4, 1}},
      {"padding to fixed",
       {{"merges", {"a b"}}},
       {{"strategy", {{"Fixed", 4}}}, {"pad_id", 5}, {"pad_token", "<pad>"}},
       "ab",
       {3, 5, 5, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json model = {{"type", "BPE"}, {"vocab", vocab}};
    model.update(c.model_extra);
    const Json j = {{"model", model}, {"padding", c.padding}};
    auto t = Tokenizer::from_json(j.dump());
    ASSERT_TRUE(t) << t.error().to_string();
    auto e = t->encode(c.text);
    ASSERT_TRUE(e) << e.error().to_string();
    EXPECT_EQ(e->ids, c.ids);
    for (std::size_t i = 0; i < e->size(); ++i) EXPECT_EQ(e->attention_mask[i], e->ids[i] == 5 ? 0 : 1);
  }
}

TEST(TokenizerJson, UnsupportedAndBrokenFilesAreErrors) {
  const Json wp = {{"type", "WordPiece"}, {"vocab", {{"[UNK]", 0}}}};
  struct Case {
    std::string json;
    TokenizerErrorKind kind;
    std::string message;
  };
  auto with = [&](const char* key, Json part) { return Json{{key, part}, {"model", wp}}.dump(); };
  const std::vector<Case> cases = {
      {Json{{"model", {{"type", "WordLevel"}, {"vocab", Json::object()}}}}.dump(), TokenizerErrorKind::unsupported,
       "unsupported model 'WordLevel'"},
      {with("normalizer", {{"type", "Precompiled"}}), TokenizerErrorKind::unsupported,
       "unsupported normalizer 'Precompiled'"},
      {with("pre_tokenizer", {{"type", "UnicodeScripts"}}), TokenizerErrorKind::unsupported,
       "unsupported pre-tokenizer 'UnicodeScripts'"},
      {with("post_processor", Json::parse(R"({"type": "Sequence", "processors": [{"type": "Fancy"}]})")),
       TokenizerErrorKind::unsupported, "unsupported post-processor 'Fancy'"},
      {with("pre_tokenizer", {{"type", "Split"}, {"pattern", {{"String", "x"}}}, {"behavior", "Sideways"}}),
       TokenizerErrorKind::unsupported, "unsupported split behavior 'Sideways'"},
      {with("pre_tokenizer", {{"type", "Split"}, {"pattern", {{"Regex", "("}}}}), TokenizerErrorKind::invalid, ""},
      {"{\"model\": ", TokenizerErrorKind::format, ""},
      {"{\"model\": {}, \"model\": {}}", TokenizerErrorKind::format, ""},
      {"[]", TokenizerErrorKind::format, ""},
      {"{}", TokenizerErrorKind::format, ""},
      {Json{{"model", {{"type", "WordPiece"}, {"vocab", {{"a", -1}}}}}}.dump(), TokenizerErrorKind::format, ""},
      {Json{{"model", {{"type", "WordPiece"}, {"vocab", {{"a", 4294967296}}}}}}.dump(), TokenizerErrorKind::format, ""},
      {Json{{"model", {{"type", "BPE"}, {"vocab", {{"a", 0}}}, {"merges", {"a q"}}}}}.dump(),
       TokenizerErrorKind::invalid, ""},
      {Json{{"model", {{"type", "BPE"}, {"vocab", {{"a", 0}}}, {"merges", {"a"}}}}}.dump(), TokenizerErrorKind::format,
       ""},
      {R"({"model": {"type": "Unigram", "vocab": [["a", 0.0]], "unk_id": 3}})", TokenizerErrorKind::invalid, ""},
      {R"({"model": {"type": "Unigram", "vocab": [["a", "x"]]}})", TokenizerErrorKind::format, ""},
      {with("post_processor", Json::parse(R"({"type": "TemplateProcessing", "single": [
                {"SpecialToken": {"id": "[X]"}}, {"Sequence": {"id": "A"}}], "special_tokens": {}})")),
       TokenizerErrorKind::invalid, "template names `[X]`, which is not a special token"},
      {with("added_tokens", Json::parse(R"([{"content": "x"}])")), TokenizerErrorKind::format, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto t = Tokenizer::from_json(c.json);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind, c.kind) << t.error().to_string();
    if (!c.message.empty()) {
      EXPECT_EQ(t.error().message, c.message);
    }
  }
  auto missing = Tokenizer::from_file("/nonexistent/tokenizer.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, TokenizerErrorKind::io);
}

TEST(TokenizerJson, TextsThatCannotBeEncoded) {
  Tokenizer t = load("wordpiece.json");
  auto bad = t.encode("ab\xC3");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, TokenizerErrorKind::encode);
  auto empty = t.encode("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(toks(*empty), (std::vector<Tok>{{"[CLS]", {0, 0}}, {"[SEP]", {0, 0}}}));
  // A word over the per-word limit is one unknown token.
  t.disable_truncation();
  auto longword = t.encode(std::string(101, 'a'));
  ASSERT_TRUE(longword);
  EXPECT_EQ(toks(*longword), (std::vector<Tok>{{"[CLS]", {0, 0}}, {"[UNK]", {0, 101}}, {"[SEP]", {0, 0}}}));
}

// Texts from a pool that stresses the BERT normalizer: case, accents (composed and not), CJK,
// emoji, odd white space, control and format characters, punctuation, long words.
std::vector<std::string> generated_texts(std::size_t n) {
  const std::vector<std::string> pool = {"call",
                                         "Ana",
                                         "today",
                                         "BOB",
                                         "smith",
                                         "hello",
                                         "World",
                                         "cafe",
                                         "Café",
                                         "CAFÉ",
                                         "naïve",
                                         "über",
                                         "e\xCC\x81t\xC3\xA9",
                                         "東京",
                                         "中文字",
                                         "unable",
                                         "Unables",
                                         "tie",
                                         "secret",
                                         "key",
                                         "İstanbul",
                                         "Ωmega",
                                         "\xF0\x9F\x98\x80",
                                         "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD",
                                         "ａｂｃ",
                                         "\xEF\xAC\x81",
                                         "«quoted»",
                                         "—",
                                         "…",
                                         "x@y.com",
                                         "a-b",
                                         "(1)",
                                         "it's",
                                         "#tag",
                                         "_under_",
                                         "12:30",
                                         "9",
                                         " ",
                                         "\t",
                                         "\n",
                                         "\xC2\xA0",
                                         "\xE3\x80\x80",
                                         "\x07",
                                         "\xE2\x80\x8B",
                                         "\xEF\xBF\xBD",
                                         std::string(1, '\0'),
                                         "\r\n"};
  std::mt19937 rng(20261217);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string text;
    const std::size_t parts = 1 + rng() % 12;
    for (std::size_t p = 0; p < parts; ++p) {
      const auto r = rng() % 10;
      if (r < 6) {
        text += pool[rng() % pool.size()];
      } else if (r < 9) {
        const std::size_t len = 1 + rng() % (rng() % 20 == 0 ? 130 : 9);
        for (std::size_t k = 0; k < len; ++k) text.push_back(static_cast<char>((rng() % 2 ? 'a' : 'A') + rng() % 26));
      } else {
        text += std::to_string(rng() % 1000);
      }
      if (rng() % 3) text.push_back(' ');
    }
    out.push_back(std::move(text));
  }
  return out;
}

TEST(TokenizerJson, WordPieceAgreesWithAnIndependentPythonTokenizer) {
  const std::vector<std::string> texts = generated_texts(2000);
  testing::TempDir dir;
  {
    std::ofstream f(dir.file("texts.json"), std::ios::binary);
    f << Json(texts).dump();
  }
  const fs::path tok = fixtures() / "tokenizers" / "wordpiece.json";
  const std::string script =
      std::string(std::getenv("VISTREL_TEST_SOURCE_DIR")) + "/vistrel-redact/tokenizer/tests/wordpiece_reference.py";
  auto out = core::run(core::Command("/usr/bin/python3").arg(script).arg(tok.string()).arg(dir.file("texts.json")),
                       {.timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_TRUE(out->status.success()) << out->stderr_data;

  Tokenizer t = load("wordpiece.json");
  t.disable_truncation();
  std::istringstream lines(out->stdout_data);
  std::string line;
  std::size_t n = 0, mismatches = 0;
  for (; n < texts.size() && std::getline(lines, line); ++n) {
    const Json want = Json::parse(line);
    auto e = t.encode(texts[n]);
    ASSERT_TRUE(e) << e.error().to_string();
    std::vector<Offsets> offsets;
    for (const auto& o : want["offsets"]) offsets.emplace_back(o[0].get<std::size_t>(), o[1].get<std::size_t>());
    const bool same = e->ids == want["ids"].get<std::vector<std::uint32_t>>() && e->offsets == offsets;
    if (!same && ++mismatches <= 3)
      ADD_FAILURE() << "text " << n << ": " << Json(texts[n]).dump() << "\n ours:   " << Json(e->ids).dump() << " "
                    << Json(e->offsets).dump() << "\n python: " << line;
  }
  EXPECT_EQ(n, texts.size());
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
}  // namespace vistrel::redact::tokenizer
