// ambrisk_bench [--rounds 7]
// The speech-model library's hot paths, alternating runs in one process, medians printed:
//   matvec_bf16 bandwidth/memcpy: bytes of BF16 weights streamed per second by one thread of
//     matvec_bf16 over four decoder layers of the 0.6B model (about 120 MB, past any cache),
//     against memcpy of as many bytes (target >= 0.5);
//   linear_f32 ours/sgemm time ratio: the encoder's fc1 of the 0.6B model over 30 s of audio
//     (390 x 896 times 3584 x 896, with its bias) against the bare cblas_sgemm (target <= 1.05);
//   parakeet features 30 s, qwen mel 30 s: feature times for 30 s of audio;
//   qwen decoder step 0.6B: one token of the decoder on an all-zero model of the real shapes, and
//     the rate it streams the weights at against memcpy;
//   vocab.json parse: qwen_tokenizer_load of a generated file of the real size (151,643 entries);
//   and the kernel OpenBLAS picked for this machine.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "vistrel/ambrisk/parakeet.hpp"
#include "vistrel/ambrisk/testing/qwen_test_models.hpp"

#include "qwen_kernels.h"
#include "qwen_mel.h"
#include "qwen_model.h"
#include "qwen_platform.h"
#include "qwen_tokenizer.h"

