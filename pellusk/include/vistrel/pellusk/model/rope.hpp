#pragma once
// Rotary positions: the table (with YaRN scaling) and the rotation of interleaved pairs.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <utility>

#include "vistrel/pellusk/error.hpp"
#include "vistrel/pellusk/tensor.hpp"

namespace vistrel::pellusk {

// The table may not have more rows than this (a config asking for more is refused).
inline constexpr std::uint64_t kMaxRopeRows = 1ull << 20;

struct RopeTable {
  Tensor cos;  // [P, D/2]
  Tensor sin;  // [P, D/2]
  std::size_t head_dim = 0;
};

std::expected<RopeTable, PelluskError> build_rope_table(std::uint64_t head_dim, std::uint64_t initial_context_length,
                                                        float rope_theta, float rope_scaling_factor,
                                                        float rope_ntk_alpha, float rope_ntk_beta,
                                                        const Device& device);

// x [B, T, C] rotated by the rows cos, sin [T, D/2]; C must be a multiple of D.
std::expected<Tensor, PelluskError> apply_rope(const Tensor& x, const Tensor& cos, const Tensor& sin,
                                               std::size_t head_dim);
// q [B, T, N*D] and k [B, T, K*D] rotated with the table's first T rows.
std::expected<std::pair<Tensor, Tensor>, PelluskError> rope_qk(const RopeTable& rope, const Tensor& q, const Tensor& k);

}  // namespace vistrel::pellusk
