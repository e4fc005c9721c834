#pragma once
// The exponentials of the forward pass (the attention softmax, the SwiGLU gate) and its other
// row passes, several lanes at a time in the compiler's generic vectors: four (SSE) everywhere,
// eight with AVX2 and FMA where the processor has them (chosen once at run time). A scalar
// std::exp per element was a large share of the time the pass spends outside its matrix
// products. The exponential is accurate to about 2 ulp (range reduction by ln 2 in two parts, a
// degree-6 polynomial); results that would be subnormal (x below about -87.3) are 0, above 88.37
// infinity, a NaN stays a NaN. The eight-lane helpers are always inlined into the AVX2 functions,
// so no call passes their vectors (hence -Wno-psabi where this is included).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace vistrel::pellusk::detail {

using f4 = float __attribute__((vector_size(16)));
using f8 = float __attribute__((vector_size(32)));

template <class V>
inline constexpr std::size_t kLanesOf = sizeof(V) / sizeof(float);

template <class V>
[[gnu::always_inline]] inline V splat(float v) {
  return V{} + v;
}

template <class V>
[[gnu::always_inline]] inline V load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
[[gnu::always_inline]] inline void store(float* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// The first n (< lanes) values of p, the other lanes `fill`.
template <class V>
[[gnu::always_inline]] inline V load_part(const float* p, std::size_t n, float fill) {
  V v = splat<V>(fill);
  std::memcpy(&v, p, n * sizeof(float));
  return v;
}

template <class V>
[[gnu::always_inline]] inline V exp_lanes(V x) {
  using I = decltype(x < x);
  const V hi = splat<V>(88.3762626647949f), lo = splat<V>(-88.3762626647949f);
  const I over = x > hi, under = x < lo;
  x = over ? hi : x;
  x = under ? lo : x;
  // n = round(x / ln 2), as floor(x·log2(e) + 0.5).
  const V fx = x * splat<V>(1.44269504088896341f) + splat<V>(0.5f);
  V whole = __builtin_convertvector(__builtin_convertvector(fx, I), V);
  whole = whole > fx ? whole - splat<V>(1.0f) : whole;
  x = x - whole * splat<V>(0.693359375f) - whole * splat<V>(-2.12194440e-4f);
  const V z = x * x;
  V y = splat<V>(1.9875691500e-4f);
  y = y * x + splat<V>(1.3981999507e-3f);
  y = y * x + splat<V>(8.3334519073e-3f);
  y = y * x + splat<V>(4.1665795894e-2f);
  y = y * x + splat<V>(1.6666665459e-1f);
  y = y * x + splat<V>(5.0000001201e-1f);
  y = y * z + x + splat<V>(1.0f);
  const I bits = (__builtin_convertvector(whole, I) + 127) << 23;
  V scale;
  std::memcpy(&scale, &bits, sizeof scale);
  y = y * scale;
  y = under ? splat<V>(0.0f) : y;
  return over ? splat<V>(std::numeric_limits<float>::infinity()) : y;
}

template <class V>
[[gnu::always_inline]] inline float exp_shifted_sum_lanes(float* r, std::size_t n, float shift) {
  constexpr std::size_t lanes = kLanesOf<V>;
  const V s = splat<V>(shift);
  V acc = splat<V>(0.0f);
  std::size_t j = 0;
  for (; j + lanes <= n; j += lanes) {
    const V e = exp_lanes(load<V>(r + j) - s);
    store(r + j, e);
    acc += e;
  }
  float sum = 0.0f;
  for (std::size_t l = 0; l < lanes; ++l) sum += acc[l];
  if (j < n) {
    // The tail through the same lanes (the unused ones exp(-inf) = 0).
    const V tail = exp_lanes(load_part<V>(r + j, n - j, -std::numeric_limits<float>::infinity()) - s);
    std::memcpy(r + j, &tail, (n - j) * sizeof(float));
    for (std::size_t l = 0; l < n - j; ++l) sum += tail[l];
  }
  return sum;
}

template <class V>
[[gnu::always_inline]] inline V swiglu_lanes(V g, V l, float clamp, float alpha) {
  const V c = splat<V>(clamp), neg_c = splat<V>(-clamp), one = splat<V>(1.0f);
  g = g > c ? c : g;
  l = l > c ? c : l;
  l = l < neg_c ? neg_c : l;
  return g * (one / (one + exp_lanes(splat<V>(-alpha) * g))) * (l + one);
}

template <class V>
[[gnu::always_inline]] inline void swiglu_row_lanes(const float* in, const float* bias, float* out, std::size_t inter,
                                                    float clamp, float alpha) {
  constexpr std::size_t lanes = kLanesOf<V>;
  std::size_t i = 0;
  for (; i + lanes <= inter; i += lanes) {
    V g = load<V>(in + i), l = load<V>(in + inter + i);
    if (bias) {
      g += load<V>(bias + i);
      l += load<V>(bias + inter + i);
    }
    store(out + i, swiglu_lanes(g, l, clamp, alpha));
  }
  if (i < inter) {
    const std::size_t left = inter - i;
    V g = load_part<V>(in + i, left, 0.0f), l = load_part<V>(in + inter + i, left, 0.0f);
    if (bias) {
      g += load_part<V>(bias + i, left, 0.0f);
      l += load_part<V>(bias + inter + i, left, 0.0f);
    }
    const V o = swiglu_lanes(g, l, clamp, alpha);
    std::memcpy(out + i, &o, left * sizeof(float));
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VISTREL_PELLUSK_AVX2 1
[[gnu::target("avx2,fma")]] inline float exp_shifted_sum_avx2(float* r, std::size_t n, float shift) {
  return exp_shifted_sum_lanes<f8>(r, n, shift);
}
[[gnu::target("avx2,fma")]] inline void swiglu_row_avx2(const float* in, const float* bias, float* out,
                                                        std::size_t inter, float clamp, float alpha) {
  swiglu_row_lanes<f8>(in, bias, out, inter, clamp, alpha);
}
inline bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}
#endif

// r[j] = exp(r[j] - shift) for j < n; returns their sum.
inline float exp_shifted_sum(float* r, std::size_t n, float shift) {
#ifdef VISTREL_PELLUSK_AVX2
  if (has_avx2()) return exp_shifted_sum_avx2(r, n, shift);
#endif
  return exp_shifted_sum_lanes<f4>(r, n, shift);
}

// out[i] = SwiGLU(gate in[i] + bias[i], linear in[inter + i] + bias[inter + i]) for i < inter (no
// bias when it is null): the gate cut at `clamp`, the linear part to ±`clamp`,
// gate · σ(alpha · gate) · (linear + 1).
inline void swiglu_row(const float* in, const float* bias, float* out, std::size_t inter, float clamp, float alpha) {
#ifdef VISTREL_PELLUSK_AVX2
  if (has_avx2()) return swiglu_row_avx2(in, bias, out, inter, clamp, alpha);
#endif
  swiglu_row_lanes<f4>(in, bias, out, inter, clamp, alpha);
}

// The sum of x[i]² for i < n, in four running sums.
inline float sum_of_squares(const float* x, std::size_t n) {
  f4 acc = splat<f4>(0.0f);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const f4 v = load<f4>(x + i);
    acc += v * v;
  }
  float sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  for (; i < n; ++i) sum += x[i] * x[i];
  return sum;
}

// r[j] += add[j] for j < n; returns the largest of `start` and the new r[j] (a NaN never wins,
// as with std::max(largest, r[j]) in order).
inline float add_and_max(float* r, const float* add, std::size_t n, float start) {
  f4 m = splat<f4>(start);
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const f4 v = load<f4>(r + j) + load<f4>(add + j);
    store(r + j, v);
    m = m < v ? v : m;
  }
  float mx = start;
  for (std::size_t l = 0; l < 4; ++l) mx = std::max(mx, m[l]);
  for (; j < n; ++j) {
    r[j] += add[j];
    mx = std::max(mx, r[j]);
  }
  return mx;
}

}  // namespace vistrel::pellusk::detail
