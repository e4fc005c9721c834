// The meeting routes through the real server and request layers (API key on), over a database
// made by the migrations, with the bus recorded: the life of meetings from a manual start to a
// bulk delete, the refusals that change nothing, and the routes that close the open meeting.
#include <functional>

#include <gtest/gtest.h>

#include "vistrel/db/time.hpp"
#include "vistrel/testing/log_capture.hpp"

#include "meetings_harness.hpp"

namespace vistrel::engine::routes::meetings::test {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kNoRow = "no rows returned by a query that expected to return at least one row";

std::string error_body(std::string_view text) { return ordered_json{{"error", text}}.dump(); }

std::vector<std::int64_t> ids_of(const ordered_json& list) {
  std::vector<std::int64_t> out;
  for (const auto& m : list) out.push_back(m["id"].get<std::int64_t>());
  return out;
}

bool is_canonical_now(const ordered_json& text) {
  if (!text.is_string()) return false;
  const auto s = text.get<std::string>();
  return s.ends_with("+00:00") && db::parse_rfc3339(s).has_value() && s == db::normalize_timestamp_text(s);
}

// The events that follow the end of the open meeting `id` of `app`, whichever route ended it.
void expect_closed_out(const std::vector<BusEvent>& events, std::int64_t id, const std::string& app) {
  ASSERT_EQ(names_of(events),
            (std::vector<std::string>{"meeting_status_changed", "meeting_ended", "detector_stop_tracking"}));
  EXPECT_EQ(events[0].data["active"], false);
  EXPECT_EQ(keys_of(events[1].data), (std::vector<std::string>{"app", "meeting_id", "timestamp"}));
  EXPECT_EQ(events[1].data["meeting_id"], id);
  EXPECT_EQ(events[1].data["app"], app);
  EXPECT_TRUE(db::parse_rfc3339(events[1].data["timestamp"].get<std::string>()));
  EXPECT_EQ(events[2].data, (ordered_json{{"app", app}, {"meeting_id", id}}));
}

class MeetingRoutes : public ::testing::Test {
 protected:
  vistrel::testing::TempDir dir_;
  std::optional<MeetingServer> server_{std::in_place, dir_.path()};
  BusRecorder bus_;
  MeetingServer& s() { return *server_; }
  // A fresh server and database for one row of a table.
  MeetingServer& fresh() {
    server_.reset();
    std::filesystem::remove_all(dir_.path() / "db.sqlite");
    std::filesystem::remove_all(dir_.path() / "db.sqlite-wal");
    std::filesystem::remove_all(dir_.path() / "db.sqlite-shm");
    server_.emplace(dir_.path());
    bus_.take({});
    return *server_;
  }
};

TEST_F(MeetingRoutes, ManualMeetingThenListTranscriptMergeSplitAndBulkDelete) {
  const std::string idle =
      R"({"active":false,"manual":false,"manualActive":false,"activeMeetingId":null,"stoppableMeetingId":null,"meetingApp":null,"detectionSource":null})";
  EXPECT_EQ(s().get("/meetings/status").body, idle);

  // Start with {}: a manual meeting, the slot, the flag, the status and the announcement.
  auto started = s().post("/meetings/start", "{}");
  ASSERT_EQ(started.status, 200) << started.body;
  const auto m = started.json();
  const std::int64_t id = m["id"].get<std::int64_t>();
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"id", "meeting_start", "meeting_end", "meeting_app", "title",
                                                  "attendees", "note", "detection_source", "created_at"}));
  EXPECT_EQ(m["meeting_app"], "manual");
  EXPECT_EQ(m["detection_source"], "manual");
  EXPECT_TRUE(m["meeting_end"].is_null());
  EXPECT_TRUE(m["title"].is_null());
  EXPECT_TRUE(is_canonical_now(m["meeting_start"])) << m["meeting_start"];
  EXPECT_EQ(s().slot()->read(), id);
  EXPECT_TRUE(s().in_meeting());
  auto events = bus_.take();
  ASSERT_EQ(names_of(events), (std::vector<std::string>{"meeting_status_changed", "meeting_started"}));
  EXPECT_EQ(events[0].data["manual"], true);
  EXPECT_EQ(events[0].data["activeMeetingId"], id);
  EXPECT_EQ(keys_of(events[1].data),
            (std::vector<std::string>{"app", "detection_source", "meeting_id", "timestamp", "title"}));
  EXPECT_EQ(events[1].data["app"], "manual");
  EXPECT_EQ(events[1].data["detection_source"], "manual");
  EXPECT_EQ(events[1].data["meeting_id"], id);
  EXPECT_TRUE(events[1].data["title"].is_null());

  EXPECT_EQ(s().get("/meetings/status").body,
            fmt::format(R"({{"active":true,"manual":true,"manualActive":true,"activeMeetingId":{0},)"
                        R"("stoppableMeetingId":{0},"meetingApp":"manual","detectionSource":"manual"}})",
                        id));

  // Stop with {}: ended for an explicit stop, everyone told, the slot and the flag cleared.
  auto stopped = s().post("/meetings/stop", "{}");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_TRUE(is_canonical_now(stopped.json()["meeting_end"])) << stopped.body;
  EXPECT_EQ(s().one(fmt::format("SELECT end_reason FROM meetings WHERE id = {}", id)), "explicit_stop");
  expect_closed_out(bus_.take(), id, "manual");
  EXPECT_EQ(s().slot()->read(), std::nullopt);
  EXPECT_FALSE(s().in_meeting());
  EXPECT_EQ(s().get("/meetings/status").body, idle);

  // Detected meetings of May 2024 beside it.
  const auto planning = s().meeting("2024-05-01T08:00:00+00:00", "2024-05-01T08:30:00+00:00", "zoom", "ui_scan",
                                    "Planning", "Bob, ALICE");
  const auto weekly = s().meeting("2024-05-01T09:40:00+00:00", "2024-05-01T10:00:00+00:00", "zoom", "ui_scan", "Weekly",
                                  "Bob; Cy, ANA", "  ");
  const auto retro = s().meeting("2024-05-02T09:00:00+00:00", "2024-05-02T09:30:00+00:00", "meet", "app", "Retro",
                                 std::nullopt, "abc notes");
  const auto third = s().meeting("2024-05-03T09:00:00+00:00", "2024-05-03T09:30:00+00:00");
  const auto fourth = s().meeting("2024-05-04T09:00:00+00:00", "2024-05-04T09:30:00+00:00");
  const auto early = s().meeting("2024-05-01T09:00:00+00:00", "2024-05-01T09:30:00+00:00", "zoom", "ui_scan", "",
                                 "Ana, bob", "agenda");

  struct ListCase {
    std::string query;
    std::vector<std::int64_t> ids;
  };
  for (const ListCase& c : std::vector<ListCase>{
           {"", {id, fourth, third, retro, weekly, early, planning}},
           {"?q=alice", {planning}},
           {"?q=a_c", {retro}},  // "_" stays a wildcard
           {"?q=%20%20", {id, fourth, third, retro, weekly, early, planning}},
           {"?start_time=2024-05-01T09:00:00Z&end_time=2024-05-01T23:59:59Z", {weekly, early}},
           {"?start_time=2024-05-02T00:00:00Z&end_time=2024-05-01T00:00:00Z", {}},
           {"?limit=2&offset=1", {fourth, third}},
           {"?limit=0", {}},
       }) {
    auto r = s().get("/meetings" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << ": " << r.body;
    EXPECT_EQ(ids_of(r.json()), c.ids) << c.query;
  }

  // The 09:00 meeting's audio: a live input segment at 09:10:00; background input 10 s after it
  // (covered), background output at the same moment (other direction), input 16 s after it,
  // and one in the 09:40 meeting's window.
  s().sql(
      "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES "
      "(1, '/a/Mic (input)_2024-05-01_09-10-00.mp4', '2024-05-01T09:10:00+00:00'), "
      "(2, '/a/System Audio (output)_2024-05-01_09-10-00.mp4', '2024-05-01T09:10:00+00:00')");
  s().sql(
      "INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription, device, "
      "is_input_device, transcription_engine) VALUES "
      "(11, 1, 0, '2024-05-01T09:10:10+00:00', 'covered input', 'Mic', 1, 'whisper'), "
      "(12, 2, 0, '2024-05-01T09:10:10+00:00', 'their words', 'System Audio', 0, 'whisper'), "
      "(13, 1, 1, '2024-05-01T09:10:16+00:00', 'sixteen later', 'Mic', 1, 'whisper'), "
      "(14, 1, 2, '2024-05-01T09:45:00+00:00', 'in the weekly', 'Mic', 1, 'whisper')");
  s().sql(
      fmt::format("INSERT INTO meeting_transcript_segments (id, meeting_id, provider, model, item_id, "
                  "device_name, device_type, speaker_name, transcript, captured_at) VALUES "
                  "(21, {}, 'deepgram', 'nova-3', 'it-1', 'Mic', 'input', 'Me', 'live words', "
                  "'2024-05-01T09:10:00+00:00')",
                  early));
  auto transcript = s().get(fmt::format("/meetings/{}/transcript", early));
  ASSERT_EQ(transcript.status, 200) << transcript.body;
  const auto items = transcript.json();
  ASSERT_EQ(items.size(), 3u) << transcript.body;
  EXPECT_EQ(items[0].dump(),
            fmt::format(R"({{"id":21,"meetingId":{},"source":"live","provider":"deepgram","model":"nova-3",)"
                        R"("itemId":"it-1","deviceName":"Mic","deviceType":"input","audioTranscriptionId":null,)"
                        R"("audioChunkId":null,"audioFilePath":null,"speakerId":null,"speakerName":"Me",)"
                        R"("transcript":"live words","capturedAt":"2024-05-01T09:10:00+00:00",)"
                        R"("createdAt":{}}})",
                        early, items[0]["createdAt"].dump()));
  EXPECT_EQ(items[1].dump(),
            fmt::format(R"({{"id":12,"meetingId":{},"source":"background","provider":"background",)"
                        R"("model":"whisper","itemId":"background:12","deviceName":"System Audio",)"
                        R"("deviceType":"output","audioTranscriptionId":12,"audioChunkId":2,)"
                        R"("audioFilePath":"/a/System Audio (output)_2024-05-01_09-10-00.mp4","speakerId":null,)"
                        R"("speakerName":null,"transcript":"their words","capturedAt":"2024-05-01T09:10:10+00:00",)"
                        R"("createdAt":"2024-05-01T09:10:10+00:00"}})",
                        early));
  EXPECT_EQ(items[2]["transcript"], "sixteen later");
  EXPECT_EQ(ids_of(s().get(fmt::format("/meetings/{}/transcript", weekly)).json()), (std::vector<std::int64_t>{14}));

  // Merge 09:00 and 09:40, asked in that order: the smaller id stays, with the merged values,
  // and the live segment of the merged-away meeting moves to it.
  ASSERT_LT(weekly, early);
  auto merged = s().post("/meetings/merge", fmt::format(R"({{"ids":[{},{}]}})", early, weekly));
  ASSERT_EQ(merged.status, 200) << merged.body;
  const auto mm = merged.json();
  EXPECT_EQ(mm["id"], weekly);
  EXPECT_EQ(mm["meeting_start"], "2024-05-01T09:00:00+00:00");
  EXPECT_EQ(mm["meeting_end"], "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(mm["title"], "Weekly");
  EXPECT_EQ(mm["attendees"], "Ana, bob, Bob; Cy");
  EXPECT_EQ(mm["note"], "agenda");
  EXPECT_EQ(s().get(fmt::format("/meetings/{}", early)).status, 404);
  auto after_merge = s().get(fmt::format("/meetings/{}/transcript", weekly)).json();
  EXPECT_EQ(ids_of(after_merge), (std::vector<std::int64_t>{21, 12, 13, 14}));
  EXPECT_EQ(after_merge[0]["meetingId"], weekly);
  EXPECT_TRUE(bus_.take().empty()) << "nothing was open, nothing to announce";

  // Split the merged meeting at 09:30: the second part is a new "split" meeting.
  auto split = s().post(fmt::format("/meetings/{}/split", weekly), R"({"at":"2024-05-01T09:30:00Z"})");
  ASSERT_EQ(split.status, 200) << split.body;
  const auto parts = split.json();
  EXPECT_EQ(keys_of(parts), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(parts["before"]["id"], weekly);
  EXPECT_EQ(parts["before"]["meeting_end"], "2024-05-01T09:30:00+00:00");
  EXPECT_EQ(parts["before"]["title"], "Weekly");
  EXPECT_EQ(parts["after"]["meeting_start"], "2024-05-01T09:30:00+00:00");
  EXPECT_EQ(parts["after"]["meeting_end"], "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(parts["after"]["meeting_app"], "zoom");
  EXPECT_EQ(parts["after"]["detection_source"], "split");
  EXPECT_TRUE(parts["after"]["title"].is_null());
  const auto second = parts["after"]["id"].get<std::int64_t>();
  EXPECT_EQ(ids_of(s().get(fmt::format("/meetings/{}/transcript", second)).json()), (std::vector<std::int64_t>{14}));

  // Bulk delete with a repeated id: two rows go.
  auto bulk = s().post("/meetings/bulk-delete", fmt::format(R"({{"ids":[{0},{0},{1}]}})", third, fourth));
  EXPECT_EQ(bulk.status, 200);
  EXPECT_EQ(bulk.body, R"({"deleted":2})");
  EXPECT_EQ(s().get(fmt::format("/meetings/{}", third)).status, 404);
  EXPECT_EQ(ids_of(s().get("/meetings").json()), (std::vector<std::int64_t>{id, retro, second, weekly, planning}));
  EXPECT_EQ(s().slot()->read(), std::nullopt);
  EXPECT_TRUE(bus_.take().empty());
}

// Refused requests: the answer, an unchanged table and nothing on the bus.
TEST_F(MeetingRoutes, RefusalsChangeNothing) {
  const auto ended = s().meeting("2024-05-01T09:00:00+00:00", "2024-05-01T10:00:00+00:00");
  const auto open = s().meeting("2024-05-02T09:00:00+00:00", std::nullopt, "zoom", "ui_scan");
  struct Row {
    std::string name;
    std::string method, target;
    std::optional<std::string> body;
    long status;
    std::string reply;    // exact, or the start when `prefix`
    bool prefix = false;  // the reply starts with `reply`
    std::string content_type = "application/json";
    bool with_key = true;
  };
  const std::string not_found = error_body(fmt::format("meeting not found: {}", kNoRow));
  const std::vector<Row> rows = {
      {"reopen while another is open", "POST", "/meetings/start", fmt::format(R"({{"id":{}}})", ended), 400,
       error_body("another meeting is already active")},
      {"stop another than the open", "POST", "/meetings/stop", fmt::format(R"({{"id":{}}})", ended), 400,
       error_body("requested meeting is not the active meeting")},
      {"start without JSON", "POST", "/meetings/start", "{}", 415,
       "Expected request with `Content-Type: application/json`", false, "text/plain"},
      {"start cut short", "POST", "/meetings/start", "{", 400, "Failed to parse the request body as JSON: ", true},
      {"start id twice", "POST", "/meetings/start", R"({"id":1,"id":2})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `id`", true},
      {"stop without body", "POST", "/meetings/stop", std::nullopt, 415,
       "Expected request with `Content-Type: application/json`"},
      {"letters as id", "GET", "/meetings/abc", std::nullopt, 400, "Invalid URL: Cannot parse `abc` to a `i64`"},
      {"limit -1", "GET", "/meetings?limit=-1", std::nullopt, 400, "Failed to deserialize query string: ", true},
      {"start_time not a time", "GET", "/meetings?start_time=soon", std::nullopt, 400,
       "Failed to deserialize query string: ", true},
      {"missing meeting", "GET", "/meetings/999", std::nullopt, 404, not_found},
      {"missing meeting's transcript", "GET", "/meetings/999/transcript", std::nullopt, 404, not_found},
      {"edit of a missing meeting", "PUT", "/meetings/999", "{}", 404, not_found},
      {"end of a missing meeting", "PUT", "/meetings/999", R"({"meeting_end":"2024-05-01T10:00:00Z"})", 404, not_found},
      {"delete of a missing meeting", "DELETE", "/meetings/999", std::nullopt, 200, R"({"deleted":0})"},
      {"bulk delete of nothing", "POST", "/meetings/bulk-delete", R"({"ids":[]})", 400,
       error_body("at least 1 meeting id is required")},
      {"bulk delete of missing ones", "POST", "/meetings/bulk-delete", R"({"ids":[998,999]})", 200, R"({"deleted":0})"},
      {"merge of one", "POST", "/meetings/merge", fmt::format(R"({{"ids":[{}]}})", ended), 400,
       error_body("at least 2 meeting ids are required to merge")},
      {"merge of none", "POST", "/meetings/merge", R"({"ids":[]})", 400,
       error_body("at least 2 meeting ids are required to merge")},
      {"merge of missing ones", "POST", "/meetings/merge", R"({"ids":[998,999]})", 500, error_body(kNoRow)},
      {"split at a word", "POST", fmt::format("/meetings/{}/split", ended), R"({"at":"noon"})", 400,
       error_body("'at' must be RFC3339, got: noon")},
      {"split at a time without offset", "POST", fmt::format("/meetings/{}/split", ended),
       R"({"at":"2024-05-01T09:30:00"})", 400, error_body("'at' must be RFC3339, got: 2024-05-01T09:30:00")},
      {"split at the start", "POST", fmt::format("/meetings/{}/split", ended), R"({"at":"2024-05-01T09:00:00Z"})", 400,
       R"({"error":")", true},
      {"split of a missing meeting", "POST", "/meetings/999/split", R"({"at":"2024-05-01T09:30:00Z"})", 404,
       error_body(kNoRow)},
      {"split of the open meeting", "POST", fmt::format("/meetings/{}/split", open), R"({"at":"2024-05-02T09:30:00Z"})",
       400, error_body(fmt::format("cannot split meeting {}: it is still open", open))},
      {"no key", "GET", "/meetings", std::nullopt, 403, "", true, "application/json", false},
      {"export of nothing", "POST", "/export", "{}", 400, error_body("provide either meeting_id or start/end")},
      {"export with only an end", "POST", "/export", R"({"end":"now"})", 400,
       error_body("end requires start (give the range a beginning)")},
      {"export from a word", "POST", "/export", R"({"start":"yesterday","end":"soon"})", 400,
       R"({"error":"start: invalid time 'yesterday')", true},
      {"export to a word", "POST", "/export", R"({"start":"2h ago","end":"soon"})", 400,
       R"({"error":"end: invalid time 'soon')", true},
  };
  const auto table = s().rows("SELECT * FROM meetings ORDER BY id");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = s().request(row.method, row.target, row.body, row.content_type, row.with_key);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.prefix) {
      EXPECT_TRUE(r.body.starts_with(row.reply)) << r.body;
    } else {
      EXPECT_EQ(r.body, row.reply);
    }
    EXPECT_EQ(s().rows("SELECT * FROM meetings ORDER BY id"), table);
    EXPECT_TRUE(bus_.take().empty());
  }
  auto at_start = s().post(fmt::format("/meetings/{}/split", ended), R"({"at":"2024-05-01T09:00:00Z"})");
  EXPECT_NE(at_start.body.find("must be strictly between"), std::string::npos) << at_start.body;

  // With nothing open.
  s().sql(fmt::format("UPDATE meetings SET meeting_end = '2024-05-02T10:00:00+00:00' WHERE id = {}", open));
  const std::vector<Row> idle = {
      {"stop with nothing open", "POST", "/meetings/stop", "{}", 400, error_body("no active meeting")},
      {"stop an id with nothing open", "POST", "/meetings/stop", fmt::format(R"({{"id":{}}})", open), 400,
       error_body("requested meeting is not the active meeting")},
      {"reopen a missing meeting", "POST", "/meetings/start", R"({"id":999})", 404, not_found},
  };
  const auto closed = s().rows("SELECT * FROM meetings ORDER BY id");
  for (const Row& row : idle) {
    SCOPED_TRACE(row.name);
    auto r = s().request(row.method, row.target, row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    EXPECT_EQ(r.body, row.reply);
    EXPECT_EQ(s().rows("SELECT * FROM meetings ORDER BY id"), closed);
    EXPECT_TRUE(bus_.take().empty());
  }
}

// The four ways a start goes: new, reopen, take-over by id, adoption, and a repeat of one's own.
TEST_F(MeetingRoutes, StartPaths) {
  struct Row {
    std::string name;
    std::function<std::int64_t(MeetingServer&)> setup;  // the meeting the start should land on (0: a new one)
    std::vector<std::string> bodies;                    // sent in order; the last answer is checked
    std::string stored;                                 // "<title>|<attendees>|<end>|<source>|<app>" after
    std::string announced_source;                       // of the last "meeting_started"
    int announcements;
  };
  auto detected = [](MeetingServer& s) { return s.meeting("2024-05-02T09:00:00+00:00", std::nullopt); };
  auto ended = [](MeetingServer& s) { return s.meeting("2024-05-01T09:00:00+00:00", "2024-05-01T10:00:00+00:00"); };
  const std::vector<Row> rows = {
      {"new, blank title kept",
       [](MeetingServer&) { return std::int64_t{0}; },
       {R"({"app":"Zoom","title":"   "})"},
       "   |null|null|manual|Zoom",
       "manual",
       1},
      {"adoption takes the title",
       detected,
       {R"({"title":"Standup"})"},
       "Standup|null|null|ui_scan|zoom",
       "ui_scan",
       1},
      {"adoption skips blank texts",
       detected,
       {R"({"title":" ","attendees":"Ana"})"},
       "null|Ana|null|ui_scan|zoom",
       "ui_scan",
       1},
      {"own meeting keeps its first title",
       [](MeetingServer&) { return std::int64_t{0}; },
       {R"({"title":"New"})", R"({"title":"Other","attendees":"Bo"})"},
       "New|Bo|null|manual|manual",
       "manual",
       2},
      {"reopen", ended, {"ID"}, "null|null|null|ui_scan|zoom", "manual", 1},
      {"take over the open one by id", detected, {"ID"}, "null|null|null|ui_scan|zoom", "manual", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto& s = fresh();
    vistrel::testing::ScopedLogCapture logs;
    const std::int64_t target = row.setup(s);
    Reply r;
    for (const auto& body : row.bodies) {
      r = s.post("/meetings/start", body == "ID" ? fmt::format(R"({{"id":{}}})", target) : body);
      ASSERT_EQ(r.status, 200) << r.body;
    }
    const auto id = r.json()["id"].get<std::int64_t>();
    if (target != 0) {
      EXPECT_EQ(id, target);
    }
    const auto row_now = s.rows(fmt::format(
        "SELECT title, attendees, meeting_end, detection_source, meeting_app, end_reason FROM meetings WHERE id = {}",
        id))[0];
    std::string stored;
    for (int i = 0; i < 5; ++i) {
      if (i) stored += "|";
      stored += row_now[i].is_null() ? "null" : row_now[i].get<std::string>();
    }
    EXPECT_EQ(stored, row.stored);
    EXPECT_TRUE(row_now[5].is_null());
    EXPECT_EQ(s.slot()->read(), id);
    EXPECT_TRUE(s.in_meeting());
    const auto events = bus_.take({"meeting_started"});
    ASSERT_EQ(static_cast<int>(events.size()), row.announcements);
    EXPECT_EQ(events.back().data["detection_source"], row.announced_source);
    if (row.name.starts_with("adoption")) {
      EXPECT_TRUE(logs->has(
          log::Level::info,
          fmt::format("start_meeting: adopting active auto-detected meeting (id={}, app=Some(\"zoom\"))", id)))
          << logs->dump();
    }
  }
}

// An edit's start and end must be date-times in order; a refused one writes nothing, an accepted
// one is stored in the canonical form.
TEST_F(MeetingRoutes, EditTimesAreCheckedBeforeAnythingIsWritten) {
  struct Row {
    std::string body;
    long status;
    std::string error;       // for a refusal
    std::string start, end;  // stored after an accepted edit
  };
  const std::string s0 = "2024-05-01T09:00:00+00:00", e0 = "2024-05-01T10:00:00+00:00";
  const std::vector<Row> rows = {
      {R"({"meeting_start":"yesterday"})", 400, "'meeting_start' must be RFC3339, got: yesterday"},
      {R"({"meeting_end":"2024-05-01 10:30"})", 400, "'meeting_end' must be RFC3339, got: 2024-05-01 10:30"},
      {R"({"meeting_end":"2024-05-01T08:59:59Z"})", 400, "meeting_end must not be before meeting_start"},
      {R"({"meeting_start":"2024-05-01T10:30:00Z"})", 400, "meeting_end must not be before meeting_start"},
      {R"({"meeting_start":"2024-05-01T12:00:00+02:00","meeting_end":"2024-05-01T11:00:00+02:00"})", 400,
       "meeting_end must not be before meeting_start"},
      {R"({"meeting_start":"2024-05-01T11:30:00+02:00"})", 200, "", "2024-05-01T09:30:00+00:00", e0},
      {R"({"meeting_end":"2024-05-01T09:00:00.000Z"})", 200, "", s0, s0},
      {R"({"title":null})", 200, "", s0, e0},
      {"{}", 200, "", s0, e0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    const auto id = s().meeting(s0, e0, "zoom", "ui_scan", "T");
    const auto before = s().rows(fmt::format("SELECT * FROM meetings WHERE id = {}", id));
    auto r = s().put(fmt::format("/meetings/{}", id), row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.status != 200) {
      EXPECT_EQ(r.body, error_body(row.error));
      EXPECT_EQ(s().rows(fmt::format("SELECT * FROM meetings WHERE id = {}", id)), before);
      continue;
    }
    EXPECT_EQ(r.json()["meeting_start"], row.start);
    EXPECT_EQ(r.json()["meeting_end"], row.end);
    EXPECT_EQ(r.json()["title"], "T");
  }
  EXPECT_TRUE(bus_.take().empty());
}

// Every route that ends the open meeting tells the slot, the audio side, the status stream, the
// meeting's followers and the detector, with the app the meeting had before.
TEST_F(MeetingRoutes, RoutesThatCloseTheOpenMeetingAnnounceIt) {
  struct Row {
    std::string name;
    std::function<Reply(MeetingServer&, std::int64_t open, std::int64_t older)> act;
    long status;
    bool closes = true;
  };
  const std::string far_end = R"("meeting_end":"2100-01-01T00:00:00Z")";
  const std::vector<Row> rows = {
      {"edit of its end",
       [&](MeetingServer& s, std::int64_t open, std::int64_t) {
         return s.put(fmt::format("/meetings/{}", open), "{" + far_end + "}");
       },
       200},
      {"edit of its end and app",
       [&](MeetingServer& s, std::int64_t open, std::int64_t) {
         return s.put(fmt::format("/meetings/{}", open), R"({"meeting_app":"teams",)" + far_end + "}");
       },
       200},
      {"merge with an older meeting",
       [](MeetingServer& s, std::int64_t open, std::int64_t older) {
         return s.post("/meetings/merge", fmt::format(R"({{"ids":[{},{}]}})", open, older));
       },
       200},
      {"delete",
       [](MeetingServer& s, std::int64_t open, std::int64_t) { return s.del(fmt::format("/meetings/{}", open)); }, 200},
      {"bulk delete",
       [](MeetingServer& s, std::int64_t open, std::int64_t older) {
         return s.post("/meetings/bulk-delete", fmt::format(R"({{"ids":[{},{}]}})", older, open));
       },
       200},
      {"stop whose note cannot be written",
       [](MeetingServer& s, std::int64_t, std::int64_t) {
         s.sql(
             "INSERT INTO ui_events (timestamp, event_type, text_content) VALUES "
             "(strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now'), 'text', 'typed while it ran')");
         s.sql(
             "CREATE TRIGGER refuse_note BEFORE UPDATE OF note ON meetings "
             "BEGIN SELECT RAISE(ABORT, 'note refused'); END");
         return s.post("/meetings/stop", R"({"append_typed_text":true})");
       },
       500},
      {"edit of its title only",
       [](MeetingServer& s, std::int64_t open, std::int64_t) {
         return s.put(fmt::format("/meetings/{}", open), R"({"title":"Still on"})");
       },
       200, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto& s = fresh();
    const auto older = s.meeting("2024-05-01T09:00:00+00:00", "2024-05-01T10:00:00+00:00");
    auto started = s.post("/meetings/start", R"({"app":"zoom"})");
    ASSERT_EQ(started.status, 200) << started.body;
    const auto open = started.json()["id"].get<std::int64_t>();
    bus_.take({});
    auto r = row.act(s, open, older);
    EXPECT_EQ(r.status, row.status) << r.body;
    const auto events = bus_.take();
    if (!row.closes) {
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(s.slot()->read(), open);
      EXPECT_TRUE(s.in_meeting());
      continue;
    }
    expect_closed_out(events, open, "zoom");
    EXPECT_EQ(s.slot()->read(), std::nullopt);
    EXPECT_FALSE(s.in_meeting());
    EXPECT_EQ(s.one("SELECT COUNT(*) FROM meetings WHERE meeting_end IS NULL"), 0);
    EXPECT_EQ(s.get("/meetings/status").json()["active"], false);
  }
}

// Merge and split over stored times: the kept meeting when the smallest id is gone, and split
// points compared as instants, stored canonical.
TEST_F(MeetingRoutes, MergeKeepsAnExistingMeetingAndSplitComparesInstants) {
  const auto a = s().meeting("2024-05-01T09:00:00+00:00", "2024-05-01T09:30:00+00:00", "zoom", "ui_scan", "A");
  const auto b = s().meeting("2024-05-01T09:40:00+00:00", "2024-05-01T10:00:00+00:00", "zoom", "ui_scan", "B");
  s().sql(
      fmt::format("INSERT INTO meeting_transcript_segments (meeting_id, provider, item_id, transcript, captured_at) "
                  "VALUES ({}, 'deepgram', 'x', 'kept words', '2024-05-01T09:50:00+00:00')",
                  b));
  // The smallest id asked for names no meeting: the smallest existing one takes the merge.
  auto merged = s().post("/meetings/merge", fmt::format(R"({{"ids":[{},1,{}]}})", b, a));
  ASSERT_EQ(merged.status, 200) << merged.body;
  EXPECT_EQ(merged.json()["id"], a);
  EXPECT_EQ(merged.json()["meeting_end"], "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(merged.json()["title"], "A");
  EXPECT_EQ(s().one(fmt::format("SELECT COUNT(*) FROM meetings WHERE id = {}", b)), 0);
  EXPECT_EQ(s().one("SELECT meeting_id FROM meeting_transcript_segments"), a);
  // Asked twice, one meeting: nothing goes, attendees come out normalised.
  const auto c = s().meeting("2024-05-02T09:00:00+00:00", "2024-05-02T10:00:00+00:00", "zoom", "ui_scan", std::nullopt,
                             " Ana ,ana, Bo,,");
  auto self = s().post("/meetings/merge", fmt::format(R"({{"ids":[{0},{0}]}})", c));
  ASSERT_EQ(self.status, 200) << self.body;
  EXPECT_EQ(self.json()["attendees"], "Ana, Bo");

  struct Row {
    std::string at;
    long status;
    std::string stored;  // the first part's end after a split
  };
  for (const Row& row : std::vector<Row>{
           {"2024-05-01T11:30:00+02:00", 200, "2024-05-01T09:30:00+00:00"},
           {"2024-05-01T09:30:00.250Z", 200, "2024-05-01T09:30:00.250+00:00"},
           {"2024-05-01T10:00:00Z", 400, ""},       // the end itself, written differently
           {"2024-05-01T09:45:00+02:00", 400, ""},  // its clock digits lie inside, the instant before
           {"2024-05-01T09:00:00.000Z", 400, ""},
       }) {
    SCOPED_TRACE(row.at);
    const auto id = s().meeting("2024-05-01T09:00:00+00:00", "2024-05-01T10:00:00+00:00");
    const auto before = s().rows("SELECT * FROM meetings ORDER BY id");
    auto r = s().post(fmt::format("/meetings/{}/split", id), fmt::format(R"({{"at":"{}"}})", row.at));
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.status == 200) {
      EXPECT_EQ(r.json()["before"]["meeting_end"], row.stored);
      EXPECT_EQ(r.json()["after"]["meeting_start"], row.stored);
    } else {
      EXPECT_NE(r.body.find("must be strictly between"), std::string::npos) << r.body;
      EXPECT_EQ(s().rows("SELECT * FROM meetings ORDER BY id"), before);
    }
  }
}

}  // namespace
}  // namespace vistrel::engine::routes::meetings::test
