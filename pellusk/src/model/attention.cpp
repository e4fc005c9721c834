#include "vistrel/pellusk/model/attention.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <cblas.h>
#include <fmt/format.h>

#include "vistrel/pellusk/lib.hpp"

#include "../vector_math.hpp"

namespace vistrel::pellusk {
namespace {

constexpr float kLn2 = static_cast<float>(0.6931471805599453);
constexpr float kPaddingScale = 1e30f;

}  // namespace

bool context_band_applies(const AttentionBlock& block, std::size_t t) {
  return block.band_enabled && !(t <= block.left_context && t <= block.right_context);
}

std::optional<Tensor> context_band_mask(const AttentionBlock& block, std::size_t t) {
  if (!context_band_applies(block, t)) return std::nullopt;
  Tensor mask = Tensor::zeros({t, t});
  float* m = mask.mutable_data();
  const float neg = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < t; ++i) {
    for (std::size_t j = 0; j < t; ++j) {
      const bool inside = (i >= j) ? (i - j <= block.left_context) : (j - i <= block.right_context);
      m[i * t + j] = inside ? 0.0f : neg;
    }
  }
  return mask;
}

std::expected<Tensor, PelluskError> padding_bias(const Tensor& attention_mask, std::size_t k, std::size_t g,
                                                 std::size_t b, std::size_t t, Tensor scores) {
  if (attention_mask.shape() != Shape{b, t}) {
    return std::unexpected(
        tensor_error(fmt::format("attention_mask {} does not fit [{}, {}]", shape_text(attention_mask.shape()), b, t)));
  }
  if (scores.shape() != Shape{b, k, g, t, t} || scores.mutable_data() == nullptr) {
    return std::unexpected(tensor_error(
        fmt::format("scores {} do not fit [{}, {}, {}, {}, {}]", shape_text(scores.shape()), b, k, g, t, t)));
  }
  float* s = scores.mutable_data();
  const float* m = attention_mask.data();
  for (std::size_t bi = 0; bi < b; ++bi) {
    for (std::size_t row = 0; row < k * g * t; ++row) {
      float* r = s + (bi * k * g * t + row) * t;
      for (std::size_t j = 0; j < t; ++j) r[j] += (m[bi * t + j] - 1.0f) * kPaddingScale;
    }
  }
  return scores;
}

