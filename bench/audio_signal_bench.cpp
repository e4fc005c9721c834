// audio_signal_bench [--rounds 7]
// Alternating runs in one process, medians printed:
//   webrtc vad ours/direct time ratio: speech_status on 1600-sample frames against Fvad::process
//     on the same 30/10 ms pieces, already converted (expected <= 1.2);
//   chunk encode ours/ffmpeg-cli time ratio: encode_audio_chunk of a 30 s chunk against ffmpeg
//     run with the same arguments reading the samples from a file (expected <= 1.1);
//   resample 48->16 kHz real-time factor: seconds of work per second of audio.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "vistrel/audio/utils/audio/resample.hpp"
#include "vistrel/audio/utils/ffmpeg.hpp"
#include "vistrel/audio/vad/fvad.hpp"
#include "vistrel/audio/vad/vad_engine.hpp"
#include "vistrel/core/ffmpeg/locator.hpp"
#include "vistrel/core/process.hpp"

using namespace vistrel;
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

// Voice-like bursts (a few harmonics, amplitude modulated) over low noise.
std::vector<float> test_signal(double rate, double secs) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> out(static_cast<std::size_t>(rate * secs));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double env = std::max(0.0, std::sin(2 * std::numbers::pi * 1.5 * t));
    double v = 0;
    for (int h = 1; h <= 4; ++h) v += std::sin(2 * std::numbers::pi * 180.0 * h * t) / h;
    out[i] = static_cast<float>(0.3 * env * v) + noise(rng);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
  }

  // Voice activity.
  const auto speech = test_signal(16000, 30);
  auto engine = audio::WebRtcVadEngine::create();
  auto fvad = audio::Fvad::create();
  if (!engine || !fvad) return 1;
  fvad->set_sample_rate(16000);
  fvad->set_mode(2);
  std::vector<std::int16_t> pcm(speech.size());
  for (std::size_t i = 0; i < speech.size(); ++i) pcm[i] = audio::to_i16_sample(speech[i]);
  std::vector<double> ours, direct;
  long sink = 0;
  for (int r = 0; r < rounds; ++r) {
    auto run_ours = [&] {
      ours.push_back(seconds([&] {
        for (std::size_t at = 0; at + 1600 <= speech.size(); at += 1600) {
          sink += *(*engine)->speech_status(std::span(speech).subspan(at, 1600)) == audio::SpeechStatus::Speech;
        }
      }));
    };
    auto run_direct = [&] {
      direct.push_back(seconds([&] {
        for (std::size_t at = 0; at + 1600 <= pcm.size(); at += 1600) {
          int voiced = 0;
          for (std::size_t p = 0; p < 1440; p += 480) voiced += fvad->process(std::span(pcm).subspan(at + p, 480));
          voiced += fvad->process(std::span(pcm).subspan(at + 1440, 160));
          sink += voiced * 2 >= 4;
        }
      }));
    };
    if (r % 2 == 0) {
      run_ours();
      run_direct();
    } else {
      run_direct();
      run_ours();
    }
  }
  fmt::print("webrtc vad ours/direct time ratio: {:.3f} (ours {:.2f} ms, direct {:.2f} ms per 30 s; {} speech)\n",
             median(ours) / median(direct), median(ours) * 1e3, median(direct) * 1e3, sink / (2 * rounds));

  // Chunk encoding.
  const auto ffmpeg = core::ffmpeg::ffmpeg_path_cached();
  if (!ffmpeg) {
    fmt::print("chunk encode: no ffmpeg\n");
  } else {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("audio-signal-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const auto raw = dir / "chunk.f32";
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(speech.data()), static_cast<std::streamsize>(speech.size() * 4));
    std::vector<double> enc_ours, enc_cli;
    const int enc_rounds = std::max(3, rounds / 2 + 1);
    for (int r = 0; r < enc_rounds; ++r) {
      const auto a = dir / "ours.mp4";
      const auto b = dir / "cli.mp4";
      std::filesystem::remove(a);
      std::filesystem::remove(b);
      enc_ours.push_back(seconds([&] {
        if (!audio::encode_audio_chunk(speech, 16000, a)) std::fprintf(stderr, "encode failed\n");
      }));
      auto args = audio::encode_arguments(16000, b.string());
      *std::find(args.begin(), args.end(), "pipe:0") = raw.string();
      enc_cli.push_back(seconds([&] {
        auto r2 = core::run(core::Command(ffmpeg->string()).args(args).stdin_to(core::Stdio::null()));
        if (!r2 || !r2->status.success()) std::fprintf(stderr, "ffmpeg cli failed\n");
      }));
    }
    std::filesystem::remove_all(dir);
    fmt::print("chunk encode ours/ffmpeg-cli time ratio: {:.3f} (ours {:.1f} ms, cli {:.1f} ms per 30 s chunk)\n",
               median(enc_ours) / median(enc_cli), median(enc_ours) * 1e3, median(enc_cli) * 1e3);
  }

  // Resampling.
  const auto at48 = test_signal(48000, 30);
  std::vector<double> rs;
  std::size_t out_len = 0;
  for (int r = 0; r < rounds; ++r) {
    rs.push_back(seconds([&] { out_len = audio::resample_audio(at48, 48000)->size(); }));
  }
  fmt::print("resample 48->16 kHz real-time factor: {:.5f} ({:.1f} ms per 30 s, {} samples out)\n", median(rs) / 30.0,
             median(rs) * 1e3, out_len);
  return 0;
}
