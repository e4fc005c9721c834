// POST /export with the real ffmpeg and ffprobe: a meeting of three screen snapshots and one
// microphone chunk becomes an H.264 + AAC file under the data folder's exports folder; output
// paths that would lead elsewhere are refused before anything is written.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "vistrel/db/write_ops.hpp"
#include "vistrel/testing/shell.hpp"

#include "meetings_harness.hpp"

namespace vistrel::engine::routes::meetings::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

const db::UtcTime kTen = db::UtcTime(sys_days(year(2024) / 5 / 1) + 10h);

std::string quote(const std::string& s) { return vistrel::testing::shell_quote(s); }
using vistrel::testing::run_text;
std::optional<std::string> missing_encoder() {
  static const std::string list = run_text("ffmpeg -hide_banner -encoders 2>/dev/null");
  for (const char* e : {"libx264", "aac", "png", "mjpeg"}) {
    if (list.find(std::string(" ") + e + " ") == std::string::npos) return std::string(e);
  }
  return std::nullopt;
}
std::vector<std::string> files_under(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_directory()) out.push_back(it->path().lexically_relative(folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class MeetingExport : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto e = missing_encoder()) GTEST_SKIP() << "ffmpeg -encoders lists no " << *e;
    server_.emplace(dir_.path() / "data");
    fs::create_directories(media_);
    ffmpeg("-f lavfi -i testsrc=size=320x240:rate=1 -frames:v 3 -q:v 5 " + quote((media_ / "snap_%02d.jpg").string()));
    for (int i = 1; i <= 3; ++i) {
      db::InsertSnapshotFrame f;
      f.device_name = "monitor_1";
      f.snapshot_path = (media_ / fmt::format("snap_{:02}.jpg", i)).string();
      f.timestamp = kTen + seconds(i - 1);
      submit(db::WriteOp{std::move(f)});
    }
    const fs::path mic = media_ / "Mic (input)_2024-05-01_10-00-00.mp4";
    ffmpeg("-f lavfi -i sine=frequency=440:duration=3 -c:a aac " + quote(mic.string()));
    submit(db::WriteOp{db::InsertAudioChunk{mic.string(), kTen}});
    meeting_ = s().meeting("2024-05-01T10:00:00+00:00", "2024-05-01T10:00:05+00:00");
  }

  MeetingServer& s() { return *server_; }
  fs::path exports() const { return dir_.path() / "data" / "exports"; }
  void ffmpeg(const std::string& args) {
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y " + args).c_str()), 0) << args;
  }
  void submit(db::WriteOp op) {
    auto r = s().rt().rt().block_on(s().db()->submit(std::move(op)));
    ASSERT_TRUE(r && *r);
  }
  std::string probe(const std::string& file, const std::string& stream) {
    return run_text("ffprobe -v error -select_streams " + stream +
                    " -show_entries stream=codec_name -of default=noprint_wrappers=1 " + quote(file));
  }

  vistrel::testing::TempDir dir_;
  fs::path media_ = dir_.path() / "media";
  std::optional<MeetingServer> server_;
  std::int64_t meeting_ = 0;
};

TEST_F(MeetingExport, MeetingToTheDefaultPathAndRangeToAGivenOne) {
  auto r = s().post("/export", fmt::format(R"({{"meeting_id":{},"start":"not a time"}})", meeting_));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto j = r.json();
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"output_path", "frame_count", "audio_chunk_count", "duration_secs",
                                                  "file_size_bytes"}));
  const auto path = j["output_path"].get<std::string>();
  EXPECT_TRUE(std::regex_match(
      path, std::regex(std::regex_replace(exports().string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                       fmt::format(R"(/meeting_{}_\d{{8}}_\d{{6}}\.mp4)", meeting_))))
      << path;
  EXPECT_EQ(j["frame_count"], 3);
  EXPECT_EQ(j["audio_chunk_count"], 1);
  EXPECT_EQ(j["file_size_bytes"], fs::file_size(path));
  EXPECT_EQ(probe(path, "v:0"), "codec_name=h264\n");
  EXPECT_EQ(probe(path, "a:0"), "codec_name=aac\n");

  // A range, to a relative path (white space around it trimmed) in a new subfolder.
  auto range = s().post("/export", R"({"start":"2024-05-01T09:59:59Z","end":"2024-05-01T10:00:04Z",)"
                                   R"("output_path":"  team/standup.mp4 "})");
  ASSERT_EQ(range.status, 200) << range.body;
  EXPECT_EQ(range.json()["output_path"], (exports() / "team" / "standup.mp4").string());
  EXPECT_EQ(probe((exports() / "team" / "standup.mp4").string(), "v:0"), "codec_name=h264\n");

  // No such meeting: the export engine's chain.
  auto missing = s().post("/export", R"({"meeting_id":999})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(
      missing.body,
      R"({"error":"failed to load meeting 999: no rows returned by a query that expected to return at least one row"})");
}

TEST_F(MeetingExport, PathsOutsideTheExportsFolderAreRefused) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(exports());
  fs::create_directory_symlink(outside, exports() / "linked");
  std::ofstream(outside / "target.mp4") << "kept";
  fs::create_symlink(outside / "target.mp4", exports() / "alias.mp4");
  const std::string folder = exports().string();
  for (const std::string& given :
       std::vector<std::string>{"../x.mp4", "team/../../x.mp4", "/tmp/x.mp4", (outside / "x.mp4").string(), "a.txt",
                                ".mp4", "clip.MP4x", "linked/x.mp4", "alias.mp4", folder + "/"}) {
    SCOPED_TRACE(given);
    auto r = s().post("/export", ordered_json{{"meeting_id", meeting_}, {"output_path", given}}.dump());
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json()["error"], fmt::format("output_path must name a .mp4 file inside {}: {}", folder, given));
  }
  EXPECT_EQ(files_under(outside), (std::vector<std::string>{"target.mp4"}));
  EXPECT_EQ(fs::file_size(outside / "target.mp4"), 4u);
  EXPECT_EQ(files_under(exports()), (std::vector<std::string>{"alias.mp4"}));

  // An absolute path inside the folder is taken as it is.
  auto inside =
      s().post("/export", ordered_json{{"meeting_id", meeting_}, {"output_path", folder + "/abs.mp4"}}.dump());
  ASSERT_EQ(inside.status, 200) << inside.body;
  EXPECT_EQ(inside.json()["output_path"], folder + "/abs.mp4");
}

}  // namespace
}  // namespace vistrel::engine::routes::meetings::test
