#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/audio/core/source_buffer.hpp"
#include "vistrel/testing/log_capture.hpp"

namespace vistrel::audio {
namespace {

using std::chrono::milliseconds;
using vistrel::testing::LogCapture;

TEST(SourceBuffer, ClassifiesDisplayNames) {
  struct Case {
    const char* name;
    DeviceTransport want;
  };
  for (const auto& c : {
           Case{"blackhole 2ch (input)", DeviceTransport::wired},
           Case{"airpods pro (input)", DeviceTransport::bluetooth},
           Case{"office wireless headset (input)", DeviceTransport::bluetooth},
           Case{"wi-fi wireless display (output)", DeviceTransport::unknown},
           Case{"usb audio codec (input)", DeviceTransport::wired},
           Case{"studio display speakers (output)", DeviceTransport::unknown},
           // The virtual list goes first: a loopback that mentions bluetooth is wired.
           Case{"bluetooth loopback (input)", DeviceTransport::wired},
           Case{"dell monitor speakers (output)", DeviceTransport::wired},
           Case{"wireless keyboard mic (input)", DeviceTransport::bluetooth},
           Case{"wifi wireless thing (input)", DeviceTransport::unknown},
           Case{"headset bt (input)", DeviceTransport::bluetooth},
           Case{"debt collector (input)", DeviceTransport::unknown},  // "bt" inside a word is no marker
           Case{"headset bt\tmic (input)", DeviceTransport::bluetooth},
           Case{"galaxy buds2 (input)", DeviceTransport::bluetooth},
           Case{"macbook pro microphone (input)", DeviceTransport::wired},
           Case{"system audio (output)", DeviceTransport::unknown},
       }) {
    EXPECT_EQ(classify_transport(c.name), c.want) << c.name;
  }
  EXPECT_EQ(transport_name(DeviceTransport::wired), "wired");
  EXPECT_EQ(transport_name(DeviceTransport::bluetooth), "bluetooth");
  EXPECT_EQ(transport_name(DeviceTransport::unknown), "unknown");
}

std::vector<float> tone(std::size_t n) { return std::vector<float>(n, 0.25F); }

// Pushes 10 ms buffers at 48 kHz, the second one `late` after the first; what was inserted.
struct GapCase {
  DeviceTransport transport;
  milliseconds late;
  std::uint64_t zeros;
  const char* log;  // the expected message start, or "" for none
  log::Level level;
};

TEST(SourceBuffer, FillsGapsByTransport) {
  for (const auto& c : {
           GapCase{DeviceTransport::wired, milliseconds(25), 0, "", log::Level::debug},  // 25 <= 30
           GapCase{DeviceTransport::wired, milliseconds(45), 1680, "wired gap: 45.0ms elapsed (expected 10.0ms)",
                   log::Level::debug},
           GapCase{DeviceTransport::wired, milliseconds(200), 9120, "large gap on wired device: 200.0ms elapsed",
                   log::Level::warn},
           GapCase{DeviceTransport::bluetooth, milliseconds(16), 288, "bluetooth gap: 16.0ms elapsed",
                   log::Level::debug},
           GapCase{DeviceTransport::unknown, milliseconds(15), 0, "", log::Level::debug},  // 15 is not > 15
           GapCase{DeviceTransport::bluetooth, milliseconds(2000), 24000, "inserting 500.0ms silence (24000 samples)",
                   log::Level::debug},
       }) {
    auto logs = LogCapture::install();
    SourceBuffer b("Dev (input)", c.transport, 48000);
    const runtime::Instant t0{std::chrono::hours(1)};
    b.push(tone(480), t0);
    EXPECT_EQ(b.drain().size(), 480u);
    EXPECT_DOUBLE_EQ(b.average_buffer_ms(), 10.0);
    b.push(tone(480), t0 + c.late);
    const auto out = b.drain();
    ASSERT_EQ(out.size(), 480u + c.zeros) << c.late.count();
    // The silence comes first, then the buffer untouched.
    for (std::size_t i = 0; i < c.zeros; ++i) ASSERT_EQ(out[i], 0.0F);
    for (std::size_t i = c.zeros; i < out.size(); ++i) ASSERT_EQ(out[i], 0.25F);
    EXPECT_EQ(b.gaps(), c.zeros ? 1u : 0u);
    EXPECT_EQ(b.silence_samples(), c.zeros);
    EXPECT_EQ(b.chunks(), 2u);
    if (*c.log) {
      EXPECT_EQ(logs->count(c.level, c.log), 1u) << c.log;
      EXPECT_EQ(logs->count(c.level, "[Dev (input)] "), 1u);
    } else {
      EXPECT_EQ(logs->count(" gap"), 0u);
    }
    log::install(nullptr);
  }
}

TEST(SourceBuffer, AverageFollowsBufferSizesAndEmptyBuffersChangeNothing) {
  SourceBuffer b("Mic (input)", DeviceTransport::wired, 1000);
  const runtime::Instant t0{std::chrono::hours(1)};
  b.push(tone(10), t0);                     // 10 ms
  b.push({}, t0 + milliseconds(500));       // ignored: no arrival, no average
  b.push(tone(60), t0 + milliseconds(20));  // 0.8 * 10 + 0.2 * 60 = 20; elapsed 20 is no gap
  EXPECT_DOUBLE_EQ(b.average_buffer_ms(), 20.0);
  EXPECT_EQ(b.gaps(), 0u);
  EXPECT_EQ(b.chunks(), 2u);
  // The expected spacing is the updated average: 61 ms after a 20 ms average is a gap (> 60).
  b.push(tone(20), t0 + milliseconds(81));
  EXPECT_DOUBLE_EQ(b.average_buffer_ms(), 20.0);
  EXPECT_EQ(b.silence_samples(), 41u);
  std::vector<float> all;
  b.drain_into(all);
  EXPECT_EQ(all.size(), 10u + 60u + 41u + 20u);
  EXPECT_TRUE(b.drain().empty());
}

TEST(SourceBuffer, StatsLine) {
  auto logs = LogCapture::install();
  SourceBuffer b("Mic (input)", DeviceTransport::bluetooth, 1000);
  const runtime::Instant t0{std::chrono::hours(1)};
  b.push(tone(10), t0);
  b.push(tone(10), t0 + milliseconds(1000));
  b.log_stats();
  EXPECT_TRUE(logs->has(log::Level::debug, "[Mic (input)] source-buffer stats: 2 chunks, 1 gaps, 500ms silence inserted"));
  EXPECT_TRUE(logs->has(log::Level::debug, "SourceBuffer created for 'Mic (input)' (bluetooth)"));
  log::install(nullptr);
}

}  // namespace
}  // namespace vistrel::audio
