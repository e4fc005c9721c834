#pragma once
// One device's meeting audio transcribed live by the user's selected engine, in chunks of 2 to
// 6 seconds; each non-empty chunk becomes a delta and a final.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/meeting_streaming/error.hpp"
#include "vistrel/audio/meeting_streaming/session.hpp"
#include "vistrel/core/meeting_streaming.hpp"

namespace vistrel::audio::meeting_streaming {

inline constexpr std::chrono::milliseconds kChunkTimerPeriod{750};
inline constexpr std::uint64_t kChunkFlushOnTickSecs = 2;
inline constexpr std::uint64_t kChunkFlushOnFrameSecs = 6;
inline constexpr float kChunkSilenceRms = 0.003F;

// The chunker's engine seam: one transcription session of one stream.
class ChunkEngine {
 public:
  virtual ~ChunkEngine() = default;
  // The engine's name in the events ("WhisperTiny", "Deepgram", ...).
  virtual std::string name() const = 0;
  virtual boost::asio::awaitable<std::expected<std::string, LiveError>> transcribe(std::span<const float> samples,
                                                                                   std::string_view device,
                                                                                   std::uint32_t sample_rate) = 0;
};

// Makes a stream's session from the engine slot; the errors are the stream's start-up failures.
using ChunkEngineFactory =
    std::function<boost::asio::awaitable<std::expected<std::unique_ptr<ChunkEngine>, LiveError>>(const EngineSlot&)>;

// The real one: the slot's engine copied under the read lock, refused while empty or disabled,
// cloned into a session of its own, run through transcribe_buffer.
ChunkEngineFactory selected_engine_factory();

struct SelectedEngineInputs {
  SelectedEngineInputs(std::string name, std::string type, std::int64_t id, core::MeetingStreamingConfig c,
                       EngineSlot slot, FrameReceiver rx)
      : device_name(std::move(name)),
        device_type(std::move(type)),
        meeting_id(id),
        config(std::move(c)),
        engine_slot(std::move(slot)),
        frames(std::move(rx)) {}
  std::string device_name;
  std::string device_type;  // "input" or "output"
  std::int64_t meeting_id = 0;
  core::MeetingStreamingConfig config;
  EngineSlot engine_slot;
  FrameReceiver frames;
  ChunkEngineFactory factory;  // empty: selected_engine_factory()
};

boost::asio::awaitable<void> run_selected_engine_stream(SelectedEngineInputs inputs);
// Starts the stream as a detached task and returns at once.
void spawn_selected_engine_stream(SelectedEngineInputs inputs);

}  // namespace vistrel::audio::meeting_streaming
