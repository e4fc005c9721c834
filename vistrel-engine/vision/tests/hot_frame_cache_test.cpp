#include "vistrel/engine/vision/hot_frame_cache.hpp"

#include <gtest/gtest.h>

#include "vistrel/runtime/task.hpp"

#include "test_support.hpp"

using namespace vistrel;
using namespace vistrel::engine;
using namespace std::chrono_literals;

namespace {
// 2024-03-10T12:00:00Z
const runtime::SystemTime kNoon = runtime::SystemTime{} + std::chrono::seconds(1710072000);

capture::PairedCaptureResult frame(std::int64_t id, UtcTime at, std::string text = "hello") {
  capture::PairedCaptureResult r;
  r.frame_id = id;
  r.captured_at = at;
  r.text = std::move(text);
  r.app_name = "Editor";
  r.snapshot_path = "/d/x.jpg";
  return r;
}
UtcTime at(std::chrono::seconds offset) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(kNoon + offset);
}

struct Cache : ::testing::Test {
  std::shared_ptr<runtime::VirtualClock> clock =
      std::make_shared<runtime::VirtualClock>(runtime::Instant{} + 1h, kNoon);
  HotFrameCache cache{clock};
  CaptureTrigger click = CaptureTrigger::click_at(1, 2);
};
}  // namespace

TEST_F(Cache, KeysOrderByTimeThenIdAndReplaceOnSameKey) {
  cache.store_frame("monitor_1", frame(2, at(0s)), click);
  cache.store_frame("monitor_1", frame(1, at(0s)), click);
  cache.store_frame("monitor_1", frame(2, at(0s), "again"), click);
  auto fs = cache.frames_in_range(at(0s), at(0s));
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].frame_id, 1);
  EXPECT_EQ(*fs[1].text_preview, "again");
  EXPECT_EQ(*fs[1].capture_trigger, "click");
  EXPECT_EQ(cache.oldest_timestamp(), at(0s));
}

TEST_F(Cache, PreviewIsCutByCharacters) {
  std::string s;
  for (int i = 0; i < 300; ++i) s += "é";
  cache.store_frame("m", frame(1, at(0s), s), click);
  cache.store_frame("m", frame(2, at(1s), "short"), click);
  auto fs = cache.frames_in_range(at(0s), at(1s));
  EXPECT_EQ(fs[0].text_preview->size(), 400u);  // 200 two-byte characters
  EXPECT_EQ(*fs[1].text_preview, "short");
}

TEST_F(Cache, DayRolloverEmptiesBeforeStoring) {
  cache.store_frame("m", frame(1, at(0s)), click);
  cache.push_audio(HotAudio{at(0s), shared_text("hi"), shared_text("mic")});
  clock->set_system_time(kNoon + 12h);  // next UTC day
  cache.store_frame("m", frame(2, at(12h)), click);
  EXPECT_EQ(cache.frame_count(), 1u);
  EXPECT_EQ(cache.audio_count(), 0u);
  EXPECT_EQ(cache.oldest_timestamp(), at(12h));
  EXPECT_TRUE(cache.covers_today(at(13h)));
  EXPECT_FALSE(cache.covers_today(at(0s)));
}

TEST_F(Cache, AudioNearIncludesBothEdges) {
  for (auto d : {-60s, 60s}) cache.push_audio(HotAudio{at(d), shared_text("edge"), shared_text("mic")});
  HotAudio outside{at(60s) + std::chrono::nanoseconds(1), shared_text("out"), shared_text("mic")};
  cache.push_audio(outside);
  auto a = cache.audio_near(at(0s));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].transcription, "edge");
}

TEST_F(Cache, RemoveRangeMovesOldest) {
  for (int i = 0; i < 3; ++i) cache.store_frame("m", frame(i, at(std::chrono::seconds(i * 10))), click);
  cache.remove_range(at(20s), at(10s));  // inverted: nothing
  EXPECT_EQ(cache.frame_count(), 3u);
  cache.remove_range(at(15s), at(25s));  // does not hold oldest
  EXPECT_EQ(cache.oldest_timestamp(), at(0s));
  cache.remove_range(at(0s), at(5s));
  EXPECT_EQ(cache.oldest_timestamp(), at(10s));
  cache.remove_range(at(0s), at(100s));
  EXPECT_FALSE(cache.oldest_timestamp());
}

TEST_F(Cache, CompactionRewritesOnlyListedFrames) {
  cache.store_frame("m", frame(1, at(0s)), click);
  cache.store_frame("m", frame(2, at(1s)), click);
  cache.apply_compaction({{2, CompactionUpdate{"/v/c.mp4", 4, 1.0}}});
  auto fs = cache.frames_in_range(at(0s), at(1s));
  EXPECT_EQ(*fs[0].file_path, "/d/x.jpg");
  EXPECT_EQ(*fs[1].file_path, "/v/c.mp4");
  EXPECT_EQ(fs[1].offset_index, 4);
  auto sf = HotFrameCache::to_stream_frame(fs[1], {});
  EXPECT_EQ(sf.devices.at(0).file_path, "/v/c.mp4");
}

