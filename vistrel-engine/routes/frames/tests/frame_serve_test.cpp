// Frame source lookup end to end: snapshots, a real H.265 chunk, remote frames, lost files and
// their neighbours, the path cache and the coded error replies.
#include <functional>

#include "vistrel/core/process.hpp"

#include "frames_fixture.hpp"

namespace vistrel::engine::routes::frames::test {
namespace {

const std::array<Rgb, 10> kColours{{{230, 20, 20},
                                    {20, 200, 20},
                                    {20, 20, 230},
                                    {230, 230, 20},
                                    {20, 220, 220},
                                    {220, 20, 220},
                                    {240, 240, 240},
                                    {10, 10, 10},
                                    {128, 128, 128},
                                    {240, 140, 20}}};

class FrameServe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    core::ffmpeg::set_ffmpeg_path_cached(std::filesystem::path("/usr/bin/ffmpeg"));
    media_ = new TempDir();
    for (std::size_t i = 0; i < kColours.size(); ++i)
      write_jpeg(media_->path() / fmt::format("c{:02}.jpg", i), solid_image(64, 64, kColours[i]));
    // Ten frames, one colour each, at 1 fps, fragmented MP4.
    auto out = core::run(
        core::Command("/usr/bin/ffmpeg")
            .args({"-v", "error", "-y", "-framerate", "1", "-i", (media_->path() / "c%02d.jpg").string(), "-c:v",
                   "libx265", "-x265-params", "log-level=error:keyint=1", "-pix_fmt", "yuv420p", "-movflags",
                   "frag_keyframe+empty_moov+default_base_moof", "-tag:v", "hvc1", chunk_path()}));
    ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_data : out.error().to_string());
    write_file(media_->path() / "small.mp4", std::string(1023, 'x'));
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }
  static std::string chunk_path() { return (media_->path() / "chunk.mp4").string(); }
  static std::string small_chunk() { return (media_->path() / "small.mp4").string(); }
  static std::string colour_jpeg(std::size_t i) { return (media_->path() / fmt::format("c{:02}.jpg", i)).string(); }

  static TempDir* media_;
};
TempDir* FrameServe::media_ = nullptr;

struct ReplyCase {
  std::string name;
  std::function<void(FrameWorld&)> setup;
  std::int64_t frame_id;
  bool redact;
  std::uint16_t status;
  std::string body;           // exact JSON body, or "" for an image
  std::optional<Rgb> colour;  // the image's colour
  std::string log_line = {};  // a log line the reply must leave
};

