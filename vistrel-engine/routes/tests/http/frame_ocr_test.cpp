// POST /frames/:frame_id/ocr with real Tesseract on rendered words and real ffmpeg chunks.
#include <thread>

#include <fmt/format.h>

#include "vistrel/engine/video_utils/video_utils.hpp"
#include "vistrel/screen/ocr.hpp"

#include "../route_harness.hpp"

namespace vistrel::engine::routes::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

class FailingOcr final : public screen::OcrBackend {
 public:
  std::string name() const override { return "failing"; }
  std::expected<std::vector<screen::OcrObservation>, screen::OcrBackendError> recognize(
      std::span<const std::uint8_t>, std::uint32_t, std::uint32_t, const screen::OcrRequest&) override {
    return std::unexpected(screen::OcrBackendError{screen::OcrBackendError::Kind::Perform, 7, "engine broke"});
  }
};

class FrameOcrRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = h.data_dir();
    words_png = (d / "words.png").string();
    blank_png = (d / "blank.png").string();
    chunk = (d / "chunk.mp4").string();
    std::string draw =
        fmt::format("drawtext=fontfile={}:text='HELLO WORLD':fontsize=72:fontcolor=black:x=30:y=40", kFont);
    ASSERT_EQ(
        std::system(fmt::format("ffmpeg -v error -y -f lavfi -i color=white:s=640x160 -vf \"{0}\" -frames:v 1 '{1}' && "
                                "ffmpeg -v error -y -f lavfi -i color=white:s=320x120 -frames:v 1 '{2}' && "
                                "ffmpeg -v error -y -f lavfi -i color=white:s=640x160:r=5:d=2 -vf \"{0}\" "
                                "-pix_fmt yuv420p '{3}'",
                                draw, words_png, blank_png, chunk)
                        .c_str()),
        0);
    h.sql(fmt::format(R"SQL(
UPDATE frames SET snapshot_path = '{0}' WHERE id = 5;
UPDATE frames SET snapshot_path = '{1}' WHERE id = 2;
INSERT INTO video_chunks (id, file_path, device_name) VALUES (70, '{2}', 'm');
INSERT INTO frames (id, video_chunk_id, offset_index, timestamp, device_name) VALUES
 (71, 70, 3, '2024-05-03T10:00:00+00:00', 'm'),
 (72, NULL, 0, '2024-05-03T10:00:01+00:00', 'm');
)SQL",
                      words_png, blank_png, chunk));
  }
  std::int64_t ocr_rows(int frame) {
    return h.scalar<std::int64_t>(fmt::format("SELECT count(*) FROM ocr_text WHERE frame_id = {}", frame));
  }
  static bool has_hello(const Reply& r) {
    auto j = r.json();
    for (const auto& p : j["text_positions"])
      if (p["text"].get<std::string>().find("HELLO") != std::string::npos) return true;
    return false;
  }
  RouteHarness h;
  std::string words_png, blank_png, chunk;
};

TEST_F(FrameOcrRoute, ReadsTheSnapshotOnceForConcurrentRequests) {
  ASSERT_EQ(ocr_rows(5), 0);
  Reply a, b;
  std::thread ta([&] { a = h.post("/frames/5/ocr", ""); });
  std::thread tb([&] { b = h.post("/frames/5/text", ""); });
  ta.join();
  tb.join();
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_TRUE(has_hello(a)) << a.body;
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(ocr_rows(5), 1);
  EXPECT_EQ(h.scalar<std::string>("SELECT ocr_engine FROM ocr_text WHERE frame_id = 5"), "AppleNative");
  // Stored words are answered as they are, without OCR.
  auto previous = screen::set_ocr_backend(std::make_shared<FailingOcr>());
  auto again = h.post("/frames/5/ocr", "");
  auto stored = h.post("/frames/1/ocr", "");
  screen::set_ocr_backend(previous);
  EXPECT_EQ(again.body, a.body);
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.json()["text_positions"][0]["text"], "alpha");
}

TEST_F(FrameOcrRoute, FailuresAndEmptyText) {
  auto blank = h.post("/frames/2/ocr", "");
  EXPECT_EQ(blank.status, 200) << blank.body;
  EXPECT_EQ(blank.body, R"({"frame_id":2,"text_positions":[]})");
  EXPECT_EQ(ocr_rows(2), 1);  // only the fixture's unreadable row

  auto missing = h.post("/frames/3/ocr", "");
  EXPECT_EQ(missing.status, 500);
  EXPECT_TRUE(missing.json()["error"].get<std::string>().starts_with("Failed to load image: ")) << missing.body;

  for (std::string id : {"72", "777"}) {
    auto r = h.post("/frames/" + id + "/ocr", "");
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, R"({"error":"Frame not found","frame_id":)" + id + "}");
  }
  EXPECT_EQ(h.post("/frames/abc/ocr", "").status, 400);

  auto previous = screen::set_ocr_backend(std::make_shared<FailingOcr>());
  auto failed = h.post("/frames/5/ocr", "");
  screen::set_ocr_backend(previous);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json()["error"], "OCR failed: engine broke");
  EXPECT_EQ(ocr_rows(5), 0);
}

TEST_F(FrameOcrRoute, FrameInsideAChunkIsExtractedReadAndRemoved) {
  auto folder = video_utils::frame_folder();
  auto count = [&] {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  };
  auto before = count();
  auto r = h.post("/frames/71/ocr", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(has_hello(r)) << r.body;
  EXPECT_EQ(ocr_rows(71), 1);
  EXPECT_EQ(count(), before);
}

}  // namespace
}  // namespace vistrel::engine::routes::test
