// The forward pass against an independent numpy pass over the same random checkpoint, and the
// parts of attention, rotary positions and the expert mixture on hand-made inputs.
#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vistrel/pellusk/lib.hpp"

#include "../src/vector_math.hpp"
#include "pellusk_fixture.hpp"

namespace {

using namespace vistrel::pellusk;
using pellusk_test::fixtures;

const PelluskModel& random_model() {
  static const PelluskModel model = [] {
    auto m = load_privacy_filter_model(fixtures() / "random_f32", Device::cpu());
    if (!m) throw std::runtime_error(m.error().to_string());
    return std::move(*m);
  }();
  return model;
}

Tensor mask_of(const nlohmann::json& rows) {
  std::vector<float> v;
  for (const auto& r : rows)
    for (const auto& x : r) v.push_back(x.get<float>());
  return Tensor::from_values({rows.size(), rows[0].size()}, std::move(v));
}

TEST(PelluskForward, LogitsEqualTheNumpyPass) {
  auto expected = nlohmann::json::parse(pellusk_test::read_file(fixtures() / "expected.json"));
  for (const auto& c : expected["cases"]) {
    PelluskModel model = random_model();
    for (auto& b : model.blocks) b.attention.band_enabled = c["band"].get<bool>();
    TokenIds ids{{c["ids"].size(), c["ids"][0].size()}, {}};
    for (const auto& r : c["ids"])
      for (const auto& x : r) ids.values.push_back(x.get<std::int64_t>());
    auto logits = forward(model, ids, mask_of(c["mask"]));
    ASSERT_TRUE(logits) << logits.error().to_string();
    EXPECT_EQ(logits->shape(), (Shape{ids.shape[0], ids.shape[1], 13}));
    const auto& want = c["logits"];
    ASSERT_EQ(logits->numel(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      const float got = logits->data()[i];
      ASSERT_TRUE(std::isfinite(got)) << c["name"] << " " << i;
      ASSERT_NEAR(got, want[i].get<float>(), 1e-4) << c["name"] << " element " << i;
    }
  }
}

TEST(PelluskForward, InputErrors) {
  const auto& model = random_model();
  auto ones = [](std::size_t b, std::size_t t) { return Tensor::from_values({b, t}, std::vector<float>(b * t, 1.0f)); };
  struct Case {
    const char* name;
    TokenIds ids;
    Tensor mask;
    const char* want;
  } cases[] = {
      {"longer than the rotary table",
       {{1, 65}, std::vector<std::int64_t>(65, 3)},
       ones(1, 65),
       "tensor: narrow: rows 0..65 out of range for a rotary table of 64 rows"},
      {"id past the vocabulary",
       {{1, 2}, {3, 300}},
       ones(1, 2),
       "tensor: index_select: token id 300 out of range for an embedding of 300 rows"},
      {"negative id",
       {{1, 1}, {-1}},
       ones(1, 1),
       "tensor: index_select: token id -1 out of range for an embedding of 300 rows"},
      {"one dimension", {{3}, {1, 2, 3}}, ones(1, 3), "tensor: input_ids [3] must have two dimensions"},
      {"mask of another shape",
       {{1, 3}, {1, 2, 3}},
       ones(1, 2),
       "tensor: attention_mask [1, 2] does not fit input_ids [1, 3]"},
  };
  for (auto& c : cases) {
    auto r = forward(model, c.ids, c.mask);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.want) << c.name;
  }
  PelluskModel on_gpu = model;
  on_gpu.device = Device{DeviceKind::Cuda};
  auto r = forward(on_gpu, {{1, 1}, {1}}, ones(1, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PelluskErrorKind::Tensor);
}

TEST(PelluskForward, ContextBand) {
  AttentionBlock blk;
  blk.band_enabled = true;
  blk.left_context = 2;
  blk.right_context = 1;
  auto mask = context_band_mask(blk, 5);
  ASSERT_TRUE(mask);
  const float inf = std::numeric_limits<float>::infinity();
  // Row 3 sees columns 1 to 4.
  EXPECT_THAT(std::vector<float>(mask->data() + 15, mask->data() + 20), testing::ElementsAre(-inf, 0, 0, 0, 0));
  // Row 0 sees itself and one later token.
  EXPECT_THAT(std::vector<float>(mask->data(), mask->data() + 5), testing::ElementsAre(0, 0, -inf, -inf, -inf));
  blk.left_context = blk.right_context = 128;
  EXPECT_FALSE(context_band_mask(blk, 128));
  EXPECT_TRUE(context_band_mask(blk, 129));
  blk.band_enabled = false;
  EXPECT_FALSE(context_band_mask(blk, 1000));
}

TEST(PelluskForward, PaddingHidesKeysOnly) {
  Tensor scores = Tensor::zeros({1, 1, 1, 2, 2});
  auto biased = padding_bias(Tensor::from_values({1, 2}, {1.0f, 0.0f}), 1, 1, 1, 2, scores);
  ASSERT_TRUE(biased);
  EXPECT_THAT(std::vector<float>(biased->values().begin(), biased->values().end()),
              testing::ElementsAre(0.0f, -1e30f, 0.0f, -1e30f));
}

TEST(PelluskForward, RotaryPairsAndChecks) {
  // D = 4: pairs (0, 1) at frequency 0 and (2, 3) at frequency 1.
  Tensor x = Tensor::from_values({1, 1, 4}, {1, 2, 3, 4});
  const float c0 = 0.5f, s0 = 0.25f, c1 = -1.0f, s1 = 0.5f;
  auto r = apply_rope(x, Tensor::from_values({1, 2}, {c0, c1}), Tensor::from_values({1, 2}, {s0, s1}), 4);
  ASSERT_TRUE(r);
  EXPECT_THAT(std::vector<float>(r->values().begin(), r->values().end()),
              testing::ElementsAre(1 * c0 - 2 * s0, 2 * c0 + 1 * s0, 3 * c1 - 4 * s1, 4 * c1 + 3 * s1));
  auto bad = apply_rope(Tensor::zeros({1, 1, 6}), Tensor::zeros({1, 2}), Tensor::zeros({1, 2}), 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "inference: rope: channel dim 6 not divisible by head_dim 4");
  auto table = build_rope_table(4, 16, 150000.0f, 1.0f, 1.0f, 32.0f, Device::cpu());
  ASSERT_TRUE(table);
  auto mismatch = rope_qk(*table, Tensor::zeros({1, 3, 8}), Tensor::zeros({1, 2, 4}));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(),
            "inference: rope: q/k must have matching batch+seq, got q=[1, 3, 8] k=[1, 2, 4]");
  auto flat = rope_qk(*table, Tensor::zeros({3, 8}), Tensor::zeros({3, 4}));
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().kind, PelluskErrorKind::Tensor);
}

