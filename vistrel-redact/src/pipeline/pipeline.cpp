#include "vistrel/redact/pipeline.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "vistrel/redact/detectors.hpp"
#include "vistrel/redact/enclave.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::redact {

namespace {

constexpr std::string_view kTarget = "vistrel_redact::pipeline";

std::string normalise_label(std::string_view label) {
  const auto first = label.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = label.find_last_not_of(" \t\r\n\f\v");
  std::string out(label.substr(first, last - first + 1));
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Exact lower-case category names (the shared parser also takes other spellings).
std::optional<RedactionCategory> category_of_label(std::string_view label) {
  for (std::size_t i = 0; i < kRedactionCategoryCount; ++i) {
    const auto c = static_cast<RedactionCategory>(i);
    std::string lower(category_name(c));
    for (auto& ch : lower)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (lower == label) return c;
  }
  return std::nullopt;
}

bool is_detector_name(std::string_view label) {
  for (const auto& d : detectors())
    if (d.subtype && *d.subtype == label) return true;
  return false;
}

std::string error_detail(const RedactError& e) {
  std::string detail = e.to_string();
  if (!e.context.empty()) detail += " → " + e.context;
  return detail;
}

}  // namespace

PipelineConfig default_pipeline_config() { return PipelineConfig{}; }

std::vector<RedactionCategory> enabled_categories_from_labels(const std::vector<std::string>& labels) {
  std::vector<RedactionCategory> out{RedactionCategory::Secret};
  for (const auto& raw : labels) {
    const auto c = category_of_label(normalise_label(raw));
    if (c && std::find(out.begin(), out.end(), *c) == out.end()) out.push_back(*c);
  }
  return out;
}

std::vector<std::string> enabled_subtypes_from_labels(const std::vector<std::string>& labels) {
  std::vector<std::string> out;
  for (const auto& raw : labels) {
    auto label = normalise_label(raw);
    if (category_of_label(label) || !is_detector_name(label)) continue;
    out.push_back(std::move(label));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

PipelineConfig pipeline_config_from_labels(const std::vector<std::string>& labels) {
  auto config = default_pipeline_config();
  config.enabled_categories = enabled_categories_from_labels(labels);
  config.enabled_subtypes = enabled_subtypes_from_labels(labels);
  return config;
}

RedactionOutput filter_enabled_spans(RedactionOutput output, const PipelineConfig& config) {
  std::vector<RedactionSpan> kept;
  for (auto& span : output.spans) {
    const bool by_category = std::find(config.enabled_categories.begin(), config.enabled_categories.end(),
                                       span.category) != config.enabled_categories.end();
    const bool by_subtype = span.subtype && std::binary_search(config.enabled_subtypes.begin(),
                                                               config.enabled_subtypes.end(), *span.subtype);
    if (by_category || by_subtype) kept.push_back(std::move(span));
  }
  // The shared rendering skips an overlapping span and any span off the text's characters, so a
  // model's bad offsets cannot slice the text apart.
  output.redacted = kept.empty() ? output.input : render_with_placeholders(output.input, kept);
  output.spans = std::move(kept);
  return output;
}

std::string redaction_pipeline_name(const PiiRedactor* ai) {
  if (!ai) return "pipeline+regex";
  const auto name = ai->name();
  if (name == "tinfoil") return "pipeline+tinfoil";
  if (name.find("onnx") != std::string_view::npos) return "pipeline+onnx";
  return "pipeline+ai";
}

std::uint32_t redaction_pipeline_version(const PiiRedactor* ai) { return 2000 + (ai ? ai->version() : 0); }

std::string redaction_cache_key(std::string_view text, std::string_view name, std::uint32_t version) {
  std::string material(text);
  material.push_back('\0');
  material.append(name);
  material.push_back('\0');
  for (int i = 0; i < 4; ++i) material.push_back(static_cast<char>((version >> (8 * i)) & 0xFF));
  std::array<unsigned char, EVP_MAX_MD_SIZE> key{};
  unsigned int len = 0;
  EVP_Digest(material.data(), material.size(), key.data(), &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(key.data()), len);
}

RedactionPipeline::RedactionPipeline(std::shared_ptr<PiiRedactor> ai, PipelineConfig config,
                                     std::shared_ptr<runtime::Clock> clock)
    : ai_(std::move(ai)),
      config_(std::move(config)),
      name_(redaction_pipeline_name(ai_.get())),
      version_(redaction_pipeline_version(ai_.get())),
      cache_(kRedactionCacheCapacity, kRedactionCacheTtl, clock ? std::move(clock) : runtime::real_clock()) {
  std::sort(config_.enabled_subtypes.begin(), config_.enabled_subtypes.end());
  config_.enabled_subtypes.erase(std::unique(config_.enabled_subtypes.begin(), config_.enabled_subtypes.end()),
                                 config_.enabled_subtypes.end());
}

boost::asio::awaitable<std::expected<std::vector<RedactionOutput>, RedactError>> RedactionPipeline::redact_batch(
    std::vector<std::string> texts) {
  std::vector<RedactionOutput> out;
  out.reserve(texts.size());
  for (auto& text : texts) {
    const auto key = redaction_cache_key(text, name_, version_);
    if (auto hit = cache_.get(key)) {
      out.push_back(**hit);
      continue;
    }
    auto pattern = filter_enabled_spans(regex_redact(text), config_);
    RedactionOutput final_output = pattern;
    if (ai_ && count_chars(text) >= config_.ai_min_chars && pattern.spans.size() < config_.ai_max_regex_spans) {
      auto answer = co_await ai_->redact(pattern.redacted);
      if (answer) {
        ai_successes_.fetch_add(1);
        final_output.redacted = answer->spans.empty() ? std::move(answer->redacted)
                                                      : filter_enabled_spans(std::move(*answer), config_).redacted;
      } else {
        final_output.ai_failed = true;
        const bool unavailable = std::holds_alternative<RedactError::Unavailable>(answer.error().kind);
        // An unavailable model is said once per run: every text would repeat it, yet saying
        // nothing hides that stored texts get the patterns alone.
        if (!unavailable || !unavailable_warned_.exchange(true))
          log::warn(kTarget,
                    log::Fields{{"error", answer.error().to_string()}, {"detail", error_detail(answer.error())}},
                    "AI redactor failed; falling back to regex-only output");
      }
    }
    // A fallback is not cached: the text goes to the model again on its next pass.
    if (!final_output.ai_failed) cache_.insert(key, std::make_shared<const RedactionOutput>(final_output));
    out.push_back(std::move(final_output));
  }
  co_return out;
}

std::shared_ptr<RedactionPipeline> redaction_pipeline_new(std::shared_ptr<PiiRedactor> ai, PipelineConfig config) {
  return std::make_shared<RedactionPipeline>(std::move(ai), std::move(config));
}

}  // namespace vistrel::redact
