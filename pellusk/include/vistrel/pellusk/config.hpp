#pragma once
// The model's config.json and its checks.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vistrel/pellusk/error.hpp"

namespace vistrel::pellusk {

struct ModelConfig {
  std::string model_type;
  std::uint64_t vocab_size = 0;
  std::uint64_t hidden_size = 0;
  std::uint64_t intermediate_size = 0;
  std::uint64_t num_hidden_layers = 0;
  std::uint64_t num_attention_heads = 0;
  std::uint64_t num_key_value_heads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t num_experts = 0;
  std::uint64_t experts_per_token = 0;
  std::uint64_t num_labels = 0;
  std::uint64_t max_position_embeddings = 0;
  std::uint64_t sliding_window = 0;
  float rope_theta = 0;
  float rope_scaling_factor = 0;
  float rope_ntk_alpha = 0;
  float rope_ntk_beta = 0;
  std::uint64_t initial_context_length = 0;
  bool bidirectional_context = false;
  std::uint64_t bidirectional_left_context = 0;
  std::uint64_t bidirectional_right_context = 0;
  std::string encoding;
  std::string category_version;
  std::vector<std::string> ner_class_names;
  std::vector<std::string> span_class_names;
  std::map<std::string, nlohmann::ordered_json> extra;  // keys outside the 25 above
};

// Reads config.json through the strict reader: every key required, duplicates refused (`Json`).
std::expected<ModelConfig, PelluskError> parse_model_config(std::string_view text);
// The load's checks, in order (`Config`), with the sizes the kernels rely on.
std::expected<void, PelluskError> check_model_config(const ModelConfig& config);

}  // namespace vistrel::pellusk
