// The engine's kernels against plain double-precision references on random inputs of odd sizes,
// with the pool at one and at several threads; the pool's configuration and work split; the
// BF16 weight cache's limit rules and its per-context entries.
#include "qwen_kernels.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/testing/scoped_env.hpp"

#include "qwen_platform.h"

namespace {

using Floats = std::vector<float>;
using Bf16s = std::vector<std::uint16_t>;

std::mt19937& rng() {
  static std::mt19937 g(20261217);
  return g;
}

Floats random_floats(std::size_t n, float scale = 1.0f) {
  std::uniform_real_distribution<float> d(-scale, scale);
  Floats v(n);
  for (auto& x : v) x = d(rng());
  return v;
}

std::uint16_t to_bf16(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return static_cast<std::uint16_t>(bits >> 16);
}

Bf16s random_bf16(std::size_t n) {
  Bf16s v(n);
  for (auto& x : v) x = to_bf16(random_floats(1)[0]);
  return v;
}

double widen(std::uint16_t v) { return bf16_to_f32(v); }

// Y [rows][out] = X [rows][in] x W^T + b, in double.
std::vector<double> ref_linear(const Floats& X, const std::vector<double>& W, const Floats* b, int rows, int in,
                               int out) {
  std::vector<double> Y(static_cast<std::size_t>(rows) * out);
  for (int r = 0; r < rows; ++r) {
    for (int j = 0; j < out; ++j) {
      double s = b ? (*b)[j] : 0.0;
      for (int i = 0; i < in; ++i) s += X[r * in + i] * W[static_cast<std::size_t>(j) * in + i];
      Y[static_cast<std::size_t>(r) * out + j] = s;
    }
  }
  return Y;
}

std::vector<double> widen_all(const Bf16s& W) {
  std::vector<double> w(W.size());
  for (std::size_t i = 0; i < W.size(); ++i) w[i] = widen(W[i]);
  return w;
}

template <class A, class B>
void expect_near_all(const A& got, const B& want, double tol, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tol * (1 + std::fabs(static_cast<double>(want[i])))) << what << " at " << i;
  }
}

// Every kernel test runs with no workers and with a pool whose parts do not divide the sizes.
class QwenKernels : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { qwen_configure_threads(GetParam()); }
  void TearDown() override { qwen_configure_threads(1); }
};

TEST_P(QwenKernels, Bf16MatrixVectorProducts) {
  for (int in : {1, 7, 33, 131}) {
    const int out = 37;
    const Bf16s W = random_bf16(static_cast<std::size_t>(out) * in);
    const Floats x = random_floats(in), bias = random_floats(out);
    const auto Wd = widen_all(W);
    const auto want = ref_linear(x, Wd, &bias, 1, in, out);
    const auto want_nobias = ref_linear(x, Wd, nullptr, 1, in, out);

    // A range of rows, odd at both ends, with the bias; rows outside stay untouched.
    Floats got(out, 99.0f);
    matvec_bf16(got.data(), x.data(), W.data(), bias.data(), in, 3, 30);
    for (int j = 0; j < out; ++j) {
      if (j < 3 || j >= 30) {
        EXPECT_EQ(got[j], 99.0f);
      } else {
        EXPECT_NEAR(got[j], want[j], 1e-4 * (1 + std::fabs(want[j]))) << in << " row " << j;
      }
    }

    Floats y(out);
    ASSERT_EQ(linear_bf16(nullptr, y.data(), x.data(), W.data(), 1, in, out), 0);
    expect_near_all(y, want_nobias, 1e-4, "linear_bf16 one row");
  }
}

TEST_P(QwenKernels, Bf16ProductOfSeveralRowsGoesThroughTheCache) {
  const int rows = 5, in = 45, out = 23;
  const Bf16s W = random_bf16(static_cast<std::size_t>(out) * in);
  const Floats X = random_floats(static_cast<std::size_t>(rows) * in);
  qwen_bf16_cache* cache = qwen_bf16_cache_new();
  Floats Y(static_cast<std::size_t>(rows) * out);
  ASSERT_EQ(linear_bf16(cache, Y.data(), X.data(), W.data(), rows, in, out), 0);
  expect_near_all(Y, ref_linear(X, widen_all(W), nullptr, rows, in, out), 1e-4, "linear_bf16 rows");
  qwen_bf16_cache_free(cache);
}

