#include "vistrel/db/record_types.hpp"

#include <nlohmann/json.hpp>

#include "vistrel/core/openapi/schema_registry.hpp"
#include "vistrel/db/detail/record_fields.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::db {

namespace detail {

std::string json_datetime_text(UtcTime t) {
  std::string s = format_db_timestamp(t);
  constexpr std::string_view kUtc = "+00:00";
  if (s.size() >= kUtc.size() && s.ends_with(kUtc)) s.replace(s.size() - kUtc.size(), kUtc.size(), "Z");
  return s;
}

std::optional<UtcTime> parse_json_datetime(std::string_view text) {
  auto p = parse_rfc3339(text);
  if (!p) return std::nullopt;
  return p->instant;
}

ojson search_result_to_json(const SearchResult& r) {
  ojson j = ojson::object();
  std::visit([&](const auto& hit) { j[std::string(kSearchResultKinds[r.hit.index()])] = value_to_json(hit); }, r.hit);
  return j;
}

ojson ocr_engine_to_json_value(const OcrEngine& e) {
  ojson j;
  to_json(j, e);
  return j;
}

template <std::size_t I = 0>
ReadResult read_hit(const ojson& v, std::size_t index, SearchResult& out, const std::string& path) {
  if constexpr (I < std::variant_size_v<decltype(SearchResult::hit)>) {
    if (index != I) return read_hit<I + 1>(v, index, out, path);
    std::variant_alternative_t<I, decltype(SearchResult::hit)> hit{};
    if (auto r = value_from_json(v, hit, path); !r) return r;
    out.hit = std::move(hit);
    return {};
  } else {
    return std::unexpected(fmt::format("{}: unknown search hit", path));
  }
}

ReadResult search_result_from_json(const ojson& j, SearchResult& out, const std::string& path) {
  if (!j.is_object() || j.size() != 1) {
    return std::unexpected(
        fmt::format("{}: expected an object with one member of OCR, Audio, UI, Input, Memory", path));
  }
  const auto& key = j.begin().key();
  for (std::size_t i = 0; i < kSearchResultKinds.size(); ++i) {
    if (kSearchResultKinds[i] == key) {
      std::string sub = path.empty() ? key : path + "." + key;
      return read_hit(j.begin().value(), i, out, sub);
    }
  }
  return std::unexpected(
      fmt::format("{}: unknown variant `{}`, expected one of `OCR`, `Audio`, `UI`, `Input`, `Memory`",
                  path.empty() ? "." : path, key));
}

ReadResult content_type_from_text(std::string_view text, ContentType& out, const std::string& path) {
  auto r = parse_content_type(text);
  if (!r) return std::unexpected(path.empty() ? r.error() : fmt::format("{}: {}", path, r.error()));
  out = *r;
  return {};
}

}  // namespace detail

using detail::ojson;

// ---- enum texts ----

std::string_view as_str(ElementSource v) { return detail::UnitEnum<ElementSource>::texts[static_cast<std::size_t>(v)]; }
std::string_view as_str(ContentType v) { return detail::UnitEnum<ContentType>::texts[static_cast<std::size_t>(v)]; }
std::string_view as_str(ContentSource v) { return detail::UnitEnum<ContentSource>::texts[static_cast<std::size_t>(v)]; }
std::string_view as_str(Order v) { return detail::UnitEnum<Order>::texts[static_cast<std::size_t>(v)]; }
std::string_view as_str(DeviceType v) { return detail::UnitEnum<DeviceType>::texts[static_cast<std::size_t>(v)]; }
std::string_view as_str(UiEventType v) { return detail::UnitEnum<UiEventType>::texts[static_cast<std::size_t>(v)]; }

std::expected<ContentType, std::string> parse_content_type(std::string_view text) {
  const auto& texts = detail::UnitEnum<ContentType>::texts;
  if (text == "All") return ContentType::All;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<ContentType>(i);
  }
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `all`, `ocr`, `audio`, `input`, `accessibility`, `memory` (or `All`)",
      text));
}

std::optional<UiEventType> parse_ui_event_type(std::string_view text) {
  const auto& texts = detail::UnitEnum<UiEventType>::texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<UiEventType>(i);
  }
  return std::nullopt;
}

std::string masked_display(const CustomOcrConfig& c) {
  std::string key = c.api_key.empty() ? std::string() : std::string("****");
  if (c.api_key.size() > 8) key = c.api_key.substr(0, 4) + "****";
  return fmt::format("CustomOcrConfig {{ api_url: {:?}, api_key: {:?}, timeout_ms: {} }}", c.api_url, key,
                     c.timeout_ms);
}

// ---- JSON and schemas ----

namespace {

// Types written by the database core's own to_json.
template <class T>
constexpr bool kCoreWriter =
    std::is_same_v<T, MeetingRecord> || std::is_same_v<T, MeetingTranscriptSegment> ||
    std::is_same_v<T, TagContentType> || std::is_same_v<T, CustomOcrConfig> || std::is_same_v<T, OcrEngine>;

ojson ocr_engine_schema() {
  ojson custom = ojson::object();
  custom["type"] = "object";
  custom["properties"] = ojson::object();
  custom["properties"]["Custom"] = detail::object_schema<CustomOcrConfig>();
  custom["required"] = ojson::array({"Custom"});
  ojson units = ojson::object();
  units["type"] = "string";
  units["enum"] = ojson::array({"Unstructured", "Tesseract", "WindowsNative", "AppleNative"});
  ojson s = ojson::object();
  s["oneOf"] = ojson::array({custom, units});
  return s;
}

template <class T>
ojson hit_schema(std::string_view kind) {
  ojson o = ojson::object();
  o["type"] = "object";
  o["properties"] = ojson::object();
  o["properties"][std::string(kind)] = detail::object_schema<T>();
  o["required"] = ojson::array({std::string(kind)});
  return o;
}

ojson search_result_schema() {
  ojson s = ojson::object();
  s["oneOf"] =
      ojson::array({hit_schema<OCRResult>("OCR"), hit_schema<AudioResult>("Audio"), hit_schema<UiContent>("UI"),
                    hit_schema<UiEventRecord>("Input"), hit_schema<MemoryRecord>("Memory")});
  return s;
}

}  // namespace

