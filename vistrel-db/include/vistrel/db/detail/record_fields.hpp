#pragma once
// Field lists of the database records: one list per type drives its JSON writer, its reader
// and its schema, so the three cannot drift apart. Heavy (full nlohmann): include only from
// sources and tests.
#include <array>
#include <charconv>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/db/record_types.hpp"

namespace vistrel::db::detail {

using ojson = nlohmann::ordered_json;

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*ptr;
  bool defaulted = false;  // may be left out of the JSON; not "required" in the schema
};
template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*ptr, bool defaulted = false) {
  return {name, ptr, defaulted};
}

// Specialised per record: name, description (may be empty), fields (a tuple of Field).
template <class T>
struct Record;
// Specialised per unit enum: name and texts (in declaration order).
template <class T>
struct UnitEnum;

template <class T>
concept IsRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};
template <class T>
concept IsUnitEnum = requires {
  UnitEnum<T>::name;
  UnitEnum<T>::texts;
};

// is_optional comes from sqlite.hpp.
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

#define VISTREL_DB_RECORD(T, DESC, ...)                          \
  template <>                                                    \
  struct Record<T> {                                             \
    static constexpr std::string_view name = #T;                 \
    static constexpr std::string_view description = DESC;        \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  };
#define VISTREL_DB_ENUM(T, ...)                                                   \
  template <>                                                                     \
  struct UnitEnum<T> {                                                            \
    static constexpr std::string_view name = #T;                                  \
    static constexpr auto texts = std::to_array<std::string_view>({__VA_ARGS__}); \
  };

VISTREL_DB_RECORD(OCREntry, "", field("text", &OCREntry::text), field("app_name", &OCREntry::app_name),
                  field("window_name", &OCREntry::window_name), field("device_name", &OCREntry::device_name),
                  field("video_file_path", &OCREntry::video_file_path), field("browser_url", &OCREntry::browser_url))
VISTREL_DB_RECORD(AudioEntry, "", field("transcription", &AudioEntry::transcription),
                  field("device_name", &AudioEntry::device_name), field("is_input", &AudioEntry::is_input),
                  field("audio_file_path", &AudioEntry::audio_file_path),
                  field("duration_secs", &AudioEntry::duration_secs),
                  field("audio_chunk_id", &AudioEntry::audio_chunk_id), field("speaker_id", &AudioEntry::speaker_id),
                  field("speaker_name", &AudioEntry::speaker_name), field("start_time", &AudioEntry::start_time),
                  field("end_time", &AudioEntry::end_time))
VISTREL_DB_RECORD(FrameData, "", field("frame_id", &FrameData::frame_id), field("timestamp", &FrameData::timestamp),
                  field("offset_index", &FrameData::offset_index), field("fps", &FrameData::fps),
                  field("machine_id", &FrameData::machine_id), field("ocr_entries", &FrameData::ocr_entries),
                  field("audio_entries", &FrameData::audio_entries))
VISTREL_DB_RECORD(TimeSeriesChunk, "", field("frames", &TimeSeriesChunk::frames),
                  field("start_time", &TimeSeriesChunk::start_time), field("end_time", &TimeSeriesChunk::end_time))
VISTREL_DB_RECORD(VideoMetadata, "", field("creation_time", &VideoMetadata::creation_time),
                  field("fps", &VideoMetadata::fps), field("duration", &VideoMetadata::duration),
                  field("device_name", &VideoMetadata::device_name), field("name", &VideoMetadata::name))
VISTREL_DB_RECORD(OCRResult, "", field("frame_id", &OCRResult::frame_id), field("frame_name", &OCRResult::frame_name),
                  field("ocr_text", &OCRResult::ocr_text), field("text_json", &OCRResult::text_json),
                  field("timestamp", &OCRResult::timestamp), field("file_path", &OCRResult::file_path),
                  field("offset_index", &OCRResult::offset_index), field("app_name", &OCRResult::app_name),
                  field("ocr_engine", &OCRResult::ocr_engine), field("window_name", &OCRResult::window_name),
                  field("tags", &OCRResult::tags), field("browser_url", &OCRResult::browser_url),
                  field("focused", &OCRResult::focused), field("device_name", &OCRResult::device_name),
                  field("text_source", &OCRResult::text_source))
VISTREL_DB_RECORD(TextBounds, "", field("left", &TextBounds::left), field("top", &TextBounds::top),
                  field("width", &TextBounds::width), field("height", &TextBounds::height))
VISTREL_DB_RECORD(TextPosition, "", field("text", &TextPosition::text), field("confidence", &TextPosition::confidence),
                  field("bounds", &TextPosition::bounds))