TEST_P(QwenKernels, QkvInOnePassMatchesThreeProducts) {
  const int in = 57, q_out = 41, kv_out = 19;
  const Bf16s Wq = random_bf16(q_out * in), Wk = random_bf16(kv_out * in), Wv = random_bf16(kv_out * in);
  const Floats x = random_floats(in);
  Floats q(q_out), k(kv_out), v(kv_out);
  matvec_bf16_qkv(q.data(), k.data(), v.data(), x.data(), Wq.data(), Wk.data(), Wv.data(), in, q_out, kv_out);
  expect_near_all(q, ref_linear(x, widen_all(Wq), nullptr, 1, in, q_out), 1e-4, "q");
  expect_near_all(k, ref_linear(x, widen_all(Wk), nullptr, 1, in, kv_out), 1e-4, "k");
  expect_near_all(v, ref_linear(x, widen_all(Wv), nullptr, 1, in, kv_out), 1e-4, "v");
}

TEST_P(QwenKernels, ArgMaxFindsTheBestRowAndTiesGoToTheLowest) {
  const int rows = 103, in = 35;
  Bf16s E = random_bf16(static_cast<std::size_t>(rows) * in);
  const Floats x = random_floats(in);
  const auto scores = ref_linear(x, widen_all(E), nullptr, 1, in, rows);
  int want = 0;
  for (int j = 1; j < rows; ++j) {
    if (scores[j] > scores[want]) want = j;
  }
  EXPECT_EQ(argmax_logits_bf16(x.data(), E.data(), rows, in), want);

  // Rows 5 and 9 (and, across any split, 70) share the best score: row 5 wins whichever parts
  // they fall in.
  Bf16s tie(static_cast<std::size_t>(rows) * in, 0);
  Floats ones(in, 1.0f);
  for (int row : {9, 70, 5}) {
    for (int i = 0; i < in; ++i) tie[static_cast<std::size_t>(row) * in + i] = to_bf16(0.5f);
  }
  EXPECT_EQ(argmax_logits_bf16(ones.data(), tie.data(), rows, in), 5);
  int best = -1;
  float score = 0;
  argmax_rows_bf16(ones.data(), tie.data(), in, 6, rows, &best, &score);
  EXPECT_EQ(best, 9);
  EXPECT_FLOAT_EQ(score, 0.5f * in);
}

TEST_P(QwenKernels, F32ProductsAndConvolution) {
  const int rows = 7, in = 29, out = 13;
  const Floats X = random_floats(rows * in), W = random_floats(out * in), b = random_floats(out);
  const std::vector<double> Wd(W.begin(), W.end());
  Floats Y(rows * out);
  linear_f32(Y.data(), X.data(), W.data(), b.data(), rows, in, out);
  expect_near_all(Y, ref_linear(X, Wd, &b, rows, in, out), 1e-5, "linear_f32");
  linear_f32_nobias(Y.data(), X.data(), W.data(), rows, in, out);
  expect_near_all(Y, ref_linear(X, Wd, nullptr, rows, in, out), 1e-5, "linear_f32_nobias");

  // Stride 2 and a zero border over an image whose sides are odd.
  const int ic = 3, oc = 5, h = 11, w = 9, k = 3, s = 2, p = 1;
  const int oh = (h + 2 * p - k) / s + 1, ow = (w + 2 * p - k) / s + 1;
  const Floats img = random_floats(ic * h * w), K = random_floats(oc * ic * k * k), bias = random_floats(oc);
  Floats got(oc * oh * ow);
  ASSERT_EQ(conv2d_f32(got.data(), img.data(), K.data(), bias.data(), ic, oc, h, w, k, k, s, p), 0);
  std::vector<double> want(got.size());
  for (int o = 0; o < oc; ++o) {
    for (int y = 0; y < oh; ++y) {
      for (int xx = 0; xx < ow; ++xx) {
        double acc = bias[o];
        for (int c = 0; c < ic; ++c) {
          for (int ky = 0; ky < k; ++ky) {
            for (int kx = 0; kx < k; ++kx) {
              const int iy = y * s - p + ky, ix = xx * s - p + kx;
              if (iy < 0 || iy >= h || ix < 0 || ix >= w) continue;
              acc += img[(c * h + iy) * w + ix] * K[((o * ic + c) * k + ky) * k + kx];
            }
          }
        }
        want[(o * oh + y) * ow + xx] = acc;
      }
    }
  }
  expect_near_all(got, want, 1e-5, "conv2d_f32");
}

