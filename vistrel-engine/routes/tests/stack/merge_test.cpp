// Merging video files over HTTP with the real ffmpeg.
#include <fstream>

#include "vistrel/core/process.hpp"

#include "../../src/frame_data/frame_data_impl.hpp"
#include "../route_harness.hpp"

using namespace vistrel;
using namespace vistrel::engine;
using routes::test::ServerHarness;
namespace fs = std::filesystem;

namespace {

// A one-second 5 fps test clip (the format named: some test names end oddly).
void make_clip(const fs::path& p) {
  auto out = core::run(core::Command("ffmpeg").args({"-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5",
                                                     "-t", "1", "-c:v", "mpeg4", "-f", "mp4", "-y", p.string()}));
  ASSERT_TRUE(out && out->status.success()) << (out ? out->stderr_data : out.error().to_string());
}

std::int64_t frame_count(const std::string& p) {
  auto out = core::run(core::Command("ffprobe").args({"-v", "error", "-count_frames", "-select_streams", "v:0",
                                                      "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", p}));
  if (!out || !out->status.success()) return -1;
  return std::stoll(out->stdout_data);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

}  // namespace

TEST(MergeRoute, JoinsClipsAndSkipsUnsafePaths) {
  ServerHarness h;
  auto dir = h.data_dir() / "in";
  fs::create_directories(dir);
  auto a = dir / "a.mp4", quoted = dir / "it's.mp4", newline = dir / "x.mp4\nfile 'a.mp4";
  make_clip(a);
  make_clip(quoted);
  make_clip(newline);
  // A regular file that does not decode fails the media check.
  auto junk = dir / "junk.mp4";
  std::ofstream(junk) << "not a video";
  nlohmann::json body = {
      {"video_paths",
       {a.string(), newline.string(), (dir / "missing.mp4").string(), junk.string(), quoted.string(), dir.string()}}};
  auto logs = db::test::capture_logs();
  auto r = h.post("/experimental/frames/merge", body.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  // The newline path is logged escaped, never as a line of its own.
  EXPECT_EQ(logs->count("x.mp4\nfile 'a.mp4"), 0u);
  EXPECT_EQ(logs->count("invalid file in merging, skipping: invalid media file: \""), 1u);
  vistrel::log::install(nullptr);
  std::string out = r.json()["video_path"];
  EXPECT_TRUE(out.starts_with((h.data_dir() / "videos" / "output_").string())) << out;
  EXPECT_EQ(frame_count(out), 10);  // two clips of five frames: the newline path and the junk were left out

  auto again = h.post("/experimental/frames/merge", nlohmann::json{{"video_paths", {a.string()}}}.dump());
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_NE(again.json()["video_path"], out);
  // Only the merged files remain: no list file is kept.
  auto names = names_in(h.data_dir() / "videos");
  ASSERT_EQ(names.size(), 2u);
  for (const auto& n : names) EXPECT_TRUE(n.starts_with("output_") && n.ends_with(".mp4")) << n;
}

TEST(MergeRoute, NothingToMergeIsFfmpegsFailure) {
  ServerHarness h;
  auto r = h.post("/experimental/frames/merge", R"({"video_paths":[]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.json()["error"].get<std::string>().starts_with("ffmpeg failed to merge videos. error: ")) << r.body;
  EXPECT_EQ(names_in(h.data_dir() / "videos"), std::vector<std::string>{});
}

TEST(MergeRoute, ListLinesEscapeQuotes) {
  EXPECT_EQ(routes::content::concat_list_line("/tmp/it's.mp4"), "file 'file:/tmp/it'\\''s.mp4'\n");
  EXPECT_FALSE(routes::content::check_merge_input("/tmp/a\rb"));
  EXPECT_FALSE(routes::content::check_merge_input("/dev/null"));
}
