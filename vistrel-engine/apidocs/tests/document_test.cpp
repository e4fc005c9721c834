// The assembled API document, read through the real router and the request layers.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "vistrel/audio/core/device_schemas.hpp"
#include "vistrel/db/record_types.hpp"
#include "vistrel/engine/apidocs/apidocs.hpp"
#include "vistrel/engine/middleware/middleware.hpp"
#include "vistrel/engine/server/testing/test_support.hpp"

namespace vistrel::engine::apidocs {
namespace {

using nlohmann::ordered_json;
using server::Method;
using server::Response;

struct Served {
  ordered_json utc;                         // ?timezone=utc: members as the document holds them
  nlohmann::json plain;                     // the default form, re-sorted by the local-time layer
  std::string json_text, json_again, yaml;  // raw texts
  std::string json_type, yaml_type;
};

std::string header(const Response& r, std::string_view name) {
  auto v = r.headers.get(name);
  return v ? std::string(*v) : std::string();
}

Response get(const server::Router& router, std::string_view target) {
  auto req = server::Request::make(Method::get, target);
  req.headers.set("host", "localhost:3030");
  return server::test::call(router, std::move(req));
}

const Served& served() {
  static const Served s = [] {
    static core::SchemaRegistry schemas;
    static server::OperationRegistry operations;
    register_documentation(schemas, operations);
    server::ApiRouterHooks hooks;
    hooks.schemas = &schemas;
    hooks.operations = &operations;
    hooks.placeholder_operations = false;
    hooks.middleware = middleware::middleware_hook();
    auto built = server::test::build(server::test::test_api_server(), {}, std::move(hooks));
    if (!built) {
      ADD_FAILURE() << built.error().message;
      std::abort();
    }
    Served out;
    Response utc = get(built->router, "/openapi.json?timezone=utc");
    Response again = get(built->router, "/openapi.json?timezone=utc");
    Response plain = get(built->router, "/openapi.json");
    Response yaml = get(built->router, "/openapi.yaml?timezone=utc");
    out.json_text = std::string(utc.bytes());
    out.json_again = std::string(again.bytes());
    out.yaml = std::string(yaml.bytes());
    out.json_type = header(utc, "content-type");
    out.yaml_type = header(yaml, "content-type");
    if (utc.status != 200) ADD_FAILURE() << utc.status << " " << out.json_text.substr(0, 300);
    out.utc = ordered_json::parse(out.json_text);
    out.plain = nlohmann::json::parse(plain.bytes());
    return out;
  }();
  return s;
}

const ordered_json& doc() { return served().utc; }

std::string escape(std::string_view token) {
  std::string out;
  for (char c : token) out += c == '/' ? std::string("~1") : c == '~' ? std::string("~0") : std::string(1, c);
  return out;
}
// Pointer to an operation: op("/meetings/{id}", "get") + "/parameters/0".
std::string op(std::string_view path, std::string_view method) {
  return "/paths/" + escape(path) + "/" + std::string(method);
}
std::string ok_schema(std::string_view path, std::string_view method) {
  return op(path, method) + "/responses/200/content/application~1json/schema";
}
std::string body_schema(std::string_view path, std::string_view method) {
  return op(path, method) + "/requestBody/content/application~1json/schema";
}
std::string schema(std::string_view name) { return "/components/schemas/" + std::string(name); }

const ordered_json& at(const std::string& pointer) {
  static const ordered_json kMissing = "<missing>";
  ordered_json::json_pointer p(pointer);
  return doc().contains(p) ? doc()[p] : kMissing;
}
std::vector<std::string> keys(const std::string& pointer) {
  std::vector<std::string> out;
  for (auto it = at(pointer).begin(); it != at(pointer).end() && at(pointer).is_object(); ++it) out.push_back(it.key());
  return out;
}
std::vector<std::string> names(const std::string& pointer) {
  std::vector<std::string> out;
  for (const auto& p : at(pointer)) out.push_back(p.value("name", std::string("?")));
  return out;
}
std::vector<std::string> split(std::string_view words) {
  std::vector<std::string> out;
  while (!words.empty()) {
    auto sp = words.find(' ');
    out.emplace_back(words.substr(0, sp));
    words = sp == std::string_view::npos ? std::string_view{} : words.substr(sp + 1);
  }
  return out;
}

// ---- served texts ----
TEST(Served, JsonIsOneLineStableAndEveryFormIsTheSameDocument) {
  const auto& s = served();
  EXPECT_EQ(s.json_type, "application/json");
  EXPECT_EQ(s.yaml_type, "text/yaml");
  EXPECT_EQ(s.json_text.find('\n'), std::string::npos);
  EXPECT_EQ(s.json_text, s.json_again);
  EXPECT_EQ(nlohmann::json(s.utc), s.plain);  // the local-time layer re-sorts, nothing more
  // The YAML read back: every scalar is a quoted string except numbers and booleans.
  std::function<nlohmann::json(const YAML::Node&)> to_json = [&](const YAML::Node& n) -> nlohmann::json {
    if (n.IsMap()) {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& kv : n) o[kv.first.as<std::string>()] = to_json(kv.second);
      return o;
    }
    if (n.IsSequence()) {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& e : n) a.push_back(to_json(e));
      return a;
    }
    if (n.Tag() == "!") return n.as<std::string>();  // quoted
    if (n.Scalar() == "true" || n.Scalar() == "false") return n.Scalar() == "true";
    return n.as<std::int64_t>();
  };
  EXPECT_EQ(to_json(YAML::Load(s.yaml)), nlohmann::json(s.utc));
}

TEST(Served, TopLevelMembers) {
  EXPECT_THAT(keys(""), ::testing::ElementsAre("openapi", "info", "paths", "components"));
  EXPECT_EQ(at("/openapi"), "3.0.3");
  EXPECT_EQ(at("/info"), ordered_json::parse(R"({"title":"","version":""})"));
  EXPECT_THAT(keys("/components"), ::testing::ElementsAre("schemas"));
}

// ---- operations ----
constexpr const char* kNone = nullptr;
constexpr const char* kShaped = "(shaped)";
constexpr const char* kSame = "(same as the text path)";

struct OperationRow {
  const char* method;
  const char* path;
  const char* id;
  const char* description;
};

