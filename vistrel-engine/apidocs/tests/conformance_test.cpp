// The document against the wire: the response records write what their schemas say, and the
// body and query readers take exactly the documented members.
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vistrel/core/openapi/schema.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/query.hpp"
#include "vistrel/engine/apidocs/apidocs.hpp"

#include "../../api/tests/record_samples.hpp"

namespace vistrel::engine::apidocs {
namespace {

using nlohmann::ordered_json;
namespace oa = core::openapi;

const core::SchemaRegistry& schemas() {
  static core::SchemaRegistry r;
  static const bool filled = [] {
    server::OperationRegistry ops;
    register_documentation(r, ops);
    return true;
  }();
  (void)filled;
  return r;
}

ordered_json component(std::string_view name) {
  auto s = schemas().build(name);
  if (!s) ADD_FAILURE() << "no component " << name;
  return s.value_or(ordered_json::object());
}

// Where `value` breaks `schema`, one line per fault ("" when it conforms). Two allowances, both
// from OpenAPI 3.0 and JSON rather than the records: a reference cannot be marked nullable, so an
// absent optional record writes null at a bare "$ref"; and a number that is not finite is written
// null.
void conform(const ordered_json& value, const ordered_json& schema, const std::string& at,
             std::vector<std::string>& faults) {
  auto fault = [&](std::string what) { faults.push_back(at + ": " + what + " in " + value.dump()); };
  if (oa::is_reference(schema)) {
    if (value.is_null()) return;
    std::string name = schema["$ref"].get<std::string>().substr(core::kSchemaRefPrefix.size());
    return conform(value, component(name), at, faults);
  }
  if (value.is_null()) {
    if (!schema.value("nullable", false) && schema.value("type", "") != "number" && !schema.empty())
      fault("null where the schema is not nullable");
    return;
  }
  if (schema.contains("oneOf")) {
    std::size_t matches = 0;
    for (const auto& member : schema["oneOf"]) {
      std::vector<std::string> sub;
      conform(value, member, at, sub);
      matches += sub.empty();
    }
    if (matches != 1) fault(fmt::format("{} members of oneOf match", matches));
    return;
  }
  if (schema.contains("enum") && std::find(schema["enum"].begin(), schema["enum"].end(), value) == schema["enum"].end())
    fault("a value outside the enum");
  const std::string type = schema.value("type", "");
  if (type == "object") {
    if (!value.is_object()) return fault("not an object");
    if (schema.contains("additionalProperties")) {
      for (const auto& [k, v] : value.items()) conform(v, schema["additionalProperties"], at + "/" + k, faults);
      return;
    }
    if (!schema.contains("properties")) return;
    const auto& props = schema["properties"];
    std::set<std::string> required;
    for (const auto& r : schema.value("required", ordered_json::array())) required.insert(r.get<std::string>());
    // Written members, in property order, skipping only the optional ones.
    auto written = value.begin();
    for (const auto& [name, prop] : props.items()) {
      if (written != value.end() && written.key() == name) {
        conform(written.value(), prop, at + "/" + name, faults);
        ++written;
      } else if (required.contains(name)) {
        fault("required member " + name + " missing or out of order");
      }
    }
    if (written != value.end()) fault("member " + written.key() + " is not a property, or out of order");
  } else if (type == "array") {
    if (!value.is_array()) return fault("not an array");
    for (std::size_t i = 0; i < value.size(); ++i)
      conform(value[i], schema["items"], fmt::format("{}/{}", at, i), faults);
  } else if (type == "string") {
    if (!value.is_string()) fault("not a string");
  } else if (type == "integer") {
    if (!value.is_number_integer()) fault("not an integer");
  } else if (type == "number") {
    if (!value.is_number()) fault("not a number");
  } else if (type == "boolean") {
    if (!value.is_boolean()) fault("not a boolean");
  }
}

std::vector<std::string> faults_of(const std::string& json, const ordered_json& schema) {
  std::vector<std::string> faults;
  conform(ordered_json::parse(json), schema, "", faults);
  return faults;
}

TEST(Conformance, ResponseSamplesWriteTheirSchemas) {
  // Samples of records the document does not describe are left out by name.
  const std::set<std::string> undocumented = {"hd idle",      "hd meeting", "hd timer",    "power no battery",
                                              "eval nothing", "eval error", "eval result", "browser status",
                                              "mcp minimal",  "mcp full"};
  const std::map<std::string, ordered_json> by_sample = {
      {"ocr full", oa::ref("ContentItem")},
      {"ocr sparse", oa::ref("ContentItem")},
      {"audio", oa::ref("ContentItem")},
      {"audio no speaker", oa::ref("ContentItem")},
      {"ui", oa::ref("ContentItem")},
      {"input", oa::ref("ContentItem")},
      {"memory", oa::ref("ContentItem")},
      {"search without cloud", oa::ref("SearchResponse")},
      {"search with cloud", oa::ref("SearchResponse")},
      {"device control", oa::ref("AudioDeviceControlResponse")},
      {"pipe sync no errors", oa::ref("PipeSyncResponse")},
      {"pipe sync errors", oa::ref("ConnectionsSyncResponse")},
      {"memories sync", oa::ref("MemoriesSyncResponse")},
      {"delete nothing", oa::ref("DeleteTimeRangeResponse")},
      {"frame text empty", oa::ref("FrameTextResponse")},
      {"frame text", oa::ref("FrameTextResponse")},
      {"element sparse", oa::ref("ElementResponse")},
      {"element full", oa::ref("ElementResponse")},
      {"elements empty page", oa::ref("ElementsListResponse")},
      {"memory response", oa::ref("MemoryResponse")},
      {"meeting sparse", oa::ref("MeetingRecord")},
      {"speakers none", oa::array(oa::ref("Speaker"))},
      {"meeting status idle", oa::ref("MeetingStatusResponse")},
  };
  std::size_t checked = 0;
  for (const auto& sample : api::samples::all()) {
    if (undocumented.contains(sample.name)) continue;
    SCOPED_TRACE(sample.name);
    auto it = by_sample.find(sample.name);
    if (it == by_sample.end()) continue;  // a sample added since: map it above to check it
    EXPECT_THAT(faults_of(sample.json, it->second), ::testing::IsEmpty());
    ++checked;
  }
  EXPECT_EQ(checked, by_sample.size());
}

// The checker itself finds the faults it is for.
TEST(Conformance, TheCheckCatchesWhatItShould) {
  struct Case {
    const char* json;
    bool conforms;
  };
  const ordered_json pipe = component("PipeSyncResponse");
  const Case cases[] = {
      {R"({"success":true,"actions":[]})", true},                 // optional absent
      {R"({"success":true,"actions":[],"errors":["e"]})", true},  // optional present
      {R"({"actions":[],"success":true})", false},                // out of order
      {R"({"success":true})", false},                             // required missing
      {R"({"success":true,"actions":null})", false},              // null, not nullable
      {R"({"success":true,"actions":[],"extra":1})", false},      // not a property
      {R"({"success":"yes","actions":[]})", false},               // wrong type
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(faults_of(c.json, pipe).empty(), c.conforms);
  }
  EXPECT_FALSE(faults_of(R"({"type":"Video","content":{}})", component("ContentItem")).empty());
}

std::vector<std::string> property_names(const ordered_json& schema) {
  std::vector<std::string> out;
  for (const auto& [name, _] : schema["properties"].items()) out.push_back(name);
  return out;
}

template <class T>
std::set<std::string> query_names() {
  std::set<std::string> out;
  for (const auto& f : api::query_fields<T>()) out.emplace(f.name);
  return out;
}
template <class T>
std::set<std::string> body_names() {
  std::set<std::string> out;
  for (const auto& f : api::body_table<T>().fields) out.emplace(f.name);
  return out;
}
std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

TEST(Conformance, ReadersTakeExactlyTheDocumentedMembers) {
  const std::pair<std::string, std::set<std::string>> queries[] = {
      {"SearchQuery", query_names<api::SearchQuery>()},
      {"KeywordSearchRequest", query_names<api::KeywordSearchRequest>()},
      {"ActivitySummaryQuery", query_names<api::ActivitySummaryQuery>()},
      {"NextValidFrameQuery", query_names<api::NextValidFrameQuery>()},
      {"ElementsQuery", query_names<api::ElementsQuery>()},
      {"StoragePreviewQuery", query_names<api::StoragePreviewQuery>()},
      {"FrameElementsQuery", query_names<api::FrameElementsQuery>()},
      {"FrameTextQuery", query_names<api::FrameTextQuery>()},
      {"GetFrameQuery", query_names<api::GetFrameQuery>()},
      {"BackupQuery", query_names<api::BackupQuery>()},
      {"ValidateMediaParams", query_names<api::ValidateMediaParams>()},
      {"GetUnnamedSpeakersRequest", query_names<api::GetUnnamedSpeakersRequest>()},
      {"GetSimilarSpeakersRequest", query_names<api::GetSimilarSpeakersRequest>()},
      {"ListMeetingsRequest", query_names<api::ListMeetingsRequest>()},
      {"ListMemoriesQuery", query_names<api::ListMemoriesQuery>()},
      {"SearchSpeakersRequest", query_names<api::SearchSpeakersRequest>()},
      {"EventsQuery", query_names<api::EventsQuery>()},
  };
  for (const auto& [name, readers] : queries) {
    SCOPED_TRACE(name);
    EXPECT_EQ(as_set(property_names(component(name))), readers);
  }
  const std::pair<std::string, std::set<std::string>> bodies[] = {
      {"AddContentRequest", body_names<api::AddContentRequest>()},
      {"AddContentData", body_names<api::AddContentData>()},
      {"FrameContent", body_names<api::FrameContent>()},
      {"AudioTranscription", body_names<api::AudioTranscription>()},
      {"MergeVideosRequest", body_names<api::MergeVideosRequest>()},
      {"GetTagsBatchRequest", body_names<api::GetTagsBatchRequest>()},
      {"AddTagsRequest", body_names<api::AddTagsRequest>()},
      {"RemoveTagsRequest", body_names<api::RemoveTagsRequest>()},
      {"EvictMediaRequest", body_names<api::EvictMediaRequest>()},
      {"DeleteTimeRangeRequest", body_names<api::DeleteTimeRangeRequest>()},
      {"DeleteDeviceDataRequest", body_names<api::DeleteDeviceDataRequest>()},
      {"RawSqlQuery", body_names<api::RawSqlQuery>()},
      {"SetupRequest", body_names<api::SetupRequest>()},
      {"LockRequest", body_names<api::SetupRequest>()},
      {"UnlockRequest", body_names<api::SetupRequest>()},
      {"SyncDownloadRequest", body_names<api::SyncDownloadRequest>()},
      {"SyncInitRequest", body_names<api::SyncInitRequest>()},
      {"SpeakerOldAssignment", body_names<api::SpeakerOldAssignment>()},
      {"MeetingRetranscribeVocabularyEntry", body_names<api::MeetingRetranscribeVocabularyEntry>()},
      {"ArchiveInitRequest", body_names<api::ArchiveInitRequest>()},
      {"ArchiveConfigureRequest", body_names<api::ArchiveConfigureRequest>()},
      {"RetentionConfigureRequest", body_names<api::RetentionConfigureRequest>()},
      {"StartMeetingRequest", body_names<api::StartMeetingRequest>()},
      {"StopMeetingRequest", body_names<api::StopMeetingRequest>()},
      {"UpdateMeetingRequest", body_names<api::UpdateMeetingRequest>()},
      {"BulkDeleteMeetingsRequest", body_names<api::BulkDeleteMeetingsRequest>()},
      {"MergeMeetingsRequest", body_names<api::MergeMeetingsRequest>()},
      {"SplitMeetingRequest", body_names<api::SplitMeetingRequest>()},
      {"ExportRequest", body_names<api::ExportRequest>()},
  };
  for (const auto& [name, readers] : bodies) {
    SCOPED_TRACE(name);
    EXPECT_EQ(as_set(property_names(component(name))), readers);
  }
  // /add reads its OCR results as the engine's record, which the items describe inline.
  auto items = component("FrameContent")["properties"]["ocr_results"]["items"];
  EXPECT_FALSE(oa::is_reference(items));
  EXPECT_EQ(as_set(property_names(items)), body_names<api::OCRResult>());
}

}  // namespace
}  // namespace vistrel::engine::apidocs
