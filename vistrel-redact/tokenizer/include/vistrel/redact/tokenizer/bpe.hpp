#pragma once
// Byte-level BPE by rank (the o200k_base encoding and tables of the same form).
//
// A rank table file is "export default " followed by a JSON object: `pat_str` (the split
// expression), `special_tokens` (text -> id) and `bpe_ranks` ("! <first rank>" and then one
// base64 token per rank, space-separated). Encoding: special-token texts become their ids; the
// text between them is split by the expression and each piece is looked up whole or merged
// pair by pair, lowest rank first.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/redact/tokenizer/error.hpp"

namespace vistrel::redact::tokenizer {

// SHA-256 of js-tiktoken 1.0.21's dist/ranks/o200k_base.js.
inline constexpr std::string_view kO200kSha256 = "a9e8a0c1f332c58f1a9cef2f8d7be59b31bb4b42531a3a0a64d9ad3b3d19033b";

class BpeEncoding {
 public:
  // Reads a table file; a non-empty `sha256_hex` (lower case) must be the file's digest.
  static std::expected<BpeEncoding, TokenizerError> from_file(const std::filesystem::path& path,
                                                              std::string_view sha256_hex);
  // The same from the file's text (no digest).
  static std::expected<BpeEncoding, TokenizerError> from_text(std::string_view text);

  // Every special token allowed: its text anywhere in `text` becomes its id.
  std::expected<std::vector<std::uint32_t>, TokenizerError> encode_with_special(std::string_view text) const;
  // No special tokens: their texts are ordinary text.
  std::expected<std::vector<std::uint32_t>, TokenizerError> encode_ordinary(std::string_view text) const;

  // The bytes of a token: the ordinary table first, then the special tokens.
  std::optional<std::string_view> token_bytes(std::uint32_t id) const;
  std::size_t ordinary_count() const;
  const std::vector<std::pair<std::string, std::uint32_t>>& special_tokens() const;
  const std::string& pattern() const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// The o200k_base table: VISTREL_O200K_PATH when set, else the file the build recorded.
std::filesystem::path o200k_table_path();
// That file, refused unless it is the pinned one (kO200kSha256).
std::expected<BpeEncoding, TokenizerError> load_o200k_base();

}  // namespace vistrel::redact::tokenizer