// Every operation line of the entry tables, by area.
const OperationRow kOperations[] = {
    {"get", "/activity-summary", "routes_activity_summary_get_activity_summary", kShaped},
    {"post", "/meetings/{id}/retranscribe", "routes_retranscribe_retranscribe_meeting_handler", kNone},
    {"post", "/data/delete-range", "routes_data_delete_time_range_handler", kNone},
    {"post", "/data/evict-media", "routes_data_evict_media_handler",
     "POST /data/evict-media — reclaim mp4/wav/jpeg files in a time range\nwhile keeping DB rows intact. Search and "
     "timeline still work; playback\nfor that period shows a \"media evicted\" placeholder."},
    {"get", "/data/storage-preview", "routes_data_storage_preview_handler",
     "GET /data/storage-preview — estimate disk reclaimable by media eviction\nfor the given window. Used by the "
     "retention confirmation dialog."},
    {"post", "/data/delete-device", "routes_data_delete_device_data_handler",
     "Delete all locally-stored data that was synced from a specific remote device."},
    {"get", "/data/device-storage", "routes_data_device_storage_handler", "Get record counts per synced device."},
    {"post", "/data/checkpoint", "routes_data_checkpoint_handler",
     "Flush the WAL into the main database file, making it safe to copy."},
    {"post", "/data/backup", "routes_data_backup_handler",
     "Create an atomic SQLite backup via `VACUUM INTO`. Safe to call while\nVistrel is running — the backup is a "
     "consistent snapshot."},
    {"get", "/audio/list", "routes_audio_api_list_audio_devices", kNone},
    {"get", "/frames/{frame_id}/context", "routes_frames_get_frame_context",
     "Get frame context: accessibility text, tree nodes, and extracted URLs.\nFalls back to OCR data for legacy frames "
     "without accessibility data."},
    {"get", "/frames/{frame_id}/metadata", "routes_frames_get_frame_metadata",
     "Get frame metadata (timestamp) for deep link navigation. vistrel://frame/123 → resolve to timestamp."},
    {"get", "/frames/next-valid", "routes_frames_get_next_valid_frame",
     "Find the next frame that has a valid video file on disk.\nThis allows the frontend to skip directly to a valid "
     "frame instead of\ntrying each frame one-by-one when frames fail to load."},
    {"post", "/audio/start", "routes_audio_start_audio", kNone},
    {"post", "/audio/stop", "routes_audio_stop_audio", kNone},
    {"post", "/audio/device/start", "routes_audio_start_audio_device", kNone},
    {"post", "/audio/device/stop", "routes_audio_stop_audio_device", kNone},
    {"get", "/audio/device/status", "routes_audio_audio_device_status", kNone},
    {"get", "/vault/status", "routes_vault_vault_status", "GET /vault/status"},
    {"post", "/vault/lock", "routes_vault_vault_lock", "POST /vault/lock"},
    {"post", "/vault/unlock", "routes_vault_vault_unlock", "POST /vault/unlock"},
    {"post", "/vault/setup", "routes_vault_vault_setup", "POST /vault/setup"},
    {"get", "/search", "routes_search_search", kNone},
    {"get", "/search/keyword", "routes_search_keyword_search_handler", kNone},
    {"get", "/frames/{frame_id}", "routes_frames_get_frame_data", kNone},
    {"get", "/frames/{frame_id}/text", "routes_frames_get_frame_text_data",
     "Get OCR text positions with bounding boxes for a specific frame.\nFalls back to accessibility tree node bounds "
     "when no OCR data exists.\nBoth OCR and accessibility bounds are normalized to 0-1 relative to the\nmonitor "
     "(full-screen capture), so they align correctly with the screenshot."},
    {"get", "/frames/{frame_id}/ocr", "routes_frames_get_frame_text_data_alias", kSame},
    {"post", "/frames/{frame_id}/text", "routes_frames_run_frame_ocr",
     "Run on-demand OCR on a frame that has no stored bounding boxes.\nLoads the snapshot JPEG, runs Apple Vision OCR, "
     "stores the result,\nand returns the text positions. Subsequent GET requests will hit the\ncached DB row. If OCR "
     "data already exists, returns it without re-running."},
    {"post", "/frames/{frame_id}/ocr", "routes_frames_run_frame_ocr_alias", kSame},
    {"get", "/elements", "routes_elements_search_elements",
     "Search elements across all frames with optional FTS, time, and app filters."},
    {"get", "/frames/{frame_id}/elements", "routes_elements_get_frame_elements",
     "Get all elements for a specific frame (full element tree)."},
    {"get", "/vision/list", "routes_health_api_list_monitors", kNone},
    {"get", "/health", "routes_health_health_check", kNone},
    {"post", "/tags/vision/batch", "routes_content_get_tags_batch",
     "Batch fetch tags for multiple vision frame IDs.\nPOST /tags/vision/batch  { \"frame_ids\": [1, 2, 3] }"},
    {"post", "/tags/{content_type}/{id}", "routes_content_add_tags", kNone},
    {"delete", "/tags/{content_type}/{id}", "routes_content_remove_tags", kNone},
    {"post", "/raw_sql", "routes_content_execute_raw_sql", kNone},
    {"post", "/add", "routes_content_add_to_database", kNone},
    {"post", "/experimental/frames/merge", "routes_content_merge_frames_handler", kNone},
    {"get", "/experimental/validate/media", "routes_content_validate_media_handler", kNone},
    {"post", "/export", "routes_meetings_export_handler",
     "Render a recording to a single MP4 (screen frames + synced audio) via the engine\nexport core. Pass `meeting_id` "
     "(window resolved from the DB) or `start`/`end` for an\narbitrary range. Long-running: the caller should show a "
     "progress indicator. Writes to\n`output_path` if given, else the data dir's `exports/` folder. This is the HTTP "
     "twin of\nthe `vistrel export` CLI — same `meeting_id` XOR `start`/`end` contract."},
    {"post", "/meetings/start", "routes_meetings_start_meeting_handler", kNone},
    {"get", "/meetings", "routes_meetings_list_meetings_handler", kNone},
    {"get", "/meetings/status", "routes_meetings_meeting_status_handler", kNone},
    {"post", "/meetings/merge", "routes_meetings_merge_meetings_handler", kNone},
    {"post", "/meetings/bulk-delete", "routes_meetings_bulk_delete_meetings_handler", kNone},
    {"post", "/meetings/stop", "routes_meetings_stop_meeting_handler", kNone},
    {"get", "/meetings/{id}/transcript", "routes_meetings_get_meeting_transcript_handler", kNone},
    {"get", "/meetings/{id}", "routes_meetings_get_meeting_handler", kNone},
    {"delete", "/meetings/{id}", "routes_meetings_delete_meeting_handler", kNone},
    {"put", "/meetings/{id}", "routes_meetings_update_meeting_handler", kNone},
    {"post", "/meetings/{id}/split", "routes_meetings_split_meeting_handler", kNone},
    {"post", "/memories", "routes_memories_create_memory_handler", kNone},
    {"get", "/memories", "routes_memories_list_memories_handler", kNone},
    {"get", "/memories/tags", "routes_memories_list_memory_tags_handler", kNone},
    {"post", "/memories/sync-external", "routes_memories_sync_external_memories_handler", kShaped},
    {"get", "/memories/{id}", "routes_memories_get_memory_handler", kNone},
    {"put", "/memories/{id}", "routes_memories_update_memory_handler", kNone},
    {"delete", "/memories/{id}", "routes_memories_delete_memory_handler", kNone},
    {"get", "/speakers/unnamed", "routes_speakers_get_unnamed_speakers_handler", kNone},
    {"post", "/speakers/update", "routes_speakers_update_speaker_handler", kNone},
    {"get", "/speakers/search", "routes_speakers_search_speakers_handler", kNone},
    {"post", "/speakers/delete", "routes_speakers_delete_speaker_handler", kNone},
    {"post", "/speakers/hallucination", "routes_speakers_mark_as_hallucination_handler", kNone},
    {"post", "/speakers/merge", "routes_speakers_merge_speakers_handler", kNone},
    {"get", "/speakers/similar", "routes_speakers_get_similar_speakers_handler", kNone},
    {"post", "/speakers/reassign", "routes_speakers_reassign_speaker_handler", kNone},
    {"post", "/speakers/undo-reassign", "routes_speakers_undo_speaker_reassign_handler", kNone},
    {"post", "/sync/init", "sync_api_sync_init", "Initialize sync at runtime with credentials."},
    {"get", "/sync/status", "sync_api_sync_status", "Get current sync status."},
    {"post", "/sync/trigger", "sync_api_sync_trigger", "Trigger an immediate sync."},
    {"post", "/sync/lock", "sync_api_sync_lock", "Lock sync (stop service and clear state)."},
    {"post", "/sync/download", "sync_api_sync_download", "Download and import data from other devices."},
    {"post", "/sync/pipes/push", "sync_api_sync_pipes_push",
     "Push local pipe manifest to cloud (merge with remote first)."},
    {"post", "/sync/pipes/pull", "sync_api_sync_pipes_pull",
     "Pull pipe manifest from cloud, merge with local, apply to disk."},
    {"post", "/sync/connections/push", "sync_api_sync_connections_push",
     "Push local connections manifest to cloud (merge with remote first)."},
    {"post", "/sync/connections/pull", "sync_api_sync_connections_pull",
     "Pull connections manifest from cloud, merge with local, apply locally, then upload merged copy."},
    {"post", "/sync/memories/push", "sync_api_sync_memories_push",
     "POST /sync/memories/push — build local manifest, merge with cloud,\nupload merged. Mirror of `sync_pipes_push`."},
    {"post", "/sync/memories/pull", "sync_api_sync_memories_pull",
     "POST /sync/memories/pull — download cloud manifest, merge with local,\napply to DB, push merged back. Mirror of "
     "`sync_pipes_pull`."},
    {"post", "/archive/init", "archive_archive_init", "POST /archive/init — initialize the archive system."},
    {"post", "/archive/configure", "archive_archive_configure",
     "POST /archive/configure — update retention or disable."},
    {"get", "/archive/status", "archive_archive_status", "GET /archive/status — return current state."},
    {"post", "/archive/run", "archive_archive_run", "POST /archive/run — trigger an immediate archive run."},
    {"post", "/retention/configure", "retention_retention_configure",
     "POST /retention/configure — enable/disable local retention, set days."},
    {"get", "/retention/status", "retention_retention_status",
     "GET /retention/status — return current retention state."},
    {"post", "/retention/run", "retention_retention_run", "POST /retention/run — trigger an immediate cleanup run."},
};

