// GET /experimental/validate/media with real ffmpeg and lavfi-made files.
#include <fstream>

#include "vistrel/core/ffmpeg/locator.hpp"

#include "../route_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

namespace fs = std::filesystem;

std::string encoded(const std::string& path) {
  CURL* c = curl_easy_init();
  char* e = curl_easy_escape(c, path.c_str(), static_cast<int>(path.size()));
  std::string out(e);
  curl_free(e);
  curl_easy_cleanup(c);
  return out;
}

TEST(ValidateMediaRoute, AnswersPerFile) {
  RouteHarness h(false);
  auto dir = h.data_dir();
  auto mp4 = (dir / "clip.mp4").string(), jpg = (dir / "still.jpg").string(), cut = (dir / "cut.mp4").string();
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=duration=2:size=96x64:rate=10 -pix_fmt yuv420p '" +
                         mp4 + "' && ffmpeg -v error -y -f lavfi -i testsrc=size=96x64 -frames:v 1 '" + jpg + "'")
                            .c_str()),
            0);
  {
    std::ifstream in(mp4, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  }
  auto missing = (dir / "nope.mp4").string();
  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {mp4, 200, R"({"status":"valid media file"})"},
      {jpg, 200, R"({"status":"valid media file"})"},
      {missing, 417, R"({"status":"media file does not exist: )" + missing + "\"}"},
      {cut, 417, R"({"status":"invalid media file: )" + cut + "\"}"},
      {"", 417, R"({"status":"media file does not exist: "})"},
  };
  for (const auto& c : cases) {
    auto r = h.get("/experimental/validate/media?file_path=" + encoded(c.path));
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body);
  }
  auto no_param = h.get("/experimental/validate/media");
  EXPECT_EQ(no_param.status, 400);
  EXPECT_TRUE(no_param.body.starts_with("Failed to deserialize query string: ")) << no_param.body;

  auto found = core::ffmpeg::ffmpeg_path_cached();
  core::ffmpeg::set_ffmpeg_path_cached(std::nullopt);
  auto none = h.get("/experimental/validate/media?file_path=" + encoded(mp4));
  core::ffmpeg::set_ffmpeg_path_cached(found);
  EXPECT_EQ(none.status, 417);
  EXPECT_EQ(none.body, R"({"status":"failed to find ffmpeg path"})");
}

}  // namespace
}  // namespace vistrel::engine::routes::test
