// Music frames are blanked before voice detection; speech-like and noisy frames stay.
#include "vistrel/audio/utils/audio/music_detection.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transcription_support.hpp"

namespace {

using vistrel::audio::detect_music_frames;
using vistrel::audio::kMusicFrameSamples;
using vistrel::audio::transcription_tests::noise;
using vistrel::audio::transcription_tests::sine;

// A chunk built frame by frame: 'M' a steady tone (music), 'N' white noise at RMS 0.2,
// 'q' a tone just under the quiet limit (RMS 0.009).
std::vector<float> chunk(const std::string& pattern, std::size_t tail = 0) {
  std::vector<float> out;
  unsigned seed = 1;
  for (char c : pattern) {
    std::vector<float> frame;
    switch (c) {
      case 'M':
        frame = sine(0.5, 16000, 440.0, 0.3F * 1.41421356F);  // RMS 0.3
        break;
      case 'q':
        frame = sine(0.5, 16000, 440.0, 0.009F * 1.41421356F);
        break;
      case 'N':
        frame = noise(kMusicFrameSamples, 0.2F, seed++);
        break;
      default:
        ADD_FAILURE() << "unknown frame " << c;
    }
    frame.resize(kMusicFrameSamples);
    out.insert(out.end(), frame.begin(), frame.end());
  }
  const auto t = sine(1.0, 16000, 440.0, 0.4F);
  out.insert(out.end(), t.begin(), t.begin() + static_cast<std::ptrdiff_t>(tail));
  return out;
}

// 'x' for a frame that came out all zeros, '-' for one that kept its samples.
std::string blanked(const std::vector<float>& s) {
  std::string out;
  for (std::size_t i = 0; i + kMusicFrameSamples <= s.size(); i += kMusicFrameSamples) {
    const bool zero =
        std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i),
                    s.begin() + static_cast<std::ptrdiff_t>(i + kMusicFrameSamples), [](float v) { return v == 0.0F; });
    out += zero ? 'x' : '-';
  }
  return out;
}

TEST(MusicDetection, VotesOverFiveFrames) {
  struct Case {
    std::string pattern;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"MMMMM", "xxxxx"},
      {"NNNNN", "-----"},
      // One music frame among noise has one vote in its window.
      {"NNMNN", "-----"},
      // Three in the middle go; their neighbours' windows hold only two.
      {"NNMMMNN", "--xxx--"},
      {"NNMMMMNN", "--xxxx--"},
      // A noise frame whose window holds four music frames goes too.
      {"MMNMM", "-xxx-"},
      // At the edges the window is shorter: frame 0 needs frames 0 to 2.
      {"MMNNN", "-----"},
      {"MMMNN", "xxx--"},
      // Quiet frames are never music, whatever their spectrum.
      {"qqqqq", "-----"},
  };
  for (const auto& c : cases) {
    auto s = chunk(c.pattern);
    detect_music_frames(s);
    EXPECT_EQ(blanked(s), c.want) << c.pattern;
  }
}

TEST(MusicDetection, SamplesAfterTheLastFrameAreLeftAlone) {
  auto s = chunk("MM", 4000);  // 20000 samples: two frames and 4000 more
  ASSERT_EQ(s.size(), 20000U);
  const std::vector<float> tail(s.begin() + 16000, s.end());
  detect_music_frames(s);
  // Two frames are too few for three votes.
  EXPECT_EQ(blanked(s), "--");
  EXPECT_EQ(std::vector<float>(s.begin() + 16000, s.end()), tail);

  auto whole = chunk("MMM", 4000);
  const std::vector<float> whole_tail(whole.begin() + 24000, whole.end());
  detect_music_frames(whole);
  EXPECT_EQ(blanked(whole), "xxx");
  EXPECT_EQ(std::vector<float>(whole.begin() + 24000, whole.end()), whole_tail);

  std::vector<float> short_chunk = sine(0.49, 16000);
  const auto before = short_chunk;
  detect_music_frames(short_chunk);
  EXPECT_EQ(short_chunk, before);
}

}  // namespace