TEST_F(FrameServe, OneReplyPerSourceKindAndEdgeCase) {
  const std::string missing = "/nonexistent/lost.jpg";
  std::vector<ReplyCase> cases = {
      {"snapshot", [](FrameWorld& w) { w.add_frame(10, colour_jpeg(0)); }, 10, false, 200, "", kColours[0],
       "Snapshot frame 10 served in"},
      {"no frame row, ocr rows present", [](FrameWorld& w) { w.add_ocr(7, "[]"); }, 7, false, 404,
       R"({"error":"Frame not found","frame_id":7})"},
      {"empty snapshot path reads the chunk",
       [](FrameWorld& w) {
         w.add_chunk(1, chunk_path());
         w.add_frame(10, std::string(), 1, 3);
       },
       10, false, 200, "", kColours[3], "Frame 10 extracted in"},
      {"cloud:// of 8 bytes is remote",
       [](FrameWorld& w) {
         w.add_chunk(1, "cloud://");
         w.add_frame(10, std::nullopt, 1, 0);
         w.add_ocr(10, R"([{"text":"hi"}])");
       },
       10, false, 404,
       R"({"accessibility_text":"a11y text 10","error":"Frame is on a remote device","error_type":"remote_device","frame_id":10,"ocr_text":"[{\"text\":\"hi\"}]","timestamp":"2026-03-01T10:00:00Z"})"},
      {"remote with redaction withholds stored texts",
       [](FrameWorld& w) {
         w.add_frame(10, "cloud://device/f.jpg");
         w.add_ocr(10, R"([{"text":"a@b.com"}])");
       },
       10, true, 404,
       R"({"accessibility_text":null,"error":"Frame is on a remote device","error_type":"remote_device","frame_id":10,"ocr_text":null,"timestamp":"2026-03-01T10:00:00Z"})"},
      {"cloud:/ of 7 bytes is a local path", [](FrameWorld& w) { w.add_frame(10, "cloud:/"); }, 10, false, 404,
       R"({"error":"Snapshot file missing and no nearby frame available","error_type":"snapshot_missing","frame_id":10})"},
      {"lost snapshot, three lost before it, a good one after",
       [&](FrameWorld& w) {
         for (int id = 1; id <= 3; ++id) w.add_frame(id, missing);
         w.add_frame(4, missing);
         w.add_frame(5, colour_jpeg(5));
       },
       4, false, 200, "", kColours[5], "Frame 4 unavailable, serving nearest snapshot 5 (forward)"},
      {"a fourth frame before is never tried",
       [&](FrameWorld& w) {
         w.add_frame(1, colour_jpeg(1));
         for (int id = 2; id <= 5; ++id) w.add_frame(id, missing);
       },
       5, false, 404,
       R"({"error":"Snapshot file missing and no nearby frame available","error_type":"snapshot_missing","frame_id":5})"},
      {"remote and empty-path neighbours are skipped",
       [&](FrameWorld& w) {
         w.add_frame(1, colour_jpeg(2));
         w.add_frame(2, "cloud://x/y.jpg");
         w.add_frame(3, std::string());
         w.add_frame(4, missing);
       },
       4, false, 200, "", kColours[2], "Frame 4 unavailable, serving nearest snapshot 1 (backward)"},
      {"1023-byte chunk is corrupted",
       [](FrameWorld& w) {
         w.add_chunk(1, small_chunk());
         w.add_frame(10, std::nullopt, 1, 0);
       },
       10, false, 410,
       fmt::format(
           R"({{"details":"VIDEO_CORRUPTED: file too small (1023 bytes) {0}","error":"Frame unavailable - video file corrupted or missing","error_type":"video_corrupted","file_path":"{0}","frame_id":10}})",
           small_chunk())},
      {"missing chunk file",
       [](FrameWorld& w) {
         w.add_chunk(1, "/nonexistent/chunk.mp4");
         w.add_frame(10, std::nullopt, 1, 0);
       },
       10, false, 410,
       R"({"details":"VIDEO_NOT_FOUND: /nonexistent/chunk.mp4","error":"Frame unavailable - video file corrupted or missing","error_type":"video_corrupted","file_path":"/nonexistent/chunk.mp4","frame_id":10})"},
      {"a 1023-byte video neighbour is skipped for the real chunk",
       [&](FrameWorld& w) {
         w.add_chunk(1, chunk_path());
         w.add_chunk(2, small_chunk());
         w.add_frame(1, std::nullopt, 1, 8);
         w.add_frame(2, std::nullopt, 2, 0);
         w.add_frame(3, missing);
       },
       3, false, 200, "", kColours[8], "Frame 3 unavailable, serving nearest frame 1 (backward)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameWorld w;
    auto logs = db::test::capture_logs();
    c.setup(w);
    Response r = w.get(c.frame_id, c.redact);
    std::string body = body_of(w.rt(), r);
    EXPECT_EQ(r.status, c.status);
    if (c.body.empty()) {
      EXPECT_EQ(header(r, "content-type"), "image/jpeg");
      EXPECT_EQ(header(r, "cache-control"), "public, max-age=604800");
      ASSERT_TRUE(c.colour);
      Rgb got = centre_colour(body);
      EXPECT_TRUE(near(got, *c.colour)) << got.r << "," << got.g << "," << got.b;
    } else {
      EXPECT_EQ(header(r, "content-type"), "application/json");
      EXPECT_EQ(body, c.body);
    }
    if (!c.log_line.empty()) {
      EXPECT_EQ(logs->count(c.log_line), 1u) << c.log_line;
    }
    vistrel::log::install(nullptr);
  }
}

TEST_F(FrameServe, ChunkOffsetsGiveTheirColoursAndClampPastTheEnd) {
  FrameWorld w;
  w.add_chunk(1, chunk_path());
  const std::vector<std::pair<std::int64_t, std::size_t>> offsets{{0, 0}, {5, 5}, {9, 9}, {40, 9}};
  for (auto [offset, colour] : offsets) {
    SCOPED_TRACE(offset);
    std::int64_t id = 100 + offset;
    w.add_frame(id, std::nullopt, 1, offset);
    Response r = w.get(id);
    ASSERT_EQ(r.status, 200) << r.bytes();
    Rgb got = centre_colour(body_of(w.rt(), r));
    EXPECT_TRUE(near(got, kColours[colour])) << got.r << "," << got.g << "," << got.b;
  }
  // Each extraction is remembered under its frame id.
  auto g = w.state()->frame_source_cache->try_lock();
  ASSERT_TRUE(g);
  for (std::int64_t id : {100, 105, 109, 140}) EXPECT_TRUE(g->get(id)) << id;
}

TEST_F(FrameServe, VideoNeighbourIsCachedUnderItsOwnId) {
  FrameWorld w;
  w.add_chunk(1, chunk_path());
  w.add_frame(1, std::nullopt, 1, 2);
  w.add_frame(2, "/nonexistent/lost.jpg");
  Response r = w.get(2);
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(near(centre_colour(body_of(w.rt(), r)), kColours[2]));
  auto g = w.state()->frame_source_cache->try_lock();
  EXPECT_TRUE(g->get(1));
  EXPECT_FALSE(g->get(2));
}

TEST_F(FrameServe, PathCacheServesFreshEntriesOnlyAndNeverWaits) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  FrameWorld w(clock);
  auto logs = db::test::capture_logs();
  w.add_frame(10, colour_jpeg(1));
  ASSERT_EQ(w.get(10).status, 200);
  EXPECT_EQ(logs->count("Snapshot frame 10 served in"), 1u);

  // Served from the cache even once the row is gone, until the cache is cleared.
  w.sql("DELETE FROM frames WHERE id = 10");
  clock->advance(std::chrono::seconds(1799));
  EXPECT_EQ(w.get(10).status, 200);
  EXPECT_EQ(logs->count("Cache hit for frame_id: 10."), 1u);
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(w.get(10).status, 404);  // 1800 s: removed, the database asked
  {
    auto g = w.state()->frame_source_cache->try_lock();
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->get(10));
  }

  // A cached file that is gone is evicted and the database asked.
  w.add_frame(11, colour_jpeg(2));
  {
    auto g = w.state()->frame_source_cache->try_lock();
    g->put(11, "/nonexistent/gone.jpg", clock->now());
  }
  Response r = w.get(11);
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(near(centre_colour(body_of(w.rt(), r)), kColours[2]));
  EXPECT_EQ(logs->count("Cache stale for frame_id: 11 (file gone), evicting"), 1u);

  // A held lock is skipped, not waited for, and nothing is stored.
  w.add_frame(12, colour_jpeg(3));
  {
    auto held = w.state()->frame_source_cache->try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(w.get(12).status, 200);
    EXPECT_EQ(logs->count("Cache lock contention for frame_id: 12"), 1u);
    EXPECT_FALSE(held->get(12));
  }

  // clear() drops everything (frame deletion and media eviction call it).
  ASSERT_EQ(w.get(12).status, 200);
  w.state()->frame_source_cache->clear();
  auto g = w.state()->frame_source_cache->try_lock();
  EXPECT_EQ(g->size(), 0u);
  vistrel::log::install(nullptr);
}

