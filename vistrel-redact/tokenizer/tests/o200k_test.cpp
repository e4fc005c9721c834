// The o200k_base encoder: our ids against the js-tiktoken package's own encoder on generated
// texts, the pinned table, and the small table forms.
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/process.hpp"
#include "vistrel/redact/tokenizer/bpe.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace {

namespace tk = vistrel::redact::tokenizer;
using vistrel::testing::ScopedEnv;
using vistrel::testing::TempDir;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

const tk::BpeEncoding& o200k() {
  static const tk::BpeEncoding enc = [] {
    auto e = tk::load_o200k_base();
    if (!e) throw std::runtime_error(e.error().to_string());
    return std::move(*e);
  }();
  return enc;
}

// Texts mixing the split expression's cases: cased words and contractions, digits, punctuation
// runs, line breaks and spaces, accents and combining marks, CJK, emoji, the special tokens.
std::vector<std::string> generated_texts(std::size_t count) {
  const std::vector<std::string> pool = {"hello",
                                         "Hello",
                                         "HELLO",
                                         "world",
                                         " the",
                                         "don't",
                                         "WE'LL",
                                         "it's",
                                         "I'M",
                                         "you'Re",
                                         "12345",
                                         "7",
                                         "3.14",
                                         "2026-12-17",
                                         "  ",
                                         " ",
                                         "\n",
                                         "\r\n",
                                         "\n\n",
                                         "\t",
                                         "   \n ",
                                         "!",
                                         "?!",
                                         "...",
                                         "///",
                                         "(x)",
                                         "\"q\"",
                                         "$",
                                         "@ana",
                                         "ana@example.com",
                                         "https://x.y/z?a=1",
                                         "caf\xc3\xa9",
                                         "na\xc3\xafve",
                                         "e\xcc\x81",
                                         "Stra\xc3\x9f"
                                         "e",
                                         "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82",
                                         "\xe4\xbd\xa0\xe5\xa5\xbd",
                                         "\xe6\x9d\xb1\xe4\xba\xac",
                                         "\xf0\x9f\x98\x80",
                                         "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd",
                                         "\xe2\x80\x94",
                                         "\xef\xbc\xa1\xef\xbc\xa2",
                                         "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85",
                                         "\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87",
                                         "<|endoftext|>",
                                         "<|endofprompt|>",
                                         "<|",
                                         "|>",
                                         "x=1;",
                                         "camelCase",
                                         "snake_case",
                                         "ABCdef",
                                         "\xc2\xa0",
                                         "\xe3\x80\x80",
                                         "##",
                                         "==",
                                         "0x1F",
                                         "\xe2\x82\xac"
                                         "5"};
  std::mt19937 rng(52);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string t;
    const std::size_t parts = 1 + rng() % 12;
    for (std::size_t p = 0; p < parts; ++p) {
      t += pool[rng() % pool.size()];
      if (rng() % 3 == 0) t += ' ';
    }
    out.push_back(std::move(t));
  }
  return out;
}

TEST(O200k, IdsEqualThePackagesOwnEncoder) {
  const std::string node = env("VISTREL_NODE");
  ASSERT_FALSE(node.empty()) << "node not found at configure time";
  auto texts = generated_texts(1000);
  namespace proc = vistrel::core;
  proc::Command cmd(node);
  cmd.arg(env("VISTREL_TEST_SOURCE_DIR") + "/vistrel-redact/tokenizer/tests/js_tiktoken_encode.cjs")
      .arg(env("VISTREL_JS_TIKTOKEN_DIR"))
      .env_set("NODE_PATH", env("VISTREL_NODE_PATH"));
  proc::RunOptions opts;
  opts.input = nlohmann::json(texts).dump();
  opts.timeout = std::chrono::seconds(120);
  auto out = proc::run(cmd, opts);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->status.code, 0) << out->stderr_data;
  auto want = nlohmann::json::parse(out->stdout_data);
  ASSERT_EQ(want.size(), texts.size());
  std::size_t tokens = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto ids = o200k().encode_with_special(texts[i]);
    ASSERT_TRUE(ids) << ids.error().to_string();
    ASSERT_EQ(*ids, want[i].get<std::vector<std::uint32_t>>())
        << "text " << i << ": " << nlohmann::json(texts[i]).dump();
    tokens += ids->size();
  }
  EXPECT_GT(tokens, 10000u);
}

