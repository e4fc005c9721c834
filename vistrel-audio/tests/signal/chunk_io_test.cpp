#include <chrono>
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "vistrel/audio/utils/audio/resample.hpp"
#include "vistrel/audio/utils/ffmpeg.hpp"
#include "vistrel/core/ffmpeg/locator.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/testing/temp_dir.hpp"

#include "signal_fixtures.hpp"

namespace vistrel::audio {
namespace {

namespace fs = std::filesystem;
using testing::sine;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The top-level MP4 box types in file order.
std::vector<std::string> top_level_boxes(const fs::path& p) {
  const std::string b = slurp(p);
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at + 8 <= b.size()) {
    std::uint64_t size = (std::uint64_t(std::uint8_t(b[at])) << 24) | (std::uint64_t(std::uint8_t(b[at + 1])) << 16) |
                         (std::uint64_t(std::uint8_t(b[at + 2])) << 8) | std::uint8_t(b[at + 3]);
    out.push_back(b.substr(at + 4, 4));
    if (size < 8) break;
    at += size;
  }
  return out;
}

std::string probe(const fs::path& p, const std::string& entries) {
  auto r = core::run(core::Command("ffprobe").args({"-v", "error", "-select_streams", "a:0", "-show_entries", entries,
                                                    "-of", "default=noprint_wrappers=1", p.string()}));
  return r ? r->stdout_data : "";
}

// Restores the process's ffmpeg path after a test replaced it.
struct FfmpegPathGuard {
  std::optional<fs::path> saved = core::ffmpeg::ffmpeg_path_cached();
  ~FfmpegPathGuard() { core::ffmpeg::set_ffmpeg_path_cached(saved); }
};

TEST(ChunkIO, ToneRoundTripThroughARealChunkFile) {
  vistrel::testing::TempDir dir;
  const auto tone = sine(1000, 48000, 48000 * 2, 0.5f);
  const auto file = dir.path() / "tone.mp4";
  auto enc = encode_audio_chunk(tone, 48000, file);
  ASSERT_TRUE(enc) << enc.error().message;

  EXPECT_EQ(probe(file, "stream=codec_name,profile,channels,sample_rate"),
            "codec_name=aac\nprofile=LC\nsample_rate=48000\nchannels=1\n");
  const auto boxes = top_level_boxes(file);
  const auto moov = std::find(boxes.begin(), boxes.end(), "moov");
  const auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
  ASSERT_NE(moov, boxes.end());
  ASSERT_NE(mdat, boxes.end());
  EXPECT_LT(moov, mdat);

  auto dec = read_audio_file_16k(file);
  ASSERT_TRUE(dec) << dec.error().message;
  EXPECT_EQ(dec->sample_rate, 16000u);
  EXPECT_NEAR(static_cast<double>(dec->samples.size()), 32000.0, 1600.0);  // 2 s, give or take codec padding
  // The decoded tone matches a 1 kHz reference at the best small lag.
  const auto ref = sine(1000, 16000, 32000, 0.5f);
  double best = 0;
  for (int lag = 0; lag < 64; ++lag) {
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = 4000; i < 28000; ++i) {
      const double x = dec->samples[i + static_cast<std::size_t>(lag)], y = ref[i];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    best = std::max(best, xy / std::sqrt(xx * yy));
  }
  EXPECT_GT(best, 0.98);
}

TEST(ChunkIO, ArgumentListsReachFfmpegAsGiven) {
  vistrel::testing::TempDir dir;
  FfmpegPathGuard guard;
  const auto fake = dir.path() / "ffmpeg";
  const auto args_file = dir.path() / "args";
  const auto input_file = dir.path() / "stdin";
  std::ofstream(fake) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << args_file.string() << "'\ncat > '"
                      << input_file.string() << "'\nprintf 'AAAA'\nexit ${FAKE_STATUS:-0}\n";
  fs::permissions(fake, fs::perms::owner_all);
  core::ffmpeg::set_ffmpeg_path_cached(fake);

  const std::vector<float> samples = {0.5f, -1.0f, 0.25f};
  ASSERT_TRUE(encode_audio_chunk(samples, 48000, "/out/a b.mp4"));
  EXPECT_EQ(slurp(args_file),
            "-hide_banner\n-loglevel\nerror\n-f\nf32le\n-ar\n48000\n-ac\n1\n-i\npipe:0\n-c:a\naac\n-threads\n1\n-b:a\n"
            "64k\n-profile:a\naac_low\n-movflags\n+faststart\n-f\nmp4\n/out/a b.mp4\n");
  EXPECT_EQ(slurp(input_file), std::string(reinterpret_cast<const char*>(samples.data()), 12));

  auto dec = read_audio_file_16k("/in/x.wav");
  ASSERT_TRUE(dec) << dec.error().message;
  EXPECT_EQ(slurp(args_file), "-i\n/in/x.wav\n-f\nf32le\n-ar\n16000\n-ac\n1\npipe:1\n");
  ASSERT_EQ(dec->samples.size(), 1u);  // "AAAA": one f32

  vistrel::testing::ScopedEnv status("FAKE_STATUS", "3");
  auto failed = encode_audio_chunk(samples, 16000, "/out/b.mp4");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "FFmpeg process failed with status: exit status 3");
}