VISTREL_DB_RECORD(SearchMatch, "", field("frame_id", &SearchMatch::frame_id),
                  field("timestamp", &SearchMatch::timestamp), field("text_positions", &SearchMatch::text_positions),
                  field("app_name", &SearchMatch::app_name), field("window_name", &SearchMatch::window_name),
                  field("confidence", &SearchMatch::confidence), field("text", &SearchMatch::text),
                  field("url", &SearchMatch::url), field("text_source", &SearchMatch::text_source))
VISTREL_DB_RECORD(SearchMatchGroup, "", field("representative", &SearchMatchGroup::representative),
                  field("group_size", &SearchMatchGroup::group_size),
                  field("start_time", &SearchMatchGroup::start_time), field("end_time", &SearchMatchGroup::end_time),
                  field("frame_ids", &SearchMatchGroup::frame_ids))
VISTREL_DB_RECORD(Element, "A single screen content element (OCR word/block or accessibility node)",
                  field("id", &Element::id), field("frame_id", &Element::frame_id), field("source", &Element::source),
                  field("role", &Element::role), field("text", &Element::text), field("parent_id", &Element::parent_id),
                  field("depth", &Element::depth), field("bounds", &Element::bounds),
                  field("confidence", &Element::confidence), field("sort_order", &Element::sort_order),
                  field("on_screen", &Element::on_screen, true))
VISTREL_DB_RECORD(ElementBounds, "Normalized bounding box (0-1 relative to window/page)",
                  field("left", &ElementBounds::left), field("top", &ElementBounds::top),
                  field("width", &ElementBounds::width), field("height", &ElementBounds::height))
VISTREL_DB_RECORD(CustomOcrConfig, "", field("api_url", &CustomOcrConfig::api_url),
                  field("api_key", &CustomOcrConfig::api_key), field("timeout_ms", &CustomOcrConfig::timeout_ms))
VISTREL_DB_RECORD(AudioResult, "", field("audio_chunk_id", &AudioResult::audio_chunk_id),
                  field("transcription", &AudioResult::transcription), field("timestamp", &AudioResult::timestamp),
                  field("file_path", &AudioResult::file_path), field("offset_index", &AudioResult::offset_index),
                  field("transcription_engine", &AudioResult::transcription_engine), field("tags", &AudioResult::tags),
                  field("device_name", &AudioResult::device_name), field("device_type", &AudioResult::device_type),
                  field("speaker", &AudioResult::speaker), field("speaker_label", &AudioResult::speaker_label),
                  field("speaker_source", &AudioResult::speaker_source),
                  field("speaker_confidence", &AudioResult::speaker_confidence),
                  field("speaker_provisional", &AudioResult::speaker_provisional),
                  field("start_time", &AudioResult::start_time), field("end_time", &AudioResult::end_time),
                  field("source", &AudioResult::source), field("meeting_id", &AudioResult::meeting_id),
                  field("provider", &AudioResult::provider), field("model", &AudioResult::model))
VISTREL_DB_RECORD(AudioChunk, "", field("id", &AudioChunk::id), field("file_path", &AudioChunk::file_path),
                  field("timestamp", &AudioChunk::timestamp))
VISTREL_DB_RECORD(AudioChunksResponse, "", field("audio_chunk_id", &AudioChunksResponse::audio_chunk_id),
                  field("start_time", &AudioChunksResponse::start_time),
                  field("end_time", &AudioChunksResponse::end_time),
                  field("file_path", &AudioChunksResponse::file_path),
                  field("timestamp", &AudioChunksResponse::timestamp))
VISTREL_DB_RECORD(AudioDevice, "", field("name", &AudioDevice::name), field("device_type", &AudioDevice::device_type))
VISTREL_DB_RECORD(Speaker, "", field("id", &Speaker::id), field("name", &Speaker::name),
                  field("metadata", &Speaker::metadata))
VISTREL_DB_RECORD(UiContent, "", field("id", &UiContent::id), field("text", &UiContent::text),
                  field("timestamp", &UiContent::timestamp), field("app_name", &UiContent::app_name),
                  field("window_name", &UiContent::window_name),
                  field("initial_traversal_at", &UiContent::initial_traversal_at),
                  field("file_path", &UiContent::file_path), field("offset_index", &UiContent::offset_index),
                  field("frame_name", &UiContent::frame_name), field("browser_url", &UiContent::browser_url))