TEST(O200k, SpecialTokensAndBytes) {
  auto ids = o200k().encode_with_special("a<|endoftext|>b<|endofprompt|>");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 4u);
  EXPECT_EQ((*ids)[1], 199999u);
  EXPECT_EQ((*ids)[3], 200018u);
  EXPECT_EQ(o200k().token_bytes(199999), "<|endoftext|>");
  EXPECT_EQ(o200k().token_bytes(0), "!");
  EXPECT_EQ(o200k().ordinary_count(), 199998u);
  EXPECT_FALSE(o200k().token_bytes(199998));
  auto plain = o200k().encode_ordinary("<|endoftext|>");
  ASSERT_TRUE(plain);
  EXPECT_GT(plain->size(), 1u);
}

TEST(O200k, OnlyThePinnedTableLoads) {
  TempDir dir("o200k");
  const std::string original = [] {
    std::ifstream in(tk::o200k_table_path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  ASSERT_GT(original.size(), 1000000u);
  std::string changed = original;
  changed[changed.size() / 2] ^= 0x01;
  const auto path = dir.path() / "o200k_base.js";
  { std::ofstream(path, std::ios::binary) << changed; }
  {
    ScopedEnv over("VISTREL_O200K_PATH", path.string());
    EXPECT_EQ(tk::o200k_table_path(), path);
    auto e = tk::load_o200k_base();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, tk::TokenizerErrorKind::digest);
    EXPECT_THAT(e.error().to_string(), testing::HasSubstr("is not the pinned " + std::string(tk::kO200kSha256)));
  }
  {
    ScopedEnv over("VISTREL_O200K_PATH", (dir.path() / "absent.js").string());
    auto e = tk::load_o200k_base();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind, tk::TokenizerErrorKind::not_found);
  }
  {
    ScopedEnv unset("VISTREL_O200K_PATH", std::nullopt);
    EXPECT_EQ(tk::o200k_table_path(), env("VISTREL_O200K_BUILD_PATH"));
  }
}

TEST(O200k, SmallTablesMergeByRank) {
  // Bytes of "abc" and two merges: "bc" ranks before "ab", so "abc" is "a" + "bc".
  const std::map<std::string, std::string> b64 = {{"a", "YQ=="},  {"b", "Yg=="},  {"c", "Yw=="},
                                                  {"bc", "YmM="}, {"ab", "YWI="}, {" ", "IA=="}};
  auto table = [&](std::vector<std::string> tokens, std::string specials = R"({"<s>":9})") {
    std::string ranks = "! 0";
    for (const auto& t : tokens) ranks += " " + b64.at(t);
    return "export default {\"pat_str\":\"\\\\S+|\\\\s+\",\"special_tokens\":" + specials + ",\"bpe_ranks\":\"" +
           ranks + "\"};";
  };
  auto enc = tk::BpeEncoding::from_text(table({"a", "b", "c", "bc", "ab", " "}));
  ASSERT_TRUE(enc) << enc.error().to_string();
  struct Case {
    std::string text;
    std::vector<std::uint32_t> ids;
  } cases[] = {{"abc", {0, 3}},   {"ab", {4}}, {"cab a<s>b", {2, 4, 5, 0, 9, 1}}, {"<s><s>a<s>", {9, 9, 0, 9}},
               {"ab<s>", {4, 9}}, {"", {}}};
  for (const auto& c : cases) {
    auto ids = enc->encode_with_special(c.text);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, c.ids) << c.text;
  }
  auto missing = enc->encode_ordinary("abd");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "no token for the byte 0x64");

  struct Bad {
    std::string text;
    const char* want;
  } bad[] = {
      {"{}", "does not start with"},
      {"export default {\"pat_str\":\"x\"}", "missing field `special_tokens`"},
      {table({"a", "a"}), "token 1 repeats an earlier one"},
      {table({"a"}, R"({"<s>":0})"), "special token <s> reuses an ordinary id"},
      {"export default {\"pat_str\":\"(\",\"special_tokens\":{},\"bpe_ranks\":\"! 0 YQ==\"}", "pat_str: "},
      {"export default {\"pat_str\":\"x\",\"special_tokens\":{},\"bpe_ranks\":\"! 0 YQ\"}", "token 0 is not base64"},
      {"export default {\"pat_str\":\"x\",\"special_tokens\":{},\"bpe_ranks\":\"0 YQ==\"}",
       "does not start with \"! \""},
  };
  for (const auto& b : bad) {
    auto e = tk::BpeEncoding::from_text(b.text);
    ASSERT_FALSE(e) << b.text;
    EXPECT_THAT(e.error().to_string(), testing::HasSubstr(b.want)) << b.text;
  }
}

}  // namespace