TEST_P(QwenKernels, NormsAndActivations) {
  const int rows = 3, dim = 37, heads = 3, hd = 12;
  const Floats x = random_floats(rows * dim, 3.0f), w = random_floats(dim), b = random_floats(dim);
  const float eps = 1e-5f;
  Floats ln(x.size()), rms(x.size());
  layer_norm_rows(ln.data(), x.data(), w.data(), b.data(), rows, dim, eps);
  rms_norm_rows(rms.data(), x.data(), w.data(), rows, dim, eps);
  for (int r = 0; r < rows; ++r) {
    double mean = 0, var = 0, ss = 0;
    for (int i = 0; i < dim; ++i) mean += x[r * dim + i];
    mean /= dim;
    for (int i = 0; i < dim; ++i) {
      var += (x[r * dim + i] - mean) * (x[r * dim + i] - mean);
      ss += x[r * dim + i] * double(x[r * dim + i]);
    }
    var /= dim;
    for (int i = 0; i < dim; ++i) {
      EXPECT_NEAR(ln[r * dim + i], (x[r * dim + i] - mean) / std::sqrt(var + eps) * w[i] + b[i], 1e-4);
      EXPECT_NEAR(rms[r * dim + i], x[r * dim + i] * w[i] / std::sqrt(ss / dim + eps), 1e-4);
    }
  }

  // Per head, in place, one weight vector for all heads.
  Floats hx = random_floats(rows * heads * hd, 2.0f), hw = random_floats(hd);
  const Floats before = hx;
  rms_norm_heads(hx.data(), hw.data(), rows, heads, hd, 1e-6f);
  for (int s = 0; s < rows * heads; ++s) {
    double ss = 0;
    for (int i = 0; i < hd; ++i) ss += before[s * hd + i] * double(before[s * hd + i]);
    for (int i = 0; i < hd; ++i) {
      EXPECT_NEAR(hx[s * hd + i], before[s * hd + i] * hw[i] / std::sqrt(ss / hd + 1e-6), 1e-4);
    }
  }

  Floats g = random_floats(41, 4.0f);
  const Floats g0 = g;
  gelu_tanh(g.data(), g.size());
  for (std::size_t i = 0; i < g.size(); ++i) {
    const double v = g0[i];
    EXPECT_NEAR(g[i], v * 0.5 * (1 + std::tanh(0.7978846 * (v + 0.044715 * v * v * v))), 1e-5);
  }

  // SwiGLU with its own output (wide enough to be split over the pool) and in place.
  for (int width : {5, 301}) {
    const Floats in = random_floats(static_cast<std::size_t>(rows) * 2 * width, 4.0f);
    std::vector<double> want(static_cast<std::size_t>(rows) * width);
    for (int r = 0; r < rows; ++r) {
      for (int j = 0; j < width; ++j) {
        const double a = in[(r * 2 * width) + 2 * j], u = in[(r * 2 * width) + 2 * j + 1];
        want[r * width + j] = a / (1 + std::exp(-a)) * u;
      }
    }
    Floats out(want.size());
    swiglu_pairs(out.data(), in.data(), rows, width);
    expect_near_all(out, want, 1e-5, "swiglu_pairs");
    Floats inplace = in;
    swiglu_pairs(inplace.data(), inplace.data(), rows, width);
    inplace.resize(want.size());
    expect_near_all(inplace, want, 1e-5, "swiglu_pairs in place");
  }
}

// Softmax attention of one query over keys [0, n), in double.
std::vector<double> ref_attend(const float* q, const float* k, const float* v, int n, std::size_t stride, int hd,
                               double scale) {
  std::vector<double> s(n), out(hd, 0.0);
  double m = -1e300, sum = 0;
  for (int j = 0; j < n; ++j) {
    double d = 0;
    for (int i = 0; i < hd; ++i) d += q[i] * double(k[j * stride + i]);
    s[j] = d * scale;
    m = std::max(m, s[j]);
  }
  for (int j = 0; j < n; ++j) sum += std::exp(s[j] - m);
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < hd; ++i) out[i] += std::exp(s[j] - m) / sum * v[j * stride + i];
  }
  return out;
}

