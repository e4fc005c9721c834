#pragma once
// A recording loop over a fed stream on a virtual clock: the test sends buffers, waits until
// the loop has taken each (through the live tap, which forwards every buffer it keeps), and
// reads the segments it sends.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/audio/core/run_record_and_transcribe.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/testing/eventually.hpp"

namespace vistrel::audio::test {

using namespace std::chrono_literals;
using vistrel::testing::eventually;

struct LoopRig {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  db::test::TestRuntime rt{clock};
  AudioStream::Fed fed;
  SegmentChannel segments;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<AudioMetrics> metrics = AudioMetrics::create(clock);
  LiveAudioTap tap = LiveAudioTap::create();
  runtime::broadcast::Receiver<LiveAudioChunk> live;
  runtime::JoinHandle<std::expected<void, AudioError>> loop;

  LoopRig(AudioDevice device, std::uint32_t rate, runtime::Duration chunk, std::size_t capacity = 1000,
          bool with_tap = true)
      : fed(AudioStream::fed(std::move(device), rate)),
        segments(make_segment_channel(capacity)),
        live(tap.sender.subscribe()) {
    tap.session_active->store(true);
    std::optional<LiveAudioTap> t;
    if (with_tap) t = tap;
    loop = runtime::spawn(rt.rt().handle(), "loop",
                          run_record_and_transcribe(chunk, fed.stream, segments.sender, running, metrics, t));
    // Subscribed and waiting for the first buffer.
    EXPECT_TRUE(clock->wait_for_timers(1));
  }
  ~LoopRig() {
    running->store(false);
    loop.abort();
  }

  // Sends one buffer and waits until the loop forwarded it (non-empty buffers only).
  void feed(std::vector<float> samples) {
    const bool empty = samples.empty();
    ASSERT_TRUE(fed.sender.send(std::make_shared<const std::vector<float>>(std::move(samples))));
    if (empty) return;
    ASSERT_TRUE(eventually([&] { return live.try_recv().has_value(); })) << "the loop did not take the buffer";
  }
  // Sends one buffer without waiting for it.
  void send(std::vector<float> samples) {
    ASSERT_TRUE(fed.sender.send(std::make_shared<const std::vector<float>>(std::move(samples))));
  }
  std::optional<AudioInput> segment(std::chrono::milliseconds wait = 5s) {
    std::optional<AudioInput> got;
    eventually(
        [&] {
          auto r = segments.receiver->try_recv();
          if (r) got = std::move(*r);
          return got.has_value();
        },
        wait);
    return got;
  }
  bool finished() const { return loop.is_finished(); }
  std::expected<void, AudioError> result() {
    EXPECT_TRUE(eventually([&] { return loop.is_finished(); })) << "the loop did not end";
    auto r = rt.rt().block_on(loop.join());
    if (!r || !*r) return std::unexpected(audio_error(AudioErrorKind::device, "join failed"));
    return **r;
  }
  // Moves virtual time to the next deadline once the loop has armed one.
  void next_deadline() {
    ASSERT_TRUE(clock->wait_for_timers(1));
    clock->advance_to_next();
  }
};

// Non-silent samples whose values tell their position apart (for gap and overlap checks).
inline std::vector<float> ramp(std::size_t first, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>((first + i) % 997 + 1) * 1e-3F;
  return v;
}

}  // namespace vistrel::audio::test
