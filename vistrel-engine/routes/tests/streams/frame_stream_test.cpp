// /stream/frames over a seeded database and the hot cache, on the virtual clock (its wall time
// is 2024-05-01T10:00:00Z, so the fixture's frames are "today").
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "streams_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

using Json = nlohmann::ordered_json;
using ::testing::ElementsAre;

// The frame ids of every batch received until a flush tick brings nothing new; keep-alives and
// audio updates are counted apart.
struct Received {
  std::vector<std::vector<std::int64_t>> batches;
  std::vector<Json> audio_updates;
  std::size_t keep_alives = 0;
  std::vector<std::int64_t> ids() const {
    std::vector<std::int64_t> all;
    for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
};

void take(Received& r, const std::string& m) {
  if (m == streaming::kKeepAliveText) {
    ++r.keep_alives;
    return;
  }
  auto j = Json::parse(m);
  if (j.is_object()) {
    r.audio_updates.push_back(j);
    return;
  }
  std::vector<std::int64_t> ids;
  for (const auto& e : j) ids.push_back(e["devices"][0]["frame_id"].get<std::int64_t>());
  r.batches.push_back(ids);
}

// Reads what is there now, then moves time a flush tick on, until a tick brings nothing.
Received drain(StreamsHarness& h, WsClient& c, int ticks = 3) {
  Received r;
  int quiet = 0;
  while (quiet < ticks) {
    bool got = false;
    while (auto m = c.next(150ms)) {
      take(r, *m);
      got = true;
    }
    quiet = got ? 0 : quiet + 1;
    h.advance(streaming::kFrameFlushPeriod);
  }
  return r;
}

std::string request(std::string_view start, std::string_view end, std::string extra = "") {
  return fmt::format(R"({{"start_time":"{}","end_time":"{}"{}}})", start, end, extra);
}

TEST(FrameStream, AQuietClientGetsTheKeepAliveAtOnceAndEveryThirtySecondsAndNothingElse) {
  StreamsHarness h;
  auto c = h.open("/stream/frames");
  auto first = c->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "\"keep-alive-text\"");
  EXPECT_EQ(first->size(), 17u);
  h.capture(1, "2024-05-01T10:00:00Z");  // no request yet: nothing live
  h.advance(29s);
  EXPECT_FALSE(c->next(150ms));
  h.advance(1s);
  EXPECT_EQ(c->next(), "\"keep-alive-text\"");
}

TEST(FrameStream, DatabaseFramesComeAsFullBatchesAtOnceAndTheRestAtTheNextTick) {
  vistrel::testing::ScopedLogCapture logs;
  StreamsHarness h;
  h.seed_frames(250, "2024-05-01 08:00:00");
  auto c = h.open("/stream/frames");
  EXPECT_TRUE(c->next());  // keep-alive
  c->send(request("2024-05-01T08:00:00Z", "2024-05-01T09:00:00Z"));
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 2; ++i) {
    auto m = c->next();
    ASSERT_TRUE(m);
    sizes.push_back(Json::parse(*m).size());
  }
  EXPECT_FALSE(c->next(150ms));  // the last 50 wait for the tick
  h.advance(streaming::kFrameFlushPeriod);
  auto last = c->next();
  ASSERT_TRUE(last);
  sizes.push_back(Json::parse(*last).size());
  EXPECT_THAT(sizes, ElementsAre(100u, 100u, 50u));
  EXPECT_EQ(logs->count(log::Level::info,
                        "WebSocket stream request: 2024-05-01T08:00:00Z to 2024-05-01T09:00:00Z (source=database, "
                        "limit=10000)"),
            1u);
  EXPECT_TRUE(eventually([&] { return logs->count(log::Level::info, "Past-day fetch complete") == 1; }));
}

TEST(FrameStream, LimitsAndOrdersOfADatabaseRequest) {
  StreamsHarness h;
  h.seed_frames(30, "2024-05-01 08:00:00");
  struct Case {
    std::string extra;
    std::vector<std::int64_t> first_ids;  // the first few ids received
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"", {30, 29, 28}, 30},
      {R"(,"limit":0)", {30}, 1},
      {R"(,"limit":2)", {30, 29}, 2},
      {R"(,"limit":50000)", {30, 29, 28}, 30},
      {R"(,"order":"ascending","limit":3)", {1, 2, 3}, 3},
      {R"(,"order":"descending","limit":null)", {30, 29, 28}, 30},
  };
  auto c = h.open("/stream/frames");
  for (const auto& k : cases) {
    c->send(request("2024-05-01T08:00:00Z", "2024-05-01T09:00:00Z", k.extra));
    auto ids = drain(h, *c).ids();
    ASSERT_EQ(ids.size(), k.count) << k.extra;
    EXPECT_EQ(std::vector<std::int64_t>(ids.begin(), ids.begin() + static_cast<long>(k.first_ids.size())), k.first_ids)
        << k.extra;
  }
  // The array form, with order and limit left off its end.
  c->send(R"(["2024-05-01T08:00:00Z","2024-05-01T08:00:04Z"])");
  EXPECT_EQ(drain(h, *c).ids(), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
}