VISTREL_DB_RECORD(UiEventRecord, "A UI input event stored in the database", field("id", &UiEventRecord::id),
                  field("timestamp", &UiEventRecord::timestamp), field("session_id", &UiEventRecord::session_id),
                  field("relative_ms", &UiEventRecord::relative_ms), field("event_type", &UiEventRecord::event_type),
                  field("x", &UiEventRecord::x), field("y", &UiEventRecord::y),
                  field("delta_x", &UiEventRecord::delta_x), field("delta_y", &UiEventRecord::delta_y),
                  field("button", &UiEventRecord::button), field("click_count", &UiEventRecord::click_count),
                  field("key_code", &UiEventRecord::key_code), field("modifiers", &UiEventRecord::modifiers),
                  field("text_content", &UiEventRecord::text_content),
                  field("text_length", &UiEventRecord::text_length), field("app_name", &UiEventRecord::app_name),
                  field("app_pid", &UiEventRecord::app_pid), field("window_title", &UiEventRecord::window_title),
                  field("browser_url", &UiEventRecord::browser_url), field("element", &UiEventRecord::element),
                  field("frame_id", &UiEventRecord::frame_id))
VISTREL_DB_RECORD(UiElementContext, "Element context from accessibility APIs", field("role", &UiElementContext::role),
                  field("name", &UiElementContext::name), field("value", &UiElementContext::value),
                  field("description", &UiElementContext::description),
                  field("automation_id", &UiElementContext::automation_id), field("bounds", &UiElementContext::bounds))
VISTREL_DB_RECORD(MeetingRecord, "", field("id", &MeetingRecord::id),
                  field("meeting_start", &MeetingRecord::meeting_start),
                  field("meeting_end", &MeetingRecord::meeting_end), field("meeting_app", &MeetingRecord::meeting_app),
                  field("title", &MeetingRecord::title), field("attendees", &MeetingRecord::attendees),
                  field("note", &MeetingRecord::note), field("detection_source", &MeetingRecord::detection_source),
                  field("created_at", &MeetingRecord::created_at))
VISTREL_DB_RECORD(MeetingTranscriptSegment, "", field("id", &MeetingTranscriptSegment::id),
                  field("meetingId", &MeetingTranscriptSegment::meeting_id),
                  field("source", &MeetingTranscriptSegment::source),
                  field("provider", &MeetingTranscriptSegment::provider),
                  field("model", &MeetingTranscriptSegment::model), field("itemId", &MeetingTranscriptSegment::item_id),
                  field("deviceName", &MeetingTranscriptSegment::device_name),
                  field("deviceType", &MeetingTranscriptSegment::device_type),
                  field("audioTranscriptionId", &MeetingTranscriptSegment::audio_transcription_id),
                  field("audioChunkId", &MeetingTranscriptSegment::audio_chunk_id),
                  field("audioFilePath", &MeetingTranscriptSegment::audio_file_path),
                  field("speakerId", &MeetingTranscriptSegment::speaker_id),
                  field("speakerName", &MeetingTranscriptSegment::speaker_name),
                  field("transcript", &MeetingTranscriptSegment::transcript),
                  field("capturedAt", &MeetingTranscriptSegment::captured_at),
                  field("createdAt", &MeetingTranscriptSegment::created_at))
VISTREL_DB_RECORD(MemoryRecord, "A persistent memory: fact, preference, decision, or insight.",
                  field("id", &MemoryRecord::id), field("content", &MemoryRecord::content),
                  field("source", &MemoryRecord::source), field("source_context", &MemoryRecord::source_context),
                  field("tags", &MemoryRecord::tags), field("importance", &MemoryRecord::importance),
                  field("frame_id", &MemoryRecord::frame_id), field("created_at", &MemoryRecord::created_at),
                  field("updated_at", &MemoryRecord::updated_at))

VISTREL_DB_ENUM(ElementSource, "ocr", "accessibility")
VISTREL_DB_ENUM(ContentType, "all", "ocr", "audio", "input", "accessibility", "memory")
VISTREL_DB_ENUM(ContentSource, "Screen", "Audio")
VISTREL_DB_ENUM(TagContentType, "vision", "audio")
VISTREL_DB_ENUM(Order, "ascending", "descending")
VISTREL_DB_ENUM(DeviceType, "Input", "Output")
VISTREL_DB_ENUM(UiEventType, "click", "move", "scroll", "key", "text", "app_switch", "window_focus", "clipboard")

#undef VISTREL_DB_RECORD
#undef VISTREL_DB_ENUM

// The search-hit kinds of SearchResult, in variant order.
inline constexpr std::array<std::string_view, 5> kSearchResultKinds{"OCR", "Audio", "UI", "Input", "Memory"};

