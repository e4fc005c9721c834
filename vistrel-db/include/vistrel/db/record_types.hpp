#pragma once
// The records the database hands to the rest of the engine and the API returns as JSON, with
// their OpenAPI schemas. Field order is JSON member order and schema property order; an
// optional field is written as null (the member stays); every member is required in the
// schema except Element.on_screen. Records of the database core (MeetingRecord,
// MeetingTranscriptSegment, TagContentType, OcrEngine, CustomOcrConfig, AudioChunksResponse)
// live in records.hpp; their schemas are registered here too.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vistrel/core/device_type.hpp"
#include "vistrel/db/content_type.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/time.hpp"

namespace vistrel::core {
class SchemaRegistry;
}

namespace vistrel::db {

// ---- screen side ----

struct OCREntry {
  std::string text;
  std::string app_name;
  std::string window_name;
  std::string device_name;
  std::string video_file_path;
  std::optional<std::string> browser_url;
  bool operator==(const OCREntry&) const = default;
};

struct AudioEntry {
  std::string transcription;
  std::string device_name;
  bool is_input = false;
  std::string audio_file_path;
  double duration_secs = 0;
  std::int64_t audio_chunk_id = 0;
  std::optional<std::int64_t> speaker_id;
  std::optional<std::string> speaker_name;
  std::optional<double> start_time;
  std::optional<double> end_time;
  bool operator==(const AudioEntry&) const = default;
};

struct FrameData {
  std::int64_t frame_id = 0;
  UtcTime timestamp{};
  std::int64_t offset_index = 0;
  double fps = 0;
  std::optional<std::string> machine_id;
  std::vector<OCREntry> ocr_entries;
  std::vector<AudioEntry> audio_entries;
  bool operator==(const FrameData&) const = default;
};

struct TimeSeriesChunk {
  std::vector<FrameData> frames;
  UtcTime start_time{};
  UtcTime end_time{};
  bool operator==(const TimeSeriesChunk&) const = default;
};

struct VideoMetadata {
  UtcTime creation_time{};
  double fps = 0;
  double duration = 0;
  std::optional<std::string> device_name;
  std::optional<std::string> name;
  bool operator==(const VideoMetadata&) const = default;
};

struct OCRResult {
  std::int64_t frame_id = 0;
  std::string frame_name;
  std::string ocr_text;
  std::string text_json;
  UtcTime timestamp{};
  std::string file_path;
  std::int64_t offset_index = 0;
  std::string app_name;
  std::string ocr_engine;
  std::string window_name;
  std::vector<std::string> tags;
  std::optional<std::string> browser_url;
  std::optional<bool> focused;
  std::string device_name;
  std::optional<std::string> text_source;
  bool operator==(const OCRResult&) const = default;
};

struct TextBounds {
  float left = 0;
  float top = 0;
  float width = 0;
  float height = 0;
  bool operator==(const TextBounds&) const = default;
};

struct TextPosition {
  std::string text;
  float confidence = 0;
  TextBounds bounds;
  bool operator==(const TextPosition&) const = default;
};

struct SearchMatch {
  std::int64_t frame_id = 0;
  UtcTime timestamp{};
  std::vector<TextPosition> text_positions;
  std::string app_name;
  std::string window_name;
  float confidence = 0;
  std::string text;
  std::string url;
  std::optional<std::string> text_source;
  bool operator==(const SearchMatch&) const = default;
};

struct SearchMatchGroup {
  SearchMatch representative;
  std::int64_t group_size = 0;
  std::string start_time;
  std::string end_time;
  std::vector<std::int64_t> frame_ids;
  bool operator==(const SearchMatchGroup&) const = default;
};

enum class ElementSource { Ocr, Accessibility };

struct ElementBounds {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ElementBounds&) const = default;
};

