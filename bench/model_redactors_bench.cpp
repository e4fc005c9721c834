// Model redactors: the Pellusk forward pass over one 256-token window of a zero-weight mid-size
// model (H 512, 8 layers, 8 experts) against the same matrix products alone in the same run, and
// the o200k_base encoder against its split expression alone.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <cblas.h>
#include <fmt/format.h>

#include "vistrel/core/regex.hpp"
#include "vistrel/pellusk/lib.hpp"
#include "vistrel/redact/tokenizer/bpe.hpp"

namespace {

namespace pk = vistrel::pellusk;

double seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct MidSize {
  std::size_t h = 512, layers = 8, n = 8, kv = 2, d = 64, e = 8, k = 2, inter = 512, labels = 13, vocab = 1000, t = 256;
};

pk::PelluskModel zero_model(const MidSize& s) {
  pk::PelluskModel m;
  auto ones = [](std::size_t n) { return pk::Tensor::from_values({n}, std::vector<float>(n, 1.0f)); };
  m.embedding = pk::Tensor::zeros({s.vocab, s.h});
  m.norm.scale = ones(s.h);
  m.classifier = pk::Tensor::zeros({s.labels, s.h});
  auto rope = pk::build_rope_table(s.d, 4096, 150000.0f, 32.0f, 1.0f, 32.0f, pk::Device::cpu());
  auto table = std::make_shared<const pk::RopeTable>(std::move(*rope));
  for (std::size_t i = 0; i < s.layers; ++i) {
    pk::TransformerBlock b;
    auto& a = b.attention;
    a.norm.scale = ones(s.h);
    a.qkv_weight = pk::Tensor::zeros({(s.n + 2 * s.kv) * s.d, s.h});
    a.qkv_bias = pk::Tensor::zeros({(s.n + 2 * s.kv) * s.d});
    a.out_weight = pk::Tensor::zeros({s.h, s.n * s.d});
    a.out_bias = pk::Tensor::zeros({s.h});
    a.sinks = pk::Tensor::zeros({s.n});
    a.rope = table;
    a.num_heads = s.n;
    a.num_kv_heads = s.kv;
    a.group = s.n / s.kv;
    a.head_dim = s.d;
    a.left_context = a.right_context = 128;
    a.band_enabled = true;
    a.qk_scale = 1.0f / std::sqrt(std::sqrt(static_cast<float>(s.d)));
    auto& moe = b.moe;
    moe.norm.scale = ones(s.h);
    moe.gate_weight = pk::Tensor::zeros({s.e, s.h});
    moe.gate_bias = pk::Tensor::zeros({s.e});
    moe.swiglu_weight = pk::Tensor::zeros({s.e, s.h, 2 * s.inter});
    moe.swiglu_bias = pk::Tensor::zeros({s.e, 2 * s.inter});
    moe.out_weight = pk::Tensor::zeros({s.e, s.inter, s.h});
    moe.out_bias = pk::Tensor::zeros({s.e, s.h});
    moe.num_experts = s.e;
    moe.experts_per_token = s.k;
    moe.hidden_size = s.h;
    moe.intermediate_size = s.inter;
    m.blocks.push_back(std::move(b));
  }
  return m;
}

// The window's products alone, with the forward pass's shapes: per layer qkv, scores and values
// per head, the output projection, the router, and k experts' two layers over all tokens.
void gemms_alone(const MidSize& s, std::vector<float>& a, std::vector<float>& w, std::vector<float>& c) {
  auto gemm = [&](bool trans_b, std::size_t m, std::size_t n, std::size_t k) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, trans_b ? CblasTrans : CblasNoTrans, static_cast<int>(m),
                static_cast<int>(n), static_cast<int>(k), 1.0f, a.data(), static_cast<int>(k), w.data(),
                static_cast<int>(trans_b ? k : n), 0.0f, c.data(), static_cast<int>(n));
  };
  for (std::size_t l = 0; l < s.layers; ++l) {
    gemm(true, s.t, (s.n + 2 * s.kv) * s.d, s.h);
    for (std::size_t h = 0; h < s.n; ++h) gemm(true, s.t, s.t, s.d);
    for (std::size_t h = 0; h < s.n; ++h) gemm(false, s.t, s.d, s.t);
    gemm(true, s.t, s.h, s.n * s.d);
    gemm(true, s.t, s.e, s.h);
    for (std::size_t e = 0; e < s.k; ++e) {
      gemm(false, s.t, 2 * s.inter, s.h);
      gemm(false, s.t, s.h, s.inter);
    }
  }
  gemm(true, s.t, s.labels, s.h);
}

