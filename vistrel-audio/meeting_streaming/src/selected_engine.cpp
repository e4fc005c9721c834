#include "vistrel/audio/meeting_streaming/selected_engine.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "vistrel/audio/meeting_streaming/live_stream.hpp"
#include "vistrel/audio/transcription/transcribe.hpp"
#include "vistrel/audio/utils/audio/resample.hpp"
#include "vistrel/core/window_pattern.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::audio::meeting_streaming {

namespace asio = boost::asio;
namespace log = vistrel::log;

namespace {

class SelectedEngineSession final : public ChunkEngine {
 public:
  explicit SelectedEngineSession(TranscriptionEngine engine) : engine_(std::move(engine)) {}
  std::string name() const override { return std::string(core::display_name(transcription_engine_code(engine_))); }
  asio::awaitable<std::expected<std::string, LiveError>> transcribe(std::span<const float> samples,
                                                                    std::string_view device,
                                                                    std::uint32_t rate) override {
    auto text = co_await transcribe_buffer(engine_, samples, device, rate);
    if (!text) co_return std::unexpected(LiveError::make(LiveErrorKind::engine, text.error().to_string()));
    co_return std::move(*text);
  }

 private:
  TranscriptionEngine engine_;
};

struct Chunker {
  std::vector<float> buffer;
  std::optional<std::uint64_t> first_ms;
  std::optional<std::uint64_t> last_ms;
  std::uint64_t segments = 0;
  std::uint64_t whole_secs() const {
    return static_cast<std::uint64_t>(static_cast<float>(buffer.size()) / static_cast<float>(kLiveSampleRate));
  }
};

asio::awaitable<std::expected<void, LiveError>> transcribe_selected_engine_chunk(Chunker& c, ChunkEngine& engine,
                                                                                 const SelectedEngineInputs& in,
                                                                                 const std::string& label) {
  if (c.buffer.empty()) co_return std::expected<void, LiveError>{};
  std::vector<float> chunk = std::move(c.buffer);
  c.buffer = {};
  std::uint64_t start_ms = 0;
  if (c.first_ms) {
    start_ms = *c.first_ms;
  } else if (c.last_ms) {
    start_ms = *c.last_ms;
  } else {
    const UtcTime now = co_await wall_now();
    start_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  }
  c.first_ms.reset();
  c.last_ms.reset();
  const float level = rms_level(chunk);
  if (level < kChunkSilenceRms) {
    log::debug(kLogTarget, "meeting streaming: selected-engine live chunk was silent; skipping");
    co_return std::expected<void, LiveError>{};
  }
  auto text = co_await engine.transcribe(chunk, in.device_name, kLiveSampleRate);
  if (!text) co_return std::unexpected(std::move(text.error()));
  const std::string trimmed(core::trim_unicode_whitespace(*text));
  if (trimmed.empty()) co_return std::expected<void, LiveError>{};
  ++c.segments;
  const std::string item = fmt::format("selected-engine:{}:{}:{}", in.device_type, start_ms, c.segments);
  const UtcTime at = utc_from_unix_ms(start_ms);
  const std::string model = engine.name();

  MeetingTranscriptDelta d;
  d.meeting_id = in.meeting_id;
  d.provider = label;
  d.model = model;
  d.item_id = item;
  d.device_name = in.device_name;
  d.device_type = in.device_type;
  d.delta = trimmed;
  d.replace = true;
  d.captured_at = at;
  publish_delta(d);

  MeetingTranscriptFinal f;
  f.meeting_id = in.meeting_id;
  f.provider = label;
  f.model = model;
  f.item_id = item;
  f.device_name = in.device_name;
  f.device_type = in.device_type;
  if (in.device_type == "input") f.speaker_name = in.config.local_speaker_name;
  f.transcript = trimmed;
  f.captured_at = at;
  publish_final(f);
  co_return std::expected<void, LiveError>{};
}

std::expected<std::vector<float>, LiveError> normalise(const LiveAudioChunk& frame) {
  std::span<const float> samples;
  if (frame.samples) samples = *frame.samples;
  std::vector<float> mono = downmix_interleaved(samples, frame.channels);
  if (frame.sample_rate == kLiveSampleRate || mono.empty()) return mono;
  auto resampled = resample_audio(mono, frame.sample_rate);
  if (!resampled)
    return std::unexpected(LiveError::make(LiveErrorKind::audio, "failed to normalize selected-engine live audio")
                               .caused_by(resampled.error().message));
  return std::move(*resampled);
}

asio::awaitable<std::expected<void, LiveError>> run_body(SelectedEngineInputs& in, const std::string& label) {
  ChunkEngineFactory factory = in.factory ? in.factory : selected_engine_factory();
  auto made = co_await factory(in.engine_slot);
  if (!made) co_return std::unexpected(std::move(made.error()));
  std::unique_ptr<ChunkEngine> engine = std::move(*made);
  Chunker c;
  runtime::Instant next_tick = co_await runtime::now();
  for (;;) {
    auto r = co_await in.frames.recv_until(next_tick);
    if (r.status == runtime::mpsc::RecvStatus::timed_out) {
      next_tick += kChunkTimerPeriod;
      if (c.whole_secs() >= kChunkFlushOnTickSecs) {
        auto done = co_await transcribe_selected_engine_chunk(c, *engine, in, label);
        if (!done) co_return done;
      }
      continue;
    }
    if (r.status == runtime::mpsc::RecvStatus::disconnected) {
      auto done = co_await transcribe_selected_engine_chunk(c, *engine, in, label);
      if (!done) co_return done;
      log::info(kLogTarget, "meeting streaming: selected-engine live stream ended (meeting_id={}, device={})",
                in.meeting_id, in.device_name);
      co_return std::expected<void, LiveError>{};
    }
    auto mono = normalise(*r.value);
    if (!mono) co_return std::unexpected(std::move(mono.error()));
    if (!mono->empty()) {
      if (!c.first_ms) c.first_ms = r.value->timestamp_ms;
      c.last_ms = r.value->timestamp_ms;
      c.buffer.insert(c.buffer.end(), mono->begin(), mono->end());
    }
    if (c.whole_secs() >= kChunkFlushOnFrameSecs) {
      auto done = co_await transcribe_selected_engine_chunk(c, *engine, in, label);
      if (!done) co_return done;
    }
  }
}

}  // namespace

