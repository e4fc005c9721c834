#pragma once
// The on-device ONNX token-classifier redactor: a tokenizer.json tokenizer, a BIO label list
// from config.json, an optional token-id remap, and one ONNX Runtime session whose runs are
// serialised on its lock. Long texts are classified in overlapping windows.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vistrel/redact/redaction.hpp"
#include "vistrel/redact/tokenizer/tokenizer.hpp"

namespace vistrel::redact {

// Tokenizer ids to model ids; ids that `remap` does not hold become `unk_new`.
struct OnnxRemap {
  std::unordered_map<std::uint32_t, std::uint32_t> remap;
  std::uint32_t unk_new = 0;
};

// remap.json: absent file -> nullopt; otherwise the pairs (a later duplicate key wins) and
// `unk_new`, or Runtime "read remap: …", "parse remap: …", "remap.json has no remap object",
// "remap key {key}: …", "remap[{key}] not a u64", "remap.json has no unk_new".
std::expected<std::optional<OnnxRemap>, RedactError> read_remap_file(const std::filesystem::path& path);

// config.json's `id2label` as a list indexed by label id ("O" where the object leaves a gap):
// Runtime "read config: …", "parse config: …", "config.json has no id2label", "id key {key}: …"
// (ids above 65,535: "id key {key}: label id too large"), "id2label[{id}] not string".
std::expected<std::vector<std::string>, RedactError> read_id2label_file(const std::filesystem::path& path);

// The category of a BIO label suffix ("private_person", …, "secret", "private_sensitive").
std::optional<RedactionCategory> bio_suffix_category(std::string_view suffix);

// Runs of labelled tokens as spans: one category's consecutive tokens form one span whatever
// their B-/I- prefixes; tokens without a range (specials) neither end nor extend a span.
std::vector<RedactionSpan> decode_bio_spans(std::string_view text, std::span<const std::uint32_t> label_ids,
                                            std::span<const std::pair<std::size_t, std::size_t>> ranges,
                                            const std::vector<std::string>& id2label);

// Spans sorted by (start, end); one that starts inside the last kept span extends it (the kept
// span keeps its category) and is dropped.
std::vector<RedactionSpan> merge_overlapping_spans(std::string_view text, std::vector<RedactionSpan> spans);

// One model run's input: ids, attention mask and the token ranges it is decoded with.
struct TokenWindow {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> mask;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
};
// The encoding whole when it fits `max_len` (at least 3), else windows of max_len - 2 inner
// tokens between the first and the last token, overlapping by min(body / 4, 48).
std::vector<TokenWindow> token_windows(const tokenizer::Encoding& encoding, std::size_t max_len);

class OnnxRedactor final : public PiiRedactor {
 public:
  // The model folder: `model_file` (joined to the folder) when given, else model_quantized.onnx
  // when present, else model.onnx; tokenizer.json, config.json and the optional remap.json.
  // Missing files are Unavailable, everything else Runtime, in the order of the checks.
  static std::expected<std::unique_ptr<OnnxRedactor>, RedactError> load(
      const std::filesystem::path& model_dir, const std::optional<std::filesystem::path>& model_file = std::nullopt,
      std::size_t max_len = 256);
  ~OnnxRedactor() override;

  std::string_view name() const override { return "v45_phase5_pruned"; }
  std::uint32_t version() const override { return 5; }
  // The batch runs on the blocking pool; model runs take the session's lock.
  boost::asio::awaitable<std::expected<std::vector<RedactionOutput>, RedactError>> redact_batch(
      std::vector<std::string> texts) override;
  std::expected<std::vector<RedactionOutput>, RedactError> redact_batch_blocking(const std::vector<std::string>& texts);

  // One label id per token: the largest logit of each row, the lowest id on ties.
  std::expected<std::vector<std::uint32_t>, RedactError> run_token_classifier(std::span<const std::uint32_t> ids,
                                                                              std::span<const std::uint32_t> mask);

  const std::filesystem::path& model_dir() const { return model_dir_; }
  const std::filesystem::path& model_file() const { return model_file_; }
  const std::vector<std::string>& id2label() const { return id2label_; }
  const std::optional<OnnxRemap>& remap() const { return remap_; }
  const tokenizer::Tokenizer& tokenizer() const { return tokenizer_; }
  std::size_t max_len() const { return max_len_; }
  // Session runs since load.
  std::uint64_t model_runs() const { return runs_.load(); }

 private:
  struct Session;
  OnnxRedactor(tokenizer::Tokenizer tokenizer, std::filesystem::path dir, std::filesystem::path file,
               std::size_t max_len, std::vector<std::string> id2label, std::unique_ptr<Session> session,
               std::optional<OnnxRemap> remap);
  std::expected<RedactionOutput, RedactError> redact_one(const std::string& text);

  tokenizer::Tokenizer tokenizer_;
  std::filesystem::path model_dir_, model_file_;
  std::size_t max_len_;
  std::vector<std::string> id2label_;
  std::unique_ptr<Session> session_;  // its runs hold session_lock_
  std::mutex session_lock_;
  std::optional<OnnxRemap> remap_;
  std::atomic<std::uint64_t> runs_{0};
};

}  // namespace vistrel::redact
