#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>
#include <vector>

#include <cblas.h>
#include <fmt/format.h>

#include "vistrel/pellusk/lib.hpp"

#include "../vector_math.hpp"

namespace vistrel::pellusk {
namespace {

constexpr float kClamp = 7.0f;
constexpr float kAlpha = static_cast<float>(1.7020000219345093);

std::expected<void, PelluskError> expect_shape(const Tensor& t, std::string_view what, const Shape& want) {
  if (t.shape() == want) return {};
  return std::unexpected(
      tensor_error(fmt::format("moe {} has shape {}, expected {}", what, shape_text(t.shape()), shape_text(want))));
}

}  // namespace

std::expected<Tensor, PelluskError> swiglu(const Tensor& h) {
  if (h.rank() == 0 || h.shape().back() % 2 != 0) {
    return std::unexpected(tensor_error(fmt::format("swiglu input {} has no even last axis", shape_text(h.shape()))));
  }
  const std::size_t two_i = h.shape().back(), inter = two_i / 2;
  Shape shape = h.shape();
  shape.back() = inter;
  Tensor out = Tensor::uninitialized(shape);
  const std::size_t rows = two_i == 0 ? 0 : h.numel() / two_i;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* in = h.data() + r * two_i;
    float* o = out.mutable_data() + r * inter;
    detail::swiglu_row(in, nullptr, o, inter, kClamp, kAlpha);
  }
  return out;
}

std::expected<Tensor, PelluskError> moe_forward(const MoeBlock& blk, const Tensor& x) {
  if (x.rank() != 3)
    return std::unexpected(tensor_error(fmt::format("moe input {} is not [B, T, H]", shape_text(x.shape()))));
  const std::size_t h = blk.hidden_size, inter = blk.intermediate_size, k = blk.experts_per_token;
  const std::size_t e_count = blk.gate_weight.rank() == 2 ? blk.gate_weight.dim(0) : 0;
  VISTREL_TRY(auto t, rms_norm(x, blk.norm));
  VISTREL_TRY(auto r, linear(t, blk.gate_weight, &blk.gate_bias));
  if (e_count == 0) return std::unexpected(tensor_error("empty last-dim in arg-sort"));
  if (k > e_count) {
    return std::unexpected(tensor_error(fmt::format("topk: {} experts asked of {}", k, e_count)));
  }
  if (x.dim(2) != h)
    return std::unexpected(tensor_error(fmt::format("moe input {} does not fit H {}", shape_text(x.shape()), h)));
  VISTREL_TRY_VOID(expect_shape(blk.swiglu_weight, "swiglu.weight", {e_count, h, 2 * inter}));
  VISTREL_TRY_VOID(expect_shape(blk.swiglu_bias, "swiglu.bias", {e_count, 2 * inter}));
  VISTREL_TRY_VOID(expect_shape(blk.out_weight, "out.weight", {e_count, inter, h}));
  VISTREL_TRY_VOID(expect_shape(blk.out_bias, "out.bias", {e_count, h}));
  if (h > INT_MAX || 2 * inter > INT_MAX) return std::unexpected(tensor_error("moe: dimensions too large"));

  const std::size_t rows = x.dim(0) * x.dim(1);
  // Selection and weights per token; then the tokens of each expert as one batch.
  std::vector<std::vector<std::pair<std::size_t, float>>> by_expert(e_count);
  std::vector<std::size_t> order(e_count);
  std::vector<float> w(k);
  for (std::size_t row = 0; row < rows; ++row) {
    const float* logits = r.data() + row * e_count;
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return logits[a] > logits[b]; });
    float mx = logits[order[0]];
    float sum = 0.0f;
    for (std::size_t j = 0; j < k; ++j) {
      w[j] = std::exp(logits[order[j]] - mx);
      sum += w[j];
    }
    for (std::size_t j = 0; j < k; ++j) by_expert[order[j]].emplace_back(row, w[j] / sum);
  }
  // The residual first; each token's experts add their weighted outputs to it.
  Tensor out = Tensor::uninitialized({rows, h});
  std::copy_n(x.data(), rows * h, out.mutable_data());
  float* od = out.mutable_data();
  // Scratch kept per thread: fresh megabytes for every block cost more in page faults than the products.
  thread_local std::vector<float> a, hid, act, res;
  for (std::size_t e = 0; e < e_count; ++e) {
    const auto& tokens = by_expert[e];
    if (tokens.empty()) continue;
    const std::size_t m = tokens.size();
    a.resize(m * h);
    for (std::size_t i = 0; i < m; ++i) std::copy_n(t.data() + tokens[i].first * h, h, a.data() + i * h);
    // The products alone; their biases are added as they are read (SwiGLU, the weighted sum).
    hid.resize(m * 2 * inter);
    if (inter > 0) {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(2 * inter),
                  static_cast<int>(h), 1.0f, a.data(), static_cast<int>(h),
                  blk.swiglu_weight.data() + e * h * 2 * inter, static_cast<int>(2 * inter), 0.0f, hid.data(),
                  static_cast<int>(2 * inter));
    }
    act.resize(m * inter);
    const float* sb = blk.swiglu_bias.data() + e * 2 * inter;
    for (std::size_t i = 0; i < m; ++i) {
      detail::swiglu_row(hid.data() + i * 2 * inter, sb, act.data() + i * inter, inter, kClamp, kAlpha);
    }
    res.resize(m * h);
    const float* ob = blk.out_bias.data() + e * h;
    if (inter > 0) {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(h),
                  static_cast<int>(inter), 1.0f, act.data(), static_cast<int>(inter),
                  blk.out_weight.data() + e * inter * h, static_cast<int>(h), 0.0f, res.data(), static_cast<int>(h));
    } else {
      std::fill(res.begin(), res.end(), 0.0f);
    }
    for (std::size_t i = 0; i < m; ++i) {
      float* dst = od + tokens[i].first * h;
      const float wt = tokens[i].second;
      const float* ri = res.data() + i * h;
      for (std::size_t j = 0; j < h; ++j) dst[j] += wt * (ri[j] + ob[j]);
    }
  }
  return out.reshape(x.shape());
}

}  // namespace vistrel::pellusk
