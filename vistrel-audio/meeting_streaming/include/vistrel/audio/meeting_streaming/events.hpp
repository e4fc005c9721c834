#pragma once
// The live transcript events on the bus: their payloads (objects with their keys in ascending
// byte order, "Z" times), how they are read back, and the publications of live transcription.
// Every publication ignores the bus's result.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vistrel/db/time.hpp"

namespace vistrel::audio::meeting_streaming {

using UtcTime = db::UtcTime;
using Json = nlohmann::ordered_json;

inline constexpr std::string_view kLogTarget = "vistrel_audio::meeting_streaming";

inline constexpr std::string_view kDeltaEvent = "meeting_transcript_delta";
inline constexpr std::string_view kFinalEvent = "meeting_transcript_final";
inline constexpr std::string_view kErrorEvent = "meeting_streaming_error";
inline constexpr std::string_view kStatusEvent = "meeting_streaming_status_changed";
inline constexpr std::string_view kSessionStartedEvent = "meeting_streaming_session_started";
inline constexpr std::string_view kSessionEndedEvent = "meeting_streaming_session_ended";
inline constexpr std::string_view kAudioStallEvent = "meeting_streaming_audio_stall";
inline constexpr std::string_view kTranscriptStallEvent = "meeting_streaming_transcript_stall";
inline constexpr std::string_view kAutoEndEvent = "meeting_auto_end_requested";

// RFC 3339 UTC ending in "Z": no fraction for whole seconds, else the fewest of 3, 6, 9 digits.
std::string event_time_text(UtcTime t);
// Whole milliseconds since the Unix epoch as a time.
UtcTime utc_from_unix_ms(std::uint64_t ms);

// Not aggregates: they travel through channels and co_await expressions (g++ 12).
struct MeetingTranscriptDelta {
  MeetingTranscriptDelta() = default;
  std::int64_t meeting_id = 0;
  std::string provider;
  std::optional<std::string> model;
  std::string item_id;
  std::string device_name;
  std::string device_type;
  std::string delta;
  bool replace = true;
  UtcTime captured_at{};
  bool operator==(const MeetingTranscriptDelta&) const = default;
};

struct MeetingTranscriptFinal {
  MeetingTranscriptFinal() = default;
  std::int64_t meeting_id = 0;
  std::string provider;
  std::optional<std::string> model;
  std::string item_id;
  std::string device_name;
  std::string device_type;
  std::optional<std::string> speaker_name;
  std::string transcript;
  UtcTime captured_at{};
  bool operator==(const MeetingTranscriptFinal&) const = default;
};

struct MeetingStreamingError {
  MeetingStreamingError() = default;
  std::int64_t meeting_id = 0;
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> device_name;
  std::string message;
  UtcTime occurred_at{};
  bool operator==(const MeetingStreamingError&) const = default;
};

// The data of "meeting_started" / "meeting_ended": every member optional, other keys ignored.
struct MeetingLifecycleEvent {
  MeetingLifecycleEvent() = default;
  std::optional<std::int64_t> meeting_id;
  std::optional<std::int64_t> id;
  std::optional<std::string> app;
  std::optional<std::string> title;
  std::optional<std::string> calendar_title;
  std::optional<std::string> detection_source;
  std::optional<std::string> timestamp;
  // `meeting_id`, else `id`.
  std::optional<std::int64_t> resolved_id() const { return meeting_id ? meeting_id : id; }
};

// Writers give the payload objects; readers take an object with these keys or an array of the
// values in field order, and throw on anything else (the bus then skips the event).
void to_json(Json& j, const MeetingTranscriptDelta& v);
void from_json(const Json& j, MeetingTranscriptDelta& v);
void to_json(Json& j, const MeetingTranscriptFinal& v);
void from_json(const Json& j, MeetingTranscriptFinal& v);
void to_json(Json& j, const MeetingStreamingError& v);
void from_json(const Json& j, MeetingStreamingError& v);
void from_json(const Json& j, MeetingLifecycleEvent& v);

void publish_delta(const MeetingTranscriptDelta& v);
void publish_final(const MeetingTranscriptFinal& v);
void publish_error(const MeetingStreamingError& v);
void publish_status(bool active, std::optional<std::int64_t> meeting_id, std::string_view provider,
                    bool live_transcription_enabled, std::optional<std::string> error);
void publish_session_ended(std::int64_t meeting_id, std::string_view provider, UtcTime ended_at, std::uint64_t frames,
                           std::uint64_t samples);
void publish_audio_stall(std::int64_t meeting_id, std::string_view provider, std::uint64_t elapsed_secs);
void publish_transcript_stall(std::int64_t meeting_id, std::string_view provider, std::uint64_t elapsed_secs,
                              std::uint64_t frames);
void publish_auto_end_request(std::int64_t meeting_id, std::string_view reason);

}  // namespace vistrel::audio::meeting_streaming
