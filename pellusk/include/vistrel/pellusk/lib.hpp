#pragma once
// The Pellusk token classifier: loading a model folder, the forward pass with its
// mixture-of-experts feed-forward, and the per-text redaction step over the o200k encoding.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/pellusk/config.hpp"
#include "vistrel/pellusk/decode/bioes.hpp"
#include "vistrel/pellusk/error.hpp"
#include "vistrel/pellusk/model/attention.hpp"
#include "vistrel/pellusk/model/rope.hpp"
#include "vistrel/pellusk/tensor.hpp"
#include "vistrel/redact/tokenizer/bpe.hpp"

namespace vistrel::pellusk {

struct MoeBlock {
  RmsNorm norm;
  Tensor gate_weight;    // [E, H]
  Tensor gate_bias;      // [E]
  Tensor swiglu_weight;  // [E, H, 2I], input feature as the row
  Tensor swiglu_bias;    // [E, 2I]
  Tensor out_weight;     // [E, I, H]
  Tensor out_bias;       // [E, H]
  std::size_t num_experts = 0;
  std::size_t experts_per_token = 0;
  std::size_t hidden_size = 0;
  std::size_t intermediate_size = 0;
};

struct TransformerBlock {
  AttentionBlock attention;
  MoeBlock moe;
};

struct PelluskModel {
  ModelConfig config;
  Device device;
  Tensor embedding;  // [vocab, H]
  std::vector<TransformerBlock> blocks;
  RmsNorm norm;
  Tensor classifier;  // [num_labels, H]
};

// Token ids [B, T].
struct TokenIds {
  Shape shape;
  std::vector<std::int64_t> values;
};

std::expected<PelluskModel, PelluskError> load_privacy_filter_model(const std::filesystem::path& model_dir,
                                                                    const Device& device);
std::expected<Tensor, PelluskError> get_tensor(const std::map<std::string, Tensor>& tensors,
                                               const std::filesystem::path& model_dir, std::string_view name);

std::expected<Tensor, PelluskError> rms_norm(const Tensor& x, const RmsNorm& norm);
std::expected<Tensor, PelluskError> linear(const Tensor& x, const Tensor& weight, const Tensor* bias);

std::expected<Tensor, PelluskError> swiglu(const Tensor& h);
std::expected<Tensor, PelluskError> moe_forward(const MoeBlock& block, const Tensor& x);

// logits [B, T, L].
std::expected<Tensor, PelluskError> forward(const PelluskModel& model, const TokenIds& input_ids,
                                            const Tensor& attention_mask);

// A loaded model with its encoding: what the redaction step needs.
struct PelluskFilter {
  std::shared_ptr<const PelluskModel> model;
  redact::tokenizer::BpeEncoding encoding;
  std::size_t max_tokens = 256;  // the window length
  bool use_viterbi = true;

  // The CPU loader: the o200k_base table and the model folder.
  static std::expected<PelluskFilter, PelluskError> from_dir(const std::filesystem::path& model_dir,
                                                             const Device& device = Device::cpu());
};
using Redactor = PelluskFilter;

std::expected<PelluskFilter, PelluskError> load_pellusk_filter(const std::filesystem::path& model_dir,
                                                               const Device& device);

// Windows over the tokens overlap by this many tokens.
inline constexpr std::size_t kWindowOverlap = 48;

struct PelluskTextResult {
  std::string input;
  std::string redacted;
  std::vector<EntitySpan> spans;
};

std::expected<PelluskTextResult, PelluskError> pellusk_redact_text(const PelluskFilter& filter, std::string_view text);
std::expected<std::vector<PelluskTextResult>, PelluskError> pellusk_redact_batch(const PelluskFilter& filter,
                                                                                 const std::vector<std::string>& texts);

}  // namespace vistrel::pellusk