template <class T>
ojson record_to_json(const T& value) {
  if constexpr (kCoreWriter<T>) {
    ojson j;
    to_json(j, value);
    return j;
  } else {
    return detail::value_to_json(value);
  }
}

template <class T>
std::expected<T, std::string> record_from_json(const ojson& json) {
  T out{};
  VISTREL_TRY_VOID(detail::value_from_json(json, out, std::string()));
  return out;
}

template <class T>
ojson record_schema() {
  if constexpr (std::is_same_v<T, OcrEngine>) {
    return ocr_engine_schema();
  } else if constexpr (std::is_same_v<T, SearchResult>) {
    return search_result_schema();
  } else if constexpr (detail::IsUnitEnum<T>) {
    return detail::unit_enum_schema<T>();
  } else {
    return detail::object_schema<T>();
  }
}

template <class T>
std::string_view record_name() {
  return detail::type_name<T>();
}

// clang-format off (it does not settle on a list this long)
#define VISTREL_DB_RECORD_TYPES(X) \
  X(FrameData)                     \
  X(OCREntry)                      \
  X(AudioEntry)                    \
  X(TimeSeriesChunk)               \
  X(VideoMetadata)                 \
  X(OCRResult)                     \
  X(TextBounds)                    \
  X(TextPosition)                  \
  X(SearchMatch)                   \
  X(SearchMatchGroup)              \
  X(Element)                       \
  X(ElementSource)                 \
  X(ElementBounds)                 \
  X(ContentType)                   \
  X(ContentSource)                 \
  X(TagContentType)                \
  X(Order)                         \
  X(OcrEngine)                     \
  X(CustomOcrConfig)               \
  X(AudioResult)                   \
  X(AudioChunk)                    \
  X(AudioChunksResponse)           \
  X(AudioDevice)                   \
  X(DeviceType)                    \
  X(Speaker)                       \
  X(UiContent)                     \
  X(UiEventType)                   \
  X(UiEventRecord)                 \
  X(UiElementContext)              \
  X(MeetingRecord)                 \
  X(MeetingTranscriptSegment)      \
  X(MemoryRecord)                  \
  X(SearchResult)
// clang-format on

#define VISTREL_DB_INSTANTIATE(T)                                           \
  template ojson record_to_json<T>(const T&);                               \
  template std::expected<T, std::string> record_from_json<T>(const ojson&); \
  template ojson record_schema<T>();                                        \
  template std::string_view record_name<T>();
VISTREL_DB_RECORD_TYPES(VISTREL_DB_INSTANTIATE)
#undef VISTREL_DB_INSTANTIATE

#define VISTREL_DB_TO_JSON(T) \
  void to_json(ojson& j, const T& v) { j = detail::value_to_json(v); }
VISTREL_DB_TO_JSON(OCREntry)
VISTREL_DB_TO_JSON(AudioEntry)
VISTREL_DB_TO_JSON(FrameData)
VISTREL_DB_TO_JSON(TimeSeriesChunk)
VISTREL_DB_TO_JSON(VideoMetadata)
VISTREL_DB_TO_JSON(OCRResult)
VISTREL_DB_TO_JSON(TextBounds)
VISTREL_DB_TO_JSON(TextPosition)
VISTREL_DB_TO_JSON(SearchMatch)
VISTREL_DB_TO_JSON(SearchMatchGroup)
VISTREL_DB_TO_JSON(Element)
VISTREL_DB_TO_JSON(ElementSource)
VISTREL_DB_TO_JSON(ElementBounds)
VISTREL_DB_TO_JSON(ContentType)
VISTREL_DB_TO_JSON(ContentSource)
VISTREL_DB_TO_JSON(Order)
VISTREL_DB_TO_JSON(AudioResult)
VISTREL_DB_TO_JSON(AudioChunk)
VISTREL_DB_TO_JSON(AudioChunksResponse)
VISTREL_DB_TO_JSON(AudioDevice)
VISTREL_DB_TO_JSON(DeviceType)
VISTREL_DB_TO_JSON(Speaker)
VISTREL_DB_TO_JSON(UiContent)
VISTREL_DB_TO_JSON(UiEventType)
VISTREL_DB_TO_JSON(UiEventRecord)
VISTREL_DB_TO_JSON(UiElementContext)
VISTREL_DB_TO_JSON(MemoryRecord)
VISTREL_DB_TO_JSON(SearchResult)
#undef VISTREL_DB_TO_JSON

const std::vector<std::string_view>& db_schema_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> v;
#define VISTREL_DB_NAME(T) v.push_back(record_name<T>());
    VISTREL_DB_RECORD_TYPES(VISTREL_DB_NAME)
#undef VISTREL_DB_NAME
    return v;
  }();
  return names;
}

void register_db_schemas(core::SchemaRegistry& registry) {
#define VISTREL_DB_REGISTER(T) registry.add(std::string(record_name<T>()), [] { return record_schema<T>(); });
  VISTREL_DB_RECORD_TYPES(VISTREL_DB_REGISTER)
#undef VISTREL_DB_REGISTER
}

}  // namespace vistrel::db
