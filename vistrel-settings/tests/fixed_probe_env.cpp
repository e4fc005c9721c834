// Runs with VISTREL_HARDWARE_PROBE=fixed:8589934592:10 and VISTREL_OS_VERSION_PROBE=fixed:26.0.1
// set by CTest: the process-wide probes follow them.
#include <gtest/gtest.h>

#include "vistrel/settings/device_tier.hpp"

using namespace vistrel::settings;

TEST(DeviceTierFromEnv, DefaultsFollowTheScriptedProbes) {
  EXPECT_EQ(detect_device_tier(), DeviceTier::Low);
  EXPECT_EQ(RecordingSettings::defaults().audio_transcription_engine, "whisper-tiny");
  EXPECT_EQ(macos_major_version(), (MacosVersion{true, 26}));
  EXPECT_FALSE(engine_needs_fallback("parakeet", DeviceTier::High));
  EXPECT_EQ(default_audio_engine_for_tier(DeviceTier::High), "parakeet");
}
