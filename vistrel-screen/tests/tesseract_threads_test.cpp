// Runs without OMP_THREAD_LIMIT in the environment: recognition must stay on the calling thread
// by itself, since `record` is started without it.
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/sck_capture/png.hpp"
#include "vistrel/screen/ocr.hpp"

#include "text_fixture.hpp"

using namespace vistrel;

namespace {

std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

TEST(TesseractThreads, RecognitionStartsNoOtherThreads) {
  ASSERT_EQ(std::getenv("OMP_THREAD_LIMIT"), nullptr) << "this suite must run without OMP_THREAD_LIMIT";
  const std::string png = vistrel::testing::source_dir() + "/vistrel-screen/tests/fixtures/text_1280x720.png";
  auto frame = sck_capture::read_png_rgba(png);
  ASSERT_TRUE(frame) << frame.error();
  auto backend = screen::make_tesseract_backend();
  const std::vector<core::Language> langs{core::Language::English};

  // Twice on two pool-like threads: OpenMP keeps a thread's team threads until that thread ends,
  // so they are counted while the recognising thread is still alive.
  for (int round = 0; round < 2; ++round) {
    std::size_t before = 0, after = 0;
    std::string text;
    std::thread worker([&] {
      before = process_threads();
      text = screen::recognize_text_with(*backend, screen::image_view(*frame), langs).text;
      after = process_threads();
    });
    worker.join();
    EXPECT_NE(text.find("Quarterly"), std::string::npos) << text;
    EXPECT_EQ(after, before) << "round " << round;
  }
}

// Calls from several threads at once all run, one after another, on the backend's own thread:
// each gets its own page's text, and the backend goes away cleanly from a thread of the caller's.
TEST(TesseractThreads, CallsFromManyThreadsAtOnceEachGetTheirText) {
  const std::string png = vistrel::testing::source_dir() + "/vistrel-screen/tests/fixtures/text_1280x720.png";
  auto frame = sck_capture::read_png_rgba(png);
  ASSERT_TRUE(frame) << frame.error();
  const std::vector<core::Language> langs{core::Language::English};
  auto backend = screen::make_tesseract_backend();
  const std::string alone = screen::recognize_text_with(*backend, screen::image_view(*frame), langs).text;
  ASSERT_NE(alone.find("Quarterly"), std::string::npos) << alone;

  constexpr int kCallers = 3;
  std::vector<std::string> texts(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      texts[static_cast<std::size_t>(i)] =
          screen::recognize_text_with(*backend, screen::image_view(*frame), langs).text;
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& t : texts) EXPECT_EQ(t, alone);
  std::thread([b = std::move(backend)]() mutable { b.reset(); }).join();
}
