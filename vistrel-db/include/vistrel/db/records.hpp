#pragma once
// Row types read from query results, and the records the database operations take, with
// their JSON forms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/time.hpp"

namespace vistrel::db {

// A `meetings` row. JSON: exactly these nine members in this order (no end_reason).
struct MeetingRecord {
  std::int64_t id = 0;
  std::string meeting_start;
  std::optional<std::string> meeting_end;
  std::string meeting_app;
  std::optional<std::string> title;
  std::optional<std::string> attendees;
  std::optional<std::string> note;
  std::string detection_source;
  std::string created_at;

  // The SELECT list from_row reads; callers append their condition.
  static constexpr std::string_view kSelect =
      "SELECT id, meeting_start, meeting_end, meeting_app, title, attendees, note, detection_source, created_at "
      "FROM meetings";
  static DbResult<MeetingRecord> from_row(const Statement& s);
  bool operator==(const MeetingRecord&) const = default;
};

// One item of a meeting's merged transcript. JSON keys are camelCase, all 16 always written.
struct MeetingTranscriptSegment {
  std::int64_t id = 0;
  std::int64_t meeting_id = 0;
  std::string source;  // "live" or "background"
  std::string provider;
  std::optional<std::string> model;
  std::string item_id;
  std::string device_name;
  std::string device_type;
  std::optional<std::int64_t> audio_transcription_id;
  std::optional<std::int64_t> audio_chunk_id;
  std::optional<std::string> audio_file_path;
  std::optional<std::int64_t> speaker_id;
  std::optional<std::string> speaker_name;
  std::string transcript;
  std::string captured_at;  // stored text, not parsed
  std::string created_at;   // stored text, not parsed

  static DbResult<MeetingTranscriptSegment> from_row(const Statement& s);
  bool operator==(const MeetingTranscriptSegment&) const = default;
};

// One `elements` row as the element listings read it.
struct ElementRow {
  std::int64_t id = 0;
  std::int64_t frame_id = 0;
  std::string source;
  std::string role;
  std::optional<std::string> text;
  std::optional<std::int64_t> parent_id;
  std::int32_t depth = 0;
  std::optional<double> left_bound;
  std::optional<double> top_bound;
  std::optional<double> width_bound;
  std::optional<double> height_bound;
  std::optional<double> confidence;
  std::int32_t sort_order = 0;
  std::optional<bool> on_screen;

  static DbResult<ElementRow> from_row(const Statement& s);
  bool operator==(const ElementRow&) const = default;
};

// An audio chunk with the time span of one of its transcriptions. The query must name the
// chunk id column "audio_chunk_id".
struct AudioChunksResponse {
  std::int64_t audio_chunk_id = 0;
  std::optional<double> start_time;
  std::optional<double> end_time;
  std::string file_path;
  UtcTime timestamp{};

  static DbResult<AudioChunksResponse> from_row(const Statement& s);
  bool operator==(const AudioChunksResponse&) const = default;
};

// A frame hit of the keyword search without its text.
struct KeywordFrameRow {
  std::int64_t id = 0;
  UtcTime timestamp{};
  std::string url;  // NULL browser URL reads as ""
  std::string app_name;
  std::string window_name;

  static DbResult<KeywordFrameRow> from_row(const Statement& s);
  bool operator==(const KeywordFrameRow&) const = default;
};

// A frame hit of the keyword search with its text.
struct KeywordFrameTextRow {
  std::int64_t id = 0;
  UtcTime timestamp{};
  std::string url;
  std::string app_name;
  std::string window_name;
  std::string ocr_text;
  std::string text_json;  // NULL reads as ""
  std::optional<std::string> accessibility_tree_json;
  std::optional<std::string> text_source;

  static DbResult<KeywordFrameTextRow> from_row(const Statement& s);
  bool operator==(const KeywordFrameTextRow&) const = default;
};

// The target of a tag. JSON: "vision" / "audio".
enum class TagContentType { Vision, Audio };
std::string_view tag_content_type_name(TagContentType t);
std::optional<TagContentType> parse_tag_content_type(std::string_view s);

struct CustomOcrConfig {
  std::string api_url;
  std::string api_key;
  std::uint64_t timeout_ms = 0;
  bool operator==(const CustomOcrConfig&) const = default;
};

// The OCR engine choice. JSON: "Unstructured" | "Tesseract" | "WindowsNative" | "AppleNative"
// | {"Custom": {"api_url", "api_key", "timeout_ms"}}.
struct OcrEngine {
  enum class Kind { Unstructured, Tesseract, WindowsNative, AppleNative, Custom };
  Kind kind = Kind::Tesseract;
  CustomOcrConfig custom;  // Kind::Custom only

  // The text stored in ocr_text.ocr_engine: the engine name, or for a custom engine
  // "Custom(CustomOcrConfig { api_url: \"…\", api_key: \"<redacted>\", timeout_ms: N })" (the key
  // never reaches the database).
  std::string text() const;
  bool operator==(const OcrEngine&) const = default;
};

// JSON writers (found by nlohmann through ADL).
void to_json(nlohmann::ordered_json& j, const MeetingRecord& r);
void to_json(nlohmann::ordered_json& j, const MeetingTranscriptSegment& r);
void to_json(nlohmann::ordered_json& j, TagContentType t);
void to_json(nlohmann::ordered_json& j, const CustomOcrConfig& c);
void to_json(nlohmann::ordered_json& j, const OcrEngine& e);
// JSON readers; nothing when the value does not have the record's form.
std::optional<TagContentType> tag_content_type_from_json(const nlohmann::ordered_json& j);
std::optional<OcrEngine> ocr_engine_from_json(const nlohmann::ordered_json& j);

}  // namespace vistrel::db