TEST_P(QwenKernels, WindowedAttentionStaysInsideItsWindow) {
  // 105 rows over windows of 104: the last row attends only to itself.
  const int n = 105, heads = 3, hd = 8, window = 104;
  const std::size_t stride = heads * hd;
  const Floats q = random_floats(n * stride), k = random_floats(n * stride), v = random_floats(n * stride);
  Floats out(n * stride);
  window_attention(out.data(), q.data(), k.data(), v.data(), n, heads, hd, window, 0.35f);
  for (int i : {0, 50, 103, 104}) {
    const int w0 = i / window * window, len = std::min(n - w0, window);
    for (int h = 0; h < heads; ++h) {
      const auto want = ref_attend(&q[i * stride + h * hd], &k[w0 * stride + h * hd], &v[w0 * stride + h * hd], len,
                                   stride, hd, 0.35);
      for (int c = 0; c < hd; ++c) EXPECT_NEAR(out[i * stride + h * hd + c], want[c], 1e-5) << i << " " << h;
    }
  }
  for (std::size_t c = 0; c < stride; ++c) EXPECT_FLOAT_EQ(out[104 * stride + c], v[104 * stride + c]);
}

TEST_P(QwenKernels, CausalGroupedQueryAttention) {
  const int q_heads = 4, kv_heads = 2, hd = 16;
  const std::size_t qs = q_heads * hd, ks = kv_heads * hd;
  // A prefill block after 3 cached positions, and single steps below and above the 128-key
  // threshold of the pool.
  struct Case {
    int rows, start;
  };
  for (auto [rows, start] : {Case{5, 3}, Case{1, 20}, Case{1, 140}}) {
    const int positions = start + rows;
    const Floats q = random_floats(rows * qs), k = random_floats(positions * ks), v = random_floats(positions * ks);
    Floats out(rows * qs);
    gqa_causal_attention(out.data(), q.data(), k.data(), v.data(), rows, start, q_heads, kv_heads, hd, 0.25f);
    for (int r = 0; r < rows; ++r) {
      for (int h = 0; h < q_heads; ++h) {
        const int g = h / (q_heads / kv_heads);
        const auto want = ref_attend(&q[r * qs + h * hd], &k[g * hd], &v[g * hd], start + r + 1, ks, hd, 0.25);
        for (int c = 0; c < hd; ++c) EXPECT_NEAR(out[r * qs + h * hd + c], want[c], 1e-5) << rows << " " << r;
      }
    }
  }
}

TEST_P(QwenKernels, RotaryPositionsAndSinusoids) {
  const int rows = 3, heads = 2, hd = 8, pos0 = 5, positions = pos0 + rows;
  Floats cos_t(positions * hd), sin_t(positions * hd);
  for (int p = 0; p < positions; ++p) {
    for (int i = 0; i < hd / 2; ++i) {
      const double a = p * std::pow(1000000.0, -2.0 * i / hd);
      cos_t[p * hd + i] = cos_t[p * hd + hd / 2 + i] = static_cast<float>(std::cos(a));
      sin_t[p * hd + i] = sin_t[p * hd + hd / 2 + i] = static_cast<float>(std::sin(a));
    }
  }
  Floats x = random_floats(rows * heads * hd);
  const Floats x0 = x;
  rope_rotate_halves(x.data(), cos_t.data(), sin_t.data(), rows, heads, hd, pos0);
  for (int r = 0; r < rows; ++r) {
    for (int h = 0; h < heads; ++h) {
      const float* a = &x0[(r * heads + h) * hd];
      const float *c = &cos_t[(pos0 + r) * hd], *s = &sin_t[(pos0 + r) * hd];
      for (int i = 0; i < hd / 2; ++i) {
        EXPECT_NEAR(x[(r * heads + h) * hd + i], a[i] * c[i] - a[hd / 2 + i] * s[i], 1e-6);
        EXPECT_NEAR(x[(r * heads + h) * hd + hd / 2 + i], a[hd / 2 + i] * c[i] + a[i] * s[i], 1e-6);
      }
    }
  }

  const int n = 4, d = 10;
  Floats pos(n * d);
  sinusoidal_positions(pos.data(), n, d);
  for (int p = 0; p < n; ++p) {
    for (int j = 0; j < d / 2; ++j) {
      const double angle = p * std::exp(-j * std::log(10000.0) / (d / 2 - 1));
      EXPECT_NEAR(pos[p * d + j], std::sin(angle), 1e-5);
      EXPECT_NEAR(pos[p * d + d / 2 + j], std::cos(angle), 1e-5);
    }
  }
  // Position 0: sines 0, cosines 1.
  for (int j = 0; j < d / 2; ++j) {
    EXPECT_EQ(pos[j], 0.0f);
    EXPECT_EQ(pos[d / 2 + j], 1.0f);
  }
}

