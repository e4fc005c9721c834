#pragma once
// The exponentials of the forward pass (the attention softmax, the SwiGLU gate), four lanes at a
// time in the compiler's generic vectors (SSE on x86-64): a scalar std::exp per element was a
// large share of the time the pass spends outside its matrix products. Accurate to about 2 ulp
// (range reduction by ln 2 in two parts, a degree-6 polynomial); results that would be subnormal
// (x below about -87.3) are 0, above 88.37 infinity, a NaN stays a NaN.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace vistrel::pellusk::detail {

using f4 = float __attribute__((vector_size(16)));
using i4 = std::int32_t __attribute__((vector_size(16)));

inline constexpr std::size_t kLanes = 4;

[[gnu::always_inline]] inline f4 splat(float v) { return f4{v, v, v, v}; }

[[gnu::always_inline]] inline f4 load4(const float* p) {
  f4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline void store4(float* p, f4 v) { std::memcpy(p, &v, sizeof v); }

[[gnu::always_inline]] inline f4 exp4(f4 x) {
  const f4 hi = splat(88.3762626647949f), lo = splat(-88.3762626647949f);
  const i4 over = x > hi, under = x < lo;
  x = over ? hi : x;
  x = under ? lo : x;
  // n = round(x / ln 2), as floor(x·log2(e) + 0.5).
  f4 fx = x * splat(1.44269504088896341f) + splat(0.5f);
  f4 whole = __builtin_convertvector(__builtin_convertvector(fx, i4), f4);
  whole = whole > fx ? whole - splat(1.0f) : whole;
  x = x - whole * splat(0.693359375f) - whole * splat(-2.12194440e-4f);
  const f4 z = x * x;
  f4 y = splat(1.9875691500e-4f);
  y = y * x + splat(1.3981999507e-3f);
  y = y * x + splat(8.3334519073e-3f);
  y = y * x + splat(4.1665795894e-2f);
  y = y * x + splat(1.6666665459e-1f);
  y = y * x + splat(5.0000001201e-1f);
  y = y * z + x + splat(1.0f);
  i4 bits = (__builtin_convertvector(whole, i4) + 127) << 23;
  f4 scale;
  std::memcpy(&scale, &bits, sizeof scale);
  y = y * scale;
  y = under ? splat(0.0f) : y;
  return over ? splat(std::numeric_limits<float>::infinity()) : y;
}

// The sum of x[i]² for i < n, in four running sums.
inline float sum_of_squares(const float* x, std::size_t n) {
  f4 acc = splat(0.0f);
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const f4 v = load4(x + i);
    acc += v * v;
  }
  float sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  for (; i < n; ++i) sum += x[i] * x[i];
  return sum;
}

// r[j] += add[j] for j < n; returns the largest of `start` and the new r[j] (a NaN never wins,
// as with std::max(largest, r[j]) in order).
inline float add_and_max(float* r, const float* add, std::size_t n, float start) {
  f4 m = splat(start);
  std::size_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    const f4 v = load4(r + j) + load4(add + j);
    store4(r + j, v);
    m = m < v ? v : m;
  }
  float mx = start;
  for (std::size_t l = 0; l < kLanes; ++l) mx = std::max(mx, m[l]);
  for (; j < n; ++j) {
    r[j] += add[j];
    mx = std::max(mx, r[j]);
  }
  return mx;
}

// r[j] = exp(r[j] - shift) for j < n; returns their sum.
inline float exp_shifted_sum(float* r, std::size_t n, float shift) {
  const f4 s = splat(shift);
  f4 acc = splat(0.0f);
  std::size_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    const f4 e = exp4(load4(r + j) - s);
    store4(r + j, e);
    acc += e;
  }
  float sum = 0.0f;
  for (std::size_t l = 0; l < kLanes; ++l) sum += acc[l];
  if (j < n) {
    // The tail through the same lanes (the unused ones exp(-inf) = 0).
    f4 tail = splat(-std::numeric_limits<float>::infinity());
    std::memcpy(&tail, r + j, (n - j) * sizeof(float));
    tail = exp4(tail - s);
    std::memcpy(r + j, &tail, (n - j) * sizeof(float));
    for (std::size_t l = 0; l < n - j; ++l) sum += tail[l];
  }
  return sum;
}

// out[i] = SwiGLU(gate in[i] + bias[i], linear in[inter + i] + bias[inter + i]) for i < inter: the
// gate cut at `clamp`, the linear part to ±`clamp`, gate · σ(alpha · gate) · (linear + 1).
inline void swiglu_row(const float* in, const float* bias, float* out, std::size_t inter, float clamp, float alpha) {
  const f4 c = splat(clamp), neg_c = splat(-clamp), one = splat(1.0f), neg_alpha = splat(-alpha);
  auto lanes = [&](f4 g, f4 l) {
    g = g > c ? c : g;
    l = l > c ? c : l;
    l = l < neg_c ? neg_c : l;
    return g * (one / (one + exp4(neg_alpha * g))) * (l + one);
  };
  std::size_t i = 0;
  for (; i + kLanes <= inter; i += kLanes) {
    const f4 g = load4(in + i), l = load4(in + inter + i);
    store4(out + i, bias ? lanes(g + load4(bias + i), l + load4(bias + inter + i)) : lanes(g, l));
  }
  if (i < inter) {
    f4 g = splat(0.0f), l = splat(0.0f);
    std::memcpy(&g, in + i, (inter - i) * sizeof(float));
    std::memcpy(&l, in + inter + i, (inter - i) * sizeof(float));
    if (bias) {
      f4 bg = splat(0.0f), bl = splat(0.0f);
      std::memcpy(&bg, bias + i, (inter - i) * sizeof(float));
      std::memcpy(&bl, bias + inter + i, (inter - i) * sizeof(float));
      g += bg;
      l += bl;
    }
    const f4 o = lanes(g, l);
    std::memcpy(out + i, &o, (inter - i) * sizeof(float));
  }
}

}  // namespace vistrel::pellusk::detail
