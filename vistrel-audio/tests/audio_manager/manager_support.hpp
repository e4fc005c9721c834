#pragma once
// The audio manager suites' bench: a runtime, a real database, the scripted device layer, and
// hooks that count what the manager spawns instead of running the real handlers.
#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "vistrel/audio/audio_manager/manager.hpp"
#include "vistrel/audio/core/device_list.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/dravel/scripted.hpp"
#include "vistrel/runtime/time.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/log_capture.hpp"

namespace vistrel::audio::test {

inline constexpr const char* kDevices = R"({
  "default_input": "mic",
  "devices": [
    {"id": "mic", "name": "USB Mic", "input": [{"channels": 1, "min_rate": 16000, "max_rate": 16000, "kind": "f32"}],
     "tone": {"freq": 500, "amp": 0.5}, "block_frames": 160},
    {"id": "cam", "name": "Webcam Mic", "input": [{"channels": 1, "min_rate": 48000, "max_rate": 48000, "kind": "f32"}],
     "block_frames": 480},
    {"id": "sys", "host": "system_audio", "name": "Built-in Output", "input": [{"channels": 2, "min_rate": 48000}],
     "block_frames": 480}
  ]})";

// What the manager started, counted.
struct Spawned {
  std::atomic<int> recordings{0};
  std::atomic<int> audio_handlers{0};
  std::atomic<int> transcription_handlers{0};
  std::atomic<int> engine_builds{0};
  std::atomic<bool> fail_engine{false};
  std::atomic<bool> consume_segments{true};
  std::string last_label;
  std::mutex mu;
};

inline boost::asio::awaitable<void> park() {
  for (;;) co_await runtime::sleep_for(std::chrono::hours(1));
}

inline boost::asio::awaitable<void> drain_segments(std::shared_ptr<SegmentReceiver> rx, std::shared_ptr<Spawned> s) {
  for (;;) {
    if (s->consume_segments) {
      auto got = co_await rx->recv();
      if (!got) co_return;
    } else {
      co_await runtime::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

inline AudioManagerHooks counting_hooks(std::shared_ptr<Spawned> s) {
  AudioManagerHooks h;
  h.spawn_recording = [s](RecordingTaskArgs) {
    ++s->recordings;
    return runtime::spawn("test_recording", park());
  };
  h.spawn_audio_handler = [s](AudioHandlerInputs a) {
    ++s->audio_handlers;
    return runtime::spawn("test_audio_handler", drain_segments(a.segments, s));
  };
  h.spawn_transcription_handler = [s](TranscriptHandlerInputs in) {
    ++s->transcription_handlers;
    {
      std::lock_guard lk(s->mu);
      s->last_label = in.diarization_mode;
    }
    return runtime::spawn("test_transcription_handler", park());
  };
  h.build_engine =
      [s](std::shared_ptr<const AudioTranscriptionEngine>, std::optional<core::DeepgramConfig>,
          std::optional<OpenAICompatibleConfig>, std::vector<Language>,
          std::vector<VocabEntry>) -> boost::asio::awaitable<std::expected<TranscriptionEngine, AudioError>> {
    ++s->engine_builds;
    if (s->fail_engine) co_return std::unexpected(audio_error(AudioErrorKind::transcription, "no engine today"));
    co_return TranscriptionEngine{DisabledEngine{}};
  };
  h.speaker_model_path = [](bool) -> boost::asio::awaitable<std::optional<std::filesystem::path>> {
    co_return std::nullopt;
  };
  h.start_device_monitor = false;
  h.seed_speakers = [](const db::DatabaseManager&,
                       const speaker::EmbeddingManagerHandle&) -> boost::asio::awaitable<std::size_t> { co_return 0; };
  h.start_calendar_listener = [](speaker::EmbeddingManagerHandle, std::shared_ptr<db::DatabaseManager>) {};
  return h;
}

inline AudioManagerOptions test_options(const std::filesystem::path& out) {
  AudioManagerOptions o;
  o.output_path = out;
  o.vad_engine = VadEngineKind::WebRtc;
  return o;
}

// A runtime (real or virtual clock), a database and the scripted devices on the real clock.
struct Bench {
  db::test::TempDir dir;
  std::shared_ptr<runtime::VirtualClock> clock;
  db::test::TestRuntime rt;
  std::shared_ptr<db::DatabaseManager> db;
  std::shared_ptr<Spawned> spawned = std::make_shared<Spawned>();

  explicit Bench(std::shared_ptr<runtime::VirtualClock> c = nullptr) : clock(c), rt(c) {
    auto b = dravel::make_scripted_backend(kDevices);
    if (!b) throw std::runtime_error(b.error());
    dravel::set_default_backend(*b);
    reset_device_list_cache_for_tests();
    db = db::test::open_db(rt, (dir.path() / "db.sqlite").string());
  }
  ~Bench() {
    rt.run(stop_device_monitor());
    dravel::set_default_backend(nullptr);
    reset_device_list_cache_for_tests();
  }
  std::shared_ptr<AudioManager> manager(AudioManagerOptions o, AudioManagerHooks h) {
    auto m = rt.run(AudioManager::create(std::move(o), db, std::move(h)));
    if (!m) throw std::runtime_error(m.error().message);
    return *m;
  }
  std::shared_ptr<AudioManager> manager(AudioManagerOptions o) {
    return manager(std::move(o), counting_hooks(spawned));
  }
  std::shared_ptr<AudioManager> manager() { return manager(test_options(dir.path() / "data")); }
};

}  // namespace vistrel::audio::test