TEST_F(FrameServe, RedactedRequestsNeitherReadNorWriteTheCache) {
  FrameWorld w;
  auto logs = db::test::capture_logs();
  w.add_frame(10, colour_jpeg(4));
  w.add_chunk(1, chunk_path());
  w.add_frame(11, std::nullopt, 1, 2);
  for (std::int64_t id : {10, 11}) {
    Response r = w.get(id, true);
    EXPECT_EQ(r.status, 200);
  }
  EXPECT_EQ(logs->count("Cache "), 0u);
  auto g = w.state()->frame_source_cache->try_lock();
  EXPECT_EQ(g->size(), 0u);
  vistrel::log::install(nullptr);
}

TEST_F(FrameServe, LruDropsTheLeastRecentlyUsedAndReplaceRestartsAge) {
  auto clock = std::make_shared<runtime::VirtualClock>();
  FramePathCache cache(1000, clock);
  auto g = cache.try_lock();
  for (std::int64_t id = 1; id <= 1000; ++id) g->put(id, "p", clock->now());
  EXPECT_TRUE(g->get(1));  // 1 is now the most recent; 2 the least
  g->put(1001, "p", clock->now());
  EXPECT_EQ(g->size(), 1000u);
  EXPECT_FALSE(g->get(2));
  EXPECT_TRUE(g->get(1));
  clock->advance(std::chrono::seconds(1000));
  g->put(1, "q", clock->now());
  clock->advance(std::chrono::seconds(1000));
  auto e = g->get(1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->path, "q");
  EXPECT_TRUE(cache.is_fresh(*e));
  EXPECT_FALSE(cache.is_fresh(*g->get(3)));
  EXPECT_FALSE(cache.try_lock());  // busy while `g` holds it
}

TEST_F(FrameServe, DatabaseErrorIsReported) {
  FrameWorld w;
  w.rt().run(w.db()->close());
  Response r = w.get(10);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.bytes().starts_with(R"({"error":"Database error: )")) << r.bytes();
  EXPECT_TRUE(r.bytes().ends_with(R"(","frame_id":10})")) << r.bytes();
}

TEST_F(FrameServe, PlainFileReplies) {
  FrameWorld w;
  Response missing = w.rt().run(serve_frame_file("/nonexistent/x.jpg"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.bytes(), R"x({"error":"Failed to open file: No such file or directory (os error 2)"})x");
  auto locked = w.dir().path() / "locked.jpg";
  write_file(locked, "x");
  ::chmod(locked.c_str(), 0);
  if (::geteuid() != 0) {
    Response denied = w.rt().run(serve_frame_file(locked.string()));
    EXPECT_EQ(denied.status, 500);
  }
  Response dir = w.rt().run(serve_frame_file(w.dir().path().string()));
  EXPECT_EQ(dir.status, 500);
  // Bodies longer than one read come through whole.
  std::string big(10000, 'z');
  write_file(w.dir().path() / "big.bin", big);
  Response r = w.rt().run(serve_frame_file((w.dir().path() / "big.bin").string()));
  EXPECT_EQ(body_of(w.rt(), r), big);
}

}  // namespace
}  // namespace vistrel::engine::routes::frames::test
