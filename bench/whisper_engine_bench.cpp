// Whisper decoding through the engine runtime against whisper.cpp called directly.
//   whisper ours/direct time ratio: transcribe_buffer on a session copy (one language, so no
//   separate detection pass) against whisper_full_with_state on a state of the same context with
//   the same parameters, on a 30 s espeak-ng clip; median of 5 alternating runs each. Also prints
//   the real-time factor of ours.
// The model: --model FILE, else the test-built tiny model (written by scripts/tiny-ggml-whisper.py
// when it is not there yet).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <whisper.h>

#include "vistrel/audio/transcription/engine.hpp"
#include "vistrel/audio/transcription/transcribe.hpp"
#include "vistrel/audio/utils/ffmpeg.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace fs = std::filesystem;
using namespace vistrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kClipSamples = 30 * 16000;
constexpr int kRuns = 5;

const char* kParagraph =
    "The meeting started at nine with a short review of last week. We agreed to ship the new search page "
    "on Friday, and to move the database migration to the following Monday. Anna will write the release "
    "notes, and Tom will check the numbers for the quarterly report before lunch. After that we talked "
    "about the customer visit and the plan for the next sprint, which starts on Tuesday morning.";

bool run_ok(core::Command cmd) {
  auto out = core::run(cmd);
  return out && out->status.success();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

whisper_full_params direct_params() {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  p.n_threads = 2;
  p.translate = false;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.token_timestamps = false;
  p.debug_mode = false;
  p.suppress_blank = true;
  p.suppress_nst = true;
  p.entropy_thold = 2.4F;
  p.logprob_thold = -2.0F;
  p.no_speech_thold = 0.6F;
  p.language = "en";
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path model;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--model") model = argv[i + 1];
  }
  const fs::path work = fs::temp_directory_path() / ("whisper-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  if (model.empty()) {
    model = work / "tiny-ggml-whisper.bin";
    if (!run_ok(core::Command(VISTREL_TINY_WHISPER_SCRIPT).arg(model.string()))) {
      std::fprintf(stderr, "could not write the tiny model (python3-numpy?)\n");
      return 1;
    }
  }
  const fs::path wav = work / "clip.wav";
  if (!run_ok(core::Command("espeak-ng").arg("-w").arg(wav.string()).arg(kParagraph))) {
    std::fprintf(stderr, "espeak-ng failed\n");
    return 1;
  }
  auto audio = audio::read_audio_file_16k(wav);
  if (!audio) {
    std::fprintf(stderr, "%s\n", audio.error().message.c_str());
    return 1;
  }
  std::vector<float> clip = std::move(audio->samples);
  // Exactly 30 s: the paragraph repeated, then cut.
  while (clip.size() < kClipSamples)
    clip.insert(clip.end(), clip.begin(), clip.begin() + std::min(clip.size(), kClipSamples - clip.size()));
  clip.resize(kClipSamples);

  runtime::RuntimeOptions opts;
  opts.worker_threads = 2;
  auto rt = runtime::Runtime::create(opts);
  if (!rt) return 1;
  audio::EngineBuildHooks hooks;
  hooks.whisper_model_path = [&](core::AudioTranscriptionEngine) { return std::optional<fs::path>(model); };
  auto built = (*rt)->block_on(audio::build_transcription_engine(
      std::make_shared<const core::AudioTranscriptionEngine>(core::AudioTranscriptionEngine::WhisperTiny), std::nullopt,
      std::nullopt, {core::Language::English}, {}, hooks));
  if (!built || !*built || !std::holds_alternative<audio::WhisperEngine>(**built)) {
    std::fprintf(stderr, "whisper model did not load\n");
    return 1;
  }
  auto session = audio::clone_transcription_engine(**built);
  if (!session) return 1;
  whisper_context* ctx = std::get<audio::WhisperEngine>(**built).context.get();
  whisper_state* direct_state = whisper_init_state(ctx);
  const whisper_full_params params = direct_params();

  std::vector<double> ours, direct;
  std::string text;
  const auto run_ours = [&] {
    const auto t0 = Clock::now();
    auto got = (*rt)->block_on(audio::transcribe_buffer(*session, clip, "bench (input)", 16000));
    ours.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (got && *got) text = **got;
  };
  const auto run_direct = [&] {
    const auto t0 = Clock::now();
    std::vector<float> copy(clip);
    whisper_full_with_state(ctx, direct_state, params, copy.data(), static_cast<int>(copy.size()));
    direct.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  };
  // Alternating, and each side goes first in every other pair, so neither always finds the
  // caches the other warmed.
  for (int i = 0; i < kRuns; ++i) {
    if (i % 2 == 0) {
      run_ours();
      run_direct();
    } else {
      run_direct();
      run_ours();
    }
  }
  whisper_free_state(direct_state);
  const double o = median(ours);
  const double d = median(direct);
  std::printf("model: %s\n", model.string().c_str());
  std::printf("ours median %.3f s, direct median %.3f s over %d runs of a 30 s clip\n", o, d, kRuns);
  std::printf("whisper ours/direct time ratio: %.3f\n", o / d);
  std::printf("whisper real-time factor (ours): %.4f\n", o / 30.0);
  std::printf("text: %.120s\n", text.c_str());
  fs::remove_all(work);
  return 0;
}