ChunkEngineFactory selected_engine_factory() {
  return [](const EngineSlot& slot) -> asio::awaitable<std::expected<std::unique_ptr<ChunkEngine>, LiveError>> {
    std::shared_ptr<TranscriptionEngine> engine;
    if (slot) {
      auto guard = co_await slot->read();
      engine = *guard;
    }
    if (!engine)
      co_return std::unexpected(
          LiveError::make(LiveErrorKind::engine, "selected transcription engine is still loading"));
    if (transcription_engine_code(*engine) == AudioTranscriptionEngine::Disabled)
      co_return std::unexpected(LiveError::make(
          LiveErrorKind::engine,
          "selected transcription engine is disabled; choose an audio transcription engine or turn live notes off"));
    auto session = clone_transcription_engine(*engine);
    if (!session) co_return std::unexpected(LiveError::make(LiveErrorKind::engine, session.error().to_string()));
    co_return std::make_unique<SelectedEngineSession>(std::move(*session));
  };
}

asio::awaitable<void> run_selected_engine_stream(SelectedEngineInputs in) {
  log::info(kLogTarget, "meeting streaming: starting selected-engine live stream (meeting_id={}, device={}, type={})",
            in.meeting_id, in.device_name, in.device_type);
  const std::string label(core::meeting_streaming_provider_label(in.config.provider));
  auto outcome = co_await run_body(in, label);
  if (outcome) co_return;
  log::warn(kLogTarget, "meeting streaming: selected-engine live stream failed (meeting_id={}, device={}): {}",
            in.meeting_id, in.device_name, outcome.error().message);
  MeetingStreamingError e;
  e.meeting_id = in.meeting_id;
  e.provider = label;
  e.model = in.config.model;
  e.device_name = in.device_name;
  e.message = outcome.error().to_string();
  e.occurred_at = co_await wall_now();
  publish_error(e);
}

void spawn_selected_engine_stream(SelectedEngineInputs inputs) {
  (void)runtime::spawn("meeting_selected_engine_stream", run_selected_engine_stream(std::move(inputs)));
}

}  // namespace vistrel::audio::meeting_streaming