TEST(PelluskForward, SwigluClamps) {
  // I = 1 per row: (gate, linear).
  struct Case {
    float g, l, want;
  } cases[] = {
      {9.0f, 0.0f, 7.0f / (1.0f + std::exp(-1.702f * 7.0f))},      // gate cut to 7
      {-20.0f, 0.0f, -20.0f / (1.0f + std::exp(1.702f * 20.0f))},  // no lower bound; near 0
      {1.0f, -9.0f, 1.0f / (1.0f + std::exp(-1.702f)) * -6.0f},    // linear cut to −7
      {1.0f, 9.0f, 1.0f / (1.0f + std::exp(-1.702f)) * 8.0f},
  };
  for (const auto& c : cases) {
    auto r = swiglu(Tensor::from_values({1, 2}, {c.g, c.l}));
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->data()[0], c.want, 1e-5f) << c.g << " " << c.l;
  }
  EXPECT_FALSE(swiglu(Tensor::zeros({1, 3})));
}

// One expert per distinct behaviour: expert e's output is the constant e + 1 (zero matrices, bias only).
MoeBlock constant_experts(std::size_t e, std::size_t k, std::vector<float> gate_bias) {
  const std::size_t h = 2, i = 1;
  MoeBlock m;
  m.norm.scale = Tensor::from_values({h}, std::vector<float>(h, 1.0f));
  m.gate_weight = Tensor::zeros({e, h});
  m.gate_bias = Tensor::from_values({e}, std::move(gate_bias));
  m.swiglu_weight = Tensor::zeros({e, h, 2 * i});
  m.swiglu_bias = Tensor::zeros({e, 2 * i});
  m.out_weight = Tensor::zeros({e, i, h});
  std::vector<float> ob;
  for (std::size_t x = 0; x < e; ++x) ob.insert(ob.end(), h, static_cast<float>(x + 1));
  m.out_bias = Tensor::from_values({e, h}, std::move(ob));
  m.num_experts = e;
  m.experts_per_token = k;
  m.hidden_size = h;
  m.intermediate_size = i;
  return m;
}

