#include "vistrel/db/record_types.hpp"

#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/core/openapi/schema_registry.hpp"
#include "vistrel/db/detail/record_fields.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace vistrel::db {
namespace {

using detail::ojson;

// Sample values: `full` fills every optional and gives every list one element; sparse leaves
// optionals empty and lists empty.
template <class T>
T sample(bool full);

template <class T>
void fill(T& v, bool full) {
  if constexpr (detail::is_optional<T>::value) {
    if (full) {
      typename T::value_type x{};
      fill(x, full);
      v = x;
    } else {
      v.reset();
    }
  } else if constexpr (detail::is_vector<T>::value) {
    v.clear();
    if (full) {
      typename T::value_type x{};
      fill(x, full);
      v.push_back(x);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    v = true;
  } else if constexpr (std::is_same_v<T, float>) {
    v = 0.1f;
  } else if constexpr (std::is_floating_point_v<T>) {
    v = 2.5;
  } else if constexpr (std::is_integral_v<T>) {
    v = 42;
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = "text";
  } else if constexpr (std::is_same_v<T, UtcTime>) {
    v = UtcTime{std::chrono::seconds(1714557600)} + std::chrono::milliseconds(250);
  } else if constexpr (detail::IsUnitEnum<T>) {
    v = static_cast<T>(detail::UnitEnum<T>::texts.size() - 1);
  } else if constexpr (std::is_same_v<T, SearchResult>) {
    AudioResult a{};
    fill(a, full);
    v.hit = a;
  } else if constexpr (std::is_same_v<T, OcrEngine>) {
    v = OcrEngine{};
    v.kind = full ? OcrEngine::Kind::Custom : OcrEngine::Kind::AppleNative;
    if (full) fill(v.custom, full);
  } else {
    std::apply([&](const auto&... f) { (fill(v.*(f.ptr), full), ...); }, detail::Record<T>::fields);
  }
}

template <class T>
T sample(bool full) {
  T v{};
  fill(v, full);
  return v;
}

struct TypeCase {
  std::function<ojson(bool)> to_json;
  std::function<bool(const ojson&, bool)> round_trips;  // reads the JSON back into the sample
};

template <class T>
TypeCase type_case() {
  return {[](bool full) { return record_to_json(sample<T>(full)); },
          [](const ojson& j, bool full) {
            auto back = record_from_json<T>(j);
            return back && *back == sample<T>(full);
          }};
}

std::map<std::string, TypeCase, std::less<>> all_types() {
  std::map<std::string, TypeCase, std::less<>> m;
// clang-format off (it does not settle on a list of macro calls)
#define ADD(T) m[std::string(record_name<T>())] = type_case<T>();
  ADD(FrameData)
  ADD(OCREntry)
  ADD(AudioEntry)
  ADD(TimeSeriesChunk)
  ADD(VideoMetadata)
  ADD(OCRResult)
  ADD(TextBounds)
  ADD(TextPosition)
  ADD(SearchMatch)
  ADD(SearchMatchGroup)
  ADD(Element)
  ADD(ElementSource)
  ADD(ElementBounds)
  ADD(ContentType)
  ADD(ContentSource)
  ADD(TagContentType)
  ADD(Order)
  ADD(OcrEngine)
  ADD(CustomOcrConfig)
  ADD(AudioResult)
  ADD(AudioChunk)
  ADD(AudioChunksResponse)
  ADD(AudioDevice)
  ADD(DeviceType)
  ADD(Speaker)
  ADD(UiContent)
  ADD(UiEventType)
  ADD(UiEventRecord)
  ADD(UiElementContext)
  ADD(MeetingRecord)
  ADD(MeetingTranscriptSegment)
  ADD(MemoryRecord)
  ADD(SearchResult)
#undef ADD
  // clang-format on
  return m;
}

// Checks a JSON value against an object schema: member order, required list, nulls.
void check_object(const ojson& schema, const ojson& value, const std::string& where, bool full,
                  const core::SchemaRegistry& reg) {
  if (schema.contains("$ref")) {
    std::string name = schema["$ref"].get<std::string>().substr(core::kSchemaRefPrefix.size());
    auto target = reg.build(name);
    ASSERT_TRUE(target) << where << ": unresolved " << name;
    check_object(*target, value, where + ">" + name, full, reg);
    return;
  }
  if (schema.contains("oneOf")) return;  // checked by its own cases
  const std::string type = schema.value("type", "");
  if (type == "string") {
    ASSERT_TRUE(value.is_string()) << where;
    if (schema.contains("enum")) {
      bool found = false;
      for (const auto& e : schema["enum"]) found = found || e == value;
      EXPECT_TRUE(found) << where << " " << value.dump();
    }
    return;
  }
  if (type == "array") {
    ASSERT_TRUE(value.is_array()) << where;
    for (const auto& item : value) check_object(schema["items"], item, where + "[]", full, reg);
    return;
  }
  if (type != "object") return;
  ASSERT_TRUE(value.is_object()) << where;
  const auto& props = schema["properties"];
  std::vector<std::string> members, properties;
  for (auto it = value.begin(); it != value.end(); ++it) members.push_back(it.key());
  for (auto it = props.begin(); it != props.end(); ++it) properties.push_back(it.key());
  EXPECT_EQ(members, properties) << where;
  std::set<std::string> required;
  for (const auto& r : schema["required"]) required.insert(r.get<std::string>());
  for (const auto& p : properties) {
    if (where == "Element" && p == "on_screen") {
      EXPECT_FALSE(required.contains(p));
    } else {
      EXPECT_TRUE(required.contains(p)) << where << "." << p;
    }
    const auto& ps = props[p];
    const bool nullable = ps.value("nullable", false);
    if (!full && !value[p].is_array()) {
      // Sparse: the nulls are exactly the nullable fields.
      EXPECT_EQ(value[p].is_null(), nullable) << where << "." << p;
    }
    if (full) {
      EXPECT_FALSE(value[p].is_null()) << where << "." << p;
    }
    if (!value[p].is_null()) check_object(ps, value[p], where + "." + p, full, reg);
  }
}

TEST(RecordTypes, RegistryHoldsThe33TypesAndIsIdempotent) {
  core::SchemaRegistry reg;
  register_db_schemas(reg);
  register_db_schemas(reg);
  EXPECT_EQ(reg.size(), 33u);
  const auto types = all_types();
  EXPECT_EQ(types.size(), 33u);
  for (const auto& n : reg.names()) EXPECT_TRUE(types.contains(n)) << n;
}

TEST(RecordTypes, FullAndSparseSamplesMatchTheirSchemas) {
  core::SchemaRegistry reg;
  register_db_schemas(reg);
  for (const auto& [name, tc] : all_types()) {
    auto schema = reg.build(name);
    ASSERT_TRUE(schema) << name;
    for (bool full : {true, false}) {
      ojson j = tc.to_json(full);
      SCOPED_TRACE(name + (full ? " full " : " sparse ") + j.dump());
      check_object(*schema, j, name, full, reg);
      // Written, printed and read back by the strict reader, it gives the sample again.
      auto reparsed = core::parse_json(j.dump());
      ASSERT_THAT(reparsed, IsOk());
      EXPECT_TRUE(tc.round_trips(*reparsed, full));
    }
    // Every $ref anywhere in the schema resolves.
    std::function<void(const ojson&)> walk = [&](const ojson& s) {
      if (s.is_object()) {
        if (s.contains("$ref")) {
          auto target = s["$ref"].get<std::string>();
          ASSERT_TRUE(target.starts_with(core::kSchemaRefPrefix));
          EXPECT_TRUE(reg.contains(target.substr(core::kSchemaRefPrefix.size()))) << target;
          EXPECT_EQ(s.size(), 1u) << "a reference carries nothing else: " << s.dump();
        }
        for (const auto& [k, v] : s.items()) walk(v);
      } else if (s.is_array()) {
        for (const auto& v : s) walk(v);
      }
    };
    walk(*schema);
  }
}

TEST(RecordTypes, SchemaDetails) {
  auto element = record_schema<Element>();
  EXPECT_EQ(element["description"], "A single screen content element (OCR word/block or accessibility node)");
  EXPECT_EQ(element["required"],
            ojson::parse(
                R"(["id","frame_id","source","role","text","parent_id","depth","bounds","confidence","sort_order"])"));
  EXPECT_EQ(element["properties"]["bounds"], ojson::parse(R"({"$ref":"#/components/schemas/ElementBounds"})"));
  EXPECT_EQ(element["properties"]["text"], ojson::parse(R"({"type":"string","nullable":true})"));
  EXPECT_EQ(record_schema<ElementBounds>()["description"], "Normalized bounding box (0-1 relative to window/page)");
  EXPECT_EQ(record_schema<MemoryRecord>()["description"],
            "A persistent memory: fact, preference, decision, or insight.");
  EXPECT_EQ(record_schema<UiEventRecord>()["description"], "A UI input event stored in the database");
  EXPECT_EQ(record_schema<UiElementContext>()["description"], "Element context from accessibility APIs");
  EXPECT_FALSE(record_schema<FrameData>().contains("description"));
  EXPECT_EQ(record_schema<FrameData>()["properties"]["ocr_entries"],
            ojson::parse(R"({"type":"array","items":{"$ref":"#/components/schemas/OCREntry"}})"));
  EXPECT_EQ(record_schema<FrameData>()["properties"]["timestamp"],
            ojson::parse(R"({"type":"string","format":"date-time"})"));
  EXPECT_EQ(record_schema<ContentType>(),
            ojson::parse(R"({"type":"string","enum":["all","ocr","audio","input","accessibility","memory"]})"));
  EXPECT_EQ(record_schema<UiEventType>()["enum"],
            ojson::parse(R"(["click","move","scroll","key","text","app_switch","window_focus","clipboard"])"));
  EXPECT_EQ(record_schema<MeetingRecord>()["required"][2], "meeting_end");
  auto seg = record_schema<MeetingTranscriptSegment>();
  EXPECT_TRUE(seg["properties"].contains("meetingId"));
  EXPECT_TRUE(seg["properties"].contains("capturedAt"));
  EXPECT_FALSE(seg["properties"].contains("meeting_id"));

  auto engine = record_schema<OcrEngine>();
  ASSERT_EQ(engine["oneOf"].size(), 2u);
  EXPECT_EQ(engine["oneOf"][0]["required"], ojson::array({"Custom"}));
  EXPECT_EQ(engine["oneOf"][0]["properties"]["Custom"], record_schema<CustomOcrConfig>());
  EXPECT_EQ(engine["oneOf"][1]["enum"], ojson::parse(R"(["Unstructured","Tesseract","WindowsNative","AppleNative"])"));

  auto result = record_schema<SearchResult>();
  ASSERT_EQ(result["oneOf"].size(), 5u);
  const char* kinds[] = {"OCR", "Audio", "UI", "Input", "Memory"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(result["oneOf"][i]["required"], ojson::array({kinds[i]}));
  EXPECT_EQ(result["oneOf"][1]["properties"]["Audio"], record_schema<AudioResult>());
}

TEST(RecordTypes, JsonFormsOfTheParts) {
  OCRResult r{};
  auto j = record_to_json(r);
  EXPECT_EQ(j["tags"], ojson::array());
  EXPECT_TRUE(j.contains("browser_url") && j["browser_url"].is_null());
  EXPECT_EQ(record_to_json(FrameData{})["ocr_entries"], ojson::array());

  auto element = record_from_json<Element>(ojson::parse(
      R"({"id":1,"frame_id":2,"source":"accessibility","role":"AXButton","text":null,"parent_id":null,"depth":0,
          "bounds":{"left":0,"top":0,"width":1,"height":1},"confidence":null,"sort_order":0})"));
  ASSERT_TRUE(element) << element.error();
  EXPECT_FALSE(element->on_screen);
  EXPECT_EQ(element->source, ElementSource::Accessibility);
  auto off = record_from_json<Element>(ojson::parse(
      R"({"id":1,"frame_id":2,"source":"ocr","role":"block","text":"x","parent_id":null,"depth":0,
          "bounds":{"left":0,"top":0,"width":1,"height":1},"confidence":0.5,"sort_order":0,"on_screen":false})"));
  ASSERT_THAT(off, IsOk());
  EXPECT_EQ(off->on_screen, false);
  EXPECT_FALSE(record_from_json<Element>(ojson::parse(R"({"id":1})")));

  EXPECT_EQ(record_from_json<ContentType>(ojson("All")), ContentType::All);
  EXPECT_EQ(record_from_json<ContentType>(ojson("all")), ContentType::All);
  auto bad = record_from_json<ContentType>(ojson("Memory"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("`accessibility`"), std::string::npos) << bad.error();
  EXPECT_EQ(parse_content_type("memory"), ContentType::Memory);

  OcrEngine apple{OcrEngine::Kind::AppleNative, {}};
  EXPECT_EQ(record_to_json(apple), ojson("AppleNative"));
  OcrEngine custom{OcrEngine::Kind::Custom, {"https://ocr.example", "sk-secret-key", 1500}};
  EXPECT_EQ(record_to_json(custom).dump(),
            R"({"Custom":{"api_url":"https://ocr.example","api_key":"sk-secret-key","timeout_ms":1500}})");
  EXPECT_EQ(masked_display(custom.custom).find("sk-secret-key"), std::string::npos);

  MeetingRecord open{};
  EXPECT_TRUE(record_to_json(open)["meeting_end"].is_null());
  UiEventRecord key{};
  key.event_type = UiEventType::Key;
  auto kj = record_to_json(key);
  EXPECT_TRUE(kj["x"].is_null() && kj["y"].is_null());
  EXPECT_EQ(kj["event_type"], "key");
  EXPECT_EQ(as_str(UiEventType::AppSwitch), "app_switch");
  EXPECT_EQ(record_to_json(UiEventType::WindowFocus), "window_focus");
  MeetingTranscriptSegment seg{};
  auto sj = record_to_json(seg);
  EXPECT_TRUE(sj.contains("meetingId") && sj.contains("capturedAt"));
  EXPECT_FALSE(sj.contains("meeting_id") || sj.contains("captured_at"));
  MemoryRecord mem{};
  mem.tags = "[]";
  EXPECT_EQ(record_to_json(mem)["tags"], "[]");
  SearchResult hit{AudioResult{}};
  auto hj = record_to_json(hit);
  ASSERT_EQ(hj.size(), 1u);
  EXPECT_EQ(hj.begin().key(), "Audio");
  EXPECT_EQ(hj["Audio"], record_to_json(AudioResult{}));

  TextPosition tp{"a", 0.1f, {0.1f, 0.2f, 0.3f, 0.7f}};
  EXPECT_EQ(record_to_json(tp).dump(),
            R"({"text":"a","confidence":0.1,"bounds":{"left":0.1,"top":0.2,"width":0.3,"height":0.7}})");
  AudioChunk chunk{1, "a.mp4", UtcTime{std::chrono::seconds(1714557600)}};
  EXPECT_EQ(record_to_json(chunk)["timestamp"], "2024-05-01T10:00:00Z");
}

}  // namespace
}  // namespace vistrel::db