TEST(FrameStream, BadRequestsAreLoggedAndTheNextOneIsServed) {
  vistrel::testing::ScopedLogCapture logs;
  StreamsHarness h;
  h.seed_frames(3, "2024-05-01 08:00:00");
  auto c = h.open("/stream/frames");
  const std::vector<std::string> bad = {
      R"({"end_time":"2024-05-01T09:00:00Z"})",
      request("2024-05-01T08:00:00Z", "2024-05-01T09:00:00Z", R"(,"order":"newest")"),
      R"({"start_time":"2024-05-01T08:00:00Z","start_time":"2024-05-01T08:00:00Z","end_time":"now"})",
      request("2024-05-01T08:00:00Z", "2024-05-01T09:00:00Z", R"(,"limit":-1)"),
      request("yesterday-ish", "2024-05-01T09:00:00Z"),
      "not json",
  };
  for (const auto& b : bad) c->send(b);
  c->send(request("2024-05-01T08:00:00Z", "2024-05-01T09:00:00Z"));
  EXPECT_EQ(drain(h, *c).ids(), (std::vector<std::int64_t>{3, 2, 1}));
  EXPECT_EQ(logs->count(log::Level::error, "failed to parse stream request: "), bad.size());
  EXPECT_FALSE(c->ended());
}

TEST(FrameStream, AnInvertedRangeSendsNothingAndReadsNothing) {
  vistrel::testing::ScopedLogCapture logs;
  StreamsHarness h;
  h.seed_frames(3, "2024-05-01 08:00:00");
  h.capture(100, "2024-05-01T08:30:00Z");
  auto c = h.open("/stream/frames");
  for (const auto& [start, end] : std::vector<std::pair<std::string, std::string>>{
           {"2024-05-01T09:00:00Z", "2024-05-01T08:00:00Z"}, {"2024-05-01T23:00:00Z", "2024-05-01T08:00:00Z"}})
    c->send(request(start, end));
  EXPECT_TRUE(drain(h, *c).ids().empty());
  EXPECT_EQ(logs->count("Past-day fetch"), 0u);
  EXPECT_EQ(logs->count("DB backfill"), 0u);
}

TEST(FrameStream, AHotCacheRequestSendsTheCacheThenTheBackfillThenLiveFrames) {
  vistrel::testing::ScopedLogCapture logs;
  StreamsHarness h;
  h.seed_frames(5, "2024-05-01 09:00:00");  // ids 1..5, before the cache's oldest frame
  h.capture(1001, "2024-05-01T09:30:00Z");
  h.capture(1002, "2024-05-01T09:31:00Z");
  auto c = h.open("/stream/frames");
  c->send(request("2024-05-01T09:00:00Z", "2024-05-01T23:59:00Z"));
  auto first = drain(h, *c);
  // Cached frames first, newest first; then the database's older ones.
  EXPECT_EQ(first.ids(), (std::vector<std::int64_t>{1002, 1001, 5, 4, 3, 2, 1}));
  EXPECT_EQ(logs->count(log::Level::info, "(source=hot_cache, limit=10000)"), 1u);
  EXPECT_EQ(logs->count(log::Level::info,
                        "partial cache coverage: cache from 2024-05-01T09:30:00Z, backfilling "
                        "2024-05-01T09:00:00Z..2024-05-01T09:30:00Z"),
            1u);

  // Live: a new frame with the audio of the minute around it, and an audio update of its own.
  HotAudio a;
  a.timestamp = at("2024-05-01T09:59:30Z");
  a.transcription = shared_text("hello there");
  a.device_name = shared_text("Mic");
  a.is_input_device = true;
  a.audio_path = shared_text("/a/1.mp4");
  a.audio_chunk_id = 42;
  a.duration_secs = 2.5;
  h.cache().push_audio(a);
  h.capture(2000, "2024-05-01T10:00:00Z");
  h.capture(2001, "2024-05-01T10:00:01Z", "My VISTREL notes");  // the engine's own window
  h.capture(1002, "2024-05-01T09:31:00Z");                      // already sent for this request
  auto live = drain(h, *c);
  EXPECT_EQ(live.ids(), (std::vector<std::int64_t>{2000}));
  ASSERT_EQ(live.audio_updates.size(), 1u);
  EXPECT_EQ(
      live.audio_updates[0].dump(),
      R"({"audio":{"audio_chunk_id":42,"audio_file_path":"/a/1.mp4","device_name":"Mic","duration_secs":2.5,)"
      R"("is_input":true,"speaker_id":null,"speaker_name":null,"start_offset":0.0,"transcription":"hello there"},)"
      R"("timestamp":"2024-05-01T09:59:30Z","type":"audio_update"})");

  // After a database-mode request nothing live comes; after the next hot one it does again.
  c->send(request("2024-05-01T09:00:00Z", "2024-05-01T09:00:01Z"));
  drain(h, *c);
  h.capture(2002, "2024-05-01T10:00:02Z");
  h.cache().push_audio(a);
  auto quiet = drain(h, *c);
  EXPECT_TRUE(quiet.ids().empty());
  EXPECT_TRUE(quiet.audio_updates.empty());
  c->send(request("2024-05-01T10:00:00Z", "2024-05-01T23:00:00Z", R"(,"limit":1)"));
  drain(h, *c);
  h.capture(2003, "2024-05-01T10:00:03Z");
  EXPECT_EQ(drain(h, *c).ids(), (std::vector<std::int64_t>{2003}));
}

