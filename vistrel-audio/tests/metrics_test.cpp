// The audio counters' snapshot, its served form and the level rule, on a virtual clock.
#include "vistrel/audio/metrics.hpp"

#include <limits>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/audio/core/device.hpp"
#include "vistrel/runtime/virtual_clock.hpp"

using namespace vistrel;
using namespace vistrel::audio;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> keys_of(const std::string& text) {
  const auto parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : parsed.items()) keys.push_back(item.key());
  return keys;
}

TEST(AudioMetrics, SnapshotTable) {
  struct Case {
    const char* name;
    std::function<void(AudioMetrics&, runtime::VirtualClock&)> act;
    std::function<void(const AudioMetricsSnapshot&)> check;
  };
  const std::vector<Case> cases = {
      {"fresh record is all zero", [](AudioMetrics&, runtime::VirtualClock&) {},
       [](const AudioMetricsSnapshot& s) {
         EXPECT_EQ(s.uptime_secs, 0.0);
         EXPECT_EQ(s.chunks_sent + s.vad_passed + s.vad_rejected + s.total_words + s.db_inserted, 0u);
         EXPECT_EQ(s.avg_speech_ratio, 0.0);
         EXPECT_EQ(s.vad_passthrough_rate, 0.0);
         EXPECT_EQ(s.words_per_minute, 0.0);
         EXPECT_EQ(s.audio_level_rms, 0.0);
         EXPECT_EQ(s.last_db_write_ts, 0u);
       }},
      {"no words per minute within the first minute",
       [](AudioMetrics& m, runtime::VirtualClock& c) {
         m.total_words = 500;
         c.advance(59s);
       },
       [](const AudioMetricsSnapshot& s) {
         EXPECT_EQ(s.uptime_secs, 59.0);
         EXPECT_EQ(s.words_per_minute, 0.0);
       }},
      {"words per minute after two minutes",
       [](AudioMetrics& m, runtime::VirtualClock& c) {
         m.total_words = 500;
         c.advance(120s);
       },
       [](const AudioMetricsSnapshot& s) { EXPECT_DOUBLE_EQ(s.words_per_minute, 250.0); }},
      {"uptime carries the fraction of a second", [](AudioMetrics&, runtime::VirtualClock& c) { c.advance(1500ms); },
       [](const AudioMetricsSnapshot& s) { EXPECT_DOUBLE_EQ(s.uptime_secs, 1.5); }},
      {"speech ratios average over decided segments",
       [](AudioMetrics& m, runtime::VirtualClock&) {
         m.speech_ratio_sum_milli += speech_ratio_milli(0.5f);
         m.vad_passed += 1;
         m.speech_ratio_sum_milli += speech_ratio_milli(0.25f);
         m.vad_rejected += 1;
       },
       [](const AudioMetricsSnapshot& s) {
         EXPECT_DOUBLE_EQ(s.avg_speech_ratio, 0.375);
         EXPECT_DOUBLE_EQ(s.vad_passthrough_rate, 0.5);
       }},
      {"an insert without words still counts and stamps",
       [](AudioMetrics& m, runtime::VirtualClock& c) {
         c.set_system_time(runtime::SystemTime{} + 1'700'000'000s + 900ms);
         m.record_db_insert(0);
         m.record_db_insert(12);
       },
       [](const AudioMetricsSnapshot& s) {
         EXPECT_EQ(s.db_inserted, 2u);
         EXPECT_EQ(s.total_words, 12u);
         EXPECT_EQ(s.last_db_write_ts, 1'700'000'000u);
       }},
      {"a wall clock before the epoch stamps 0",
       [](AudioMetrics& m, runtime::VirtualClock& c) {
         c.set_system_time(runtime::SystemTime{} - 10s);
         m.record_db_insert(3);
       },
       [](const AudioMetricsSnapshot& s) {
         EXPECT_EQ(s.db_inserted, 1u);
         EXPECT_EQ(s.last_db_write_ts, 0u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<runtime::VirtualClock>();
    AudioMetrics m(clock);
    c.act(m, *clock);
    c.check(m.snapshot());
  }
  EXPECT_EQ(speech_ratio_milli(0.9999f), 999u);
}

TEST(AudioMetrics, LevelsClampAndReachBothFields) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::uint64_t stored;
  };
  const std::vector<Case> cases = {
      {"full-scale square wave", {1.0f, -1.0f, 1.0f, -1.0f}, 10'000},
      {"clipped buffer above full scale", {1.5f, -2.0f, 1.2f}, 10'000},
      {"half scale", {0.5f, -0.5f}, 5'000},
      {"silence", {0.0f, 0.0f, 0.0f}, 0},
      {"truncated, not rounded", {0.00019999f}, 1},
      {"an infinite sample is full scale", {std::numeric_limits<float>::infinity(), 0.0f}, 10'000},
      {"a NaN sample gives no level", {std::numeric_limits<float>::quiet_NaN(), 0.5f}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(audio_level_of(c.samples), c.stored);
    AudioMetrics m;
    const std::string key = format_audio_device({"Mic", DeviceType::Input});
    m.record_level(key, c.samples);
    EXPECT_EQ(m.audio_level.load(), c.stored);
    EXPECT_EQ(m.device_levels(), (std::map<std::string, double>{{"Mic (input)", static_cast<double>(c.stored) / 1e4}}));
    EXPECT_EQ(m.snapshot().audio_level_rms, static_cast<double>(c.stored) / 1e4);
  }

  AudioMetrics m;
  EXPECT_TRUE(m.device_levels().empty());  // no device delivered audio yet
  m.record_level("Mic (input)", std::vector<float>{});
  EXPECT_TRUE(m.device_levels().empty());
  // The audio level follows whichever device wrote last; each device keeps its own entry.
  m.record_level("Mic (input)", std::vector<float>{1.0f});
  m.record_level("Speakers (output)", std::vector<float>{0.25f});
  m.record_level("Mic (input)", std::vector<float>{0.5f});
  EXPECT_EQ(m.audio_level.load(), 5'000u);
  EXPECT_EQ(m.device_levels(), (std::map<std::string, double>{{"Mic (input)", 0.5}, {"Speakers (output)", 0.25}}));
}

TEST(AudioMetrics, JsonKeepsTheServedOrder) {
  AudioMetrics m(std::make_shared<runtime::VirtualClock>());
  m.chunks_sent = 3;
  m.last_transcription_attempt_ts = 1'700'000'000;
  const std::string text = audio_metrics_snapshot_json(m.snapshot());
  EXPECT_EQ(keys_of(text), (std::vector<std::string>{"uptime_secs",
                                                     "chunks_sent",
                                                     "chunks_channel_full",
                                                     "stream_timeouts",
                                                     "chunks_received",
                                                     "process_errors",
                                                     "vad_passed",
                                                     "vad_rejected",
                                                     "avg_speech_ratio",
                                                     "transcriptions_completed",
                                                     "transcriptions_empty",
                                                     "transcription_errors",
                                                     "db_inserted",
                                                     "db_duplicates_blocked",
                                                     "db_overlaps_trimmed",
                                                     "total_words",
                                                     "segments_deferred",
                                                     "segments_batch_processed",
                                                     "batch_pause_events",
                                                     "batch_resume_events",
                                                     "vad_passthrough_rate",
                                                     "words_per_minute",
                                                     "audio_level_rms",
                                                     "last_db_write_ts",
                                                     "last_transcription_attempt_ts"}));
  // Integers for counters, decimal numbers for the rates.
  EXPECT_NE(text.find(R"("uptime_secs":0.0,"chunks_sent":3,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("last_transcription_attempt_ts":1700000000})"), std::string::npos) << text;
}

TEST(AudioDevice, TextFormAndKeys) {
  EXPECT_EQ(format_audio_device({"Mic", DeviceType::Input}), "Mic (input)");
  EXPECT_EQ(format_audio_device({"System Audio", DeviceType::Output}), "System Audio (output)");
  // Same name, other direction: another device.
  std::unordered_set<AudioDevice> keys{
      {"Mic", DeviceType::Input}, {"Mic", DeviceType::Output}, {"Mic", DeviceType::Input}};
  EXPECT_EQ(keys.size(), 2u);
}

}  // namespace
