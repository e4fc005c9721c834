// The strict sync chunk reader: what it accepts (any key order, unknown keys, absent arrays and
// optional fields), what rejects a whole chunk, and a round trip through the writer.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/sync/chunk.hpp"
#include "vistrel/testing/matchers.hpp"

namespace vistrel::sync {
namespace {

using vistrel::testing::HasErrorKind;
using vistrel::testing::IsOk;

constexpr std::string_view kHead = R"("schema_version":2,"machine_id":"m","time_start":"a","time_end":"b")";

std::string chunk_with(std::string_view members) { return "{" + std::string(kHead) + std::string(members) + "}"; }

// A UI event with only its required fields and the given extra members.
std::string ui_event(std::string_view extra) {
  return chunk_with(R"(,"ui_events":[{"sync_id":"u","timestamp":"t","event_type":"click")" + std::string(extra) + "}]");
}

TEST(SyncChunkReader, GoldenRoundTripThroughTheWriter) {
  SyncChunk c;
  c.machine_id = "machine-a";
  c.time_start = "2026-01-01T00:00:00+00:00";
  c.time_end = "2026-01-01T00:00:09+00:00";
  c.frames.push_back(
      {"f1", "2026-01-01T00:00:00+00:00", 4, "Editor", std::nullopt, "https://x", "display-1", std::nullopt});
  c.ocr_records.push_back({"o1", "f1", "caf\u00e9 \"quoted\"\n", true, std::nullopt, "Window"});
  c.transcriptions.push_back({"t1", "2026-01-01T00:00:01+00:00", "hello", "mic", true, -3});
  c.accessibility_records.push_back({"a1", "2026-01-01T00:00:02+00:00", "", "", "tree text", std::nullopt});
  UiEventSyncRecord u;
  u.sync_id = "u1";
  u.timestamp = "2026-01-01T00:00:03+00:00";
  u.event_type = "key";
  u.x = -2147483647 - 1;
  u.relative_ms = 12;
  u.frame_id = 57;
  u.frame_sync_id = "f1";
  u.element_bounds = R"({"x":1})";
  c.ui_events.push_back(u);

  const auto text = write_sync_chunk(c);
  EXPECT_EQ(
      text,
      R"({"schema_version":2,"machine_id":"machine-a","time_start":"2026-01-01T00:00:00+00:00",)"
      R"("time_end":"2026-01-01T00:00:09+00:00","frames":[{"sync_id":"f1","timestamp":"2026-01-01T00:00:00+00:00",)"
      R"("offset_index":4,"app_name":"Editor","window_name":null,"browser_url":"https://x",)"
      R"("device_name":"display-1","cloud_frame_path":null}],"ocr_records":[{"sync_id":"o1",)"
      R"("frame_sync_id":"f1","text":"café \"quoted\"\n","focused":true,"app_name":null,)"
      R"("window_name":"Window"}],"transcriptions":[{"sync_id":"t1","timestamp":"2026-01-01T00:00:01+00:00",)"
      R"("transcription":"hello","device":"mic","is_input_device":true,"speaker_id":-3}],)"
      R"("accessibility_records":[{"sync_id":"a1","timestamp":"2026-01-01T00:00:02+00:00","app_name":"",)"
      R"("window_name":"","text_content":"tree text","browser_url":null}],"ui_events":[{"sync_id":"u1",)"
      R"("timestamp":"2026-01-01T00:00:03+00:00","event_type":"key","app_name":null,"window_title":null,)"
      R"("browser_url":null,"text_content":null,"x":-2147483648,"y":null,"key_code":null,"modifiers":null,)"
      R"("element_role":null,"element_name":null,"session_id":null,"relative_ms":12,"delta_x":null,)"
      R"("delta_y":null,"button":null,"click_count":null,"text_length":null,"app_pid":null,)"
      R"("element_value":null,"element_description":null,"element_automation_id":null,)"
      R"("element_bounds":"{\"x\":1}","frame_id":57,"frame_sync_id":"f1"}]})");
  auto back = read_sync_chunk(text);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(write_sync_chunk(*back), text);
  EXPECT_EQ(back->ui_events[0].frame_sync_id, "f1");
  EXPECT_EQ(back->transcriptions[0].speaker_id, -3);
  EXPECT_EQ(sync_chunk_record_count(*back), 5u);
}