TEST(FrameStream, ALiveFrameCarriesTheAudioOfTheMinuteAroundIt) {
  StreamsHarness h;
  auto c = h.open("/stream/frames");
  c->send(request("2024-05-01T10:00:00Z", "2024-05-01T23:00:00Z"));
  drain(h, *c);
  for (auto [when, id] : std::vector<std::pair<std::string, std::int64_t>>{
           {"2024-05-01T09:58:59Z", 1}, {"2024-05-01T09:59:00Z", 2}, {"2024-05-01T10:01:00Z", 3}}) {
    HotAudio a;
    a.timestamp = at(when);
    a.transcription = shared_text("t");
    a.device_name = shared_text("Mic");
    a.audio_path = shared_text("/a.mp4");
    a.audio_chunk_id = id;
    a.start_time = 1.5;
    h.cache().push_audio(a);
  }
  drain(h, *c);
  h.capture(7, "2024-05-01T10:00:00Z");
  bool seen = false;
  for (int i = 0; i < 5 && !seen; ++i) {
    while (auto m = c->next(150ms)) {
      auto j = Json::parse(*m);
      if (!j.is_array()) continue;
      auto audio = j[0]["devices"][0]["audio"];
      ASSERT_EQ(audio.size(), 2u) << *m;
      EXPECT_EQ(audio[0]["audio_chunk_id"], 2);
      EXPECT_EQ(audio[1]["audio_chunk_id"], 3);
      EXPECT_EQ(audio[0]["start_offset"], 1.5);
      seen = true;
    }
    h.advance(streaming::kFrameFlushPeriod);
  }
  EXPECT_TRUE(seen);
}

TEST(FrameStream, ANewRequestAndTheEndOfTheConnectionStopTheEarlierDatabaseRead) {
  vistrel::testing::ScopedLogCapture logs;
  StreamsHarness h;
  h.seed_frames(5, "2024-05-01 08:00:00", 1);
  h.seed_frames(5, "2024-05-01 08:30:00", 101);
  auto sem = h.dbf().db()->heavy_read_semaphore();
  const std::size_t permits = sem->available_permits();
  {
    // Every heavy permit taken: the reads wait for one.
    std::vector<runtime::SemaphorePermit> held;
    for (std::size_t i = 0; i < permits; ++i) held.push_back(*h.dbf().rt().run(sem->acquire()));
    auto c = h.open("/stream/frames");
    c->send(request("2024-05-01T08:00:00Z", "2024-05-01T08:10:00Z"));
    c->send(request("2024-05-01T08:30:00Z", "2024-05-01T08:40:00Z"));
    c->pump(100ms);
    held.clear();
    // Only the second request's frames: the first read was stopped.
    EXPECT_EQ(drain(h, *c).ids(), (std::vector<std::int64_t>{105, 104, 103, 102, 101}));
    EXPECT_EQ(logs->count(log::Level::info, "Past-day fetch complete"), 1u);

    for (std::size_t i = 0; i < permits; ++i) held.push_back(*h.dbf().rt().run(sem->acquire()));
    c->send(request("2024-05-01T08:00:00Z", "2024-05-01T08:10:00Z"));
    c->pump(100ms);
    c->close();
    ASSERT_TRUE(eventually([&] { return h.ws_count() == 0; }));
  }
  // The connection's read went with it: no fetch runs once the permits are back.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(sem->available_permits(), permits);
  EXPECT_EQ(logs->count(log::Level::info, "Past-day fetch complete"), 1u);
  EXPECT_EQ(logs->count("Past-day fetch failed"), 0u);
}

TEST(FrameStream, AClientThatClosesEndsTheReceivingHalfAndFreesItsSlotAtOnce) {
  vistrel::testing::ScopedLogCapture logs;
  StreamsHarness h;
  const std::size_t subscribers = h.cache().subscriber_count();
  auto c = h.open("/stream/frames");
  ASSERT_TRUE(eventually([&] { return h.cache().subscriber_count() == subscribers + 2; }));
  c->drop();
  EXPECT_TRUE(eventually([&] { return h.ws_count() == 0; }));
  EXPECT_EQ(logs->count(log::Level::debug, "receive handle completed"), 1u);
  EXPECT_TRUE(eventually([&] { return h.cache().subscriber_count() == subscribers; }));
}

}  // namespace
}  // namespace vistrel::engine::routes::test