struct Element {
  std::int64_t id = 0;
  std::int64_t frame_id = 0;
  ElementSource source = ElementSource::Ocr;
  std::string role;
  std::optional<std::string> text;
  std::optional<std::int64_t> parent_id;
  std::int32_t depth = 0;
  ElementBounds bounds;
  std::optional<double> confidence;
  std::int32_t sort_order = 0;
  std::optional<bool> on_screen;  // may be left out of the JSON (reads as null)
  bool operator==(const Element&) const = default;
};

enum class ContentSource { Screen, Audio };
enum class Order { Ascending, Descending };

// ---- audio, UI events, meetings, memories ----

using vistrel::core::DeviceType;

struct Speaker {
  std::int64_t id = 0;
  std::string name;
  std::string metadata;  // JSON text
  // Columns "id", "name", "metadata" by name; NULL texts read as "" (defined in reads.cpp).
  static DbResult<Speaker> from_row(const Statement& s);
  bool operator==(const Speaker&) const = default;
};

struct AudioResult {
  std::int64_t audio_chunk_id = 0;
  std::string transcription;
  UtcTime timestamp{};
  std::string file_path;
  std::int64_t offset_index = 0;
  std::string transcription_engine;
  std::vector<std::string> tags;
  std::string device_name;
  DeviceType device_type = DeviceType::Input;
  Speaker speaker;
  std::optional<std::string> speaker_label;
  std::optional<std::string> speaker_source;
  std::optional<double> speaker_confidence;
  bool speaker_provisional = false;
  std::optional<double> start_time;
  std::optional<double> end_time;
  std::optional<std::string> source;
  std::optional<std::int64_t> meeting_id;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  bool operator==(const AudioResult&) const = default;
};

struct AudioChunk {
  std::int64_t id = 0;
  std::string file_path;
  UtcTime timestamp{};
  bool operator==(const AudioChunk&) const = default;
};

struct AudioDevice {
  std::string name;
  DeviceType device_type = DeviceType::Input;
  bool operator==(const AudioDevice&) const = default;
};

enum class UiEventType { Click, Move, Scroll, Key, Text, AppSwitch, WindowFocus, Clipboard };

struct UiElementContext {
  std::optional<std::string> role;
  std::optional<std::string> name;
  std::optional<std::string> value;
  std::optional<std::string> description;
  std::optional<std::string> automation_id;
  std::optional<std::string> bounds;  // JSON text
  bool operator==(const UiElementContext&) const = default;
};

struct UiEventRecord {
  // Integers are read at full width: a stored value that does not fit 32 bits must not wrap.
  std::int64_t id = 0;
  UtcTime timestamp{};
  std::optional<std::string> session_id;
  std::int64_t relative_ms = 0;
  UiEventType event_type = UiEventType::Click;
  std::optional<std::int64_t> x;
  std::optional<std::int64_t> y;
  std::optional<std::int64_t> delta_x;
  std::optional<std::int64_t> delta_y;
  std::optional<std::int64_t> button;
  std::optional<std::int64_t> click_count;
  std::optional<std::int64_t> key_code;
  std::optional<std::int64_t> modifiers;
  std::optional<std::string> text_content;
  std::optional<std::int64_t> text_length;
  std::optional<std::string> app_name;
  std::optional<std::int64_t> app_pid;
  std::optional<std::string> window_title;
  std::optional<std::string> browser_url;
  UiElementContext element;
  std::optional<std::int64_t> frame_id;
  bool operator==(const UiEventRecord&) const = default;
};

struct UiContent {
  std::int64_t id = 0;
  std::string text;
  UtcTime timestamp{};
  std::string app_name;
  std::string window_name;
  std::optional<UtcTime> initial_traversal_at;
  std::string file_path;
  std::int64_t offset_index = 0;
  std::optional<std::string> frame_name;
  std::optional<std::string> browser_url;
  bool operator==(const UiContent&) const = default;
};

struct MemoryRecord {
  std::int64_t id = 0;
  std::string content;
  std::string source;
  std::optional<std::string> source_context;
  std::optional<std::string> tags;  // stored JSON text of the tag list
  double importance = 0;
  std::optional<std::int64_t> frame_id;
  std::string created_at;
  std::string updated_at;
  bool operator==(const MemoryRecord&) const = default;
};

