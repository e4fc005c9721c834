// The merged-audio rewrite through the real ffmpeg: the chunk is replaced in one rename and
// never left without audio.
#include "vistrel/audio/audio_manager/merged_rewrite.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/audio/utils/ffmpeg.hpp"
#include "vistrel/testing/temp_dir.hpp"

#include "transcription_support.hpp"

namespace {

using namespace std::chrono;
using vistrel::audio::encode_audio_chunk;
using vistrel::audio::read_audio_file_16k;
using vistrel::audio::audio_manager::merged_temp_path;
using vistrel::audio::audio_manager::rewrite_chunk_with_merged_audio;
using vistrel::audio::transcription_tests::RuntimeFixture;
using vistrel::audio::transcription_tests::sine;
namespace fs = std::filesystem;

TEST(MergedRewrite, TemporaryNames) {
  const auto epoch = system_clock::time_point{};
  struct Case {
    fs::path chunk;
    system_clock::time_point now;
    fs::path want;
  };
  const std::vector<Case> cases = {
      {"/data/audio/chunk.mp4", epoch + milliseconds(250) + microseconds(999),
       "/data/audio/chunk.mp4.merged-250.tmp.mp4"},
      {"/data/audio/chunk.mp4", epoch - seconds(5), "/data/audio/chunk.mp4.merged-0.tmp.mp4"},
      {std::string("/data/audio/bad\xff.mp4"), epoch + seconds(2), "/data/audio/audio.merged-2000.tmp.mp4"},
      {"/data/audio/", epoch + milliseconds(7), "/data/audio/audio.merged-7.tmp.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(merged_temp_path(c.chunk, c.now), c.want) << c.chunk;
}

// The caller's side: start the rewrite, then wait on its handle.
boost::asio::awaitable<std::expected<std::expected<void, vistrel::audio::AudioError>, vistrel::runtime::RuntimeError>>
rewrite_on_runtime(fs::path chunk, std::vector<float> samples) {
  auto handle = rewrite_chunk_with_merged_audio(std::move(chunk), std::move(samples), 16000);
  co_return co_await handle.join();
}

class MergedRewriteFiles : public RuntimeFixture {
 protected:
  std::expected<void, vistrel::audio::AudioError> rewrite(const fs::path& chunk, std::vector<float> samples) {
    auto joined = run(rewrite_on_runtime(chunk, std::move(samples)));
    if (!joined) throw std::runtime_error(joined.error().to_string());
    return std::move(*joined);
  }
  std::vector<fs::path> entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  vistrel::testing::TempDir dir_;
};

TEST_F(MergedRewriteFiles, ReplacesTheChunkWithTheJoinedAudio) {
  const auto chunk = dir_.path() / "mic (input)_2026-01-02_03-04-05.mp4";
  ASSERT_TRUE(encode_audio_chunk(sine(1.0, 16000), 16000, chunk));
  auto done = [&] {
    auto joined = sine(3.0, 16000, 220.0);
    return rewrite(chunk, std::move(joined));
  }();
  ASSERT_TRUE(done) << done.error().to_string();
  auto decoded = read_audio_file_16k(chunk);
  ASSERT_TRUE(decoded);
  EXPECT_NEAR(static_cast<double>(decoded->samples.size()) / 16000.0, 3.0, 0.1);
  EXPECT_EQ(entries(), std::vector<fs::path>{chunk.filename()}) << "the temporary file is gone";
}

TEST_F(MergedRewriteFiles, FailedRenameKeepsTheChunk) {
  const auto chunk = dir_.path() / "chunk.mp4";
  ASSERT_TRUE(encode_audio_chunk(sine(1.0, 16000), 16000, chunk));
  const auto size = fs::file_size(chunk);
  std::vector<std::pair<fs::path, fs::path>> renames;
  auto refuse = [&](const fs::path& from, const fs::path& to) {
    renames.emplace_back(from, to);
    return std::make_error_code(std::errc::permission_denied);
  };
  auto failed = vistrel::audio::audio_manager::rewrite_chunk_file(chunk, sine(3.0, 16000), 16000, refuse);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("Permission denied"), std::string::npos) << failed.error().message;
  // One try, no removal of the chunk first: the old audio is still all there.
  ASSERT_EQ(renames.size(), 1U);
  EXPECT_EQ(renames[0].second, chunk);
  EXPECT_EQ(fs::file_size(chunk), size);
  auto decoded = read_audio_file_16k(chunk);
  ASSERT_TRUE(decoded);
  EXPECT_NEAR(static_cast<double>(decoded->samples.size()) / 16000.0, 1.0, 0.1);
  EXPECT_EQ(entries(), std::vector<fs::path>{"chunk.mp4"}) << "the temporary file is gone";
}

TEST_F(MergedRewriteFiles, FailuresKeepTheChunk) {
  // A rename onto a folder fails after the encoding succeeded; what the chunk path holds stays.
  const auto folder_chunk = dir_.path() / "chunk.mp4";
  fs::create_directory(folder_chunk);
  std::ofstream(folder_chunk / "keep") << "x";
  auto failed = rewrite(folder_chunk, sine(1.0, 16000));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("failed to replace"), std::string::npos) << failed.error().message;
  EXPECT_TRUE(fs::exists(folder_chunk / "keep"));
  EXPECT_EQ(entries(), std::vector<fs::path>{"chunk.mp4"}) << "the temporary file is gone";

  // An encoder failure (no ffmpeg can write there) returns its error; the chunk is untouched.
  const auto chunk = dir_.path() / "sub" / "c.mp4";
  auto missing_folder = rewrite(chunk, sine(0.5, 16000));
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().kind, vistrel::audio::AudioErrorKind::ffmpeg);
  EXPECT_FALSE(fs::exists(dir_.path() / "sub"));
}

}  // namespace
