// speaker_bench [--rounds 7]
// Alternating runs in one process, medians printed:
//   fbank ours/bare-fft time ratio: the filter bank of 60 s of 16 kHz audio against bare kiss_fftr
//     over the same 512-point frames; and the filter bank's real-time factor (expected >= 200x on
//     one core);
//   registry search, 500 speakers: one search_speaker that matches nobody (1 exemplar each, as
//     seeded from stored speakers, and 10, the most a speaker holds) against bare dot products
//     over the same vectors (expected < 1 ms);
//   the speaker identity queries (run_query_bench).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <kiss_fftr.h>

#include "vistrel/audio/speaker/embedding_manager.hpp"
#include "vistrel/audio/speaker/fbank.hpp"

#include "bench_timing.hpp"

using namespace vistrel::audio::speaker;

namespace {

using vistrel::bench::median;
using vistrel::bench::seconds;

std::vector<float> voice(double secs) {
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0F, 0.01F);
  std::vector<float> out(static_cast<std::size_t>(16000 * secs));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double env = 1.0 + 0.8 * std::sin(2 * std::numbers::pi * 4.0 * t);
    out[i] = static_cast<float>(0.2 * env * std::sin(2 * std::numbers::pi * 220.0 * t)) + noise(rng);
  }
  return out;
}

void run_fbank_bench(int rounds) {
  constexpr double kSecs = 60;
  const auto audio = voice(kSecs);
  FbankComputer fbank;
  kiss_fftr_cfg cfg = kiss_fftr_alloc(static_cast<int>(kFbankFftSize), 0, nullptr, nullptr);
  std::vector<float> frame(kFbankFftSize, 0.0F);
  std::vector<kiss_fft_cpx> bins(kFbankFftSize / 2 + 1);
  const std::size_t frames = fbank_frame_count(audio.size());
  std::vector<double> ours;
  std::vector<double> bare;
  double sink = 0;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(seconds([&] {
      auto f = fbank.compute(audio);
      sink += f.values[f.values.size() / 2];
    }));
    bare.push_back(seconds([&] {
      for (std::size_t i = 0; i < frames; ++i) {
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(i * kFbankFrameShift), kFbankFrameLength,
                    frame.begin());
        kiss_fftr(cfg, frame.data(), bins.data());
        sink += bins[7].r;
      }
    }));
  }
  kiss_fftr_free(cfg);
  const double o = median(ours);
  const double b = median(bare);
  fmt::print("fbank ours/bare-fft time ratio: {:.2f} ({:.2f} ms / {:.2f} ms for {} s)\n", o / b, o * 1e3, b * 1e3,
             kSecs);
  fmt::print("fbank real-time factor: {:.0f}x (expected >= 200x)\n", kSecs / o);
  if (sink == 12345.0) std::puts("");
}

// `exemplars` per speaker: 1 for a registry seeded from stored speakers, 10 at most.
void run_registry_bench(int rounds, int exemplars) {
  constexpr std::size_t kSpeakers = 500;
  std::mt19937 rng(11);
  std::normal_distribution<float> gauss(0.0F, 1.0F);
  auto random_vector = [&] {
    std::vector<float> v(kStoredEmbeddingLength);
    for (auto& x : v) x = gauss(rng);
    return v;
  };
  EmbeddingManager registry(kSpeakers);
  std::vector<std::vector<float>> all;
  for (std::size_t s = 0; s < kSpeakers; ++s) {
    auto base = random_vector();
    (void)registry.add(base);
    all.push_back(base);
    for (int k = 1; k < exemplars; ++k) {
      auto v = base;
      for (auto& x : v) x += 0.05F * gauss(rng);
      const auto id = registry.search_speaker(v, 0.9F);
      if (id != s + 1) {
        fmt::print(stderr, "registry set-up went wrong\n");
        return;
      }
      all.push_back(v);
    }
  }
  // A voice matching nobody, in a full registry: every speaker and exemplar compared, nothing updated.
  const auto query = random_vector();
  std::vector<double> ours;
  std::vector<double> bare;
  float sink = 0;
  for (int r = 0; r < rounds; ++r) {
    ours.push_back(seconds([&] {
                     for (int k = 0; k < 10; ++k)
                       sink += static_cast<float>(registry.search_speaker(query, 0.35F).value_or(0));
                   }) /
                   10);
    bare.push_back(seconds([&] {
                     for (int k = 0; k < 10; ++k) {
                       float best = -1;
                       for (const auto& v : all) {
                         float dot = 0;
                         for (std::size_t i = 0; i < v.size(); ++i) dot += v[i] * query[i];
                         best = std::max(best, dot);
                       }
                       sink += best;
                     }
                   }) /
                   10);
  }
  const double o = median(ours);
  const double b = median(bare);
  fmt::print(
      "registry search, {} speakers x {} exemplars: {:.3f} ms (expected < 1 ms); ours/bare-dot time ratio: {:.2f}\n",
      kSpeakers, exemplars, o * 1e3, o / b);
  if (sink == 12345.0F) std::puts("");
}

// ---- Speaker identity queries: filled by the database side of the speakers work. ----
// Prints "speaker queries ours/raw time ratio: X" once filled; prints nothing until then.
void run_query_bench(int rounds) { (void)rounds; }
// ---- end of the speaker identity queries ----

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  run_fbank_bench(rounds);
  run_registry_bench(rounds, 1);
  run_registry_bench(rounds, 10);
  run_query_bench(rounds);
  return 0;
}
