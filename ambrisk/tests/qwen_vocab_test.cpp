// The engine's vocab.json reader: the byte-level alphabet, escapes, the 4095-byte cut, the id
// bound, and what a broken file leaves.
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vistrel/testing/temp_dir.hpp"

#include "qwen_tokenizer.h"

namespace {

struct Vocab {
  explicit Vocab(const std::string& json) : tok(qwen_tokenizer_parse(json.data(), json.size())) {}
  ~Vocab() { qwen_tokenizer_release(tok); }
  std::string piece(int id) const { return qwen_tokenizer_piece(tok, id); }
  qwen_tokenizer* tok;
};

TEST(QwenVocab, ByteLevelTextsDecodeToTheirBytes) {
  // 288 (U+0120) stands for the space; 289 for byte 127; 323 for byte 173; 256 for byte 0;
  // printable ASCII and Latin-1 stand for themselves; a code point of 512 or more is "?".
  const Vocab v(R"({"\u0120hello": 0, "ġ": 1, "Ń": 2, "Ā": 3, "é": 4, "\u00e9": 5, "中": 6,
                    "a\tb": 7, "\"q\\/": 8, "Ġworld": 9, "\x": 10})");
  ASSERT_NE(v.tok, nullptr);
  EXPECT_EQ(v.tok->count, 11);
  EXPECT_EQ(v.piece(0), " hello");
  EXPECT_EQ(v.piece(1), "\x7f");
  EXPECT_EQ(v.piece(2), "\xad");
  EXPECT_EQ(v.piece(3), "");  // byte 0: the text ends at once
  EXPECT_EQ(v.piece(4), "\xe9");
  EXPECT_EQ(v.piece(5), "\xe9");
  EXPECT_EQ(v.piece(6), "?");
  // The tab is a code point that no byte maps to.
  EXPECT_EQ(v.piece(7),
            "a\xff"
            "b");
  EXPECT_EQ(v.piece(8), "\"q\\/");
  EXPECT_EQ(v.piece(9), " world");
  EXPECT_EQ(v.piece(10), "x");
  EXPECT_STREQ(v.tok->pieces[0], "\xc4\xa0hello");
  // A byte that starts no valid sequence stands alone.
  const Vocab raw("{\"\xff\": 0}");
  EXPECT_EQ(raw.piece(0), "\xff");
}

TEST(QwenVocab, IdsWithoutEntryAndOutOfRangeGiveEmptyTexts) {
  const Vocab v(R"({"a": 2, "b": 151643})");
  ASSERT_NE(v.tok, nullptr);
  EXPECT_EQ(v.tok->count, 151644);
  EXPECT_EQ(v.piece(2), "a");
  EXPECT_EQ(v.piece(1), "");
  EXPECT_EQ(v.piece(151645), "");
  EXPECT_EQ(v.piece(-1), "");
  EXPECT_EQ(qwen_tokenizer_piece(nullptr, 2), std::string());

  // An empty object has one (empty) slot.
  const Vocab empty("  {}");
  ASSERT_NE(empty.tok, nullptr);
  EXPECT_EQ(empty.tok->count, 1);
  EXPECT_EQ(empty.piece(0), "");
}

TEST(QwenVocab, HugeAndNegativeIdsAreSkipped) {
  // One line must not size the tables at gigabytes.
  const Vocab v(R"({"big": 1048576, "bigger": 99999999999999999999999, "neg": -4, "ok": 3, "edge": 1048575})");
  ASSERT_NE(v.tok, nullptr);
  EXPECT_EQ(v.tok->count, 1048576);
  EXPECT_EQ(v.piece(3), "ok");
  EXPECT_EQ(v.piece(1048575), "edge");
  const Vocab only(R"({"big": 2000000000})");
  ASSERT_NE(only.tok, nullptr);
  EXPECT_EQ(only.tok->count, 1);
}

TEST(QwenVocab, LongTextsAreCutAt4095Bytes) {
  struct Case {
    std::string key;
    std::size_t bytes;
  };
  const std::string a4094(4094, 'a'), a4093(4093, 'a');
  for (const auto& [key, bytes] : {Case{std::string(5000, 'a'), 4095}, Case{a4094 + "é", 4094},
                                   Case{a4093 + "\\u4e2d", 4093}, Case{a4093 + "\\u00e9", 4095}}) {
    const Vocab v(fmt::format(R"({{"{}": 0, "next": 1}})", key));
    ASSERT_NE(v.tok, nullptr);
    EXPECT_EQ(std::string(v.tok->pieces[0]).size(), bytes) << key.size();
    EXPECT_EQ(v.piece(1), "next");
  }
}

TEST(QwenVocab, LaterEntriesReplaceAndABrokenMemberEndsTheReading) {
  const Vocab dup(R"({"a": 1, "b": 1})");
  EXPECT_EQ(dup.piece(1), "b");
  // A key without a colon ends both passes; what came before stays.
  const Vocab broken(R"({"a": 1, "b" 5, "c": 9})");
  ASSERT_NE(broken.tok, nullptr);
  EXPECT_EQ(broken.tok->count, 2);
  EXPECT_EQ(broken.piece(1), "a");
  // An unterminated string ends them too.
  const Vocab open(R"({"a": 1, "b)");
  ASSERT_NE(open.tok, nullptr);
  EXPECT_EQ(open.piece(1), "a");
  // No digits reads as 0.
  const Vocab nodigits(R"({"z": , "y": 2})");
  EXPECT_EQ(nodigits.piece(0), "z");
}

TEST(QwenVocab, FilesThatAreNotVocabularies) {
  vistrel::testing::TempDir dir;
  const auto path = dir.path() / "vocab.json";
  std::ofstream(path) << "[\"a\", 1]";
  testing::internal::CaptureStderr();
  EXPECT_EQ(qwen_tokenizer_load(path.c_str()), nullptr);
  EXPECT_EQ(qwen_tokenizer_load((dir.path() / "absent.json").c_str()), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            fmt::format("qwen_tokenizer_load: cannot open {}/absent.json\n", dir.path().string()));
  std::ofstream(path) << "\n{\"\\u0120hi\": 7}";
  qwen_tokenizer* tok = qwen_tokenizer_load(path.c_str());
  ASSERT_NE(tok, nullptr);
  EXPECT_STREQ(qwen_tokenizer_piece(tok, 7), " hi");
  qwen_tokenizer_release(tok);
  qwen_tokenizer_release(nullptr);
}

}  // namespace