TEST_P(QwenKernels, VectorOperations) {
  for (std::size_t n : {1u, 7u, 19u, 67u}) {
    const Floats x = random_floats(n), y0 = random_floats(n);
    double dot = 0;
    for (std::size_t i = 0; i < n; ++i) dot += x[i] * double(y0[i]);
    EXPECT_NEAR(dot_f32(x.data(), y0.data(), n), dot, 1e-5);
    Floats y = y0;
    add_in_place(y.data(), x.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_FLOAT_EQ(y[i], y0[i] + x[i]);
    y = y0;
    scale_f32(y.data(), 1.5f, n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_FLOAT_EQ(y[i], y0[i] * 1.5f);
    y = y0;
    axpy_f32(y.data(), -0.5f, x.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(y[i], y0[i] - 0.5 * x[i], 1e-6);
    y = y0;
    scale_add_f32(y.data(), 0.25f, x.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(y[i], 0.25 * y0[i] + x[i], 1e-6);
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, QwenKernels, ::testing::Values(1, 3, 4));

TEST(QwenKernelsPool, WorkSplit) {
  struct Case {
    int total, parts;
    std::vector<int> sizes;
  };
  for (const auto& c : {Case{10, 4, {3, 3, 3, 1}}, Case{2, 4, {1, 1, 0, 0}}, Case{9, 3, {3, 3, 3}}, Case{0, 2, {0, 0}},
                        Case{5, 1, {5}}}) {
    int next = 0;
    for (int part = 0; part < c.parts; ++part) {
      int b, e;
      qwen_part_range(c.total, part, c.parts, &b, &e);
      EXPECT_EQ(e - b, c.sizes[part]) << c.total << "/" << c.parts << " part " << part;
      if (e > b) {
        EXPECT_EQ(b, next);
        next = e;
      }
    }
    EXPECT_EQ(next, c.total);
  }
}

TEST(QwenKernelsPool, ConfigurationClampsAndJoinsTheOldWorkers) {
  struct Case {
    int asked, threads;
  };
  for (auto [asked, threads] :
       {Case{0, 1}, Case{1, 1}, Case{-3, 1}, Case{64, 16}, Case{8, 8}, Case{3, 3}, Case{2, 2}, Case{1, 1}}) {
    qwen_configure_threads(asked);
    EXPECT_EQ(qwen_pool_threads(), threads) << asked;
    // The workers of the previous configuration are gone by the time it returns.
    EXPECT_EQ(qwen_pool_live_workers(), threads - 1) << asked;
    // OpenBLAS's products run between the pool's sections, with as many threads.
    EXPECT_EQ(openblas_get_num_threads(), threads) << asked;
  }
}

TEST(QwenKernelsPool, EverySectionRunsEachPartOnce) {
  qwen_configure_threads(5);
  struct Seen {
    int runs[QWEN_MAX_THREADS] = {};
    int parts[QWEN_MAX_THREADS] = {};
  };
  for (int section = 0; section < 200; ++section) {
    Seen seen;
    parallel_run(
        [](int part, int parts, void* p) {
          auto* s = static_cast<Seen*>(p);
          s->runs[part]++;
          s->parts[part] = parts;
        },
        &seen);
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(seen.runs[i], 1) << section;
      ASSERT_EQ(seen.parts[i], 5);
    }
    ASSERT_EQ(seen.runs[5], 0);
  }
  qwen_configure_threads(1);
}

TEST(QwenKernelsPool, CpuCountIsAtLeastOne) { EXPECT_GE(qwen_cpu_count(), 1); }

// The cache's limit is read on its first use, so each case makes its own cache.
TEST(QwenKernelsBf16Cache, NoLimitMeansNoEntries) {
  const Bf16s a = random_bf16(1000), b = random_bf16(2000);
  for (std::optional<std::string> value :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"0"},
        std::optional<std::string>{"x200"}, std::optional<std::string>{" 200"}}) {
    vistrel::testing::ScopedEnv env("QWEN_BF16_CACHE_MB", value);
    qwen_bf16_cache* c = qwen_bf16_cache_new();
    const float* fa = bf16_weight_as_f32(c, a.data(), a.size());
    ASSERT_NE(fa, nullptr);
    EXPECT_EQ(fa[7], bf16_to_f32(a[7]));
    const float* fb = bf16_weight_as_f32(c, b.data(), b.size());
    EXPECT_EQ(fb[1999], bf16_to_f32(b[1999]));
    // One scratch buffer serves both: the second call overwrote the first.
    const float* fa2 = bf16_weight_as_f32(c, a.data(), a.size());
    EXPECT_EQ(fa2, fb);
    EXPECT_EQ(qwen_bf16_cache_entries(c), 0u) << value.value_or("(unset)");
    EXPECT_EQ(qwen_bf16_cache_limit_bytes(c), 0u);
    qwen_bf16_cache_free(c);
  }
}

TEST(QwenKernelsBf16Cache, MatricesAreCachedInOrderOfFirstUseWhileTheyFit) {
  vistrel::testing::ScopedEnv env("QWEN_BF16_CACHE_MB", "1MB");
  qwen_bf16_cache* c = qwen_bf16_cache_new();
  // 600 KiB, then 600 KiB (does not fit beside it), then 300 KiB (still fits), then 1.5 MiB
  // (larger than the whole limit).
  const Bf16s a = random_bf16(153600), b = random_bf16(153600), s = random_bf16(76800), big = random_bf16(393216);
  const float* fa = bf16_weight_as_f32(c, a.data(), a.size());
  const float* fb = bf16_weight_as_f32(c, b.data(), b.size());
  const float* fs = bf16_weight_as_f32(c, s.data(), s.size());
  const float* fbig = bf16_weight_as_f32(c, big.data(), big.size());
  EXPECT_EQ(qwen_bf16_cache_limit_bytes(c), 1048576u);
  EXPECT_EQ(qwen_bf16_cache_entries(c), 2u);
  EXPECT_EQ(qwen_bf16_cache_used_bytes(c), (153600u + 76800u) * 4);
  EXPECT_EQ(bf16_weight_as_f32(c, a.data(), a.size()), fa);
  EXPECT_EQ(bf16_weight_as_f32(c, s.data(), s.size()), fs);
  EXPECT_NE(fb, fa);
  EXPECT_EQ(fbig[393215], bf16_to_f32(big[393215]));
  EXPECT_EQ(fa[153599], bf16_to_f32(a[153599]));
  EXPECT_EQ(fs[0], bf16_to_f32(s[0]));
  // The same location with another count is another matrix.
  const float* fa_half = bf16_weight_as_f32(c, a.data(), a.size() / 2);
  EXPECT_NE(fa_half, fa);
  qwen_bf16_cache_free(c);
}

TEST(QwenKernelsBf16Cache, EntriesGoWithTheirContext) {
  vistrel::testing::ScopedEnv env("QWEN_BF16_CACHE_MB", "64");
  Bf16s w = random_bf16(4096);
  qwen_bf16_cache* first = qwen_bf16_cache_new();
  ASSERT_NE(bf16_weight_as_f32(first, w.data(), w.size()), nullptr);
  EXPECT_EQ(qwen_bf16_cache_entries(first), 1u);
  qwen_bf16_cache_free(first);
  // Another model at the same address: its own values, never the first one's copy.
  for (auto& v : w) v = to_bf16(2.5f);
  qwen_bf16_cache* second = qwen_bf16_cache_new();
  EXPECT_EQ(qwen_bf16_cache_entries(second), 0u);
  const float* f = bf16_weight_as_f32(second, w.data(), w.size());
  EXPECT_EQ(f[0], 2.5f);
  EXPECT_EQ(f[4095], 2.5f);
  qwen_bf16_cache_free(second);
  qwen_bf16_cache_free(nullptr);
}

}  // namespace
