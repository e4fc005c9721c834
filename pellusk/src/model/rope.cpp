#include "vistrel/pellusk/model/rope.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

namespace vistrel::pellusk {

std::expected<RopeTable, PelluskError> build_rope_table(std::uint64_t head_dim, std::uint64_t icl, float theta,
                                                        float factor, float alpha, float beta, const Device& device) {
  VISTREL_TRY_VOID(check_device(device));
  if (head_dim % 2 != 0) {
    return std::unexpected(
        pellusk_error(PelluskErrorKind::Config, fmt::format("head_dim must be even for RoPE, got {}", head_dim)));
  }
  const float scaled = factor * static_cast<float>(icl);
  std::uint64_t rows = icl;
  if (scaled > static_cast<float>(kMaxRopeRows)) {
    rows = kMaxRopeRows + 1;
  } else if (scaled >= 1.0f) {
    rows = std::max<std::uint64_t>(icl, static_cast<std::uint64_t>(scaled));
  }
  if (rows > kMaxRopeRows) {
    return std::unexpected(pellusk_error(
        PelluskErrorKind::Config,
        fmt::format("rotary table of more than {} rows (initial_context_length {}, rope_scaling_factor {})",
                    kMaxRopeRows, icl, factor)));
  }
  const std::size_t half = head_dim / 2;
  std::vector<float> inv(half);
  float concentration = 1.0f;
  const float d = static_cast<float>(head_dim);
  if (factor > 1.0f) {
    concentration = 0.1f * std::log(factor) + 1.0f;
    const float two_pi = 6.2831855f;
    const float d_half = d / 2.0f;
    const float ln_base = std::log(theta);
    const float fl = static_cast<float>(icl);
    const float low = d_half * std::log(fl / (beta * two_pi)) / ln_base;
    const float high = d_half * std::log(fl / (alpha * two_pi)) / ln_base;
    for (std::size_t i = 0; i < half; ++i) {
      const float freq = std::pow(theta, static_cast<float>(2 * i) / d);
      float ramp = (static_cast<float>(i) - low) / (high - low);
      ramp = std::clamp(ramp, 0.0f, 1.0f);
      inv[i] = (1.0f / freq) * (1.0f - ramp) + (1.0f / (factor * freq)) * ramp;
    }
  } else {
    for (std::size_t i = 0; i < half; ++i) inv[i] = 1.0f / std::pow(theta, static_cast<float>(2 * i) / d);
  }
  std::vector<float> c(rows * half), s(rows * half);
  for (std::size_t p = 0; p < rows; ++p) {
    for (std::size_t i = 0; i < half; ++i) {
      const float angle = static_cast<float>(p) * inv[i];
      c[p * half + i] = std::cos(angle) * concentration;
      s[p * half + i] = std::sin(angle) * concentration;
    }
  }
  RopeTable t;
  t.cos = Tensor::from_values({rows, half}, std::move(c));
  t.sin = Tensor::from_values({rows, half}, std::move(s));
  t.head_dim = head_dim;
  return t;
}

std::expected<Tensor, PelluskError> apply_rope(const Tensor& x, const Tensor& cos, const Tensor& sin,
                                               std::size_t head_dim) {
  if (x.rank() != 3)
    return std::unexpected(tensor_error(fmt::format("rope input {} is not [B, T, C]", shape_text(x.shape()))));
  const std::size_t b = x.dim(0), t = x.dim(1), ch = x.dim(2);
  if (head_dim == 0 || ch % head_dim != 0) {
    return std::unexpected(pellusk_error(
        PelluskErrorKind::Inference, fmt::format("rope: channel dim {} not divisible by head_dim {}", ch, head_dim)));
  }
  const std::size_t half = head_dim / 2;
  const Shape rows{t, half};
  if (cos.shape() != rows || sin.shape() != rows) {
    return std::unexpected(tensor_error(fmt::format("rope rows {} and {} do not fit [{}, {}]", shape_text(cos.shape()),
                                                    shape_text(sin.shape()), t, half)));
  }
  Tensor out = Tensor::uninitialized(x.shape());
  const float* in = x.data();
  float* o = out.mutable_data();
  const std::size_t heads = ch / head_dim;
  for (std::size_t bi = 0; bi < b; ++bi) {
    for (std::size_t ti = 0; ti < t; ++ti) {
      const float* cr = cos.data() + ti * half;
      const float* sr = sin.data() + ti * half;
      const std::size_t row = (bi * t + ti) * ch;
      for (std::size_t h = 0; h < heads; ++h) {
        for (std::size_t i = 0; i < half; ++i) {
          const std::size_t at = row + h * head_dim + 2 * i;
          const float x1 = in[at], x2 = in[at + 1];
          o[at] = x1 * cr[i] - x2 * sr[i];
          o[at + 1] = x2 * cr[i] + x1 * sr[i];
        }
      }
    }
  }
  return out;
}

std::expected<std::pair<Tensor, Tensor>, PelluskError> rope_qk(const RopeTable& rope, const Tensor& q,
                                                               const Tensor& k) {
  if (q.rank() != 3 || k.rank() != 3) {
    return std::unexpected(tensor_error(
        fmt::format("rope: q {} and k {} must have three dimensions", shape_text(q.shape()), shape_text(k.shape()))));
  }
  if (q.dim(0) != k.dim(0) || q.dim(1) != k.dim(1)) {
    return std::unexpected(
        pellusk_error(PelluskErrorKind::Inference, fmt::format("rope: q/k must have matching batch+seq, got q={} k={}",
                                                               shape_text(q.shape()), shape_text(k.shape()))));
  }
  const std::size_t t = q.dim(1);
  const std::size_t rows = rope.cos.rank() == 2 ? rope.cos.dim(0) : 0;
  if (t > rows) {
    return std::unexpected(
        tensor_error(fmt::format("narrow: rows 0..{} out of range for a rotary table of {} rows", t, rows)));
  }
  const std::size_t half = rope.cos.dim(1);
  auto cos = Tensor::view({t, half}, rope.cos.data(), nullptr);
  auto sin = Tensor::view({t, half}, rope.sin.data(), nullptr);
  VISTREL_TRY(auto qr, apply_rope(q, cos, sin, rope.head_dim));
  VISTREL_TRY(auto kr, apply_rope(k, cos, sin, rope.head_dim));
  return std::pair{std::move(qr), std::move(kr)};
}

}  // namespace vistrel::pellusk