template <class T>
constexpr std::string_view type_name() {
  if constexpr (IsRecord<T>) {
    return Record<T>::name;
  } else if constexpr (IsUnitEnum<T>) {
    return UnitEnum<T>::name;
  } else if constexpr (std::is_same_v<T, OcrEngine>) {
    return "OcrEngine";
  } else {
    static_assert(std::is_same_v<T, SearchResult>, "not a record type");
    return "SearchResult";
  }
}

// ---- writers ----

// A 32-bit float enters JSON through its shortest text, so 0.1f is written 0.1.
inline double widen_float(float f) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f);
  if (ec != std::errc{}) return static_cast<double>(f);
  double d = 0;
  std::from_chars(buf, p, d);
  return d;
}

std::string json_datetime_text(UtcTime t);
std::optional<UtcTime> parse_json_datetime(std::string_view text);

template <class T>
ojson value_to_json(const T& v);

template <class T>
ojson record_object(const T& r) {
  ojson j = ojson::object();
  std::apply([&](const auto&... f) { ((j[std::string(f.name)] = value_to_json(r.*(f.ptr))), ...); }, Record<T>::fields);
  return j;
}

ojson search_result_to_json(const SearchResult& r);
ojson ocr_engine_to_json_value(const OcrEngine& e);

template <class T>
ojson value_to_json(const T& v) {
  if constexpr (is_optional<T>::value) {
    if (!v) return ojson(nullptr);
    return value_to_json(*v);
  } else if constexpr (is_vector<T>::value) {
    ojson a = ojson::array();
    for (const auto& x : v) a.push_back(value_to_json(x));
    return a;
  } else if constexpr (std::is_same_v<T, bool>) {
    return ojson(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return ojson(widen_float(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return ojson(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return ojson(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return ojson(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return ojson(v);
  } else if constexpr (std::is_same_v<T, UtcTime>) {
    return ojson(json_datetime_text(v));
  } else if constexpr (IsUnitEnum<T>) {
    return ojson(std::string(UnitEnum<T>::texts[static_cast<std::size_t>(v)]));
  } else if constexpr (std::is_same_v<T, SearchResult>) {
    return search_result_to_json(v);
  } else if constexpr (std::is_same_v<T, OcrEngine>) {
    return ocr_engine_to_json_value(v);
  } else {
    static_assert(IsRecord<T>, "no JSON form");
    return record_object(v);
  }
}

// ---- readers ----

using ReadResult = std::expected<void, std::string>;

inline std::string type_error(std::string_view path, std::string_view expected, const ojson& j) {
  return fmt::format("{}: invalid type: {}, expected {}", path, j.type_name(), expected);
}

template <class T>
ReadResult value_from_json(const ojson& j, T& out, const std::string& path);

template <class T>
ReadResult record_from_object(const ojson& j, T& out, const std::string& path) {
  if (!j.is_object()) return std::unexpected(type_error(path, fmt::format("struct {}", Record<T>::name), j));
  ReadResult res;
  auto one = [&](const auto& f) {
    if (!res) return;
    using M = std::remove_cvref_t<decltype(out.*(f.ptr))>;
    auto it = j.find(std::string(f.name));
    std::string sub = path.empty() ? std::string(f.name) : path + "." + std::string(f.name);
    if (it == j.end()) {
      if constexpr (is_optional<M>::value) {
        out.*(f.ptr) = std::nullopt;
      } else {
        res = std::unexpected(fmt::format("{}: missing field `{}`", path.empty() ? "." : path, f.name));
      }
      return;
    }
    res = value_from_json(*it, out.*(f.ptr), sub);
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, Record<T>::fields);
  return res;
}

ReadResult search_result_from_json(const ojson& j, SearchResult& out, const std::string& path);
ReadResult content_type_from_text(std::string_view text, ContentType& out, const std::string& path);

template <class T>
ReadResult value_from_json(const ojson& j, T& out, const std::string& path) {
  if constexpr (is_optional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (auto r = value_from_json(j, v, path); !r) return r;
    out = std::move(v);
    return {};
  } else if constexpr (is_vector<T>::value) {
    if (!j.is_array()) return std::unexpected(type_error(path, "a sequence", j));
    out.clear();
    for (std::size_t i = 0; i < j.size(); ++i) {
      typename T::value_type v{};
      if (auto r = value_from_json(j[i], v, fmt::format("{}[{}]", path, i)); !r) return r;
      out.push_back(std::move(v));
    }
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return std::unexpected(type_error(path, "a boolean", j));
    out = j.template get<bool>();
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return std::unexpected(type_error(path, "a number", j));
    out = static_cast<T>(j.template get<double>());
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (!j.is_number_integer()) return std::unexpected(type_error(path, "an integer", j));
    bool fits = false;
    if (j.is_number_unsigned()) {
      auto u = j.template get<std::uint64_t>();
      fits = u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
      if (fits) out = static_cast<T>(u);
    } else {
      auto s = j.template get<std::int64_t>();
      if constexpr (std::is_signed_v<T>) {
        fits = s >= std::numeric_limits<T>::min() && s <= std::numeric_limits<T>::max();
      } else {
        fits = s >= 0 && static_cast<std::uint64_t>(s) <= std::numeric_limits<T>::max();
      }
      if (fits) out = static_cast<T>(s);
    }
    if (!fits) return std::unexpected(fmt::format("{}: integer {} out of range", path, j.dump()));
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return std::unexpected(type_error(path, "a string", j));
    out = j.template get<std::string>();
    return {};
  } else if constexpr (std::is_same_v<T, UtcTime>) {
    if (!j.is_string()) return std::unexpected(type_error(path, "a date-time string", j));
    auto t = parse_json_datetime(j.template get_ref<const std::string&>());
    if (!t) return std::unexpected(fmt::format("{}: not an RFC 3339 date-time: {}", path, j.dump()));
    out = *t;
    return {};
  } else if constexpr (std::is_same_v<T, ContentType>) {
    if (!j.is_string()) return std::unexpected(type_error(path, "a string", j));
    return content_type_from_text(j.template get_ref<const std::string&>(), out, path);
  } else if constexpr (IsUnitEnum<T>) {
    if (!j.is_string()) return std::unexpected(type_error(path, "a string", j));
    const auto& s = j.template get_ref<const std::string&>();
    const auto& texts = UnitEnum<T>::texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] == s) {
        out = static_cast<T>(i);
        return {};
      }
    }
    std::string names;
    for (std::size_t i = 0; i < texts.size(); ++i) names += fmt::format("{}`{}`", i ? ", " : "", texts[i]);
    return std::unexpected(fmt::format("{}: unknown variant `{}`, expected one of {}", path, s, names));
  } else if constexpr (std::is_same_v<T, SearchResult>) {
    return search_result_from_json(j, out, path);
  } else if constexpr (std::is_same_v<T, OcrEngine>) {
    auto e = ocr_engine_from_json(j);
    if (!e) return std::unexpected(fmt::format("{}: not an OCR engine", path));
    out = *e;
    return {};
  } else {
    static_assert(IsRecord<T>, "no JSON form");
    return record_from_object(j, out, path);
  }
}

// ---- schemas ----

template <class T>
ojson field_schema() {
  if constexpr (is_optional<T>::value) {
    ojson inner = field_schema<typename T::value_type>();
    if (!inner.contains("$ref")) inner["nullable"] = true;
    return inner;
  } else if constexpr (is_vector<T>::value) {
    ojson a = ojson::object();
    a["type"] = "array";
    a["items"] = field_schema<typename T::value_type>();
    return a;
  } else if constexpr (std::is_same_v<T, bool>) {
    return ojson{{"type", "boolean"}};
  } else if constexpr (std::is_floating_point_v<T>) {
    return ojson{{"type", "number"}};
  } else if constexpr (std::is_integral_v<T>) {
    return ojson{{"type", "integer"}};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return ojson{{"type", "string"}};
  } else if constexpr (std::is_same_v<T, UtcTime>) {
    ojson s = ojson::object();
    s["type"] = "string";
    s["format"] = "date-time";
    return s;
  } else {
    return ojson{{"$ref", fmt::format("#/components/schemas/{}", type_name<T>())}};
  }
}

template <class T>
ojson object_schema() {
  ojson s = ojson::object();
  s["type"] = "object";
  if (!Record<T>::description.empty()) s["description"] = std::string(Record<T>::description);
  s["properties"] = ojson::object();
  s["required"] = ojson::array();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fld) {
          using M = std::remove_cvref_t<decltype(std::declval<T&>().*(fld.ptr))>;
          s["properties"][std::string(fld.name)] = field_schema<M>();
          if (!fld.defaulted) s["required"].push_back(std::string(fld.name));
        };
        (one(f), ...);
      },
      Record<T>::fields);
  return s;
}

template <class T>
ojson unit_enum_schema() {
  ojson s = ojson::object();
  s["type"] = "string";
  s["enum"] = ojson::array();
  for (auto t : UnitEnum<T>::texts) s["enum"].push_back(std::string(t));
  return s;
}

}  // namespace vistrel::db::detail
