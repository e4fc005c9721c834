#include "vistrel/audio/meeting_streaming/events.hpp"

#include <stdexcept>

#include "vistrel/events/events_manager.hpp"

namespace vistrel::audio::meeting_streaming {

std::string event_time_text(UtcTime t) {
  std::string s = db::format_db_timestamp(t);
  constexpr std::string_view kOffset = "+00:00";
  if (s.ends_with(kOffset)) s.replace(s.size() - kOffset.size(), kOffset.size(), "Z");
  return s;
}

UtcTime utc_from_unix_ms(std::uint64_t ms) { return UtcTime(std::chrono::milliseconds(static_cast<std::int64_t>(ms))); }

namespace {

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

UtcTime read_time(const Json& j) {
  auto parsed = db::parse_rfc3339(j.get<std::string>());
  if (!parsed) throw std::invalid_argument("not an RFC 3339 time");
  return parsed->instant;
}

std::optional<std::string> read_opt_text(const Json& j) {
  if (j.is_null()) return std::nullopt;
  return j.get<std::string>();
}

// The member of an object, or the n-th value of an array; null when the object lacks it.
const Json& field(const Json& j, std::string_view key, std::size_t index) {
  static const Json kNull;
  if (j.is_array()) {
    if (index >= j.size()) throw std::invalid_argument("array too short");
    return j[index];
  }
  if (!j.is_object()) throw std::invalid_argument("not an object");
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

std::optional<std::int64_t> opt_id(const Json& j, std::string_view key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::int64_t>();
}

template <class T>
void send(std::string_view name, const T& payload) {
  (void)events::send_event(name, payload);
}

}  // namespace

void to_json(Json& j, const MeetingTranscriptDelta& v) {
  j = Json::object();
  j["captured_at"] = event_time_text(v.captured_at);
  j["delta"] = v.delta;
  j["device_name"] = v.device_name;
  j["device_type"] = v.device_type;
  j["item_id"] = v.item_id;
  j["meeting_id"] = v.meeting_id;
  j["model"] = opt(v.model);
  j["provider"] = v.provider;
  j["replace"] = v.replace;
}

void from_json(const Json& j, MeetingTranscriptDelta& v) {
  v.meeting_id = field(j, "meeting_id", 0).get<std::int64_t>();
  v.provider = field(j, "provider", 1).get<std::string>();
  v.model = read_opt_text(field(j, "model", 2));
  v.item_id = field(j, "item_id", 3).get<std::string>();
  v.device_name = field(j, "device_name", 4).get<std::string>();
  v.device_type = field(j, "device_type", 5).get<std::string>();
  v.delta = field(j, "delta", 6).get<std::string>();
  v.replace = field(j, "replace", 7).get<bool>();
  v.captured_at = read_time(field(j, "captured_at", 8));
}

void to_json(Json& j, const MeetingTranscriptFinal& v) {
  j = Json::object();
  j["captured_at"] = event_time_text(v.captured_at);
  j["device_name"] = v.device_name;
  j["device_type"] = v.device_type;
  j["item_id"] = v.item_id;
  j["meeting_id"] = v.meeting_id;
  j["model"] = opt(v.model);
  j["provider"] = v.provider;
  j["speaker_name"] = opt(v.speaker_name);
  j["transcript"] = v.transcript;
}

void from_json(const Json& j, MeetingTranscriptFinal& v) {
  v.meeting_id = field(j, "meeting_id", 0).get<std::int64_t>();
  v.provider = field(j, "provider", 1).get<std::string>();
  v.model = read_opt_text(field(j, "model", 2));
  v.item_id = field(j, "item_id", 3).get<std::string>();
  v.device_name = field(j, "device_name", 4).get<std::string>();
  v.device_type = field(j, "device_type", 5).get<std::string>();
  v.speaker_name = read_opt_text(field(j, "speaker_name", 6));
  v.transcript = field(j, "transcript", 7).get<std::string>();
  v.captured_at = read_time(field(j, "captured_at", 8));
}

void to_json(Json& j, const MeetingStreamingError& v) {
  j = Json::object();
  j["device_name"] = opt(v.device_name);
  j["meeting_id"] = v.meeting_id;
  j["message"] = v.message;
  j["model"] = opt(v.model);
  j["occurred_at"] = event_time_text(v.occurred_at);
  j["provider"] = v.provider;
}

void from_json(const Json& j, MeetingStreamingError& v) {
  v.meeting_id = field(j, "meeting_id", 0).get<std::int64_t>();
  v.provider = field(j, "provider", 1).get<std::string>();
  v.model = read_opt_text(field(j, "model", 2));
  v.device_name = read_opt_text(field(j, "device_name", 3));
  v.message = field(j, "message", 4).get<std::string>();
  v.occurred_at = read_time(field(j, "occurred_at", 5));
}

void from_json(const Json& j, MeetingLifecycleEvent& v) {
  if (!j.is_object()) throw std::invalid_argument("not an object");
  v.meeting_id = opt_id(j, "meeting_id");
  v.id = opt_id(j, "id");
  auto text = [&j](std::string_view key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
  };
  v.app = text("app");
  v.title = text("title");
  v.calendar_title = text("calendar_title");
  v.detection_source = text("detection_source");
  v.timestamp = text("timestamp");
}

void publish_delta(const MeetingTranscriptDelta& v) { send(kDeltaEvent, Json(v)); }
void publish_final(const MeetingTranscriptFinal& v) { send(kFinalEvent, Json(v)); }
void publish_error(const MeetingStreamingError& v) { send(kErrorEvent, Json(v)); }

void publish_status(bool active, std::optional<std::int64_t> meeting_id, std::string_view provider,
                    bool live_transcription_enabled, std::optional<std::string> error) {
  Json j = Json::object();
  j["active"] = active;
  j["error"] = opt(error);
  j["live_transcription_enabled"] = live_transcription_enabled;
  j["meeting_id"] = meeting_id ? Json(*meeting_id) : Json(nullptr);
  j["provider"] = provider;
  send(kStatusEvent, j);
}

void publish_session_ended(std::int64_t meeting_id, std::string_view provider, UtcTime ended_at, std::uint64_t frames,
                           std::uint64_t samples) {
  Json j = Json::object();
  j["audio_frames_seen"] = frames;
  j["audio_samples_seen"] = samples;
  j["ended_at"] = event_time_text(ended_at);
  j["meeting_id"] = meeting_id;
  j["provider"] = provider;
  send(kSessionEndedEvent, j);
}

void publish_audio_stall(std::int64_t meeting_id, std::string_view provider, std::uint64_t elapsed_secs) {
  Json j = Json::object();
  j["elapsed_secs"] = elapsed_secs;
  j["meeting_id"] = meeting_id;
  j["provider"] = provider;
  send(kAudioStallEvent, j);
}

void publish_transcript_stall(std::int64_t meeting_id, std::string_view provider, std::uint64_t elapsed_secs,
                              std::uint64_t frames) {
  Json j = Json::object();
  j["audio_frames_seen"] = frames;
  j["elapsed_secs"] = elapsed_secs;
  j["meeting_id"] = meeting_id;
  j["provider"] = provider;
  send(kTranscriptStallEvent, j);
}

void publish_auto_end_request(std::int64_t meeting_id, std::string_view reason) {
  Json j = Json::object();
  j["meeting_id"] = meeting_id;
  j["reason"] = reason;
  send(kAutoEndEvent, j);
}

}  // namespace vistrel::audio::meeting_streaming
