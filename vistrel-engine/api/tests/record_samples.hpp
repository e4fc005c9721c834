#pragma once
// Full and sparse samples of the response records with their exact wire texts; shared with
// other suites (the API document's conformance test reads them too).
#include <string>
#include <vector>

#include "vistrel/engine/api/records.hpp"

namespace vistrel::engine::api::samples {

using namespace std::chrono;

inline Instant t0() { return sys_days{2024y / 1 / 15} + 10h + 123ms; }

struct Sample {
  std::string name;
  std::string json;  // what the record writes
  std::string text;  // the expected wire text
};

template <class T>
Sample make(std::string name, const T& v, std::string text) {
  return {std::move(name), to_json_string(v), std::move(text)};
}

inline std::vector<Sample> all() {
  std::vector<Sample> s;
  OCRContent ocr{1, "hi", t0(), "/v.mp4", 3, "App", "Win", {"a"}, "QUJD", "f", "https://x", true, "dev", "ocr"};
  s.push_back(make(
      "ocr full", ContentItem{ocr},
      R"({"type":"OCR","content":{"frame_id":1,"text":"hi","timestamp":"2024-01-15T10:00:00.123Z","file_path":"/v.mp4","offset_index":3,"app_name":"App","window_name":"Win","tags":["a"],"frame":"QUJD","frame_name":"f","browser_url":"https://x","focused":true,"device_name":"dev","text_source":"ocr"}})"));
  s.push_back(make(
      "ocr sparse", ContentItem{OCRContent{}},
      R"({"type":"OCR","content":{"frame_id":0,"text":"","timestamp":"1970-01-01T00:00:00Z","file_path":"","offset_index":0,"app_name":"","window_name":"","tags":[],"frame":null,"frame_name":null,"browser_url":null,"focused":null,"device_name":"","text_source":null}})"));
  AudioContent audio;
  audio.chunk_id = 2;
  audio.device_type = DeviceType::Output;
  audio.speaker = Speaker{4, "Ann", "{}"};
  audio.speaker_confidence = 0.5;
  s.push_back(make(
      "audio", ContentItem{audio},
      R"({"type":"Audio","content":{"chunk_id":2,"transcription":"","text":"","timestamp":"1970-01-01T00:00:00Z","file_path":"","offset_index":0,"tags":[],"device_name":"","device_type":"Output","speaker":{"id":4,"name":"Ann","metadata":"{}"},"speaker_label":null,"speaker_source":null,"speaker_confidence":0.5,"speaker_provisional":false,"start_time":null,"end_time":null,"source":null,"meeting_id":null,"provider":null,"model":null}})"));
  s.push_back(make(
      "audio no speaker", ContentItem{AudioContent{}},
      R"({"type":"Audio","content":{"chunk_id":0,"transcription":"","text":"","timestamp":"1970-01-01T00:00:00Z","file_path":"","offset_index":0,"tags":[],"device_name":"","device_type":"Input","speaker":null,"speaker_label":null,"speaker_source":null,"speaker_confidence":null,"speaker_provisional":false,"start_time":null,"end_time":null,"source":null,"meeting_id":null,"provider":null,"model":null}})"));
  s.push_back(make(
      "ui", ContentItem{UiContent{}},
      R"({"type":"UI","content":{"id":0,"text":"","timestamp":"1970-01-01T00:00:00Z","app_name":"","window_name":"","initial_traversal_at":null,"file_path":"","offset_index":0,"frame_name":null,"browser_url":null}})"));
  InputContent input;
  input.event_type = "key";
  input.key_code = 65535;
  input.modifiers = 255;
  input.x = -1;
  s.push_back(make(
      "input", ContentItem{input},
      R"({"type":"Input","content":{"id":0,"timestamp":"1970-01-01T00:00:00Z","event_type":"key","app_name":null,"window_title":null,"browser_url":null,"text_content":null,"x":-1,"y":null,"key_code":65535,"modifiers":255,"element_role":null,"element_name":null,"frame_id":null}})"));
  MemoryContent memory;
  memory.importance = std::numeric_limits<double>::quiet_NaN();
  memory.source_context = JsonValue::parse(R"({"z":1,"a":[1.5,2]})");
  s.push_back(make(
      "memory", ContentItem{memory},
      R"({"type":"Memory","content":{"id":0,"content":"","source":"","source_context":{"a":[1.5,2],"z":1},"tags":[],"importance":null,"created_at":"","updated_at":""}})"));
  s.push_back(make("search without cloud", SearchResponse{{}, {20, 0, 7}, std::nullopt},
                   R"({"data":[],"pagination":{"limit":20,"offset":0,"total":7}})"));
  s.push_back(make(
      "search with cloud",
      SearchResponse{{}, {1, 2, 3}, CloudSearchMetadata{true, false, std::nullopt, CloudSearchStatus::available}},
      R"({"data":[],"pagination":{"limit":1,"offset":2,"total":3},"cloud":{"cloudSearchAvailable":true,"cloudHasRelevantData":false,"cloudQueryHint":null,"status":"available"}})"));

  s.push_back(make(
      "hd idle", HdCaptureStatus{false, 100, std::nullopt, std::nullopt, std::nullopt, HdDefaultMode::never, true},
      R"({"active":false,"intervalMs":100,"session":null,"elapsedSecs":null,"remainingSecs":null,"defaultMode":"never","meeting":true})"));
  s.push_back(make(
      "hd meeting",
      HdCaptureStatus{true, 33, HdSessionKind{HdSessionKind::Kind::meeting, 9}, 5, 0, HdDefaultMode::ask, std::nullopt},
      R"({"active":true,"intervalMs":33,"session":{"kind":"meeting","meeting_id":9},"elapsedSecs":5,"remainingSecs":0,"defaultMode":"ask","meeting":null})"));
  s.push_back(make("hd timer", HdSessionKind{HdSessionKind::Kind::timer, 0}, R"({"kind":"timer"})"));
  s.push_back(make(
      "power no battery",
      PowerStatusResponse{
          {std::nullopt, true, ThermalState::fair, false}, PowerProfileTier::audio_paused, PowerMode::battery_saver},
      R"({"state":{"battery_pct":null,"on_ac":true,"thermal_state":"fair","os_low_power":false},"active_profile":"audio_paused","user_pref":"battery_saver"})"));
  s.push_back(
      make("device control", AudioDeviceControlResponse{true, "started"}, R"({"success":true,"message":"started"})"));
  s.push_back(make("pipe sync no errors", SyncActionsResponse{true, {}, {}}, R"({"success":true,"actions":[]})"));
  s.push_back(make("pipe sync errors", SyncActionsResponse{false, {"a"}, {"e"}},
                   R"({"success":false,"actions":["a"],"errors":["e"]})"));
  s.push_back(
      make("memories sync", MemoriesSyncResponse{true, {}, {}}, R"({"success":true,"actions":[],"errors":[]})"));
  s.push_back(make("eval nothing", BrowserEvalResponse{true, std::nullopt, std::nullopt}, R"({"success":true})"));
  s.push_back(
      make("eval error", BrowserEvalResponse{false, std::nullopt, "boom"}, R"({"success":false,"error":"boom"})"));
  s.push_back(make("eval result", BrowserEvalResponse{true, JsonValue::parse(R"({"b":1,"a":0.95})"), std::nullopt},
                   R"({"success":true,"result":{"a":0.95,"b":1}})"));
  s.push_back(make("browser status", BrowserStatusResponse{true}, R"({"connected":true})"));
  s.push_back(make(
      "delete nothing", DeleteTimeRangeResponse{},
      R"({"frames_deleted":0,"ocr_deleted":0,"audio_transcriptions_deleted":0,"audio_chunks_deleted":0,"video_chunks_deleted":0,"accessibility_deleted":0,"ui_events_deleted":0,"video_files_deleted":0,"audio_files_deleted":0})"));

  s.push_back(make("frame text empty", FrameTextResponse{5, {}}, R"({"frame_id":5,"text_positions":[]})"));
  s.push_back(make(
      "frame text", FrameTextResponse{5, {TextPosition{"w", 0.1f, {1, 2, 3.5f, 1e13f}}}},
      R"({"frame_id":5,"text_positions":[{"text":"w","confidence":0.1,"bounds":{"left":1.0,"top":2.0,"width":3.5,"height":1e13}}]})"));
  s.push_back(make(
      "element sparse",
      ElementResponse{1, 2, "ocr", "line", std::nullopt, std::nullopt, 0, std::nullopt, std::nullopt, 3, std::nullopt},
      R"({"id":1,"frame_id":2,"source":"ocr","role":"line","text":null,"parent_id":null,"depth":0,"bounds":null,"confidence":null,"sort_order":3})"));
  s.push_back(make(
      "element full", ElementResponse{1, 2, "a11y", "button", "OK", 7, 2, ElementBounds{0.5, 0, 1, 1}, 1.0, 0, false},
      R"({"id":1,"frame_id":2,"source":"a11y","role":"button","text":"OK","parent_id":7,"depth":2,"bounds":{"left":0.5,"top":0.0,"width":1.0,"height":1.0},"confidence":1.0,"sort_order":0,"on_screen":false})"));
  s.push_back(make("elements empty page", ElementsListResponse{{}, {50, 0, 0}},
                   R"({"data":[],"pagination":{"limit":50,"offset":0,"total":0}})"));
  s.push_back(make(
      "memory response",
      MemoryResponse{
          1, "c", "user", std::nullopt, {}, std::numeric_limits<double>::infinity(), std::nullopt, "t1", "t2"},
      R"({"id":1,"content":"c","source":"user","source_context":null,"tags":[],"importance":null,"frame_id":null,"created_at":"t1","updated_at":"t2"})"));
  s.push_back(make(
      "meeting sparse",
      MeetingRecord{1, "s", std::nullopt, "zoom", std::nullopt, std::nullopt, std::nullopt, "app", "c"},
      R"({"id":1,"meeting_start":"s","meeting_end":null,"meeting_app":"zoom","title":null,"attendees":null,"note":null,"detection_source":"app","created_at":"c"})"));
  s.push_back(make("speakers none", std::vector<Speaker>{}, "[]"));
  s.push_back(make(
      "meeting status idle", MeetingStatusResponse{},
      R"({"active":false,"manual":false,"manualActive":false,"activeMeetingId":null,"stoppableMeetingId":null,"meetingApp":null,"detectionSource":null})"));

  McpServerConfig minimal;
  minimal.id = "a";
  minimal.name = "A";
  minimal.created_at = 1700000000;
  s.push_back(make(
      "mcp minimal", minimal,
      R"({"id":"a","name":"A","url":"","transport":"http","header_names":[],"auth_mode":"headers","enabled":true,"created_at":1700000000})"));
  McpServerConfig full = minimal;
  full.transport = McpTransport::stdio;
  full.command = "npx";
  full.args = std::vector<std::string>{"-y"};
  full.env = std::map<std::string, std::string>{{"TOKEN", "s3cret"}};
  full.auth_mode = McpAuthMode::o_auth;
  full.oauth = McpOAuthConfig{};
  s.push_back(make(
      "mcp full", full,
      R"({"id":"a","name":"A","url":"","transport":"stdio","command":"npx","args":["-y"],"env":{"TOKEN":"s3cret"},"header_names":[],"auth_mode":"o_auth","oauth":{},"enabled":true,"created_at":1700000000})"));
  McpServerConfig client_only = minimal;
  client_only.url = "https://mcp.example.com/mcp";
  client_only.oauth = McpOAuthConfig{.client_id = "cid"};
  s.push_back(make(
      "mcp oauth client only", client_only,
      R"({"id":"a","name":"A","url":"https://mcp.example.com/mcp","transport":"http","header_names":[],"auth_mode":"headers","oauth":{"client_id":"cid"},"enabled":true,"created_at":1700000000})"));
  return s;
}

}  // namespace vistrel::engine::api::samples