namespace {
db::FrameData row(std::int64_t id, UtcTime t, std::string app) {
  db::FrameData f;
  f.frame_id = id;
  f.timestamp = t;
  f.fps = 0.5;
  db::OCREntry e;
  e.app_name = std::move(app);
  e.text = "text";
  f.ocr_entries.push_back(e);
  return f;
}
}  // namespace

TEST(CacheWarm, SkipsOwnAppHonoursTheCapAndWakesWaiters) {
  test::VirtualRuntime vr;
  vr.clock->set_system_time(kNoon);
  struct Case {
    std::size_t rows;
    bool own;
    bool expect_window_start;
  } cases[] = {{0, false, false}, {3, true, true}, {HOT_WARM_ROW_CAP, false, false}};
  for (const auto& k : cases) {
    HotFrameCache cache(vr.clock);
    WarmSource src = [&k](UtcTime,
                          UtcTime end) -> boost::asio::awaitable<std::expected<db::TimeSeriesChunk, std::string>> {
      db::TimeSeriesChunk c;
      for (std::size_t i = 0; i < k.rows; ++i)
        c.frames.push_back(row(static_cast<std::int64_t>(i), end - std::chrono::seconds(i),
                               (k.own && i == 0) ? "Vistrel App" : "Editor"));
      co_return c;
    };
    vr.rt->block_on(cache.warm_from(src));
    EXPECT_TRUE(cache.is_warm());
    vr.rt->block_on(cache.wait_warm(1s));  // returns at once
    auto want = k.rows == 0 ? 0 : (k.own ? k.rows - 1 : k.rows);
    EXPECT_EQ(cache.frame_count(), want);
    if (k.rows == 0) {
      EXPECT_FALSE(cache.oldest_timestamp());
    } else if (k.expect_window_start) {
      EXPECT_EQ(cache.oldest_timestamp(), at(0s) - 24h);
    } else {  // capped: coverage from the oldest frame loaded
      EXPECT_EQ(cache.oldest_timestamp(), at(0s) - std::chrono::seconds(k.rows - 1));
    }
  }
}

TEST(CacheWarm, AudioOfTheWarmedFramesIsCached) {
  test::VirtualRuntime vr;
  vr.clock->set_system_time(kNoon);
  HotFrameCache cache(vr.clock);
  WarmSource src = [](UtcTime, UtcTime end) -> boost::asio::awaitable<std::expected<db::TimeSeriesChunk, std::string>> {
    db::TimeSeriesChunk c;
    auto f = row(1, end - 10s, "Editor");
    db::AudioEntry a;
    a.transcription = "hello there";
    a.device_name = "Mic";
    a.is_input = true;
    a.audio_file_path = "/a/1.mp4";
    a.audio_chunk_id = 7;
    a.speaker_name = "Ann";
    f.audio_entries = {a, a};
    c.frames.push_back(f);
    c.frames.push_back(row(2, end - 20s, "Editor"));  // no audio
    co_return c;
  };
  vr.rt->block_on(cache.warm_from(src));
  auto heard = cache.audio_near(at(0s) - 10s);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].transcription, "hello there");
  EXPECT_EQ(heard[0].device_name, "Mic");
  EXPECT_TRUE(heard[0].is_input);
  EXPECT_EQ(heard[0].audio_chunk_id, 7);
  EXPECT_EQ(heard[0].speaker_name, "Ann");
}

TEST(CacheWarm, FailureStillSetsWarmAndWaitTimesOut) {
  test::VirtualRuntime vr;
  HotFrameCache cache(vr.clock);
  auto logs = test::engine_logs();
  log::install(logs);
  auto w = vr.rt->spawn("wait", cache.wait_warm(30s));
  ASSERT_TRUE(vr.clock->wait_for_timers(1));
  vr.clock->advance(30s);
  EXPECT_TRUE(vr.rt->block_on(w.join()).has_value());
  EXPECT_EQ(logs->count_exact("hot_frame_cache: wait_warm timed out after 30000ms"), 1u);
  WarmSource bad = [](UtcTime, UtcTime) -> boost::asio::awaitable<std::expected<db::TimeSeriesChunk, std::string>> {
    co_return std::unexpected(std::string("database is locked"));
  };
  vr.rt->block_on(cache.warm_from(bad));
  EXPECT_TRUE(cache.is_warm());
  EXPECT_EQ(logs->count_exact("hot_frame_cache: failed to warm from DB: database is locked"), 1u);
  log::install(nullptr);
}

TEST_F(Cache, CaptureLoopPushStoresThroughTheSink) {
  test::VirtualRuntime vr;
  FrameSink& sink = cache;
  vr.rt->block_on(sink.push_frame(std::string("monitor_2"), frame(5, at(0s)), click));
  auto fs = cache.frames_in_range(at(0s), at(0s));
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].frame_id, 5);
  EXPECT_EQ(*fs[0].device_name, "monitor_2");
}
