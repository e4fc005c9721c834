// The frame stream's records on their own: database rows as stream frames, the wire form of a
// batch, the request and event readers, and the hot cache's day check and range removal.
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/routes/shaping.hpp"

#include "streams_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

db::OCREntry device(std::string app, std::string dev = "monitor_1") {
  db::OCREntry e;
  e.text = "text of " + app;
  e.app_name = std::move(app);
  e.window_name = "win";
  e.device_name = std::move(dev);
  e.video_file_path = "/v/1.mp4";
  return e;
}
db::AudioEntry audio(std::string text, std::int64_t chunk) {
  db::AudioEntry a;
  a.transcription = std::move(text);
  a.device_name = "Mic";
  a.is_input = true;
  a.audio_file_path = "/a.mp4";
  a.audio_chunk_id = chunk;
  return a;
}

TEST(StreamChunk, RowsBecomeStreamFrames) {
  struct Case {
    std::string name;
    std::vector<db::OCREntry> devices;
    std::vector<db::AudioEntry> audio;
    std::vector<std::string> device_ids;       // of the frames made
    std::vector<std::size_t> audio_per_frame;  // entries on each
    std::string transcript;
  };
  const std::vector<Case> cases = {
      {"three devices, two transcriptions",
       {device("A", "m1"), device("B", "m2"), device("C", "m3")},
       {audio("hello", 1), audio("world", 2)},
       {"m1", "m2", "m3"},
       {2, 0, 0},
       "hello world"},
      {"own window with audio",
       {device("My Vistrel Notes")},
       {audio("only audio", 3)},
       {"audio-only"},
       {1},
       "only audio"},
      {"own window left out, others kept", {device("VISTREL"), device("Chrome", "m2")}, {}, {"m2"}, {0}, ""},
      {"nothing", {}, {}, {}, {}, ""},
      {"own window, no audio", {device("vistrel")}, {}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    db::FrameData row;
    row.frame_id = 9;
    row.timestamp = at("2024-05-01T10:00:00Z");
    row.offset_index = 4;
    row.fps = 0.5;
    row.machine_id = "mac";
    row.ocr_entries = c.devices;
    row.audio_entries = c.audio;
    StreamFrame f = assemble_stream_chunk(row);
    EXPECT_EQ(f.timestamp, row.timestamp) << c.name;
    EXPECT_EQ(f.offset_index, 4) << c.name;
    EXPECT_EQ(f.fps, 0.5) << c.name;
    EXPECT_FALSE(f.text) << c.name;
    std::vector<std::string> ids;
    std::vector<std::size_t> per;
    for (const auto& d : f.devices) {
      ids.push_back(d.device_name);
      per.push_back(d.audio.size());
      EXPECT_EQ(d.transcript, c.transcript) << c.name;
      EXPECT_EQ(d.frame_id, 9) << c.name;
      EXPECT_EQ(d.machine_id, "mac") << c.name;
    }
    EXPECT_EQ(ids, c.device_ids) << c.name;
    EXPECT_EQ(per, c.audio_per_frame) << c.name;
    if (!f.devices.empty() && f.devices[0].device_name == "audio-only") {
      EXPECT_EQ(f.devices[0].app_name, "Audio Recording");
      EXPECT_EQ(f.devices[0].file_path, "");
      EXPECT_FALSE(f.devices[0].browser_url);
    }
  }
}

TEST(StreamChunk, TheWireFormWritesNullsAndAZeroStartOffset) {
  StreamFrame f;
  f.timestamp = at("2024-05-01T10:00:00.5Z");
  f.offset_index = 3;
  f.fps = std::numeric_limits<double>::quiet_NaN();
  StreamDeviceFrame d;
  d.frame_id = 8;
  d.device_name = "monitor_1";
  d.app_name = "Chrome";
  StreamAudioEntry a;
  a.transcription = "hi";
  a.duration_secs = std::numeric_limits<double>::infinity();
  d.audio.push_back(a);
  f.devices.push_back(d);
  std::string out;
  streaming::write_frame_batch(out, std::vector<StreamFrame>{f});
  EXPECT_EQ(
      out,
      R"([{"timestamp":"2024-05-01T10:00:00.500Z","devices":[{"device_id":"monitor_1","frame_id":8,"offset_index":3,)"
      R"("fps":null,"metadata":{"file_path":"","app_name":"Chrome","window_name":"","ocr_text":"","browser_url":null},)"
      R"("audio":[{"device_name":"","is_input":false,"transcription":"hi","audio_file_path":"","duration_secs":null,)"
      R"("start_offset":0.0,"audio_chunk_id":0,"speaker_id":null,"speaker_name":null}],"machine_id":null}]}])");
  out.clear();
  streaming::write_frame_batch(out, {});
  EXPECT_EQ(out, "[]");
}

TEST(StreamChunk, TheRequestLimitIsClamped) {
  EXPECT_EQ(streaming::frame_stream_limit(std::nullopt), 10000u);
  EXPECT_EQ(streaming::frame_stream_limit(0), 1u);
  EXPECT_EQ(streaming::frame_stream_limit(77), 77u);
  EXPECT_EQ(streaming::frame_stream_limit(10001), 10000u);
}

TEST(StreamMessages, RequestsEventsAndStatusesAreReadOrRefused) {
  struct Case {
    std::string text;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"start_time":"2h ago","end_time":"now"})", true},
           {R"({"start_time":"2024-05-01T00:00:00Z","end_time":"now","order":"ascending","limit":5,"x":[1]})", true},
           {R"(["2024-05-01T00:00:00Z","now"])", true},
           {R"(["2024-05-01T00:00:00Z","now","descending",3])", true},
           {R"({"end_time":"now"})", false},
           {R"({"start_time":"now","end_time":"now","order":"newest"})", false},
           {R"({"start_time":"now","end_time":"now","end_time":"now"})", false},
           {R"({"start_time":"now","end_time":"now","limit":1.5})", false},
           {R"({"start_time":"now","end_time":"now"} x)", false},
           {R"(["now"])", false},
       }) {
    auto r = api::read_stream_frames_request(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text << (r ? "" : r.error().to_string());
  }
  auto defaults = api::read_stream_frames_request(R"({"start_time":"2h ago","end_time":"now"})");
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->order);
  EXPECT_FALSE(defaults->limit);

  for (const auto& c : std::vector<Case>{{R"({"name":"a","data":null})", true},
                                         {R"(["a",{"b":1}])", true},
                                         {R"({"data":1,"name":"a","more":2})", true},
                                         {R"({"name":"a"})", false},
                                         {R"({"name":1,"data":1})", false},
                                         {R"(["a"])", false},
                                         {R"(["a",1,2])", false},
                                         {R"({"name":"a","data":1,"data":2})", false}}) {
    EXPECT_EQ(api::read_event_message(c.text).has_value(), c.ok) << c.text;
  }

  for (const auto& c : std::vector<Case>{
           {R"({"active":true,"manual":false,"manualActive":false})", true},
           {R"([true,false,false,null,null,null,null])", true},
           {R"({"active":true,"manual":false})", false},
           {R"([true,false,false])", false},
           {R"({"active":"yes","manual":false,"manualActive":false})", false},
       }) {
    EXPECT_EQ(api::read_meeting_status(c.text).has_value(), c.ok) << c.text;
  }
}