std::expected<Tensor, PelluskError> attention_forward(const AttentionBlock& blk, const Tensor& x,
                                                      const Tensor& attention_mask) {
  if (x.rank() != 3)
    return std::unexpected(tensor_error(fmt::format("attention input {} is not [B, T, H]", shape_text(x.shape()))));
  const std::size_t b = x.dim(0), t = x.dim(1);
  const std::size_t n = blk.num_heads, kh = blk.num_kv_heads, g = blk.group, d = blk.head_dim;
  if (kh == 0 || g * kh != n || blk.rope == nullptr)
    return std::unexpected(tensor_error("attention block is not set up"));
  if (blk.sinks.shape() != Shape{n}) {
    return std::unexpected(tensor_error(fmt::format("sinks {} do not fit [{}]", shape_text(blk.sinks.shape()), n)));
  }
  VISTREL_TRY(auto normed, rms_norm(x, blk.norm));
  // The biases are added where the products are next read (the split here, the residual below):
  // one pass over each result instead of two.
  const std::size_t width = (n + 2 * kh) * d;
  if (blk.qkv_bias.shape() != Shape{width} || blk.out_bias.shape() != Shape{x.dim(2)}) {
    return std::unexpected(
        tensor_error(fmt::format("attention biases {} and {} do not fit [{}] and [{}]",
                                 shape_text(blk.qkv_bias.shape()), shape_text(blk.out_bias.shape()), width, x.dim(2))));
  }
  VISTREL_TRY(auto qkv, linear(normed, blk.qkv_weight, nullptr));
  if (qkv.dim(2) != width) {
    return std::unexpected(tensor_error(fmt::format("qkv width {} is not {}", qkv.dim(2), width)));
  }
  // Split into q, k and v, each contiguous.
  const std::size_t rows = b * t, qw = n * d, kw = kh * d;
  Tensor q = Tensor::uninitialized({b, t, qw}), k = Tensor::uninitialized({b, t, kw}),
         v = Tensor::uninitialized({b, t, kw});
  const float* qkv_bias = blk.qkv_bias.data();
  for (std::size_t r = 0; r < rows; ++r) {
    const float* src = qkv.data() + r * width;
    float* qr = q.mutable_data() + r * qw;
    float* kr = k.mutable_data() + r * kw;
    float* vr = v.mutable_data() + r * kw;
    for (std::size_t c = 0; c < qw; ++c) qr[c] = src[c] + qkv_bias[c];
    for (std::size_t c = 0; c < kw; ++c) kr[c] = src[qw + c] + qkv_bias[qw + c];
    for (std::size_t c = 0; c < kw; ++c) vr[c] = src[qw + kw + c] + qkv_bias[qw + kw + c];
  }
  VISTREL_TRY(auto rotated, rope_qk(*blk.rope, q, k));
  q = std::move(rotated.first);
  k = std::move(rotated.second);
  for (float *p = q.mutable_data(), *e = p + q.numel(); p != e; ++p) *p *= blk.qk_scale;
  for (float *p = k.mutable_data(), *e = p + k.numel(); p != e; ++p) *p *= blk.qk_scale;

  // scores [B, K, G, T, T]: query head h·G + gi uses key/value head h.
  Tensor scores = d > 0 ? Tensor::uninitialized({b, kh, g, t, t}) : Tensor::zeros({b, kh, g, t, t});
  float* s = scores.mutable_data();
  for (std::size_t bi = 0; bi < b; ++bi) {
    for (std::size_t h = 0; h < kh; ++h) {
      for (std::size_t gi = 0; gi < g; ++gi) {
        const std::size_t head = h * g + gi;
        float* out = s + ((bi * kh + h) * g + gi) * t * t;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(t), static_cast<int>(t),
                    static_cast<int>(d), blk.score_scale, q.data() + bi * t * qw + head * d, static_cast<int>(qw),
                    k.data() + bi * t * kw + h * d, static_cast<int>(kw), 0.0f, out, static_cast<int>(t));
      }
    }
  }
  if (attention_mask.shape() != Shape{b, t}) {
    return std::unexpected(
        tensor_error(fmt::format("attention_mask {} does not fit [{}, {}]", shape_text(attention_mask.shape()), b, t)));
  }

  // The band, the padding bias and the softmax over the keys and the sink column in one pass per
  // row, as context_band_mask and padding_bias would add them: a key outside the band is minus
  // infinity, so its weight is 0 and it is left out of the maximum and the sum. The sink's share
  // is dropped.
  const bool banded = context_band_applies(blk, t);
  std::vector<float> sink(n), pad(t);
  for (std::size_t i = 0; i < n; ++i) sink[i] = blk.sinks.data()[i] * kLn2;
  for (std::size_t bi = 0; bi < b; ++bi) {
    const float* m = attention_mask.data() + bi * t;
    for (std::size_t j = 0; j < t; ++j) pad[j] = (m[j] - 1.0f) * kPaddingScale;
    for (std::size_t head = 0; head < n; ++head) {
      float* plane = s + (bi * n + head) * t * t;
      for (std::size_t i = 0; i < t; ++i) {
        float* r = plane + i * t;
        std::size_t lo = 0, hi = t;
        if (banded) {
          lo = i > blk.left_context ? i - blk.left_context : 0;
          hi = blk.right_context < t - i ? i + blk.right_context + 1 : t;
        }
        std::fill(r, r + lo, 0.0f);
        std::fill(r + hi, r + t, 0.0f);
        const float mx = detail::add_and_max(r + lo, pad.data() + lo, hi - lo, sink[head]);
        const float sum = std::exp(sink[head] - mx) + detail::exp_shifted_sum(r + lo, hi - lo, mx);
        const float inv = 1.0f / sum;
        for (std::size_t j = lo; j < hi; ++j) r[j] *= inv;
      }
    }
  }
  // Weighted values, heads laid out h·G + g on the last axis.
  Tensor mixed = t > 0 && d > 0 ? Tensor::uninitialized({b, t, qw}) : Tensor::zeros({b, t, qw});
  for (std::size_t bi = 0; bi < b; ++bi) {
    for (std::size_t h = 0; h < kh; ++h) {
      for (std::size_t gi = 0; gi < g; ++gi) {
        const std::size_t head = h * g + gi;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(t), static_cast<int>(d),
                    static_cast<int>(t), 1.0f, s + (bi * n + head) * t * t, static_cast<int>(t),
                    v.data() + bi * t * kw + h * d, static_cast<int>(kw), 0.0f,
                    mixed.mutable_data() + bi * t * qw + head * d, static_cast<int>(qw));
      }
    }
  }
  VISTREL_TRY(auto out, linear(mixed, blk.out_weight, nullptr));
  if (out.shape() != x.shape()) {
    return std::unexpected(
        tensor_error(fmt::format("attention output {} is not {}", shape_text(out.shape()), shape_text(x.shape()))));
  }
  float* o = out.mutable_data();
  const float* xd = x.data();
  const float* out_bias = blk.out_bias.data();
  const std::size_t hw = x.dim(2);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < hw; ++c) o[r * hw + c] = (o[r * hw + c] + out_bias[c]) + xd[r * hw + c];
  }
  return out;
}

}  // namespace vistrel::pellusk
