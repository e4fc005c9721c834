#include "vistrel/audio/core/run_record_and_transcribe.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "vistrel/audio/core/last_audio.hpp"
#include "vistrel/audio/core/record_device.hpp"
#include "vistrel/audio/core/source_buffer.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::audio {

namespace {

constexpr std::string_view kTarget = "vistrel_audio::core::run_record_and_transcribe";

AudioError loop_error(std::string message) { return audio_error(AudioErrorKind::device, std::move(message)); }

std::string lowercase(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_silent(std::span<const float> samples) {
  return !samples.empty() && std::ranges::all_of(samples, [](float v) { return std::fabs(v) < kSilenceThreshold; });
}

}  // namespace

boost::asio::awaitable<std::expected<void, AudioError>> send_segment(std::vector<float>& collected,
                                                                     const AudioStream& stream, SegmentSender& segments,
                                                                     const std::string& display_name,
                                                                     AudioMetrics& metrics, std::size_t carry_over,
                                                                     std::uint64_t capture_timestamp) {
  if (collected.empty()) co_return std::expected<void, AudioError>{};
  log::debug(kTarget, "sending audio segment to audio model");
  std::vector<float> segment;
  if (collected.size() > carry_over) {
    const auto keep = static_cast<std::ptrdiff_t>(carry_over);
    std::vector<float> tail(collected.end() - keep, collected.end());
    collected.resize(collected.size() - carry_over);
    segment = std::move(collected);
    collected = std::move(tail);
  } else {
    // Everything goes out, so nothing may stay behind to go out a second time.
    segment = std::move(collected);
    collected.clear();
  }
  AudioInput input(std::make_shared<const std::vector<float>>(std::move(segment)), stream.shared_device(),
                   capture_timestamp, stream.sample_rate(), 1);
  auto sent = co_await segments.send_for(std::move(input), kSegmentSendDeadline);
  if (sent) {
    log::debug(kTarget, "sent audio segment to audio model");
    metrics.chunks_sent.fetch_add(1, std::memory_order_relaxed);
    co_return std::expected<void, AudioError>{};
  }
  if (sent.error().is(runtime::ErrorKind::timed_out)) {
    metrics.chunks_channel_full.fetch_add(1, std::memory_order_relaxed);
    log::warn(kTarget, "whisper channel still full after 30s, dropping audio segment for {}", display_name);
    co_return std::expected<void, AudioError>{};
  }
  log::error(kTarget, "whisper channel disconnected, restarting recording process");
  co_return std::unexpected(loop_error("Whisper channel disconnected"));
}

boost::asio::awaitable<std::expected<void, AudioError>> run_record_and_transcribe(
    runtime::Duration chunk_duration, std::shared_ptr<AudioStream> stream, std::shared_ptr<SegmentSender> segments,
    std::shared_ptr<std::atomic<bool>> is_running, std::shared_ptr<AudioMetrics> metrics,
    std::optional<LiveAudioTap> live) {
  using std::chrono::seconds;
  auto rx = stream->subscribe();
  const AudioDevice& device = stream->device();
  const bool is_input = device.device_type == DeviceType::Input;
  const std::string display = format_audio_device(device);
  const DeviceTransport transport = classify_transport(lowercase(display));
  const std::uint32_t rate = stream->sample_rate();
  SourceBuffer source(display, transport, rate);
  const auto whole_secs =
      static_cast<std::size_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<seconds>(chunk_duration).count()));
  log::info(kTarget, "starting continuous recording for {} ({} / {}s segments)", display, transport_name(transport),
            whole_secs);

  const auto ex = co_await boost::asio::this_coro::executor;
  const runtime::Clock& clock = runtime::clock_for(ex);
  const std::size_t carry_over = 2 * static_cast<std::size_t>(rate);
  const std::size_t threshold = whole_secs * rate + carry_over;
  std::vector<float> collected;
  collected.reserve(threshold + rate);
  auto stamp = unix_time_secs(&clock);
  if (!stamp) co_return std::unexpected(std::move(stamp).error());
  std::uint64_t capture = *stamp;
  const runtime::Instant started = clock.now();
  std::optional<runtime::Instant> last_audio;
  bool paused_for_lock = false;
  std::uint64_t cuts = 0;

  // Every way out while the segment channel is open sends what was collected first, so a failed
  // run loses no audio.
  auto flush = [&]() -> boost::asio::awaitable<void> {
    auto sent = co_await send_segment(collected, *stream, *segments, display, *metrics, 0, capture);
    if (!sent) log::warn(kTarget, "final flush failed for {}: {}", display, sent.error().to_string());
  };
  // Takes a named error: g++ 12 destroys an aggregate temporary of a co_await expression twice.
  auto fail = [&](AudioError& e) -> boost::asio::awaitable<std::expected<void, AudioError>> {
    co_await flush();
    co_return std::unexpected(std::move(e));
  };

  for (;;) {
    if (!is_running->load() || stream->is_disconnected()) {
      co_await flush();
      if (stream->is_disconnected()) {
        log::info(kTarget, "stopped recording for {} (disconnected)", display);
        co_return std::unexpected(loop_error(fmt::format("device {} disconnected", display)));
      }
      log::info(kTarget, "stopped recording for {}", display);
      co_return std::expected<void, AudioError>{};
    }

    if (events::AUDIO_SCREEN_LOCKED.load() && !events::RECORD_WHILE_LOCKED.load()) {
      if (!paused_for_lock) {
        log::info(kTarget, "screen locked, pausing audio recording for {}", display);
        paused_for_lock = true;
      }
      co_await runtime::sleep_for(kLockPauseStep);
      continue;
    }
    if (paused_for_lock) {
      log::info(kTarget,
                "screen unlocked — rebuilding stream for {} (avoids zombie-callback state observed after sleep/wake on "
                "macOS, Windows, and Linux)",
                display);
      auto e = loop_error(fmt::format(
          "stream rebuild required after screen unlock for {} (recovery is automatic via device_monitor)", display));
      co_return co_await fail(e);
    }

    if (collected.size() >= threshold || !is_running->load()) {
      ++cuts;
      if (cuts % kSourceStatsEvery == 0 && source.chunks() > 0) source.log_stats();
      auto sent = co_await send_segment(collected, *stream, *segments, display, *metrics, carry_over, capture);
      if (!sent) co_return std::unexpected(std::move(sent).error());
      stamp = unix_time_secs(&clock);
      if (!stamp) co_return co_await fail(stamp.error());
      capture = *stamp;
      continue;
    }

    auto received = co_await runtime::timeout(kBufferWait, rx.recv());
    if (!received) {
      const auto waited = clock.now() - started;
      if (waited < kStartupGrace) {
        log::debug(kTarget, "no audio from {} for {}s during startup grace, continuing", display, kBufferWait.count());
        continue;
      }
      if (!is_input) {
        log::debug(kTarget, "no audio from output device {} for {}s (nothing playing), continuing", display,
                   kBufferWait.count());
        continue;
      }
      log::warn(kTarget, "no audio received from {} for {}s - stream dead, triggering reconnect", display,
                kBufferWait.count());
      metrics->stream_timeouts.fetch_add(1, std::memory_order_relaxed);
      stream->disconnected_flag()->store(true);
      auto e =
          loop_error(fmt::format("Audio stream timeout - no data received for {}s (stream dead)", kBufferWait.count()));
      co_return co_await fail(e);
    }
    if (!*received) {
      const auto& err = received->error();
      if (err.is(runtime::ErrorKind::lagged)) {
        log::debug(kTarget, "audio channel lagged by {} messages for {}, continuing", err.missed, display);
        continue;
      }
      log::error(kTarget, "error receiving audio data: {}", err.to_string());
      auto e = loop_error(fmt::format("Audio stream error: {}", err.to_string()));
      co_return co_await fail(e);
    }

    const SampleBuffer buffer = std::move(**received);
    const std::span<const float> samples = buffer ? std::span<const float>(*buffer) : std::span<const float>();
    metrics->record_level(display, samples);
    const runtime::Instant now = clock.now();
    if (is_silent(samples)) {
      if (last_audio && now - *last_audio >= kZeroFillAfter && now - started >= kZeroFillMinRun && is_input) {
        log::warn(kTarget,
                  "no usable audio from {} for {}s — only zero-fill buffers (likely OS device hijack by another app), "
                  "triggering reconnect",
                  display, kZeroFillAfter.count());
        metrics->stream_timeouts.fetch_add(1, std::memory_order_relaxed);
        stream->disconnected_flag()->store(true);
        auto e = loop_error(
            fmt::format("Audio stream zero-fill — no usable data from {} for {}s (suspected device hijack by another "
                        "process)",
                        display, kZeroFillAfter.count()));
        co_return co_await fail(e);
      }
    } else {
      last_audio = now;
      const auto secs = unix_time_secs(&clock);
      const std::uint64_t value = secs ? *secs : 0;
      LAST_AUDIO_CAPTURE.store(value);
      DEVICE_LAST_AUDIO.set(display, value);
    }
    if (samples.empty()) continue;

    const std::size_t before = collected.size();
    source.push(samples, now);
    source.drain_into(collected);
    if (live && live->session_active && live->session_active->load() && collected.size() > before) {
      if (auto secs = unix_time_secs(&clock); !secs) co_return co_await fail(secs.error());
      auto copy = std::make_shared<const std::vector<float>>(collected.begin() + static_cast<std::ptrdiff_t>(before),
                                                             collected.end());
      LiveAudioChunk chunk(device.name, std::move(copy), unix_time_millis(&clock), rate, device.device_type);
      (void)live->sender.send(std::move(chunk));  // no listener: dropped
    }
  }
}

}  // namespace vistrel::audio
