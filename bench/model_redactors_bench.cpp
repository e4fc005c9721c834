// Model redactor timings, each beside a baseline run in the same process.
//   model_redactors_bench [FIXTURES] [--rounds N] [--pellusk-only]
//                                      (FIXTURES default: build/fixtures, made by the model_redactors
//                                       set-up step; written to a temporary folder when absent)
//   tokenizer.json: MB/s of each fixture tokenizer over 5 KB screen texts and over one 1 MB text,
//                   against ICU's NFC pass alone over the same texts (ratio = ours / NFC time);
//   ONNX redactor:  p50 of one full window (254 inner tokens) through redact_batch against the
//                   bare session run on the same ids; the overhead per window is the difference;
//   Pellusk:        the forward pass over one 256-token window of a zero-weight mid-size model
//                   (H 512, 8 layers, 8 experts) against the same matrix products alone (and
//                   the same products again over the model's own weights, which a pass reads
//                   from memory, where the baseline's small buffers stay in cache);
//   o200k_base:     the encoder against its split expression alone (N rounds, default 9).
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cblas.h>
#include <fmt/format.h>
#include <onnxruntime_cxx_api.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "vistrel/core/onnx/session.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/core/regex.hpp"
#include "vistrel/pellusk/lib.hpp"
#include "vistrel/redact/onnx.hpp"
#include "vistrel/redact/tokenizer/bpe.hpp"
#include "vistrel/redact/tokenizer/tokenizer.hpp"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace redact = vistrel::redact;

namespace {

namespace pk = vistrel::pellusk;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
template <class F>
double time_ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return ms_since(t0);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path fixtures_dir(fs::path dir) {
  if (fs::exists(dir / "onnx_redactor" / "model.onnx")) return dir;
  dir = fs::temp_directory_path() / fmt::format("vistrel-model-redactors-bench-{}", ::getpid());
  auto out = vistrel::core::run(
      vistrel::core::Command("/usr/bin/python3")
          .arg(std::string(VISTREL_SOURCE_DIR) + "/vistrel-redact/tests/fixtures/make_model_redactor_fixtures.py")
          .arg(dir.string()));
  if (!out || !out->status.success()) {
    fmt::print(stderr, "cannot make the fixtures in {}\n", dir.string());
    std::exit(2);
  }
  return dir;
}

// A screen's text (the 5 KB OCR sample with some accents, CJK and full-width letters mixed in),
// and a megabyte of it in one piece.
std::string screen_text() {
  return read_file(std::string(VISTREL_SOURCE_DIR) + "/bench/data/ocr_screen_5k.txt") + " Café naïve 東京 — ｆｕｌｌ ";
}

void bench_tokenizer_json(const fs::path& fixtures) {
  const std::string screen = screen_text();
  std::string big;
  while (big.size() < (1u << 20)) big += screen;
  constexpr int kScreens = 200;  // about 1 MB as screen-sized texts
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  auto nfc_pass = [&](const std::string& text) {
    UErrorCode e2 = U_ZERO_ERROR;
    std::string out;
    nfc->normalize(icu::UnicodeString::fromUTF8(text), e2).toUTF8String(out);
    if (out.empty()) std::abort();
  };
  for (const char* name : {"wordpiece.json", "bpe_bytelevel.json", "unigram_metaspace.json"}) {
    auto t = redact::tokenizer::Tokenizer::from_file(fixtures / "tokenizers" / name);
    if (!t) {
      fmt::print(stderr, "{}: {}\n", name, t.error().to_string());
      std::exit(2);
    }
    t->disable_truncation();
    auto encode = [&](const std::string& text) {
      auto e = t->encode(text);
      if (!e) std::abort();
      return e->size();
    };
    for (const bool whole : {false, true}) {
      std::vector<double> ours, raw;
      for (int i = 0; i < 5; ++i) {
        ours.push_back(time_ms([&] {
          if (whole) {
            encode(big);
          } else {
            for (int k = 0; k < kScreens; ++k) encode(screen);
          }
        }));
        raw.push_back(time_ms([&] {
          if (whole) {
            nfc_pass(big);
          } else {
            for (int k = 0; k < kScreens; ++k) nfc_pass(screen);
          }
        }));
      }
      const double mb = static_cast<double>(whole ? big.size() : screen.size() * kScreens) / (1 << 20);
      const double o = median(ours), r = median(raw);
      fmt::print("tokenizer {} MB/s ({}): {:.1f} (ICU NFC alone {:.1f} MB/s; time ratio {:.1f})\n", name,
                 whole ? "one 1 MB text" : "5 KB screens", mb / (o / 1000), mb / (r / 1000), o / r);
    }
  }
}

void bench_onnx_redactor(const fs::path& fixtures) {
  auto red = redact::OnnxRedactor::load(fixtures / "onnx_redactor");
  if (!red) {
    fmt::print(stderr, "{}\n", red.error().to_string());
    std::exit(2);
  }
  // 254 inner tokens: one full window.
  std::string text;
  for (int i = 0; i < 254; ++i) text += i % 7 == 3 ? "ana " : "call ";
  auto enc = (*red)->tokenizer().encode(text);
  if (!enc || enc->size() != 256) std::abort();

  auto session = vistrel::core::onnx::create_model_session(
      fixtures / "onnx_redactor" / "model.onnx",
      {.intra_op = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)), .inter_op = 1});
  if (!session) std::abort();
  std::vector<std::int64_t> ids(enc->ids.begin(), enc->ids.end()), mask(enc->size(), 1);
  const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(ids.size())};
  const auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  constexpr std::array<const char*, 2> kIn{"input_ids", "attention_mask"};
  constexpr std::array<const char*, 1> kOut{"logits"};

  std::vector<double> ours, raw;
  for (int i = 0; i < 400; ++i) {
    ours.push_back(time_ms([&] {
      auto out = (*red)->redact_batch_blocking({text});
      if (!out || out->front().spans.empty()) std::abort();
    }));
    raw.push_back(time_ms([&] {
      std::array<Ort::Value, 2> in{
          Ort::Value::CreateTensor<std::int64_t>(mem, ids.data(), ids.size(), shape.data(), 2),
          Ort::Value::CreateTensor<std::int64_t>(mem, mask.data(), mask.size(), shape.data(), 2)};
      auto out = session->Run(Ort::RunOptions{nullptr}, kIn.data(), in.data(), 2, kOut.data(), 1);
      if (out.empty()) std::abort();
    }));
  }
  const double o = median(ours), r = median(raw);
  fmt::print("onnx redactor window p50: {:.3f} ms; session run alone: {:.3f} ms; ratio {:.2f}\n", o, r, o / r);
  fmt::print("onnx redactor overhead per window beyond the session run: {:.3f} ms (target <= 1 ms)\n", o - r);
}

