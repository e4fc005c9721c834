#include "vistrel/core/video/export_names.hpp"

#include <gtest/gtest.h>

using namespace vistrel::core::video;

TEST(ExportNames, AudioDeviceOfChunkFile) {
  struct Case {
    std::string path;
    std::string name;
    bool output;
  };
  for (const Case& c : std::vector<Case>{
           {"/d/data/Mic (input)_2024-05-01_10-15-00.mp4", "Mic (input)", false},
           {"/d/data/System Audio (output)_2024-05-01_10-15-00.mp4", "System Audio (output)", true},
           {"/d/data/MacBook Speakers_2024-05-01_10-15-00.mp4", "MacBook Speakers", true},
           {"/d/data/DISPLAY audio_2024-05-01_10-15-00.mp4", "DISPLAY audio", true},
           // exactly 20 characters: never shortened
           {"/d/_2024-05-01_10-15-00.mp4", "_2024-05-01_10-15-00", false},
           // one character before the stamp is enough
           {"/d/x_2024-05-01_10-15-00.mp4", "x", false},
           // a letter where a digit belongs, a wrong separator
           {"/d/Mic_2024-05-01_10-1a-00.mp4", "Mic_2024-05-01_10-1a-00", false},
           {"/d/Mic_2024-05-01-10-15-00.mp4", "Mic_2024-05-01-10-15-00", false},
           {"speaker.mp4", "speaker", true},
           // only the last extension goes; a stem without an extension stays
           {"/d/a.b_2024-05-01_10-15-00.mp4", "a.b", false},
           {"/d/plain", "plain", false},
           // no stem at all: the whole path text
           {"/d/", "/d/", false},
       }) {
    auto device = audio_device_from_chunk_path(c.path);
    EXPECT_EQ(device.name, c.name) << c.path;
    EXPECT_EQ(device.is_output, c.output) << c.path;
    EXPECT_EQ(export_audio_device_label(c.path), std::make_pair(c.name, c.output)) << c.path;
  }
}

TEST(ExportNames, StemNotUtf8FallsBackToTheWholePathLossily) {
  auto device = audio_device_from_chunk_path(std::string("/d/mic\xff_2024-05-01_10-15-00.mp4"));
  EXPECT_EQ(device.name, "/d/mic\xEF\xBF\xBD_2024-05-01_10-15-00.mp4");
  EXPECT_FALSE(device.is_output);
}

TEST(ExportNames, ConcatListQuote) {
  struct Case {
    std::string path;
    std::string quoted;
  };
  for (const Case& c : std::vector<Case>{
           {"/tmp/a/frame_1.png", "/tmp/a/frame_1.png"},
           {"/home/u/it's/f.png", "/home/u/it'\\''s/f.png"},
           {"''", "'\\'''\\''"},
           {std::string("/x/\xc3(.png"), "/x/\xEF\xBF\xBD(.png"},
       }) {
    EXPECT_EQ(concat_list_quote(c.path), c.quoted) << c.path;
    EXPECT_EQ(escape_concat_path(c.path), c.quoted) << c.path;
  }
}
