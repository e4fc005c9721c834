// Builds a small frame fixture (snapshot JPEGs, a 10-frame H.265 fragmented MP4, a "cloud://"
// chunk, a lost snapshot with a neighbour, a 1023-byte chunk), serves every frame through the
// frame lookup and writes each reply to DIR/out/ (frame_<id>.jpg, or frame_<id>.json for JSON
// replies). Exit 0 when every reply has the expected status.
//
//   frame_serve_e2e [--keep DIR]     (without --keep a temp folder is used and removed)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <stdlib.h>

#include "vistrel/core/ffmpeg/locator.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/engine/routes/frames/frames.hpp"
#include "vistrel/engine/server/frame_path_cache.hpp"
#include "vistrel/engine/video_utils/image.hpp"
#include "vistrel/engine/video_utils/video_utils.hpp"
#include "vistrel/runtime/runtime.hpp"

namespace fs = std::filesystem;
using namespace vistrel;
using engine::server::Response;

namespace {

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

engine::video_utils::RgbaImage solid(int r, int g, int b) {
  engine::video_utils::RgbaImage img;
  img.width = 64;
  img.height = 64;
  img.pixels.resize(64 * 64 * 4);
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = static_cast<std::uint8_t>(r);
    img.pixels[i + 1] = static_cast<std::uint8_t>(g);
    img.pixels[i + 2] = static_cast<std::uint8_t>(b);
    img.pixels[i + 3] = 255;
  }
  return img;
}

struct Row {
  std::int64_t id;
  std::uint16_t status;
  std::string what;
};

boost::asio::awaitable<int> run(fs::path dir) {
  const int colours[10][3] = {{230, 20, 20},  {20, 200, 20},   {20, 20, 230}, {230, 230, 20},  {20, 220, 220},
                              {220, 20, 220}, {240, 240, 240}, {10, 10, 10},  {128, 128, 128}, {240, 140, 20}};
  fs::create_directories(dir / "media");
  fs::create_directories(dir / "out");
  for (int i = 0; i < 10; ++i) {
    auto jpeg = engine::video_utils::encode_jpeg(solid(colours[i][0], colours[i][1], colours[i][2]), 90);
    write_file(dir / "media" / fmt::format("c{:02}.jpg", i), *jpeg);
  }
  std::string chunk = (dir / "media" / "chunk.mp4").string();
  auto made = core::run(core::Command("/usr/bin/ffmpeg")
                            .args({"-v", "error", "-y", "-framerate", "1", "-i", (dir / "media" / "c%02d.jpg").string(),
                                   "-c:v", "libx265", "-x265-params", "log-level=error:keyint=1", "-pix_fmt", "yuv420p",
                                   "-movflags", "frag_keyframe+empty_moov+default_base_moof", chunk}));
  if (!made || !made->status.success()) {
    std::fprintf(stderr, "could not build the H.265 chunk\n");
    co_return 1;
  }
  std::string small = (dir / "media" / "small.mp4").string();
  write_file(small, std::string(1023, 'x'));

  std::string db_path = (dir / "db.sqlite").string();
  fs::remove(db_path);
  auto cfg = db::db_config_for_tier("low");
  cfg.integrity_check_delay = std::chrono::hours(24);
  auto opened = co_await db::DatabaseManager::open(db_path, cfg);
  if (!opened) {
    std::fprintf(stderr, "database: %s\n", opened.error().to_string().c_str());
    co_return 1;
  }
  auto dbm = *opened;
  {
    auto raw = db::Connection::open(db_path);
    auto sql = [&](const std::string& s) {
      auto r = raw->execute_batch(s);
      if (!r) std::fprintf(stderr, "%s: %s\n", s.c_str(), r.error().to_string().c_str());
    };
    auto frame = [&](std::int64_t id, std::string snap, std::string chunk_id, std::int64_t offset) {
      sql(
          fmt::format("INSERT INTO frames(id, video_chunk_id, offset_index, timestamp, snapshot_path) VALUES "
                      "({}, {}, {}, '2026-03-01T10:00:00.000000+00:00', {})",
                      id, chunk_id, offset, snap));
    };
    sql(
        fmt::format("INSERT INTO video_chunks(id, file_path) VALUES (1, '{}'), (2, 'cloud://device/chunk.mp4'), "
                    "(3, '{}')",
                    chunk, small));
    for (int i = 0; i < 3; ++i)
      frame(1 + i, fmt::format("'{}'", (dir / "media" / fmt::format("c{:02}.jpg", i)).string()), "NULL", 0);
    for (int i = 0; i < 10; ++i) frame(10 + i, "NULL", "1", i);
    frame(20, "NULL", "1", 40);
    frame(30, "NULL", "2", 0);
    frame(40, "'/nonexistent/lost.jpg'", "NULL", 0);
    frame(41, fmt::format("'{}'", (dir / "media" / "c05.jpg").string()), "NULL", 0);
    frame(50, "NULL", "3", 0);
  }
  auto state = std::make_shared<engine::server::AppState>();
  state->db = dbm;
  state->data_dir = dir.string();
  state->video_quality = "medium";
  state->frame_extraction_permits = std::make_shared<runtime::Semaphore>(3);
  state->frame_source_cache = std::make_shared<engine::FramePathCache>();

  std::vector<Row> rows{{1, 200, "snapshot"},
                        {2, 200, "snapshot"},
                        {3, 200, "snapshot"},
                        {10, 200, "chunk offset 0"},
                        {15, 200, "chunk offset 5"},
                        {19, 200, "chunk offset 9"},
                        {20, 200, "offset 40, clamped"},
                        {30, 404, "remote device"},
                        {40, 200, "lost, neighbour"},
                        {50, 200, "1023-byte chunk, nbr"},
                        {999, 404, "no such frame"}};
  int failures = 0;
  for (const auto& row : rows) {
    Response r =
        co_await engine::routes::frames::serve_frame_by_id(row.id, false, state, state->frame_source_cache->now());
    std::string body = r.bytes();
    if (auto* s = std::get_if<engine::server::StreamBody>(&r.body)) {
      body.clear();
      while (auto piece = co_await s->next()) body += *piece;
    }
    bool json = r.headers.get("content-type") == std::optional<std::string_view>("application/json");
    fs::path out = dir / "out" / fmt::format("frame_{}.{}", row.id, json ? "json" : "jpg");
    write_file(out, body);
    bool ok = r.status == row.status;
    failures += !ok;
    std::printf("%-6lld %-22s %3u %s %s\n", static_cast<long long>(row.id), row.what.c_str(), r.status,
                ok ? "ok  " : "FAIL", out.string().c_str());
  }
  co_await dbm->close();
  std::printf("%zu passed, %d failed\n", rows.size() - failures, failures);
  co_return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> keep;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else {
      std::fprintf(stderr, "usage: frame_serve_e2e [--keep DIR]\n");
      return 2;
    }
  }
  fs::path dir;
  if (keep) {
    dir = *keep;
  } else {
    std::string tmpl = (fs::temp_directory_path() / "vistrel-frames-e2e-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  core::ffmpeg::set_ffmpeg_path_cached(fs::path("/usr/bin/ffmpeg"));
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  auto rt = runtime::Runtime::create(std::move(o));
  if (!rt) return 1;
  auto code = (*rt)->block_on(run(dir));
  rt->reset();
  if (!keep) fs::remove_all(dir);
  return code ? *code : 1;
}