TEST(SyncChunkReader, AcceptsAbsentArraysOptionalsUnknownKeysAndAnyOrder) {
  auto bare = read_sync_chunk(R"({"time_end":"b","extra":{"deep":[1,2]},"machine_id":"m","time_start":"a",)"
                              R"("schema_version":99,"frames":[{"device_name":"d","offset_index":-1,)"
                              R"("timestamp":"t","sync_id":"f","app_name":null,"future":true}]})");
  ASSERT_THAT(bare, IsOk());
  EXPECT_EQ(bare->schema_version, 99u) << "the version is not checked";
  ASSERT_EQ(bare->frames.size(), 1u);
  const auto& f = bare->frames[0];
  EXPECT_EQ(f.offset_index, -1);
  EXPECT_FALSE(f.app_name || f.window_name || f.browser_url || f.cloud_frame_path);
  EXPECT_TRUE(bare->ocr_records.empty() && bare->transcriptions.empty() && bare->accessibility_records.empty() &&
              bare->ui_events.empty());

  auto edge = read_sync_chunk(ui_event(R"(,"x":2147483647,"y":-2147483648,"frame_sync_id":null)"));
  ASSERT_THAT(edge, IsOk());
  EXPECT_EQ(edge->ui_events[0].x, 2147483647);
  EXPECT_EQ(edge->ui_events[0].y, -2147483647 - 1);
  EXPECT_FALSE(edge->ui_events[0].frame_sync_id);
  EXPECT_FALSE(edge->ui_events[0].relative_ms);
}

TEST(SyncChunkReader, RejectsTheWholeChunk) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // a part of the reader's message
  };
  const std::vector<Case> cases = {
      {"missing time_end", R"({"schema_version":2,"machine_id":"m","time_start":"a"})", "missing field `time_end`"},
      {"missing device_name", chunk_with(R"(,"frames":[{"sync_id":"f","timestamp":"t","offset_index":0}])"),
       "missing field `device_name`"},
      {"focused null", chunk_with(R"(,"ocr_records":[{"sync_id":"o","frame_sync_id":"f","text":"x","focused":null}])"),
       "invalid type: null, expected a boolean"},
      {"x beyond i32", ui_event(R"(,"x":2147483648)"), "2147483648"},
      {"x below i32", ui_event(R"(,"y":-2147483649)"), "-2147483649"},
      {"x as text", ui_event(R"(,"x":"5")"), "invalid type"},
      {"duplicate key", R"({"schema_version":2,"machine_id":"m","machine_id":"n","time_start":"a","time_end":"b"})",
       "duplicate field `machine_id`"},
      {"null required text", R"({"schema_version":2,"machine_id":null,"time_start":"a","time_end":"b"})",
       "invalid type: null"},
      {"negative version", R"({"schema_version":-1,"machine_id":"m","time_start":"a","time_end":"b"})", "-1"},
      {"array not list", chunk_with(R"(,"transcriptions":{})"), "invalid type"},
      {"speaker as float",
       chunk_with(R"(,"transcriptions":[{"sync_id":"s","timestamp":"t","transcription":"x","device":"d",)"
                  R"("is_input_device":true,"speaker_id":1.5}])"),
       "invalid type"},
      {"not an object", R"(["m"])", "invalid type"},
      {"trailing bytes", chunk_with("") + "x", "trailing characters"},
      {"not json", "{", "EOF"},
  };
  for (const auto& c : cases) {
    auto r = read_sync_chunk(c.text);
    ASSERT_THAT(r, HasErrorKind(SyncErrorKind::Serialization)) << c.name;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << c.name << ": " << r.error().message;
  }
}

TEST(SyncChunkReader, WritingTheSameRowsTwiceGivesFreshSyncIdsThatStillLink) {
  // What a packer does: one sync id per record per chunk, OCR pointing at its chunk's frames.
  auto pack = [] {
    SyncChunk c;
    c.machine_id = "m";
    FrameRecord f{new_sync_id(), "t", 0, std::nullopt, std::nullopt, std::nullopt, "d", std::nullopt};
    c.ocr_records.push_back({new_sync_id(), f.sync_id, "text", false, std::nullopt, std::nullopt});
    c.frames.push_back(std::move(f));
    return *read_sync_chunk(write_sync_chunk(c));
  };
  auto a = pack(), b = pack();
  EXPECT_NE(a.frames[0].sync_id, b.frames[0].sync_id);
  EXPECT_EQ(a.ocr_records[0].frame_sync_id, a.frames[0].sync_id);
  EXPECT_EQ(b.ocr_records[0].frame_sync_id, b.frames[0].sync_id);
}

}  // namespace
}  // namespace vistrel::sync
