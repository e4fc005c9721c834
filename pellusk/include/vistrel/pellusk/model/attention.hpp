#pragma once
// The attention half of a block: grouped heads, rotary positions, the context band, padding and
// attention sinks.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "vistrel/pellusk/error.hpp"
#include "vistrel/pellusk/model/rope.hpp"
#include "vistrel/pellusk/tensor.hpp"

namespace vistrel::pellusk {

struct RmsNorm {
  Tensor scale;           // [H]
  float epsilon = 1e-5f;  // bit pattern 0x3727C5AC
};

struct AttentionBlock {
  RmsNorm norm;
  Tensor qkv_weight;                      // [(N + 2K)·D, H]
  Tensor qkv_bias;                        // [(N + 2K)·D]
  Tensor out_weight;                      // [H, N·D]
  Tensor out_bias;                        // [H]
  Tensor sinks;                           // [N]
  std::shared_ptr<const RopeTable> rope;  // one table shared by every block
  std::size_t num_heads = 0;
  std::size_t num_kv_heads = 0;
  std::size_t group = 0;
  std::size_t head_dim = 0;
  std::uint64_t left_context = 0;
  std::uint64_t right_context = 0;
  float qk_scale = 1.0f;
  float score_scale = 1.0f;
  bool band_enabled = false;
};

// x [B, T, H] plus the block's attention output; `attention_mask` [B, T] (1 real, 0 padding).
std::expected<Tensor, PelluskError> attention_forward(const AttentionBlock& block, const Tensor& x,
                                                      const Tensor& attention_mask);
// Whether the band leaves out any key of a window of t tokens.
bool context_band_applies(const AttentionBlock& block, std::size_t t);
// The additive [T, T] band (0 inside, minus infinity outside), or nothing when it covers all.
std::optional<Tensor> context_band_mask(const AttentionBlock& block, std::size_t t);
// Adds (mask − 1) × 1e30 per key to scores [B, K, G, T, T].
std::expected<Tensor, PelluskError> padding_bias(const Tensor& attention_mask, std::size_t k, std::size_t g,
                                                 std::size_t b, std::size_t t, Tensor scores);

}  // namespace vistrel::pellusk
