#pragma once
// Shared pieces of the frame serving suites: a database with frame rows, an AppState around it,
// solid-colour JPEGs, reply bodies and colours, and ffmpeg/ffprobe shim scripts.
#include <array>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vistrel/core/ffmpeg/locator.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/engine/routes/frames/frames.hpp"
#include "vistrel/engine/server/frame_path_cache.hpp"
#include "vistrel/engine/video_utils/image.hpp"
#include "vistrel/engine/video_utils/video_utils.hpp"

namespace vistrel::engine::routes::frames::test {

using db::test::LogCapture;
using db::test::TempDir;
using db::test::TestRuntime;
using server::Response;
namespace fs = std::filesystem;

struct Rgb {
  int r = 0, g = 0, b = 0;
};

inline video_utils::RgbaImage solid_image(std::uint32_t w, std::uint32_t h, Rgb c) {
  video_utils::RgbaImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = static_cast<std::uint8_t>(c.r);
    img.pixels[i + 1] = static_cast<std::uint8_t>(c.g);
    img.pixels[i + 2] = static_cast<std::uint8_t>(c.b);
    img.pixels[i + 3] = 255;
  }
  return img;
}

inline void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

inline void write_jpeg(const fs::path& p, const video_utils::RgbaImage& img) {
  auto bytes = video_utils::encode_jpeg(img, 90);
  if (!bytes) throw std::runtime_error(bytes.error());
  write_file(p, *bytes);
}

// The whole body of a reply (bytes or a stream).
inline std::string body_of(TestRuntime& rt, Response& r) {
  if (auto* s = std::get_if<server::StreamBody>(&r.body)) {
    auto collect = [](server::BodyProducer next) -> boost::asio::awaitable<std::string> {
      std::string out;
      while (auto piece = co_await next()) out += *piece;
      co_return out;
    };
    return rt.run(collect(s->next));
  }
  return r.bytes();
}

inline Rgb centre_colour(const std::string& jpeg) {
  auto img = video_utils::decode_image(jpeg);
  if (!img) return {-1, -1, -1};
  std::size_t i = (std::size_t{img->height / 2} * img->width + img->width / 2) * 4;
  return {img->pixels[i], img->pixels[i + 1], img->pixels[i + 2]};
}

inline bool near(Rgb a, Rgb b, int tol = 40) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

inline std::string header(const Response& r, std::string_view name) {
  auto v = r.headers.get(name);
  return v ? std::string(*v) : std::string("<none>");
}

// A database in a temp folder plus an AppState over it.
class FrameWorld {
 public:
  explicit FrameWorld(std::shared_ptr<runtime::Clock> cache_clock = nullptr) {
    db_path_ = dir_.file("db.sqlite");
    db_ = db::test::open_db(rt_, db_path_);
    raw_ = std::make_unique<db::Connection>(db::test::open_raw(db_path_, false));
    state_ = std::make_shared<server::AppState>();
    state_->db = db_;
    state_->data_dir = dir_.path().string();
    state_->video_quality = "medium";
    state_->frame_extraction_permits = std::make_shared<runtime::Semaphore>(3);
    state_->frame_source_cache = std::make_shared<FramePathCache>(FramePathCache::kCapacity, std::move(cache_clock));
    video_utils::set_frame_folder_data_dir(dir_.path());
  }
  ~FrameWorld() {
    raw_.reset();
    state_.reset();
    if (db_) rt_.run(db_->close());
  }

  void sql(const std::string& s) { db::test::exec(*raw_, s); }
  std::int64_t add_chunk(std::int64_t id, const std::string& path) {
    sql(fmt::format("INSERT INTO video_chunks(id, file_path) VALUES ({}, '{}')", id, path));
    return id;
  }
  // `snapshot`: nullopt for NULL.
  void add_frame(std::int64_t id, std::optional<std::string> snapshot, std::optional<std::int64_t> chunk = {},
                 std::int64_t offset = 0) {
    sql(fmt::format(
        "INSERT INTO frames(id, video_chunk_id, offset_index, timestamp, snapshot_path, accessibility_text) "
        "VALUES ({}, {}, {}, '2026-03-01T10:00:00.000000+00:00', {}, 'a11y text {}')",
        id, chunk ? std::to_string(*chunk) : "NULL", offset, snapshot ? "'" + *snapshot + "'" : "NULL", id));
  }
  void add_ocr(std::int64_t frame_id, std::optional<std::string> text_json) {
    std::string v = "NULL";
    if (text_json) {
      v = "'";
      for (char c : *text_json) v += c == '\'' ? std::string("''") : std::string(1, c);
      v += "'";
    }
    sql(fmt::format("INSERT INTO ocr_text(frame_id, text, text_json) VALUES ({}, 'x', {})", frame_id, v));
  }

  Response get(std::int64_t id, bool redact = false) {
    return rt_.run(serve_frame_by_id(id, redact, state_, state_->frame_source_cache->now()));
  }

  TestRuntime& rt() { return rt_; }
  const TempDir& dir() const { return dir_; }
  std::shared_ptr<server::AppState> state() const { return state_; }
  std::shared_ptr<db::DatabaseManager> db() const { return db_; }

 private:
  TempDir dir_;
  TestRuntime rt_;
  std::string db_path_;
  std::shared_ptr<db::DatabaseManager> db_;
  std::unique_ptr<db::Connection> raw_;
  std::shared_ptr<server::AppState> state_;
};

inline void make_executable(const fs::path& p, const std::string& script) {
  write_file(p, script);
  ::chmod(p.c_str(), 0755);
}

}  // namespace vistrel::engine::routes::frames::test
