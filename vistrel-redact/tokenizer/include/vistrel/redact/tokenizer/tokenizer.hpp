#pragma once
// Our reader of `tokenizer.json` files: the model (WordPiece, BPE, Unigram), the normalizers,
// pre-tokenizers and post-processor a file declares, its added tokens, truncation and padding.
// Every token carries the byte range of the original text it came from, however the
// normalizers rewrote the text on the way.
//
// A `Tokenizer` is immutable after loading and cheap to copy; any number of threads may encode
// with it at once.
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

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::string> tokens;
  // Byte ranges [start, end) into the text given to `encode`; tokens the post-processor or the
  // padding added have (0, 0).
  std::vector<std::pair<std::size_t, std::size_t>> offsets;
  std::vector<std::uint8_t> attention_mask;       // 0 only for padding
  std::vector<std::uint8_t> special_tokens_mask;  // 1 for tokens the post-processor or padding added

  std::size_t size() const { return ids.size(); }
};

struct Truncation {
  std::size_t max_length = 0;
  std::size_t stride = 0;
  bool left = false;  // "direction": "Left"
};

class Tokenizer {
 public:
  // Reads and checks the whole file. Texts of load errors: "unsupported {kind} '{type}'" for a
  // component outside the supported set, else the JSON reader's or the checks' own.
  static std::expected<Tokenizer, TokenizerError> from_file(const std::filesystem::path& path);
  static std::expected<Tokenizer, TokenizerError> from_json(std::string_view json);

  // Ids, masks and byte offsets of `text` (UTF-8), with the post-processor's special tokens
  // when `add_special_tokens`.
  std::expected<Encoding, TokenizerError> encode(std::string_view text, bool add_special_tokens = true) const;

  // How many special tokens the post-processor puts before and after a single sequence.
  std::pair<std::size_t, std::size_t> special_tokens_around_single() const;

  const std::optional<Truncation>& truncation() const;
  void disable_truncation();

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::size_t vocab_size() const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl, std::optional<Truncation> truncation)
      : impl_(std::move(impl)), truncation_(std::move(truncation)) {}
  std::shared_ptr<const Impl> impl_;
  std::optional<Truncation> truncation_;
};

}  // namespace vistrel::redact::tokenizer
