#pragma once
// A meeting's live session: the provider it resolves to, the session record the controller
// keeps, its start (ending the previous one) and its end.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/core/live_audio.hpp"
#include "vistrel/audio/meeting_streaming/events.hpp"
#include "vistrel/audio/transcription/engine.hpp"
#include "vistrel/core/env_reader.hpp"
#include "vistrel/core/meeting_streaming.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/mpsc.hpp"
#include "vistrel/runtime/rw_lock.hpp"

namespace vistrel::audio::meeting_streaming {

// The audio manager's slot of the loaded engine.
using EngineSlot = std::shared_ptr<runtime::RwLock<std::shared_ptr<TranscriptionEngine>>>;
using FrameSender = runtime::mpsc::Sender<LiveAudioChunk>;
using FrameReceiver = runtime::mpsc::Receiver<LiveAudioChunk>;

inline constexpr std::size_t kFrameQueueCapacity = 128;

inline constexpr std::string_view kCloudLoginMessage = "Log in to Vistrel Cloud to enable live meeting transcription";
inline constexpr std::string_view kDeepgramKeyMessage =
    "Direct Deepgram live transcription needs a Deepgram API key; Vistrel Cloud does not";
inline constexpr std::string_view kEngineLoadingMessage = "Selected transcription engine is still loading";
inline constexpr std::string_view kEngineDisabledMessage =
    "Choose an audio transcription engine to use live meeting notes without Vistrel Cloud";

// How long a key whose stream closed stays blocked: 5 s, doubled after each stream that closed
// without a delta or final (up to 300 s), back to 5 s after one.
inline constexpr std::chrono::seconds kRetryBlockFirst{5};
inline constexpr std::chrono::seconds kRetryBlockMax{300};

struct KeyBackoff {
  std::chrono::seconds next{kRetryBlockFirst};
  bool had_output = false;  // a delta or final since the key's stream opened
};

struct LiveMeetingSession {
  LiveMeetingSession() = default;
  LiveMeetingSession(LiveMeetingSession&&) noexcept = default;
  LiveMeetingSession& operator=(LiveMeetingSession&&) noexcept = default;

  std::string provider;  // the resolved provider's label
  core::MeetingStreamingConfig config;
  runtime::Instant started_at{};
  runtime::Instant last_audio_at{};
  std::unordered_map<std::string, FrameSender> streams;
  std::unordered_map<std::string, runtime::Instant> retry_after;
  std::unordered_map<std::string, KeyBackoff> backoff;
  std::int64_t meeting_id = 0;
  std::uint64_t audio_frames_seen = 0;
  std::uint64_t audio_samples_seen = 0;
  bool live = false;
  bool audio_active_seen = false;
  bool transcript_flowing = false;
  bool audio_stall_reported = false;
  bool transcript_stall_reported = false;
};

using SessionSlot = std::optional<LiveMeetingSession>;

struct ResolvedProvider {
  ResolvedProvider() = default;
  core::MeetingStreamingConfig config;
  bool live = false;
  std::optional<std::string> message;  // why live transcription is unavailable
};

// The provider a session of `config` uses, with the engine in the slot and the environment
// (read again for the URL, key and model when "selected-engine" turns into a live provider).
boost::asio::awaitable<ResolvedProvider> resolve_live_provider(const core::MeetingStreamingConfig& config,
                                                               const EngineSlot& engine_slot,
                                                               const core::EnvReader& env);

// Ends a session: the info line, "meeting_streaming_session_ended" (ended at the runtime's wall
// clock), then the session is dropped with its frame queues.
boost::asio::awaitable<void> end_meeting_session(LiveMeetingSession session);

// Ends the session in the slot, resolves the provider, sets the tap's flags, puts the new
// session into the slot and announces it: the error (with a message), the status, then
// "meeting_streaming_session_started".
boost::asio::awaitable<void> start_meeting_session(const core::MeetingStreamingConfig& config, const LiveAudioTap& tap,
                                                   SessionSlot& slot, const EngineSlot& engine_slot,
                                                   const core::EnvReader& env, std::int64_t meeting_id,
                                                   std::optional<std::string> app, std::optional<std::string> title);

// The runtime's wall clock as a UTC time.
boost::asio::awaitable<UtcTime> wall_now();

}  // namespace vistrel::audio::meeting_streaming