// ---- the hot cache's day and range ----

struct DayCache {
  std::shared_ptr<runtime::VirtualClock> clock = std::make_shared<runtime::VirtualClock>();
  std::shared_ptr<HotFrameCache> cache;
  explicit DayCache(std::string_view now) {
    set_now(now);
    cache = std::make_shared<HotFrameCache>(clock);
  }
  void set_now(std::string_view now) {
    clock->set_system_time(std::chrono::time_point_cast<runtime::SystemTime::duration>(at(now)));
  }
  void add(std::int64_t id, std::string_view when) {
    capture::PairedCaptureResult r;
    r.frame_id = id;
    r.captured_at = at(when);
    cache->store_frame("m", r, CaptureTrigger{});
  }
};

TEST(HotCacheDayRange, TheCachedDayIsTodayOfThisYearOnly) {
  DayCache d("2024-05-01T10:00:00Z");
  d.add(1, "2024-05-01T09:00:00Z");
  struct Case {
    std::string when;
    bool cached;
  };
  for (const auto& c : std::vector<Case>{{"2024-05-01T00:00:00Z", true},
                                         {"2024-05-01T23:59:59Z", true},
                                         {"2024-04-30T23:59:59Z", false},
                                         {"2023-05-02T10:00:00Z", false},  // day 122 of the year before
                                         {"2025-05-01T10:00:00Z", false}})
    EXPECT_EQ(d.cache->covers_today(at(c.when)), c.cached) << c.when;
  // The next day's first frame rolls the cache over: yesterday is no longer its day.
  d.set_now("2024-05-02T00:00:01Z");
  d.add(2, "2024-05-02T00:00:01Z");
  EXPECT_FALSE(d.cache->covers_today(at("2024-05-01T09:00:00Z")));
  EXPECT_TRUE(d.cache->covers_today(at("2024-05-02T09:00:00Z")));
}

TEST(HotCacheDayRange, RemovingARangeTakesItsEndsAndMovesTheOldestTimestamp) {
  struct Case {
    std::string name, start, end;
    std::size_t left;
    std::optional<std::string> oldest;
  };
  const std::vector<Case> cases = {
      {"both ends included", "2024-05-01T09:00:00Z", "2024-05-01T09:02:00Z", 1, "2024-05-01T09:03:00Z"},
      {"the oldest goes", "2024-05-01T08:00:00Z", "2024-05-01T09:00:30Z", 3, "2024-05-01T09:01:00Z"},
      {"after the oldest", "2024-05-01T09:01:00Z", "2024-05-01T09:01:00Z", 3, "2024-05-01T09:00:00Z"},
      {"everything", "2024-05-01T00:00:00Z", "2024-05-01T23:00:00Z", 0, std::nullopt},
      {"inverted", "2024-05-01T09:03:00Z", "2024-05-01T09:00:00Z", 4, "2024-05-01T09:00:00Z"},
  };
  for (const auto& c : cases) {
    DayCache d("2024-05-01T10:00:00Z");
    for (int i = 0; i < 4; ++i) d.add(i + 1, fmt::format("2024-05-01T09:0{}:00Z", i));
    d.cache->remove_range(at(c.start), at(c.end));
    EXPECT_EQ(d.cache->frame_count(), c.left) << c.name;
    std::optional<UtcTime> want;
    if (c.oldest) want = at(*c.oldest);
    EXPECT_EQ(d.cache->oldest_timestamp(), want) << c.name;
  }
}

}  // namespace
}  // namespace vistrel::engine::routes::test
