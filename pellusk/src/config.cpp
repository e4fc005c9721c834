#include "vistrel/pellusk/config.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "vistrel/core/json_reader.hpp"

namespace vistrel::pellusk {
namespace {

using core::JsonError;
using core::JsonFieldSpec;
using core::JsonReader;

constexpr std::array<JsonFieldSpec, 25> kFields{{
    {"model_type"},
    {"vocab_size"},
    {"hidden_size"},
    {"intermediate_size"},
    {"num_hidden_layers"},
    {"num_attention_heads"},
    {"num_key_value_heads"},
    {"head_dim"},
    {"num_experts"},
    {"experts_per_token"},
    {"num_labels"},
    {"max_position_embeddings"},
    {"sliding_window"},
    {"rope_theta"},
    {"rope_scaling_factor"},
    {"rope_ntk_alpha"},
    {"rope_ntk_beta"},
    {"initial_context_length"},
    {"bidirectional_context"},
    {"bidirectional_left_context"},
    {"bidirectional_right_context"},
    {"encoding"},
    {"category_version"},
    {"ner_class_names"},
    {"span_class_names"},
}};

std::expected<std::vector<std::string>, JsonError> read_strings(JsonReader& r) {
  std::vector<std::string> out;
  VISTREL_TRY_VOID(core::for_each_json_element(r, [&](JsonReader& e, std::size_t) -> std::expected<void, JsonError> {
    VISTREL_TRY(auto s, e.read_string());
    out.push_back(std::move(s));
    return {};
  }));
  return out;
}

std::expected<void, JsonError> read_f32(JsonReader& r, float& out) {
  VISTREL_TRY(double v, r.read_f64());
  out = static_cast<float>(v);
  return {};
}

// Stores a read value; the error passes through.
template <class T, class E>
std::expected<void, E> assign(std::expected<T, E> r, T& out) {
  if (!r) return std::unexpected(std::move(r).error());
  out = std::move(*r);
  return {};
}

PelluskError config_error(std::string message) { return pellusk_error(PelluskErrorKind::Config, std::move(message)); }

}  // namespace

std::expected<ModelConfig, PelluskError> parse_model_config(std::string_view text) {
  ModelConfig c;
  static const core::JsonRecordSpec spec{"ModelConfig", kFields, false};
  JsonReader r(text);
  std::array<std::uint64_t*, 25> u64{};
  u64[1] = &c.vocab_size;
  u64[2] = &c.hidden_size;
  u64[3] = &c.intermediate_size;
  u64[4] = &c.num_hidden_layers;
  u64[5] = &c.num_attention_heads;
  u64[6] = &c.num_key_value_heads;
  u64[7] = &c.head_dim;
  u64[8] = &c.num_experts;
  u64[9] = &c.experts_per_token;
  u64[10] = &c.num_labels;
  u64[11] = &c.max_position_embeddings;
  u64[12] = &c.sliding_window;
  u64[17] = &c.initial_context_length;
  u64[19] = &c.bidirectional_left_context;
  u64[20] = &c.bidirectional_right_context;
  auto read = core::read_json_record(
      r, spec,
      [&](JsonReader& f, std::size_t i) -> std::expected<void, JsonError> {
        if (u64[i] != nullptr) {
          VISTREL_TRY(*u64[i], f.read_u64());
          return {};
        }
        if (i == 0) return assign(f.read_string(), c.model_type);
        if (i == 13) return read_f32(f, c.rope_theta);
        if (i == 14) return read_f32(f, c.rope_scaling_factor);
        if (i == 15) return read_f32(f, c.rope_ntk_alpha);
        if (i == 16) return read_f32(f, c.rope_ntk_beta);
        if (i == 18) return assign(f.read_bool(), c.bidirectional_context);
        if (i == 21) return assign(f.read_string(), c.encoding);
        if (i == 22) return assign(f.read_string(), c.category_version);
        auto& names = i == 23 ? c.ner_class_names : c.span_class_names;
        return assign(read_strings(f), names);
      },
      [&](JsonReader& f, std::string_view key) -> std::expected<void, JsonError> {
        if (c.extra.contains(std::string(key)))
          return std::unexpected(f.data_error(fmt::format("duplicate field `{}`", key)));
        VISTREL_TRY(auto v, f.read_value());
        c.extra.emplace(std::string(key), std::move(v));
        return {};
      });
  if (read) read = r.finish();
  if (!read) return std::unexpected(pellusk_error(PelluskErrorKind::Json, read.error().to_string()));
  return c;
}

std::expected<void, PelluskError> check_model_config(const ModelConfig& c) {
  if (c.model_type != "privacy_filter") {
    return std::unexpected(config_error(fmt::format("expected model_type=privacy_filter, got {}", c.model_type)));
  }
  if (c.encoding != "o200k_base") {
    return std::unexpected(config_error(fmt::format("only o200k_base encoding is supported (got {})", c.encoding)));
  }
  const std::uint64_t spans = c.span_class_names.size();
  const std::int64_t want = 4 * static_cast<std::int64_t>(spans) - 3;
  if (4 * spans != c.ner_class_names.size() + 3) {
    return std::unexpected(config_error(fmt::format(
        "ner_class_names length {} doesn't match BIOES * span_class_names ({})", c.ner_class_names.size(), want)));
  }
  if (4 * spans != c.num_labels + 3) {
    return std::unexpected(config_error(fmt::format("num_labels {} != ner_class_names.len() {}", c.num_labels, want)));
  }
  if (c.num_key_value_heads == 0 || c.num_attention_heads % c.num_key_value_heads != 0) {
    return std::unexpected(
        config_error(fmt::format("num_attention_heads ({}) must be divisible by num_key_value_heads ({})",
                                 c.num_attention_heads, c.num_key_value_heads)));
  }
  // Sizes the kernels divide by or take from.
  if (c.head_dim == 0) return std::unexpected(config_error("head_dim must be positive, got 0"));
  if (c.hidden_size == 0) return std::unexpected(config_error("hidden_size must be positive, got 0"));
  if (c.experts_per_token == 0) return std::unexpected(config_error("experts_per_token must be positive, got 0"));
  if (c.experts_per_token > c.num_experts) {
    return std::unexpected(config_error(
        fmt::format("experts_per_token ({}) exceeds num_experts ({})", c.experts_per_token, c.num_experts)));
  }
  // Every tensor size below 2^62 elements, so that shape products cannot wrap.
  const std::uint64_t limit = 1ull << 62;
  std::uint64_t p = 0;
  const std::uint64_t heads = c.num_attention_heads + 2 * c.num_key_value_heads;
  bool overflow = c.num_attention_heads >= limit || c.num_key_value_heads >= limit ||
                  __builtin_mul_overflow(heads, c.head_dim, &p) || __builtin_mul_overflow(p, c.hidden_size, &p) ||
                  p >= limit || __builtin_mul_overflow(c.vocab_size, c.hidden_size, &p) || p >= limit ||
                  __builtin_mul_overflow(c.num_experts, c.hidden_size, &p) ||
                  __builtin_mul_overflow(p, c.intermediate_size, &p) || __builtin_mul_overflow(p, 2, &p) ||
                  p >= limit || __builtin_mul_overflow(c.num_labels, c.hidden_size, &p) || p >= limit;
  if (overflow) return std::unexpected(config_error("tensor sizes overflow"));
  return {};
}

}  // namespace vistrel::pellusk