TEST(Operations, PathsMethodsAndIdsInRouteTableOrder) {
  // Route-table order: a path takes its place at its first route.
  std::vector<std::string> want_paths;
  for (const auto& row : server::kDocumentedRoutes) {
    auto p = server::to_document_path(row.path);
    if (std::find(want_paths.begin(), want_paths.end(), p) == want_paths.end()) want_paths.push_back(p);
  }
  EXPECT_EQ(keys("/paths"), want_paths);
  EXPECT_EQ(want_paths.size(), 78u);

  std::set<std::string> ids;
  std::size_t pairs = 0;
  for (const auto& [path, item] : doc()["paths"].items())
    for (const auto& [method, operation] : item.items()) {
      ++pairs;
      ids.insert(operation.value("operationId", std::string()));
    }
  EXPECT_EQ(pairs, 86u);
  EXPECT_EQ(ids.size(), 86u);

  ASSERT_EQ(std::size(kOperations), 86u);
  for (const auto& row : kOperations) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    EXPECT_EQ(at(op(row.path, row.method) + "/operationId"), row.id);
  }
}

TEST(Operations, DescriptionsAsQuoted) {
  for (const auto& row : kOperations) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    const auto& d = at(op(row.path, row.method) + "/description");
    if (row.description == kNone) {
      EXPECT_EQ(d, "<missing>");
    } else if (row.description == kSame) {
      EXPECT_EQ(d, at(op("/frames/{frame_id}/text", row.method) + "/description"));
    } else if (row.description != kShaped) {
      EXPECT_EQ(d, row.description);
    }
  }
  EXPECT_EQ(at(op("/sync/memories/push", "post") + "/description").get<std::string>().size(), 112u);
  EXPECT_EQ(at(op("/sync/memories/pull", "post") + "/description").get<std::string>().size(), 131u);
}

// First sentence, length in characters, paragraphs (split at an empty line) and lines.
struct Shaped {
  std::string pointer;
  std::string first_sentence;
  std::size_t characters, paragraphs, lines;
};