void pellusk_forward_bench(int rounds) {
  const MidSize s;
  const auto model = zero_model(s);
  pk::TokenIds ids{{1, s.t}, std::vector<std::int64_t>(s.t, 7)};
  const auto mask = pk::Tensor::from_values({1, s.t}, std::vector<float>(s.t, 1.0f));
  const std::size_t big = 2 * s.inter * s.h + s.t * s.t;
  std::vector<float> a(big, 0.5f), w(big, 0.25f), c(big);
  bool ok = true;
  std::vector<double> t_forward, t_gemm;
  (void)pk::forward(model, ids, mask);  // warm-up
  for (int r = 0; r < rounds; ++r) {
    t_forward.push_back(seconds([&] { ok = ok && pk::forward(model, ids, mask).has_value(); }));
    t_gemm.push_back(seconds([&] { gemms_alone(s, a, w, c); }));
  }
  if (!ok) {
    fmt::print(stderr, "pellusk forward failed\n");
    std::exit(1);
  }
  const double f = median(t_forward), g = median(t_gemm);
  fmt::print(
      "pellusk forward: {:.2f} ms per window of {} tokens (H {}, {} layers, {} experts); its GEMMs alone {:.2f} ms\n",
      f * 1e3, s.t, s.h, s.layers, s.e, g * 1e3);
  fmt::print("pellusk forward/sgemm time ratio: {:.2f}\n", f / g);
}

// About 1 MB of screen-like text: words, numbers, mail addresses, punctuation and some non-ASCII.
std::string sample_text() {
  const char* parts[] = {
      "Meeting notes ",    "call Ana at 555-0142 ",     "ana.silva@example.com ",     "2026-12-17 ",
      "caf\xc3\xa9 ",      "\xe4\xbd\xa0\xe5\xa5\xbd ", "https://example.com/a?b=1 ", "TODO: ship it!\n",
      "  indented line\n", "it's done, we'll see "};
  std::string text;
  for (std::size_t i = 0; text.size() < (1u << 20); ++i) text += parts[(i * 7) % std::size(parts)];
  return text;
}

void o200k_encode_bench(int rounds) {
  auto enc = vistrel::redact::tokenizer::load_o200k_base();
  if (!enc) {
    fmt::print("o200k encode: skipped ({})\n", enc.error().to_string());
    return;
  }
  auto split = vistrel::core::Regex::compile(enc->pattern());
  const std::string text = sample_text();
  std::size_t tokens = 0, pieces = 0;
  std::vector<double> t_encode, t_split;
  for (int r = 0; r < rounds; ++r) {
    t_encode.push_back(seconds([&] { tokens = enc->encode_with_special(text)->size(); }));
    t_split.push_back(seconds([&] {
      pieces = 0;
      for (std::size_t pos = 0; pos < text.size();) {
        auto m = split->find(text, pos);
        if (!m || !*m) break;
        pos = (*m)->end() > pos ? (*m)->end() : pos + 1;
        ++pieces;
      }
    }));
  }
  const double e = median(t_encode), sp = median(t_split);
  fmt::print("o200k encode: {:.1f} MB/s ({} tokens from {} pieces); split expression alone {:.1f} MB/s\n",
             text.size() / e / 1e6, tokens, pieces, text.size() / sp / 1e6);
  fmt::print("o200k encode/split time ratio: {:.2f}\n", e / sp);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 9;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  pellusk_forward_bench(rounds);
  o200k_encode_bench(rounds);
  return 0;
}