using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double seconds(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<float> random_floats(std::size_t n, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

std::vector<std::uint16_t> random_bf16(std::size_t n, std::mt19937& rng) {
  std::vector<std::uint16_t> v(n);
  for (auto& x : v) {
    const float f = std::uniform_real_distribution<float>(-1, 1)(rng);
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    x = static_cast<std::uint16_t>(bits >> 16);
  }
  return v;
}

// One decoder layer of the 0.6B model: q, k, v, o, fused gate/up and down as [out][in].
struct Matrix {
  int out, in;
  std::vector<std::uint16_t> w;
};

std::vector<Matrix> decoder_layers(int layers, std::mt19937& rng) {
  const int h = 1024, q = 2048, kv = 1024, mlp = 3072;
  std::vector<Matrix> ms;
  for (int l = 0; l < layers; ++l) {
    for (auto [out, in] : {std::pair{q, h}, {kv, h}, {kv, h}, {h, q}, {2 * mlp, h}, {h, mlp}}) {
      ms.push_back({out, in, random_bf16(static_cast<std::size_t>(out) * in, rng)});
    }
  }
  return ms;
}

// A vocab.json the size of the real one: byte-level texts (a third with the space mark),
// written as the model's files are, raw UTF-8.
std::string make_vocab(int entries) {
  std::string s = "{";
  std::mt19937 rng(5);
  for (int id = 0; id < entries; ++id) {
    std::string piece = id % 3 == 0 ? "\xc4\xa0" : "";
    const int letters = 2 + static_cast<int>(rng() % 7);
    for (int i = 0; i < letters; ++i) piece += static_cast<char>('a' + rng() % 26);
    for (int n = id; n > 0; n /= 26) piece += static_cast<char>('a' + n % 26);
    s += fmt::format("{}\"{}\": {}", id ? ", " : "", piece, id);
  }
  return s + "}";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::mt19937 rng(11);
  qwen_configure_threads(1);

  // BF16 streaming against memcpy, one thread each.
  const auto layers = decoder_layers(4, rng);
  std::size_t bytes = 0;
  for (const auto& m : layers) bytes += m.w.size() * 2;
  const auto x = random_floats(3072, rng);
  std::vector<float> y(6144);
  std::vector<char> src(bytes, 1), dst(bytes);
  std::vector<double> t_matvec, t_memcpy;
  for (int r = 0; r < rounds; ++r) {
    t_matvec.push_back(seconds([&] {
      for (const auto& m : layers) matvec_bf16(y.data(), x.data(), m.w.data(), nullptr, m.in, 0, m.out);
    }));
    t_memcpy.push_back(seconds([&] { std::memcpy(dst.data(), src.data(), bytes); }));
  }
  const double matvec_bw = bytes / median(t_matvec), memcpy_bw = bytes / median(t_memcpy);
  fmt::print("matvec_bf16 {:.0f} MB/s, memcpy {:.0f} MB/s over {} MB\n", matvec_bw / 1e6, memcpy_bw / 1e6,
             bytes / 1000000);
  fmt::print("matvec_bf16 bandwidth/memcpy: {:.2f}\n", matvec_bw / memcpy_bw);

  // linear_f32 against the bare product, the encoder's fc1 over 30 s (390 embeddings).
  const int rows = 390, in = 896, out = 3584;
  const auto X = random_floats(static_cast<std::size_t>(rows) * in, rng);
  const auto W = random_floats(static_cast<std::size_t>(out) * in, rng), b = random_floats(out, rng);
  std::vector<float> Y(static_cast<std::size_t>(rows) * out);
  std::vector<double> t_ours, t_sgemm;
  for (int r = 0; r < rounds; ++r) {
    t_ours.push_back(seconds([&] { linear_f32(Y.data(), X.data(), W.data(), b.data(), rows, in, out); }));
    t_sgemm.push_back(seconds([&] {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, out, in, 1.0f, X.data(), in, W.data(), in, 0.0f,
                  Y.data(), out);
    }));
  }
  fmt::print("linear_f32 ours/sgemm time ratio: {:.3f}\n", median(t_ours) / median(t_sgemm));

  // One decoder step of the 0.6B model (all-zero weights of the real shapes, one thread): the
  // BF16 weights and the embedding it streams per token, against memcpy's rate above.
  {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("ambrisk_bench_qwen_{}", getpid());
    std::filesystem::create_directories(dir);
    vistrel::ambrisk::testing::write_safetensors(
        dir / "model.safetensors", vistrel::ambrisk::testing::qwen_model_tensors(qwen_test_variant_sizes(0)));
    qwen_engine* ctx = qwen_load(dir.c_str());
    if (ctx == nullptr) {
      fmt::print("qwen decoder step 0.6B: the zero model did not load\n");
    } else {
      const qwen_config& c = ctx->config;
      std::vector<float> row(static_cast<std::size_t>(c.dec_hidden), 0.25f);
      std::vector<double> t_step;
      for (int r = 0; r < rounds + 2; ++r) {
        const double t = seconds([&] { (void)text_decoder_step(ctx, row.data()); });
        if (r >= 2) t_step.push_back(t);  // the first steps fault the mapping in
      }
      const double per_layer = static_cast<double>(c.dec_heads * c.dec_head_dim) * c.dec_hidden * 2 +
                               2.0 * c.dec_kv_heads * c.dec_head_dim * c.dec_hidden +
                               3.0 * c.dec_intermediate * c.dec_hidden;
      const double step_bytes = 2 * (per_layer * c.dec_layers + static_cast<double>(c.vocab_size) * c.dec_hidden);
      const double step = median(t_step);
      fmt::print("qwen decoder step 0.6B: {:.1f} ms ({:.0f} MB of BF16 weights per token)\n", step * 1e3,
                 step_bytes / 1e6);
      fmt::print("qwen decoder step bandwidth/memcpy: {:.2f}\n", step_bytes / step / memcpy_bw);
      qwen_unload(ctx);
    }
    std::filesystem::remove_all(dir);
  }

  // 30 s of a chirp over noise for both feature front ends.
  std::vector<float> audio(480000);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    audio[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * (200 * t + 100 * t * t)) +
                                  0.05 * std::uniform_real_distribution<double>(-1, 1)(rng));
  }
  std::vector<double> t_parakeet, t_mel;
  for (int r = 0; r < rounds; ++r) {
    t_parakeet.push_back(seconds([&] { (void)vistrel::ambrisk::parakeet_features(audio); }));
    t_mel.push_back(seconds([&] {
      int frames = 0;
      free(qwen_mel_spectrogram(audio.data(), static_cast<int>(audio.size()), &frames));
    }));
  }
  fmt::print("parakeet features 30 s: {:.1f} ms\n", median(t_parakeet) * 1e3);
  fmt::print("qwen mel 30 s: {:.1f} ms\n", median(t_mel) * 1e3);

  // vocab.json as the transcription driver reads it, from the file on every call.
  const auto path = std::filesystem::temp_directory_path() / fmt::format("ambrisk_bench_vocab_{}.json", getpid());
  const std::string vocab = make_vocab(151643);
  std::ofstream(path, std::ios::binary) << vocab;
  std::vector<double> t_vocab;
  for (int r = 0; r < rounds; ++r) {
    t_vocab.push_back(seconds([&] { qwen_tokenizer_release(qwen_tokenizer_load(path.c_str())); }));
  }
  std::filesystem::remove(path);
  fmt::print("vocab.json parse: {:.1f} ms ({:.1f} MB)\n", median(t_vocab) * 1e3, vocab.size() / 1e6);

  fmt::print("openblas core: {}\n", openblas_get_corename());
  return 0;
}
