#include "vistrel/engine/record/banner.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace vistrel::engine::record {
namespace {

std::string read_fixture(const char* name) {
  std::ifstream in(std::string(VISTREL_RECORD_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t columns(std::string_view line) {
  std::size_t n = 0;
  for (char c : line) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

BannerInfo busy() {
  BannerInfo b;
  b.port = 3031;
  b.engine_name = "whisper-tiny";
  b.data_dir = "/home/someone/.vistrel";
  b.telemetry = false;
  b.use_all_monitors = true;
  b.ignored_windows = {"Private \"Browsing\"", "bank", "über-secret window"};
  b.cloud_sync = true;
  b.sync_interval_secs = 60;
  b.auto_destruct_pid = 4242;
  b.deepgram_key = true;
  b.api_auth = true;
  b.retention_days = 0;
  b.language_names = {"english", "german", "french", "spanish", "italian", "dutch", "polish"};
  b.monitor_ids = {1, 2};
  b.audio_disabled = true;
  b.release_notes_url = "https://notes.invalid";
  return b;
}

TEST(RecordBanner, MatchesTheGoldenText) {
  BannerInfo plain;
  plain.engine_name = "Deepgram";
  plain.data_dir = "/tmp/vl";
  plain.vision_disabled = true;
  plain.release_notes_url = "https://notes.invalid";
  EXPECT_EQ(startup_banner(plain, false), read_fixture("banner_plain.txt"));
  EXPECT_EQ(startup_banner(busy(), false), read_fixture("banner_busy.txt"));
}

TEST(RecordBanner, TableLinesKeepTheirWidthAndColourOffHasNoEscapes) {
  const auto text = startup_banner(busy(), false);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  std::istringstream lines(text);
  std::string line;
  int rows = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with("│") || line.starts_with("┌") || line.starts_with("├") || line.starts_with("└")) {
      EXPECT_EQ(columns(line), 63u) << line;  // 64 with the line break
      ++rows;
    }
  }
  EXPECT_GT(rows, 30);
  EXPECT_NE(text.find("│                        │ ... and 2 more                     │"), std::string::npos);
  EXPECT_NE(startup_banner(busy(), true).find("\x1b[1;38;2;147;112;219m"), std::string::npos);
}

}  // namespace
}  // namespace vistrel::engine::record