TEST(ChunkIO, MissingFfmpegAndBadInputs) {
  FfmpegPathGuard guard;
  vistrel::testing::TempDir dir;
  const std::vector<float> samples(1600, 0.0f);
  {
    core::ffmpeg::set_ffmpeg_path_cached(std::nullopt);
    auto enc = encode_audio_chunk(samples, 16000, dir.path() / "a.mp4");
    ASSERT_FALSE(enc);
    EXPECT_EQ(
        enc.error().message,
        "ffmpeg not found in PATH or bundled binaries — install ffmpeg (e.g. `apt install ffmpeg` / `brew install "
        "ffmpeg`) and restart");
    auto dec = read_audio_file_16k(dir.path() / "a.mp4");
    ASSERT_FALSE(dec);
    EXPECT_EQ(dec.error().message, "ffmpeg not found in PATH or bundled binaries");
  }
  core::ffmpeg::set_ffmpeg_path_cached(guard.saved);
  auto missing = read_audio_file_16k(dir.path() / "nothing.mp4");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("ffmpeg audio decode failed: ")) << missing.error().message;
  // ffmpeg does not replace an existing file: the encode fails and the file stays as it was.
  std::ofstream(dir.file("taken.mp4")) << "older";
  auto taken = encode_audio_chunk(samples, 16000, dir.path() / "taken.mp4");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().message.starts_with("FFmpeg process failed with status: ")) << taken.error().message;
  EXPECT_EQ(slurp(dir.path() / "taken.mp4"), "older");
}

TEST(ChunkIO, ChunkFileNames) {
  using namespace std::chrono;
  const auto t = sys_days{2024y / 1 / 2} + 3h + 4min + 5s + 600ms;
  EXPECT_EQ(audio_chunk_file_path("USB/Mic (input)", "/nonexistent-data", t),
            "/nonexistent-data/USB_Mic (input)_2024-01-02_03-04-05.mp4");
  EXPECT_EQ(audio_chunk_file_path("A\\B (output)", "/nonexistent-data", t),
            "/nonexistent-data/A_B (output)_2024-01-02_03-04-05.mp4");
  EXPECT_EQ(replace_path_separators("Mikrofon/Ä\\ü"), "Mikrofon_Ä_ü");
  // Two segments within one second do not share a file.
  vistrel::testing::TempDir dir;
  const auto first = audio_chunk_file_path("Mic (input)", dir.path().string(), t);
  std::ofstream(first) << "x";
  const auto second = audio_chunk_file_path("Mic (input)", dir.path().string(), t);
  std::ofstream(second) << "x";
  const auto third = audio_chunk_file_path("Mic (input)", dir.path().string(), t);
  EXPECT_EQ(fs::path(second).filename(), "Mic (input)_2024-01-02_03-04-05_1.mp4");
  EXPECT_EQ(fs::path(third).filename(), "Mic (input)_2024-01-02_03-04-05_2.mp4");
}

}  // namespace
}  // namespace vistrel::audio