template <class F>
double seconds(F&& f) {
  return time_ms(std::forward<F>(f)) / 1000;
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

// The same products over the model's own weights (each layer's and expert's, as the forward
// pass reads them) instead of one small buffer that stays in cache.
void gemms_on_weights(const MidSize& s, const pk::PelluskModel& model, std::vector<float>& a, std::vector<float>& c) {
  auto gemm = [&](bool trans_b, std::size_t m, std::size_t n, std::size_t k, const float* w) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, trans_b ? CblasTrans : CblasNoTrans, static_cast<int>(m),
                static_cast<int>(n), static_cast<int>(k), 1.0f, a.data(), static_cast<int>(k), w,
                static_cast<int>(trans_b ? k : n), 0.0f, c.data(), static_cast<int>(n));
  };
  for (const auto& b : model.blocks) {
    gemm(true, s.t, (s.n + 2 * s.kv) * s.d, s.h, b.attention.qkv_weight.data());
    for (std::size_t h = 0; h < s.n; ++h) gemm(true, s.t, s.t, s.d, a.data() + s.t * s.d);
    for (std::size_t h = 0; h < s.n; ++h) gemm(false, s.t, s.d, s.t, a.data() + s.t * s.t);
    gemm(true, s.t, s.h, s.n * s.d, b.attention.out_weight.data());
    gemm(true, s.t, s.e, s.h, b.moe.gate_weight.data());
    for (std::size_t e = 0; e < s.k; ++e) {
      gemm(false, s.t, 2 * s.inter, s.h, b.moe.swiglu_weight.data() + e * s.h * 2 * s.inter);
      gemm(false, s.t, s.h, s.inter, b.moe.out_weight.data() + e * s.inter * s.h);
    }
  }
  gemm(true, s.t, s.labels, s.h, model.classifier.data());
}

void pellusk_forward_bench(int rounds) {
  const MidSize s;
  const auto model = zero_model(s);
  pk::TokenIds ids{{1, s.t}, std::vector<std::int64_t>(s.t, 7)};
  const auto mask = pk::Tensor::from_values({1, s.t}, std::vector<float>(s.t, 1.0f));
  const std::size_t big = 2 * s.inter * s.h + s.t * s.t;
  std::vector<float> a(big, 0.5f), w(big, 0.25f), c(big);
  bool ok = true;
  std::vector<double> t_forward, t_gemm, t_weights;
  (void)pk::forward(model, ids, mask);  // warm-up
  for (int r = 0; r < rounds; ++r) {
    t_forward.push_back(seconds([&] { ok = ok && pk::forward(model, ids, mask).has_value(); }));
    t_gemm.push_back(seconds([&] { gemms_alone(s, a, w, c); }));
    t_weights.push_back(seconds([&] { gemms_on_weights(s, model, a, c); }));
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
  const double gw = median(t_weights);
  fmt::print("pellusk GEMMs on the model's own weights: {:.2f} ms; forward/that: {:.2f}\n", gw * 1e3, f / gw);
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
  fs::path dir = "build/fixtures";
  int rounds = 9;
  bool pellusk_only = false;  // for profiling the forward pass alone
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--pellusk-only") == 0) {
      pellusk_only = true;
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      dir = argv[i];
    }
  }
  if (pellusk_only) {
    pellusk_forward_bench(rounds);
    return 0;
  }
  const fs::path fixtures = fixtures_dir(dir);
  bench_tokenizer_json(fixtures);
  bench_onnx_redactor(fixtures);
  pellusk_forward_bench(rounds);
  o200k_encode_bench(rounds);
  return 0;
}
