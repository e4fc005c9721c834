#include "vistrel/db/records.hpp"

#include <nlohmann/json.hpp>

namespace vistrel::db {

namespace {
// Reads field `name` into `out`; on failure stores the error and returns false.
template <class T>
bool field(const Statement& s, std::string_view name, T& out, std::optional<DbError>& err) {
  if (err) return false;
  auto v = s.get<T>(name);
  if (!v) {
    err = std::move(v.error());
    return false;
  }
  out = std::move(*v);
  return true;
}

template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

#define VL_FIELD(name) field(s, #name, r.name, err)

DbResult<MeetingRecord> MeetingRecord::from_row(const Statement& s) {
  MeetingRecord r;
  std::optional<DbError> err;
  VL_FIELD(id) && VL_FIELD(meeting_start) && VL_FIELD(meeting_end) && VL_FIELD(meeting_app) && VL_FIELD(title) &&
      VL_FIELD(attendees) && VL_FIELD(note) && VL_FIELD(detection_source) && VL_FIELD(created_at);
  if (err) return std::unexpected(std::move(*err));
  return r;
}

DbResult<MeetingTranscriptSegment> MeetingTranscriptSegment::from_row(const Statement& s) {
  MeetingTranscriptSegment r;
  std::optional<DbError> err;
  VL_FIELD(id) && VL_FIELD(meeting_id) && VL_FIELD(source) && VL_FIELD(provider) && VL_FIELD(model) &&
      VL_FIELD(item_id) && VL_FIELD(device_name) && VL_FIELD(device_type) && VL_FIELD(audio_transcription_id) &&
      VL_FIELD(audio_chunk_id) && VL_FIELD(audio_file_path) && VL_FIELD(speaker_id) && VL_FIELD(speaker_name) &&
      VL_FIELD(transcript) && VL_FIELD(captured_at) && VL_FIELD(created_at);
  if (err) return std::unexpected(std::move(*err));
  return r;
}

DbResult<ElementRow> ElementRow::from_row(const Statement& s) {
  ElementRow r;
  std::optional<DbError> err;
  VL_FIELD(id) && VL_FIELD(frame_id) && VL_FIELD(source) && VL_FIELD(role) && VL_FIELD(text) && VL_FIELD(parent_id) &&
      VL_FIELD(depth) && VL_FIELD(left_bound) && VL_FIELD(top_bound) && VL_FIELD(width_bound) &&
      VL_FIELD(height_bound) && VL_FIELD(confidence) && VL_FIELD(sort_order) && VL_FIELD(on_screen);
  if (err) return std::unexpected(std::move(*err));
  return r;
}

DbResult<AudioChunksResponse> AudioChunksResponse::from_row(const Statement& s) {
  AudioChunksResponse r;
  std::optional<DbError> err;
  VL_FIELD(audio_chunk_id) && VL_FIELD(start_time) && VL_FIELD(end_time) && VL_FIELD(file_path) && VL_FIELD(timestamp);
  if (err) return std::unexpected(std::move(*err));
  return r;
}

DbResult<KeywordFrameRow> KeywordFrameRow::from_row(const Statement& s) {
  KeywordFrameRow r;
  std::optional<DbError> err;
  VL_FIELD(id) && VL_FIELD(timestamp) && VL_FIELD(url) && VL_FIELD(app_name) && VL_FIELD(window_name);
  if (err) return std::unexpected(std::move(*err));
  return r;
}

DbResult<KeywordFrameTextRow> KeywordFrameTextRow::from_row(const Statement& s) {
  KeywordFrameTextRow r;
  std::optional<DbError> err;
  VL_FIELD(id) && VL_FIELD(timestamp) && VL_FIELD(url) && VL_FIELD(app_name) && VL_FIELD(window_name) &&
      VL_FIELD(ocr_text) && VL_FIELD(text_json) && VL_FIELD(accessibility_tree_json) && VL_FIELD(text_source);
  if (err) return std::unexpected(std::move(*err));
  return r;
}

#undef VL_FIELD

std::string_view tag_content_type_name(TagContentType t) { return t == TagContentType::Vision ? "vision" : "audio"; }

std::optional<TagContentType> parse_tag_content_type(std::string_view s) {
  if (s == "vision") return TagContentType::Vision;
  if (s == "audio") return TagContentType::Audio;
  return std::nullopt;
}

std::string OcrEngine::text() const {
  switch (kind) {
    case Kind::Unstructured:
      return "Unstructured";
    case Kind::Tesseract:
      return "Tesseract";
    case Kind::WindowsNative:
      return "WindowsNative";
    case Kind::AppleNative:
      return "AppleNative";
    case Kind::Custom:
      return fmt::format("Custom(CustomOcrConfig {{ api_url: {:?}, api_key: \"<redacted>\", timeout_ms: {} }})",
                         custom.api_url, custom.timeout_ms);
  }
  return "unknown";
}

void to_json(nlohmann::ordered_json& j, const MeetingRecord& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["meeting_start"] = r.meeting_start;
  j["meeting_end"] = opt(r.meeting_end);
  j["meeting_app"] = r.meeting_app;
  j["title"] = opt(r.title);
  j["attendees"] = opt(r.attendees);
  j["note"] = opt(r.note);
  j["detection_source"] = r.detection_source;
  j["created_at"] = r.created_at;
}

void to_json(nlohmann::ordered_json& j, const MeetingTranscriptSegment& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["meetingId"] = r.meeting_id;
  j["source"] = r.source;
  j["provider"] = r.provider;
  j["model"] = opt(r.model);
  j["itemId"] = r.item_id;
  j["deviceName"] = r.device_name;
  j["deviceType"] = r.device_type;
  j["audioTranscriptionId"] = opt(r.audio_transcription_id);
  j["audioChunkId"] = opt(r.audio_chunk_id);
  j["audioFilePath"] = opt(r.audio_file_path);
  j["speakerId"] = opt(r.speaker_id);
  j["speakerName"] = opt(r.speaker_name);
  j["transcript"] = r.transcript;
  j["capturedAt"] = r.captured_at;
  j["createdAt"] = r.created_at;
}

void to_json(nlohmann::ordered_json& j, TagContentType t) { j = std::string(tag_content_type_name(t)); }

void to_json(nlohmann::ordered_json& j, const CustomOcrConfig& c) {
  j = nlohmann::ordered_json::object();
  j["api_url"] = c.api_url;
  j["api_key"] = c.api_key;
  j["timeout_ms"] = c.timeout_ms;
}

void to_json(nlohmann::ordered_json& j, const OcrEngine& e) {
  if (e.kind == OcrEngine::Kind::Custom) {
    j = nlohmann::ordered_json::object();
    to_json(j["Custom"], e.custom);
  } else {
    j = e.text();
  }
}

std::optional<TagContentType> tag_content_type_from_json(const nlohmann::ordered_json& j) {
  if (!j.is_string()) return std::nullopt;
  return parse_tag_content_type(j.get_ref<const std::string&>());
}

std::optional<OcrEngine> ocr_engine_from_json(const nlohmann::ordered_json& j) {
  using K = OcrEngine::Kind;
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    for (auto k : {K::Unstructured, K::Tesseract, K::WindowsNative, K::AppleNative}) {
      OcrEngine e{k, {}};
      if (e.text() == s) return e;
    }
    return std::nullopt;
  }
  if (!j.is_object() || j.size() != 1 || !j.contains("Custom")) return std::nullopt;
  const auto& c = j["Custom"];
  if (!c.is_object() || !c.contains("api_url") || !c.contains("api_key") || !c.contains("timeout_ms")) {
    return std::nullopt;
  }
  if (!c["api_url"].is_string() || !c["api_key"].is_string() || !c["timeout_ms"].is_number_unsigned()) {
    return std::nullopt;
  }
  OcrEngine e;
  e.kind = K::Custom;
  e.custom.api_url = c["api_url"].get<std::string>();
  e.custom.api_key = c["api_key"].get<std::string>();
  e.custom.timeout_ms = c["timeout_ms"].get<std::uint64_t>();
  return e;
}

}  // namespace vistrel::db
