#pragma once
// The live transcription controller: one task that follows meetings on the bus, keeps at most
// one live session, routes each device's live audio to a stream of its own, watches for stalls,
// asks for the end of quiet or overlong meetings, keeps the tap's two flags and has every final
// stored. Spawned by the audio manager's start, cancelled by its stop.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/audio_manager/manager.hpp"
#include "vistrel/audio/core/live_audio.hpp"
#include "vistrel/audio/meeting_streaming/events.hpp"
#include "vistrel/audio/meeting_streaming/session.hpp"
#include "vistrel/core/env_reader.hpp"
#include "vistrel/core/meeting_streaming.hpp"
#include "vistrel/runtime/broadcast.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::audio::meeting_streaming {

inline constexpr std::chrono::seconds kTickPeriod{30};
inline constexpr std::chrono::seconds kStallAfter{60};
inline constexpr std::chrono::seconds kInactiveLimit{900};
inline constexpr std::chrono::seconds kMaxLiveDuration{7200};
inline constexpr float kOutputActiveRms = 0.001F;
inline constexpr float kInputActiveRms = 0.01F;

// A device stream to open: what the stream task is handed.
struct StreamStart {
  StreamStart(core::MeetingStreamingConfig c, std::int64_t id, std::string name, std::string type, FrameReceiver rx,
              EngineSlot slot)
      : config(std::move(c)),
        meeting_id(id),
        device_name(std::move(name)),
        device_type(std::move(type)),
        frames(std::move(rx)),
        engine_slot(std::move(slot)) {}
  core::MeetingStreamingConfig config;
  std::int64_t meeting_id = 0;
  std::string device_name;
  std::string device_type;
  FrameReceiver frames;
  EngineSlot engine_slot;
};

// The seams of the controller; every empty one is the real thing.
struct ControllerHooks {
  // Starts a device stream (default: the WebSocket stream or the selected-engine stream by the
  // configuration's provider). Must return at once.
  std::function<void(StreamStart)> open_stream;
  // The environment "selected-engine" resolution reads (default: the process's).
  core::EnvReader env;
  // The live-coverage step after a session that had transcript flowing.
  std::function<boost::asio::awaitable<void>(std::shared_ptr<db::DatabaseManager>, std::int64_t)> reconcile;
};

struct ControllerArgs {
  ControllerArgs(core::MeetingStreamingConfig c, LiveAudioTap t, runtime::broadcast::Receiver<LiveAudioChunk> rx,
                 std::shared_ptr<db::DatabaseManager> d, EngineSlot slot)
      : config(std::move(c)),
        tap(std::move(t)),
        tap_rx(std::move(rx)),
        db(std::move(d)),
        engine_slot(std::move(slot)) {}
  core::MeetingStreamingConfig config;
  LiveAudioTap tap;
  runtime::broadcast::Receiver<LiveAudioChunk> tap_rx;
  std::shared_ptr<db::DatabaseManager> db;
  EngineSlot engine_slot;
  ControllerHooks hooks;
};

// The stream key: "{device}::input" or "{device}::output".
std::string stream_key(std::string_view device_name, DeviceType type);
std::string_view device_type_text(DeviceType type);
// Root mean square in 32-bit floats (0 for none).
float frame_rms(std::span<const float> samples);

// The controller's state and its handlers; the task body drives them one at a time.
class ControllerCore {
 public:
  explicit ControllerCore(ControllerArgs& args);
  boost::asio::awaitable<void> start_session(std::int64_t meeting_id, std::optional<std::string> app,
                                             std::optional<std::string> title);
  boost::asio::awaitable<void> on_started(const MeetingLifecycleEvent& e);
  boost::asio::awaitable<void> on_ended(const MeetingLifecycleEvent& e);
  // A delta (final == nullptr) or a final of any producer.
  void on_transcript(std::int64_t meeting_id, const std::string& device_name, const std::string& device_type,
                     const MeetingTranscriptFinal* final);
  void on_error(const MeetingStreamingError& e);
  void on_frame(const LiveAudioChunk& frame, runtime::Instant now);
  boost::asio::awaitable<void> on_tick(runtime::Instant now);
  const SessionSlot& session() const { return session_; }

 private:
  boost::asio::awaitable<void> end_session();
  ControllerArgs& args_;
  SessionSlot session_;
};

boost::asio::awaitable<void> meeting_streaming_controller(ControllerArgs args);
runtime::JoinHandle<void> spawn_meeting_streaming_controller(ControllerArgs args);

// The audio manager's seam filled with the real controller (the record start-up installs it).
AudioManagerHooks::SpawnMeetingStreaming meeting_streaming_controller_spawner();

}  // namespace vistrel::audio::meeting_streaming