// {"OCR": ...} | {"Audio": ...} | {"UI": ...} | {"Input": ...} | {"Memory": ...}
struct SearchResult {
  std::variant<OCRResult, AudioResult, UiContent, UiEventRecord, MemoryRecord> hit;
  bool operator==(const SearchResult&) const = default;
};

// ---- enum texts ----

std::string_view as_str(ElementSource v);
std::string_view as_str(ContentType v);
std::string_view as_str(ContentSource v);
std::string_view as_str(Order v);
std::string_view as_str(DeviceType v);
// The JSON text and the text stored in ui_events.event_type.
std::string_view as_str(UiEventType v);

// "all", "ocr", ... and "All"; any other text is an error naming the accepted texts.
std::expected<ContentType, std::string> parse_content_type(std::string_view text);
std::optional<UiEventType> parse_ui_event_type(std::string_view text);

// ---- JSON and schemas ----
// Defined for every record and enum above and for the core's records listed at the top.

template <class T>
nlohmann::ordered_json record_to_json(const T& value);
// Reads the JSON form; an error names the member and the fault.
template <class T>
std::expected<T, std::string> record_from_json(const nlohmann::ordered_json& json);
// A fresh schema object.
template <class T>
nlohmann::ordered_json record_schema();
// The registered name of the type.
template <class T>
std::string_view record_name();

#define VISTREL_DB_RECORD_TO_JSON(T) void to_json(nlohmann::ordered_json& j, const T& v);
VISTREL_DB_RECORD_TO_JSON(OCREntry)
VISTREL_DB_RECORD_TO_JSON(AudioEntry)
VISTREL_DB_RECORD_TO_JSON(FrameData)
VISTREL_DB_RECORD_TO_JSON(TimeSeriesChunk)
VISTREL_DB_RECORD_TO_JSON(VideoMetadata)
VISTREL_DB_RECORD_TO_JSON(OCRResult)
VISTREL_DB_RECORD_TO_JSON(TextBounds)
VISTREL_DB_RECORD_TO_JSON(TextPosition)
VISTREL_DB_RECORD_TO_JSON(SearchMatch)
VISTREL_DB_RECORD_TO_JSON(SearchMatchGroup)
VISTREL_DB_RECORD_TO_JSON(Element)
VISTREL_DB_RECORD_TO_JSON(ElementSource)
VISTREL_DB_RECORD_TO_JSON(ElementBounds)
VISTREL_DB_RECORD_TO_JSON(ContentType)
VISTREL_DB_RECORD_TO_JSON(ContentSource)
VISTREL_DB_RECORD_TO_JSON(Order)
VISTREL_DB_RECORD_TO_JSON(AudioResult)
VISTREL_DB_RECORD_TO_JSON(AudioChunk)
VISTREL_DB_RECORD_TO_JSON(AudioChunksResponse)
VISTREL_DB_RECORD_TO_JSON(AudioDevice)
VISTREL_DB_RECORD_TO_JSON(DeviceType)
VISTREL_DB_RECORD_TO_JSON(Speaker)
VISTREL_DB_RECORD_TO_JSON(UiContent)
VISTREL_DB_RECORD_TO_JSON(UiEventType)
VISTREL_DB_RECORD_TO_JSON(UiEventRecord)
VISTREL_DB_RECORD_TO_JSON(UiElementContext)
VISTREL_DB_RECORD_TO_JSON(MemoryRecord)
VISTREL_DB_RECORD_TO_JSON(SearchResult)
#undef VISTREL_DB_RECORD_TO_JSON

// A display form of the custom OCR settings with the key masked (for logs and screens);
// the JSON form keeps the key (it is the stored form).
std::string masked_display(const CustomOcrConfig& c);

// Adds the 33 schemas of the database records; idempotent (a taken name is left alone).
void register_db_schemas(core::SchemaRegistry& registry);
// The registered names in registration order.
const std::vector<std::string_view>& db_schema_names();

}  // namespace vistrel::db