std::size_t characters(const std::string& utf8) {
  return static_cast<std::size_t>(std::count_if(utf8.begin(), utf8.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

TEST(Operations, ShapedDescriptions) {
  const Shaped rows[] = {
      {op("/activity-summary", "get") + "/description",
       "Rich activity summary for a time range, with optional agent-context fields.", 486, 3, 0},
      {schema("UiRecorderStatus") + "/description", "Point-in-time status of the UI recorder.", 432, 2, 0},
      {op("/memories/sync-external", "post") + "/description",
       "Trigger an immediate sync of `memories` out to every enabled\nexternal destination (Claude Code's CLAUDE.md, "
       "Codex's AGENTS.md).",
       529, 3, 10},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pointer);
    ASSERT_TRUE(at(row.pointer).is_string());
    const auto text = at(row.pointer).get<std::string>();
    EXPECT_TRUE(text.starts_with(row.first_sentence)) << text;
    EXPECT_EQ(characters(text), row.characters);
    std::size_t paragraphs = 1, pos = 0;
    while ((pos = text.find("\n\n", pos)) != std::string::npos) ++paragraphs, pos += 2;
    EXPECT_EQ(paragraphs, row.paragraphs);
    if (row.lines) {
      EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1, row.lines);
    }
    EXPECT_EQ(text.find("\n\n\n"), std::string::npos);
  }
}

TEST(Operations, PathParametersMatchTheirTemplatesAndListsAreCommaSeparated) {
  std::size_t arrays = 0;
  for (const auto& [path, item] : doc()["paths"].items()) {
    std::vector<std::string> segments;
    std::string_view rest = path;
    while (!rest.empty()) {
      auto slash = rest.find('/');
      auto seg = rest.substr(0, slash);
      if (seg.starts_with('{')) segments.emplace_back(seg.substr(1, seg.size() - 2));
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    for (const auto& [method, operation] : item.items()) {
      SCOPED_TRACE(method + " " + path);
      std::vector<std::string> in_path;
      for (const auto& p : operation.value("parameters", ordered_json::array())) {
        EXPECT_FALSE(p.contains("description"));
        if (p["in"] == "path") {
          in_path.push_back(p["name"]);
          EXPECT_EQ(p["required"], true);
          EXPECT_EQ(p["style"], "simple");
        } else {
          EXPECT_EQ(p["in"], "query");
          EXPECT_EQ(p["style"], "form");
          EXPECT_FALSE(p.contains("required"));
          const bool is_array = p["schema"].value("type", std::string()) == "array";
          arrays += is_array;
          EXPECT_EQ(p.contains("explode"), is_array);
          if (is_array) {
            EXPECT_EQ(p["explode"], false);
          }
        }
      }
      EXPECT_EQ(in_path, segments);
      EXPECT_FALSE(operation.contains("summary"));
      EXPECT_THAT(keys(op(path, method) + "/responses"), ::testing::ElementsAre("200"));
      EXPECT_EQ(operation["responses"]["200"]["description"], "OK");
    }
  }
  EXPECT_EQ(arrays, 4u);  // speaker_ids and tags of /search, app_names, speaker_ids of /speakers/unnamed
}

TEST(Operations, SecondAttachmentDiffersOnlyInItsId) {
  for (const char* method : {"get", "post"}) {
    SCOPED_TRACE(method);
    auto text = at(op("/frames/{frame_id}/text", method));
    auto ocr = at(op("/frames/{frame_id}/ocr", method));
    EXPECT_EQ(ocr["operationId"], text["operationId"].get<std::string>() + "_alias");
    ocr["operationId"] = text["operationId"];
    EXPECT_EQ(ocr, text);
  }
}

// ---- components ----
TEST(Components, NamesInByteOrderAndTheShadowedThree) {
  auto names_ = keys("/components/schemas");
  EXPECT_EQ(names_.size(), 165u);
  EXPECT_TRUE(std::is_sorted(names_.begin(), names_.end()));
  auto pos = [&](std::string_view n) { return std::find(names_.begin(), names_.end(), n) - names_.begin(); };
  EXPECT_LT(pos("AccessibilityNode"), pos("AccessibilityNodeBounds"));
  EXPECT_LT(pos("AccessibilityNodeBounds"), pos("ActivityGuidance"));
  EXPECT_LT(pos("OCRResult"), pos("OcrEngine"));

  core::SchemaRegistry db_only, audio_only, engine_only;
  db::register_db_schemas(db_only);
  audio::register_audio_device_schemas(audio_only);
  register_api_schemas(engine_only);
  EXPECT_EQ(db_only.size(), 33u);
  EXPECT_EQ(audio_only.size(), 2u);
  EXPECT_EQ(engine_only.size(), 133u);
  std::multiset<std::string> all;
  for (auto* r : {&db_only, &audio_only, &engine_only})
    for (const auto& n : r->names()) all.insert(n);
  std::set<std::string> twice;
  for (const auto& n : all)
    if (all.count(n) > 1) twice.insert(n);
  EXPECT_THAT(twice, ::testing::ElementsAre("DeviceType", "OCRResult", "UiContent"));
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()), std::set<std::string>(names_.begin(), names_.end()));

  // The kept schemas are the database's.
  EXPECT_EQ(keys(schema("OCRResult") + "/properties").front(), "frame_id");
  EXPECT_EQ(at(schema("OCRResult")), *db_only.build("OCRResult"));
  EXPECT_EQ(at(schema("UiContent")), *db_only.build("UiContent"));
  EXPECT_EQ(*audio_only.build("DeviceType"), *db_only.build("DeviceType"));
}

// One row per edge case of the entries: a JSON pointer and the JSON expected there.
struct ValueRow {
  std::string pointer;
  const char* expected;
};

const std::string kNodeRef = R"({"$ref":"#/components/schemas/)";
std::string ref_json(std::string_view name) { return kNodeRef + std::string(name) + "\"}"; }