TEST(PelluskForward, ExpertSelectionAndWeights) {
  auto softmax_mix = [](std::vector<float> logits, std::vector<float> values) {
    float mx = *std::max_element(logits.begin(), logits.end()), sum = 0, mix = 0;
    for (auto& l : logits) sum += std::exp(l - mx);
    for (std::size_t i = 0; i < logits.size(); ++i) mix += std::exp(logits[i] - mx) / sum * values[i];
    return mix;
  };
  struct Case {
    const char* name;
    std::size_t k;
    std::vector<float> gate;
    float want;
  } cases[] = {
      {"k = 1 takes the best expert whole", 1, {0.1f, 3.0f, 0.2f, 0.0f}, 2.0f},
      {"equal best logits share equally", 2, {1.0f, 5.0f, 5.0f, 0.0f}, 2.5f},
      {"softmax over the chosen two only", 2, {2.0f, 0.0f, 1.0f, -1.0f}, softmax_mix({2.0f, 1.0f}, {1.0f, 3.0f})},
      {"k = E weighs all four", 4, {0.5f, -0.5f, 1.5f, 0.0f}, softmax_mix({0.5f, -0.5f, 1.5f, 0.0f}, {1, 2, 3, 4})},
  };
  for (const auto& c : cases) {
    auto blk = constant_experts(4, c.k, c.gate);
    auto r = moe_forward(blk, Tensor::from_values({1, 1, 2}, {0.25f, -0.5f}));
    ASSERT_TRUE(r) << c.name;
    EXPECT_NEAR(r->data()[0] - 0.25f, c.want, 1e-6f) << c.name;
    EXPECT_NEAR(r->data()[1] + 0.5f, c.want, 1e-6f) << c.name;
  }
  auto none = constant_experts(4, 2, {0, 0, 0, 0});
  none.gate_weight = Tensor::zeros({0, 2});
  none.gate_bias = Tensor::zeros({0});
  auto r = moe_forward(none, Tensor::zeros({1, 1, 2}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "tensor: empty last-dim in arg-sort");
}

TEST(PelluskForward, LinearRefusesAVectorWeight) {
  auto r = linear(Tensor::zeros({2, 3}), Tensor::zeros({3}), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PelluskErrorKind::Tensor);
  auto y = linear(Tensor::from_values({1, 2}, {1, 2}), Tensor::from_values({3, 2}, {1, 0, 0, 1, 1, 1}), nullptr);
  ASSERT_TRUE(y);
  EXPECT_THAT(std::vector<float>(y->values().begin(), y->values().end()), testing::ElementsAre(1, 2, 3));
}

TEST(PelluskForward, LaneKernelsMatchTheScalarForms) {
  namespace dt = vistrel::pellusk::detail;
  const float inf = std::numeric_limits<float>::infinity();
  struct Kernels {
    const char* name;
    float (*exp_sum)(float*, std::size_t, float);
    void (*swiglu)(const float*, const float*, float*, std::size_t, float, float);
  };
  std::vector<Kernels> kernels = {{"4 lanes", dt::exp_shifted_sum_lanes<dt::f4>, dt::swiglu_row_lanes<dt::f4>}};
#ifdef VISTREL_PELLUSK_AVX2
  if (dt::has_avx2()) kernels.push_back({"8 lanes (AVX2)", dt::exp_shifted_sum_avx2, dt::swiglu_row_avx2});
#endif
  for (const auto& k : kernels) {
    SCOPED_TRACE(k.name);
    // exp(x - 1) over the range ends, 15 values: a tail after whole lanes either way.
    const std::vector<float> xs = {-1e30f, -inf, -100.0f, -86.0f, -20.0f, -1.0f, 0.0f, 1e-3f,
                                   1.0f,   2.5f, 30.0f,   88.0f,  90.0f,  1e30f, 0.5f};
    std::vector<float> r = xs;
    EXPECT_EQ(k.exp_sum(r.data(), r.size(), 1.0f), inf);
    for (std::size_t i = 0; i < xs.size(); ++i) {
      const float want = std::exp(xs[i] - 1.0f);
      if (std::isinf(want) || want == 0.0f) {
        EXPECT_EQ(r[i], want) << xs[i];
      } else if (want < std::numeric_limits<float>::min()) {
        EXPECT_LE(r[i], std::numeric_limits<float>::min()) << xs[i];  // subnormal results may be 0
        EXPECT_GE(r[i], 0.0f) << xs[i];
      } else {
        EXPECT_NEAR(r[i], want, want * 3e-7f) << xs[i];
      }
    }
    std::vector<float> finite = {-3.0f, -2.0f, -1.0f, 0.0f, 1.0f};
    EXPECT_NEAR(k.exp_sum(finite.data(), finite.size(), 1.0f),
                std::exp(-4.0f) + std::exp(-3.0f) + std::exp(-2.0f) + std::exp(-1.0f) + 1.0f, 1e-6f);
    std::vector<float> nan = {std::numeric_limits<float>::quiet_NaN()};
    (void)k.exp_sum(nan.data(), 1, 0.0f);
    EXPECT_TRUE(std::isnan(nan[0]));
    // SwiGLU rows with their bias, 11 wide, against the scalar formula: both clamps, no lower one.
    const std::vector<float> gate = {9.0f, -20.0f, 1.0f, 1.0f, 0.3f, -0.7f, 6.9f, 7.5f, -3.0f, 0.0f, 2.0f};
    const std::vector<float> lin = {0.0f, 0.0f, -9.0f, 9.0f, -0.4f, 6.5f, -6.5f, 1.0f, 0.2f, -1.0f, 3.0f};
    std::vector<float> in = gate, bias(2 * gate.size());
    in.insert(in.end(), lin.begin(), lin.end());
    for (std::size_t i = 0; i < bias.size(); ++i) bias[i] = 0.05f * static_cast<float>(i % 5) - 0.1f;
    std::vector<float> out(gate.size());
    k.swiglu(in.data(), bias.data(), out.data(), gate.size(), 7.0f, 1.702f);
    for (std::size_t i = 0; i < gate.size(); ++i) {
      const float g = std::min(gate[i] + bias[i], 7.0f);
      const float l = std::clamp(lin[i] + bias[gate.size() + i], -7.0f, 7.0f);
      const float want = g * (1.0f / (1.0f + std::exp(-1.702f * g))) * (l + 1.0f);
      EXPECT_NEAR(out[i], want, 1e-6f + std::abs(want) * 1e-6f) << i;
    }
  }
  // Band and padding: added, then the largest (a NaN never wins).
  std::vector<float> row = {1.0f, std::numeric_limits<float>::quiet_NaN(), -3.0f, 7.0f, 2.0f, -1e30f};
  const std::vector<float> add = {0.0f, 0.0f, 0.0f, -1e30f, 4.0f, 0.0f};
  EXPECT_EQ(dt::add_and_max(row.data(), add.data(), row.size(), -5.0f), 6.0f);
  EXPECT_EQ(row[4], 6.0f);
  EXPECT_EQ(row[3], 7.0f - 1e30f);
}

}  // namespace
