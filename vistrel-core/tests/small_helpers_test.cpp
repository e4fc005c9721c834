#include "vistrel/core/small_helpers.hpp"

#include <gtest/gtest.h>

#include "vistrel/core/utf8.hpp"

using namespace vistrel::core;

TEST(SmallHelpers, SpeakerIdsAboveMatchRatio) {
  const std::vector<SpeakerMatchRow> rows = {
      {1, 5, 0},  // no embeddings: skipped, no division by zero
      {2, 2, 4},  // exactly 0.5: not kept
      {3, 3, 5},  // 0.6: kept
      {4, 0, 1}, {5, 9, 10},
  };
  EXPECT_EQ(speaker_ids_above_match_ratio(rows, 0.5), (std::vector<std::int64_t>{3, 5}));
  EXPECT_TRUE(speaker_ids_above_match_ratio({}, 0.5).empty());
}

TEST(SmallHelpers, DefaultsForAbsentValues) {
  EXPECT_EQ(require_master_key_nonce("n0"), "n0");
  auto missing = require_master_key_nonce(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing master_key_nonce");
  EXPECT_EQ(kdf_algorithm_or_default(std::nullopt), "argon2id");
  EXPECT_EQ(kdf_algorithm_or_default("scrypt"), "scrypt");
  EXPECT_EQ(error_text_or_unknown(std::nullopt), "unknown");
  EXPECT_EQ(error_text_or_unknown("disk full"), "disk full");
  EXPECT_EQ(pipe_name_or_unnamed(std::nullopt), "unnamed-pipe");
  EXPECT_EQ(pipe_name_or_unnamed("digest"), "digest");
  const std::vector<std::pair<std::string, std::string>> headers = {{"X-A", "secret"}, {"X-B", ""}};
  EXPECT_EQ(header_names(headers), (std::vector<std::string>{"X-A", "X-B"}));
}

TEST(SmallHelpers, StrIsAlphabetic) {
  EXPECT_FALSE(str_is_alphabetic(std::nullopt));
  for (const char* yes : {"", "en", "\u65e5\u672c\u8a9e", "\u00aa", "Stra\u00dfe"})
    EXPECT_TRUE(str_is_alphabetic(yes)) << yes;
  for (const char* no : {"en-US", "en1", "en ", "\u00a9", "\xc3", "a\x80"}) EXPECT_FALSE(str_is_alphabetic(no)) << no;
}

TEST(SmallHelpers, LossyNamesAndPipeFallback) {
  EXPECT_EQ(os_name_to_string_lossy(std::nullopt), std::nullopt);
  EXPECT_EQ(os_name_to_string_lossy("notes"), "notes");
  EXPECT_EQ(os_name_to_string_lossy(std::string_view("a\xff"
                                                     "b")),
            "a\uFFFDb");
  // A pipe.md at the root has no folder name.
  EXPECT_EQ(pipe_name_or_unnamed(os_name_to_string_lossy(std::nullopt)), "unnamed-pipe");
}

TEST(SmallHelpers, Utf8LossyReplacesMaximalSubparts) {
  struct Case {
    std::string in, out;
    bool valid;
  };
  const Case cases[] = {
      {"plain", "plain", true},
      {"\xe2\x82\xac", "\xe2\x82\xac", true},
      {"\xe2\x82", "\uFFFD", false},                            // truncated 3-byte sequence: one replacement
      {"\xc0\xaf", "\uFFFD\uFFFD", false},                      // overlong lead byte
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD", false},            // surrogate
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD", false},  // above U+10FFFF
      {"\xff\xfe"
       "a\0b",
       "\uFFFD\uFFFD"
       "a",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.out;
    EXPECT_EQ(utf8_lossy(c.in), c.out);
  }
}

TEST(SmallHelpers, JsonListOrEmpty) {
  EXPECT_EQ(json_list_or_empty(std::expected<std::string, int>("[\"a\"]")), "[\"a\"]");
  EXPECT_EQ(json_list_or_empty(std::expected<std::string, int>(std::unexpected(3))), "[]");
  EXPECT_EQ(json_list_or_empty(std::expected<std::string, int>("[]")), "[]");
}

TEST(SmallHelpers, IsWebsocketUpgrade) {
  EXPECT_EQ(is_websocket_upgrade(std::nullopt), std::nullopt);
  EXPECT_EQ(is_websocket_upgrade("websocket"), true);
  EXPECT_EQ(is_websocket_upgrade("WebSocket"), true);
  EXPECT_EQ(is_websocket_upgrade("WEBSOCKET"), true);
  EXPECT_EQ(is_websocket_upgrade("websocket "), false);
  EXPECT_EQ(is_websocket_upgrade("web-socket"), false);
  EXPECT_EQ(is_websocket_upgrade(""), false);
}

TEST(SmallHelpers, FormEncode) {
  struct Case {
    std::string_view in, out;
  };
  for (const Case c : {Case{"", ""},
                       {"aZ09*-._", "aZ09*-._"},
                       {"a b", "a+b"},
                       {"a+b&c=d", "a%2Bb%26c%3Dd"},
                       {"~/?#", "%7E%2F%3F%23"},
                       {"\xC3\xA9", "%C3%A9"},
                       {std::string_view("\0\n", 2), "%00%0A"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(form_encode(c.in), c.out);
  }
}