TEST(Components, EdgeCaseValues) {
  const std::string password =
      R"({"type":"object","properties":{"password":{"type":"string"}},"required":["password"]})";
  const std::string ids =
      R"({"type":"object","properties":{"ids":{"type":"array","items":{"type":"integer"}}},"required":["ids"]})";
  const std::string object = R"({"type":"object"})";
  std::vector<std::pair<std::string, std::string>> rows = {
      // document
      {op("/tags/{content_type}/{id}", "post") + "/parameters/0/name", R"("content_type")"},
      {op("/tags/{content_type}/{id}", "post") + "/parameters/1/name", R"("id")"},
      {op("/meetings/{id}/retranscribe", "post") + "/parameters",
       R"([{"name":"id","in":"path","required":true,"schema":{"type":"integer"},"style":"simple"}])"},
      {op("/speakers/search", "get") + "/parameters",
       R"([{"name":"name","in":"query","schema":{"type":"string","nullable":true},"style":"form"}])"},
      // activity summary and re-transcription
      {schema("ActivitySummaryResponse") + "/properties/memories",
       R"({"type":"array","items":{"$ref":"#/components/schemas/ActivityMemory"},"nullable":true})"},
      {schema("ActivitySummaryResponse") + "/properties/snippets",
       R"({"type":"array","items":{"$ref":"#/components/schemas/ActivitySnippet"},"nullable":true})"},
      {schema("ActivitySummaryResponse") + "/properties/recording", ref_json("RecordingStatus")},
      {schema("ActivitySummaryResponse") + "/properties/guidance", ref_json("ActivityGuidance")},
      {schema("ActivitySummaryResponse") + "/required",
       R"(["apps","windows","key_texts","edited_files","audio_summary","total_frames","total_active_minutes","time_range","data_status","query_status"])"},
      {schema("MeetingRetranscribeRequest") + "/properties/vocabulary",
       R"({"type":"array","items":{"$ref":"#/components/schemas/MeetingRetranscribeVocabularyEntry"},"nullable":true})"},
      {schema("MeetingRetranscribeRequest") + "/required", R"(["engine","vocabulary","prompt"])"},
      {schema("RecordingStatus") + "/properties/frames_in_range", R"({"type":"integer"})"},
      // data management
      {ok_schema("/data/device-storage", "get"),
       R"({"type":"array","items":{"$ref":"#/components/schemas/DeviceStorageEntry"}})"},
      {ok_schema("/data/delete-device", "post"), ref_json("DeleteTimeRangeResponse")},
      {ok_schema("/data/delete-range", "post"), ref_json("DeleteTimeRangeResponse")},
      {op("/data/storage-preview", "get") + "/parameters",
       R"([{"name":"older_than_days","in":"query","schema":{"type":"integer","nullable":true},"style":"form"},)"
       R"({"name":"start","in":"query","schema":{"type":"string","format":"date-time","nullable":true},"style":"form"},)"
       R"({"name":"end","in":"query","schema":{"type":"string","format":"date-time","nullable":true},"style":"form"}])"},
      {op("/data/backup", "post") + "/parameters",
       R"([{"name":"path","in":"query","schema":{"type":"string","nullable":true},"style":"form"}])"},
      // audio devices, vault and frames
      {schema("SetupRequest"), password},
      {schema("LockRequest"), password},
      {schema("UnlockRequest"), password},
      {body_schema("/vault/lock", "post"), ref_json("LockRequest")},
      {body_schema("/vault/unlock", "post"), ref_json("UnlockRequest")},
      {body_schema("/vault/setup", "post"), ref_json("SetupRequest")},
      {ok_schema("/audio/start", "post"), "{}"},
      {ok_schema("/audio/stop", "post"), "{}"},
      {ok_schema("/vault/status", "get"), object},
      {ok_schema("/vault/lock", "post"), object},
      {schema("AccessibilityNode"),
       R"({"type":"object","description":"A node from the accessibility tree","properties":{"role":{"type":"string"},)"
       R"("text":{"type":"string"},"depth":{"type":"integer"},"bounds":{"$ref":"#/components/schemas/AccessibilityNodeBounds"},)"
       R"("properties":{"type":"object","nullable":true}},"required":["role","text","depth"]})"},
      {schema("FrameMetadataResponse") + "/description",
       R"j("Response type for frame metadata (used by deep link navigation)")j"},
      {schema("FrameTextResponse") + "/properties/text_positions",
       R"({"type":"array","items":{"$ref":"#/components/schemas/TextPosition"}})"},
      // recorder health, cloud search, media merge
      {schema("UiRecorderMode"), R"({"type":"string","enum":["off","full","reduced"]})"},
      {schema("CloudStatus"), R"({"type":"string","enum":["available","disabled","not_initialized","error"]})"},
      {schema("UiRecorderStatus") + "/properties/mode", ref_json("UiRecorderMode")},
      {schema("CloudSearchMetadata") + "/properties/status", ref_json("CloudStatus")},
      {schema("TreeWalkerSnapshot") + "/properties/truncation_rate", R"({"type":"number"})"},
      {schema("TreeWalkerSnapshot") + "/properties/avg_walk_duration_ms", R"({"type":"integer"})"},
      {schema("TreeWalkerSnapshot") + "/properties/avg_nodes_per_walk", R"({"type":"integer"})"},
      {schema("UiRecorderStatus") + "/properties/last_event_at",
       R"({"type":"string","format":"date-time","nullable":true})"},
      // search
      {schema("SearchResponse") + "/required", R"(["data","pagination"])"},
      {schema("SearchResponse") + "/properties/cloud", ref_json("CloudSearchMetadata")},
      {schema("SearchQuery") + "/properties/content_type", ref_json("ContentType")},
      {schema("SearchQuery") + "/properties/speaker_ids",
       R"({"type":"array","items":{"type":"integer"},"nullable":true})"},
      {schema("ContentItem") + "/oneOf/0/properties/type", R"({"type":"string","enum":["OCR"]})"},
      {schema("ContentItem") + "/oneOf/4/properties/type", R"({"type":"string","enum":["Memory"]})"},
      {schema("ContentItem") + "/oneOf/2/properties/content/properties/initial_traversal_at",
       R"({"type":"string","format":"date-time","nullable":true})"},
      {schema("AudioContent") + "/required",
       R"(["chunk_id","transcription","text","timestamp","file_path","offset_index","tags","device_name","device_type",)"
       R"("speaker","speaker_label","speaker_source","speaker_confidence","speaker_provisional","start_time","end_time"])"},
      {schema("AudioContent") + "/properties/speaker", ref_json("Speaker")},
      {schema("AudioContent") + "/properties/meeting_id", R"({"type":"integer","nullable":true})"},
      {ok_schema("/search/keyword", "get"), object},
      {schema("PaginationInfo"),
       R"({"type":"object","properties":{"limit":{"type":"integer"},"offset":{"type":"integer"},"total":{"type":"integer"}},"required":["limit","offset","total"]})"},
      {schema("InputContent") + "/description",
       R"j("User input event content (clicks, keystrokes, clipboard, etc.)")j"},
      // frames and elements
      {op("/frames/{frame_id}", "get") + "/parameters",
       R"([{"name":"frame_id","in":"path","required":true,"schema":{"type":"integer"},"style":"simple"},)"
       R"({"name":"redact_pii","in":"query","schema":{"type":"boolean"},"style":"form"}])"},
      {ok_schema("/frames/{frame_id}", "get"), "{}"},
      {op("/frames/{frame_id}/text", "post") + "/parameters",
       R"([{"name":"frame_id","in":"path","required":true,"schema":{"type":"integer"},"style":"simple"}])"},
      {op("/frames/{frame_id}/text", "post") + "/requestBody", R"("<missing>")"},
      {schema("ElementsQuery") + "/required",
       R"(["q","frame_id","source","role","start_time","end_time","app_name","on_screen","limit","offset"])"},
      {schema("ElementsQuery") + "/properties/limit", R"({"type":"integer"})"},
      {schema("ElementResponse") + "/required",
       R"(["id","frame_id","source","role","text","parent_id","depth","bounds","confidence","sort_order"])"},
      {schema("ElementResponse") + "/properties/on_screen", R"({"type":"boolean","nullable":true})"},
      {schema("FrameTextQuery") + "/description",
       R"("Optional query parameter for filtering text positions by search term.")"},
      {schema("GetFrameQuery") + "/description", R"("Query parameters for frame retrieval")"},
      {schema("ElementsListResponse") + "/properties/pagination", ref_json("PaginationResponse")},
      {schema("FrameContextResponse") + "/description",
       R"j("Response type for frame context endpoint (accessibility-first, OCR fallback)")j"},
      // health and monitors
      {schema("HealthCheckResponse") + "/required",
       R"(["status","status_code","last_frame_timestamp","last_audio_timestamp","frame_status","audio_status","message",)"
       R"("verbose_instructions","device_status_details","vision_db_write_stalled","audio_db_write_stalled","drm_content_paused","schedule_paused"])"},
      {schema("HealthCheckResponse") + "/properties/pipeline", ref_json("PipelineHealthInfo")},
      {schema("HealthCheckResponse") + "/properties/audio_pipeline", ref_json("AudioPipelineHealthInfo")},
      {schema("HealthCheckResponse") + "/properties/pool_stats", ref_json("PoolHealthInfo")},
      {schema("HealthCheckResponse") + "/properties/accessibility", ref_json("TreeWalkerSnapshot")},
      {schema("HealthCheckResponse") + "/properties/ui_recorder", ref_json("UiRecorderStatus")},
      {schema("HealthCheckResponse") + "/properties/last_frame_timestamp",
       R"({"type":"string","format":"date-time","nullable":true})"},
      {schema("HealthCheckResponse") + "/properties/monitors",
       R"({"type":"array","items":{"type":"string"},"nullable":true})"},
      {schema("PipelineHealthInfo") + "/properties/time_to_first_frame_ms", R"({"type":"number","nullable":true})"},
      {schema("AudioPipelineHealthInfo") + "/required",
       R"(["uptime_secs","chunks_sent","chunks_channel_full","stream_timeouts","vad_passed","vad_rejected",)"
       R"("vad_passthrough_rate","avg_speech_ratio","transcriptions_completed","transcriptions_empty",)"
       R"("transcription_errors","db_inserted","total_words","words_per_minute"])"},
      {schema("AudioPipelineHealthInfo") + "/properties/per_device_audio_level_rms",
       R"({"type":"object","additionalProperties":{"type":"number"},"nullable":true})"},
      {schema("AudioPipelineHealthInfo") + "/properties/meeting_app", R"({"type":"string","nullable":true})"},
      {ok_schema("/vision/list", "get"), R"({"type":"array","items":{"$ref":"#/components/schemas/MonitorInfo"}})"},
      // content, tags, raw SQL and media
      {schema("FrameContent") + "/properties/ocr_results",
       R"({"type":"array","items":{"type":"object","properties":{"text":{"type":"string"},)"
       R"("text_json":{"type":"string","nullable":true},"ocr_engine":{"type":"string","nullable":true},)"
       R"("focused":{"type":"boolean","nullable":true}},"required":["text","text_json","ocr_engine","focused"]},"nullable":true})"},
      {schema("FrameContent") + "/required",
       R"(["file_path","timestamp","app_name","window_name","ocr_results","tags"])"},
      {schema("ContentData") + "/oneOf/0/type", R"("array")"},
      {schema("ContentData") + "/oneOf/0/items/properties/file_path", R"({"type":"string"})"},
      {schema("ContentData") + "/oneOf/1",
       R"({"type":"object","properties":{"transcription":{"type":"string"},"transcription_engine":{"type":"string"}},"required":["transcription","transcription_engine"]})"},
      {schema("AddTagsRequest"),
       R"({"type":"object","properties":{"tags":{"type":"array","items":{"type":"string"}}},"required":["tags"]})"},
      {schema("RemoveTagsRequest"),
       R"({"type":"object","properties":{"tags":{"type":"array","items":{"type":"string"}}},"required":["tags"]})"},
      {schema("AddTagsResponse"),
       R"({"type":"object","properties":{"success":{"type":"boolean"}},"required":["success"]})"},
      {schema("RemoveTagsResponse"),
       R"({"type":"object","properties":{"success":{"type":"boolean"}},"required":["success"]})"},
      {schema("GetTagsBatchResponse") + "/properties/tags",
       R"({"type":"object","additionalProperties":{"type":"array","items":{"type":"string"}}})"},
      {ok_schema("/raw_sql", "post"), object},
      {ok_schema("/experimental/validate/media", "get"), object},
      {op("/experimental/validate/media", "get") + "/parameters",
       R"([{"name":"file_path","in":"query","schema":{"type":"string"},"style":"form"}])"},
      {body_schema("/add", "post"), ref_json("AddContentRequest")},
      // meeting export, start and requests
      {schema("ExportRequest") + "/required", R"(["meeting_id","start","end","output_path"])"},
      {schema("ExportRequest") + "/properties/start", R"({"type":"string","nullable":true})"},
      {schema("ListMeetingsRequest") + "/properties/start_time",
       R"({"type":"string","format":"date-time","nullable":true})"},
      {schema("ListMeetingsRequest") + "/required", R"(["start_time","end_time","limit","offset","q"])"},
      {schema("UpdateMeetingRequest") + "/required",
       R"(["meeting_start","meeting_end","title","attendees","note","meeting_app"])"},
      {schema("MergeMeetingsRequest"), ids},
      {schema("BulkDeleteMeetingsRequest"), ids},
      {schema("ExportRequest") + "/description",
       R"("Export request: pass `meeting_id` to export a meeting (its window is resolved\nfrom the DB), or `start`/`end` for an arbitrary wall-clock range (`end` defaults\nto now). `start`/`end` accept ISO 8601 or relative (`\"2h ago\"`, `\"now\"`). Same\n`meeting_id` XOR `start`/`end` contract as the `vistrel export` CLI and the\nin-app `export_recording` Tauri command.")"},
      {ok_schema("/meetings/start", "post"), ref_json("MeetingRecord")},
      // meetings
      {schema("MeetingStatusResponse") + "/required",
       R"(["active","manual","manualActive","activeMeetingId","stoppableMeetingId","meetingApp","detectionSource"])"},
      {schema("MeetingStatusResponse") + "/properties/activeMeetingId", R"({"type":"integer","nullable":true})"},
      {schema("StopMeetingRequest") + "/required", R"(["id","append_typed_text"])"},
      {schema("StartMeetingRequest") + "/required", R"(["id","app","title","attendees"])"},
      {schema("SplitMeetingResponse") + "/properties",
       R"({"before":{"$ref":"#/components/schemas/MeetingRecord"},"after":{"$ref":"#/components/schemas/MeetingRecord"}})"},
      {ok_schema("/meetings/{id}/transcript", "get"),
       R"({"type":"array","items":{"$ref":"#/components/schemas/MeetingTranscriptSegment"}})"},
      {ok_schema("/meetings", "get"), R"({"type":"array","items":{"$ref":"#/components/schemas/MeetingRecord"}})"},
      {ok_schema("/meetings/bulk-delete", "post"), object},
      {ok_schema("/meetings/{id}", "delete"), object},
      {ok_schema("/meetings/{id}/split", "post"), ref_json("SplitMeetingResponse")},
      // memories
      {op("/memories", "get") + "/parameters/2/schema", R"({"type":"string","nullable":true})"},
      {op("/memories", "get") + "/parameters/3/schema", R"({"type":"number","nullable":true})"},
      {op("/memories", "get") + "/parameters/6/schema", R"({"type":"integer"})"},
      {op("/memories", "get") + "/parameters/7/schema", R"({"type":"integer"})"},
      {schema("MemoryResponse") + "/properties/created_at", R"({"type":"string"})"},
      {schema("MemoryListItem") + "/properties/updated_at", R"({"type":"string"})"},
      {ok_schema("/memories/tags", "get"), R"({"type":"array","items":{"type":"string"}})"},
      {ok_schema("/memories/{id}", "delete"), object},
      {ok_schema("/memories/sync-external", "post"), object},
      {schema("MemoryListResponse") + "/properties/pagination", ref_json("PaginationInfo")},
      // speakers
      {op("/speakers/unnamed", "get") + "/parameters/2",
       R"({"name":"speaker_ids","in":"query","schema":{"type":"array","items":{"type":"integer"},"nullable":true},"style":"form","explode":false})"},
      {op("/speakers/similar", "get") + "/parameters",
       R"([{"name":"speaker_id","in":"query","schema":{"type":"integer"},"style":"form"},{"name":"limit","in":"query","schema":{"type":"integer"},"style":"form"}])"},
      {schema("ReassignSpeakerResponse") + "/properties/old_assignments",
       R"({"type":"array","items":{"$ref":"#/components/schemas/SpeakerOldAssignment"}})"},
      {schema("UndoSpeakerReassignRequest") + "/properties/old_assignments",
       R"({"type":"array","items":{"$ref":"#/components/schemas/SpeakerOldAssignment"}})"},
      {ok_schema("/speakers/delete", "post"), object},
      {ok_schema("/speakers/hallucination", "post"), object},
      {ok_schema("/speakers/merge", "post"), object},
      {ok_schema("/speakers/unnamed", "get"), R"({"type":"array","items":{"$ref":"#/components/schemas/Speaker"}})"},
      // sync
      {schema("PipeSyncResponse") + "/required", R"(["success","actions"])"},
      {schema("ConnectionsSyncResponse") + "/required", R"(["success","actions"])"},
      {schema("MemoriesSyncResponse"),
       R"({"type":"object","properties":{"success":{"type":"boolean"},"actions":{"type":"array","items":{"type":"string"}},"errors":{"type":"array","items":{"type":"string"}}},"required":["success","actions","errors"]})"},
      {schema("SyncStatusResponse") + "/required",
       R"(["enabled","is_syncing","last_sync","last_error","machine_id","last_download_at"])"},
      {schema("SyncInitRequest") + "/description", R"("Request to initialize sync at runtime.")"},
      {schema("SyncInitRequest") + "/properties/sync_interval_secs", R"({"type":"integer","nullable":true})"},
      {body_schema("/sync/init", "post"), ref_json("SyncInitRequest")},
      {body_schema("/sync/download", "post"), ref_json("SyncDownloadRequest")},
      // archive, retention, event-stream query
      {schema("RetentionMode"), R"({"type":"string","enum":["media","all"]})"},
      {schema("RetentionConfigureRequest") + "/properties/mode", ref_json("RetentionMode")},
      {schema("RetentionStatusResponse") + "/properties/mode", ref_json("RetentionMode")},
      {schema("RetentionConfigureRequest") + "/required", R"(["enabled","retention_days","mode"])"},
      {schema("ArchiveConfigureRequest") + "/required", R"(["enabled","retention_days"])"},
      {schema("ArchiveStatusResponse") + "/required",
       R"(["enabled","retention_days","watermark","last_cleanup","last_error","storage_used","storage_limit",)"
       R"("pending_count","is_uploading","chunks_uploaded","media_files_uploaded","media_files_pending"])"},
      {schema("EventsQuery"),
       R"({"type":"object","properties":{"images":{"type":"boolean","nullable":true}},"required":["images"]})"},
      {ok_schema("/archive/run", "post"), object},
      {ok_schema("/archive/configure", "post"), object},
      {ok_schema("/retention/run", "post"), object},
      {ok_schema("/retention/configure", "post"), object},
      // the audio device types
      {schema("DeviceControl"),
       R"({"type":"object","properties":{"is_running":{"type":"boolean"},"is_paused":{"type":"boolean"}},"required":["is_running","is_paused"]})"},
      {schema("DeviceType"), R"({"type":"string","enum":["Input","Output"]})"},
  };
  for (const auto& [pointer, expected] : rows) {
    SCOPED_TRACE(pointer);
    EXPECT_EQ(at(pointer), ordered_json::parse(expected));
  }
}

// Member lists: property order, path-item slots and parameter names.
TEST(Components, EdgeCaseMemberLists) {
  struct Row {
    std::string pointer;
    bool parameter_names;  // else the object's keys
    const char* expected;
  };
  const Row rows[] = {
      {"/paths/" + escape("/meetings/{id}"), false, "get put delete"},
      {"/paths/" + escape("/tags/{content_type}/{id}"), false, "post delete"},
      {"/paths/" + escape("/memories"), false, "get post"},
      {"/paths/" + escape("/memories/{id}"), false, "get put delete"},
      {op("/activity-summary", "get") + "/parameters", true,
       "start_time end_time app_name q include_recording include_memories include_snippets include_guidance "
       "max_snippets max_snippet_chars max_memories"},
      {schema("SearchQuery") + "/properties", false,
       "q limit offset content_type start_time end_time app_name window_name frame_name include_frames min_length "
       "max_length speaker_ids focused on_screen browser_url speaker_name include_cloud max_content_length device_name "
       "machine_id filter_pii tags"},
      {op("/search", "get") + "/parameters", true,
       "q limit offset content_type start_time end_time app_name window_name frame_name include_frames min_length "
       "max_length speaker_ids focused on_screen browser_url speaker_name include_cloud max_content_length device_name "
       "machine_id filter_pii tags"},
      {op("/search/keyword", "get") + "/parameters", true,
       "query limit offset start_time end_time fuzzy_match order app_names group"},
      {op("/elements", "get") + "/parameters", true,
       "q frame_id source role start_time end_time app_name on_screen limit offset"},
      {op("/frames/{frame_id}/elements", "get") + "/parameters", true, "frame_id source"},
      {op("/frames/{frame_id}/text", "get") + "/parameters", true, "frame_id query"},
      {op("/frames/next-valid", "get") + "/parameters", true, "frame_id direction limit"},
      {op("/meetings", "get") + "/parameters", true, "start_time end_time limit offset q"},
      {op("/memories", "get") + "/parameters", true,
       "q source tags min_importance start_time end_time limit offset order_by order_dir"},
      {op("/speakers/unnamed", "get") + "/parameters", true, "limit offset speaker_ids"},
      {schema("CloudSearchMetadata") + "/properties", false,
       "cloudSearchAvailable cloudHasRelevantData cloudQueryHint status"},
      {schema("AudioContent") + "/properties", false,
       "chunk_id transcription text timestamp file_path offset_index tags device_name device_type speaker "
       "speaker_label speaker_source speaker_confidence speaker_provisional start_time end_time source meeting_id "
       "provider model"},
      {schema("MemoryListItem") + "/properties", false,
       "id content source tags importance frame_id created_at updated_at"},
      {schema("MemoryResponse") + "/properties", false,
       "id content source source_context tags importance frame_id created_at updated_at"},
      {schema("CreateMemoryRequest") + "/properties", false, "content source source_context tags importance frame_id"},
      {schema("UpdateMemoryRequest") + "/properties", false, "content tags importance source_context"},
      {schema("ContentData"), false, "oneOf"},
      {schema("ContentItem"), false, "oneOf"},
      {schema("ContentItem") + "/oneOf/1", false, "type properties required"},
      {schema("GetTagsBatchResponse") + "/properties/tags", false, "type additionalProperties"},
      {schema("RetentionMode"), false, "type enum"},
      {schema("MemoriesSyncResponse"), false, "type properties required"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.pointer);
    EXPECT_EQ(row.parameter_names ? names(row.pointer) : keys(row.pointer), split(row.expected));
  }
  EXPECT_EQ(keys(schema("HealthCheckResponse") + "/properties").size(), 21u);
  EXPECT_EQ(keys(schema("AudioPipelineHealthInfo") + "/properties").size(), 28u);
  EXPECT_EQ(keys(schema("PipelineHealthInfo") + "/properties"),
            split("uptime_secs frames_captured frames_db_written frames_dropped frame_drop_rate capture_fps_actual "
                  "avg_ocr_latency_ms avg_db_latency_ms ocr_queue_depth video_queue_depth time_to_first_frame_ms "
                  "pipeline_stall_count ocr_cache_hit_rate"));
  EXPECT_EQ(at(schema("PipelineHealthInfo") + "/required").size(), 13u);
  EXPECT_EQ(keys(schema("ArchiveStatusResponse") + "/properties").size(), 12u);
}

TEST(Components, ShapesAcrossAreas) {
  // Every member of the tagged union carries its content inline.
  ASSERT_EQ(at(schema("ContentItem") + "/oneOf").size(), 5u);
  for (const auto& member : at(schema("ContentItem") + "/oneOf")) {
    EXPECT_EQ(member["required"], ordered_json::parse(R"(["type","content"])"));
    EXPECT_EQ(member["properties"]["content"]["type"], "object");
    EXPECT_FALSE(member["properties"]["content"].contains("$ref"));
  }
  EXPECT_EQ(at(schema("ContentData") + "/oneOf").size(), 2u);
  // Areas with no operation descriptions, and no path parameters for the speakers.
  for (const auto& [path, item] : doc()["paths"].items())
    for (const auto& [method, operation] : item.items()) {
      SCOPED_TRACE(method + " " + path);
      if (path.starts_with("/speakers") || (path.starts_with("/meetings") && !path.ends_with("/retranscribe"))) {
        EXPECT_FALSE(operation.contains("description"));
      }
      if (path.starts_with("/speakers")) {
        for (const auto& p : operation.value("parameters", ordered_json::array())) EXPECT_NE(p["in"], "path");
      }
      if (path.starts_with("/sync/")) {
        EXPECT_FALSE(operation.contains("parameters"));
        EXPECT_EQ(operation.contains("requestBody"), path == "/sync/init" || path == "/sync/download");
      }
      if (path.starts_with("/archive/") || path.starts_with("/retention/")) {
        auto d = operation.value("description", std::string());
        EXPECT_TRUE(d.starts_with(fmt::format("{} {} \u2014 ", method == "get" ? "GET" : "POST", path))) << d;
        EXPECT_EQ(d.find('\n'), std::string::npos);
      }
      if (path.starts_with("/memories")) {
        EXPECT_EQ(operation.contains("description"), path == "/memories/sync-external");
      }
    }
  EXPECT_FALSE(at(schema("RetentionMode")).contains("description"));
  EXPECT_FALSE(at(schema("MemoriesSyncResponse")).contains("description"));
  for (const auto& [name, s] : at(schema("SyncInitRequest") + "/properties").items())
    EXPECT_FALSE(s.contains("description"));
  // The export description carries the em dash and a straight apostrophe.
  auto export_text = at(op("/export", "post") + "/description").get<std::string>();
  EXPECT_NE(export_text.find("\u2014"), std::string::npos);
  EXPECT_NE(export_text.find("'"), std::string::npos);
}

}  // namespace
}  // namespace vistrel::engine::apidocs
