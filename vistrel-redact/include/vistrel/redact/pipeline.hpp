#pragma once
// The text redactor of the background worker: the pattern stage, the user's categories and
// sub-types, then an optional model step on what the patterns left; results cached by text.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/core/expiring_cache.hpp"
#include "vistrel/redact/redaction.hpp"
#include "vistrel/runtime/clock.hpp"

namespace vistrel::redact {

struct PipelineConfig {
  std::vector<RedactionCategory> enabled_categories{RedactionCategory::Secret};  // no duplicates
  std::vector<std::string> enabled_subtypes;                                     // detector names, sorted, each once
  std::uint32_t ai_min_chars = 12;                                               // characters, not bytes
  std::uint32_t ai_max_regex_spans = 5;  // this many kept pattern findings skip the model
};

PipelineConfig default_pipeline_config();

// Secret first, then each category a label names (trimmed, ASCII lower-cased, exact name), in
// order of first appearance. The image worker takes its categories from here too.
std::vector<RedactionCategory> enabled_categories_from_labels(const std::vector<std::string>& labels);
// The labels naming no category but a detector of the pattern table, lower-cased, sorted, once.
std::vector<std::string> enabled_subtypes_from_labels(const std::vector<std::string>& labels);
// Both of the above, with the default numbers.
PipelineConfig pipeline_config_from_labels(const std::vector<std::string>& labels);

// Keeps the spans of enabled categories or sub-types and renders `redacted` again from `input`.
RedactionOutput filter_enabled_spans(RedactionOutput output, const PipelineConfig& config);

// "pipeline+regex", "pipeline+tinfoil", "pipeline+onnx" or "pipeline+ai"; 2000 (+ the model's version).
std::string redaction_pipeline_name(const PiiRedactor* ai);
std::uint32_t redaction_pipeline_version(const PiiRedactor* ai);

// SHA-256 of the text, 0, the name, 0, the version as four little-endian bytes: 32 bytes.
std::string redaction_cache_key(std::string_view text, std::string_view name, std::uint32_t version);

inline constexpr std::size_t kRedactionCacheCapacity = 4096;
inline constexpr runtime::Duration kRedactionCacheTtl = std::chrono::seconds(3600);

class RedactionPipeline final : public PiiRedactor {
 public:
  // `clock` null: the system clock.
  RedactionPipeline(std::shared_ptr<PiiRedactor> ai, PipelineConfig config,
                    std::shared_ptr<runtime::Clock> clock = nullptr);

  std::string_view name() const override { return name_; }
  std::uint32_t version() const override { return version_; }
  // Never fails: one output per text. An output whose model step failed has `ai_failed` set and
  // is not cached, so the text is asked again.
  boost::asio::awaitable<std::expected<std::vector<RedactionOutput>, RedactError>> redact_batch(
      std::vector<std::string> texts) override;

  const PipelineConfig& config() const { return config_; }
  bool has_ai() const { return ai_ != nullptr; }
  // Model steps that answered since start.
  std::uint64_t ai_successes() const { return ai_successes_.load(); }
  std::size_t cached() const { return cache_.size(); }

 private:
  std::shared_ptr<PiiRedactor> ai_;
  PipelineConfig config_;
  std::string name_;
  std::uint32_t version_;
  core::ExpiringCache<std::shared_ptr<const RedactionOutput>> cache_;
  std::atomic<std::uint64_t> ai_successes_{0};
  std::atomic<bool> unavailable_warned_{false};
};

std::shared_ptr<RedactionPipeline> redaction_pipeline_new(std::shared_ptr<PiiRedactor> ai, PipelineConfig config);

}  // namespace vistrel::redact
