// Detection telemetry: buckets, event keys, the two events' properties, and the switch.
#include "vistrel/engine/meetings/meeting_telemetry.hpp"

#include <cstdlib>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/db/testing/meeting_fixture.hpp"
#include "vistrel/engine/server/analytics.hpp"

namespace vistrel::engine::meetings {
namespace {

using db::test::at_utc;

// The installation id comes from the environment on first use: set before any test runs.
[[maybe_unused]] const bool kInstallId = [] {
  ::setenv("VISTREL_ANALYTICS_ID", "  test-install\t", 1);
  return true;
}();

db::MeetingRecord meeting(std::int64_t id, std::string app, std::string source, std::string start,
                          std::optional<std::string> end) {
  db::MeetingRecord m;
  m.id = id;
  m.meeting_app = std::move(app);
  m.detection_source = std::move(source);
  m.meeting_start = std::move(start);
  m.meeting_end = std::move(end);
  m.title = "Secret roadmap";
  m.attendees = "ceo@example.com";
  m.note = "confidential";
  m.created_at = "2024-05-01T09:00:00+00:00";
  return m;
}

TEST(MeetingTelemetry, AppAndSourceBuckets) {
  const std::vector<std::pair<std::string, std::string>> apps = {
      {"Microsoft Teams", "teams"},
      {"Google Chrome", "browser_meeting"},
      {"Arc", "browser_meeting"},
      {"Google Meet", "other_meeting_app"},
      {"MANUAL", "manual"},
      {"manual call", "other_meeting_app"},
      {"Search Tool", "browser_meeting"},
      {"zoom teams bridge", "zoom"},
      {"", "other_meeting_app"},
      {"WhatsApp", "whatsapp"},
      {"Signal", "signal"},
      {"FACETIME", "facetime"},
      {"\xC3\x9C"
       "BER ZOOM",
       "zoom"},
  };
  for (const auto& [app, bucket] : apps) EXPECT_EQ(meeting_app_bucket(app), bucket) << app;
  const std::vector<std::pair<std::string, std::string>> sources = {
      {"ui_scan", "auto"},  {"app", "auto"},    {"UI_SCAN", "other"}, {"APP", "other"},
      {"manual", "manual"}, {"split", "split"}, {"", "other"},
  };
  for (const auto& [source, bucket] : sources) EXPECT_EQ(meeting_source_bucket(source), bucket) << source;
}

TEST(MeetingTelemetry, DurationAndAgeBucketBounds) {
  const std::string start = "2024-05-01T10:00:00Z";
  const auto t0 = at_utc(start);
  struct Span {
    std::optional<std::string> end;
    const char* bucket;
  };
  auto after = [&](double secs) {
    return db::format_db_timestamp(
        t0 + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs)));
  };
  const std::vector<Span> spans = {
      {std::nullopt, "active_or_unknown"}, {after(119), "under_2_min"},  {after(119.9), "under_2_min"},
      {after(120), "2_to_5_min"},          {after(299), "2_to_5_min"},   {after(300), "5_to_15_min"},
      {after(899), "5_to_15_min"},         {after(900), "15_to_60_min"}, {after(3599), "15_to_60_min"},
      {after(3600), "over_60_min"},        {after(-10), "under_2_min"},  {"2024-05-01 10:05:00", "unknown"},
  };
  for (const auto& s : spans) {
    EXPECT_EQ(meeting_duration_bucket(meeting(1, "zoom", "ui_scan", start, s.end)), s.bucket) << s.end.value_or("-");
  }
  EXPECT_EQ(meeting_duration_bucket(meeting(1, "zoom", "ui_scan", "not a time", std::nullopt)), "active_or_unknown");
  EXPECT_EQ(meeting_duration_bucket(meeting(1, "zoom", "ui_scan", "not a time", after(5))), "unknown");

  const std::vector<std::pair<double, const char*>> ages = {
      {299, "under_5_min"},     {300, "5_to_60_min"},     {3599, "5_to_60_min"}, {3600, "1_to_24_hours"},
      {86399, "1_to_24_hours"}, {86400, "over_24_hours"}, {-60, "under_5_min"},
  };
  for (const auto& [secs, bucket] : ages) {
    const auto now = t0 + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
    EXPECT_EQ(meeting_age_bucket(start, now), bucket) << secs;
  }
  EXPECT_EQ(meeting_age_bucket("2024-05-01T10:00:00", t0), "unknown");
}

TEST(MeetingTelemetry, SignalKindsKeepOnlyThePrefix) {
  const std::vector<std::pair<std::string, std::string>> kinds = {
      {"automation_id_contains=leave-call", "automation_id_contains"},
      {"automation_id=hangup", "automation_id"},
      {"shortcut=", "keyboard_shortcut"},
      {"role_match=AXButton", "role_match"},
      {"menu_bar_item=Meeting", "menu_bar_item"},
      {"menu_item_id=end", "menu_item_id"},
      {"name_contains=Leave meeting with Ana", "name_contains"},
      {"window_title=Zoom Meeting", "window_title"},
      {"name_contains", "other"},
      {"", "other"},
  };
  for (const auto& [text, kind] : kinds) EXPECT_EQ(signal_kind(text), kind) << text;
}

TEST(MeetingTelemetry, EventKeysArePseudonymousPerInstallation) {
  EXPECT_EQ(analytics::analytics_distinct_id(), "test-install");
  EXPECT_EQ(compute_meeting_event_key(7), "2b673054a750b257");
  EXPECT_EQ(compute_meeting_event_key(-7), "ed28fe7565ca8911");
  EXPECT_EQ(compute_meeting_event_key("test-install", 7), compute_meeting_event_key(7));
  EXPECT_NE(compute_meeting_event_key("other-install", 7), compute_meeting_event_key(7));
}

// Records what reaches the analytics sink.
class Recorder {
 public:
  Recorder() {
    analytics::set_sink([this](std::string_view name, nlohmann::json&& p) {
      std::lock_guard lk(mu_);
      events_.emplace_back(std::string(name), std::move(p));
    });
  }
  ~Recorder() {
    analytics::set_sink({});
    analytics::set_enabled(false);
  }
  std::vector<std::pair<std::string, nlohmann::json>> take() {
    std::lock_guard lk(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

std::vector<std::string> keys_of(const nlohmann::json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

TEST(MeetingTelemetry, TheDecisionEventWithAndWithoutASummary) {
  Recorder rec;
  analytics::set_enabled(true);
  const auto m = meeting(7, "Zoom Workplace", "ui_scan", "2024-05-01T10:00:00Z", std::nullopt);
  capture_meeting_detection_decision(m, "auto_start");
  MeetingScanSummary empty;
  capture_meeting_detection_decision(m, "auto_reopen", empty);
  MeetingScanSummary summary;
  summary.matched_signal_kinds = {"name_contains", "role_match"};
  summary.scan_count = 3;
  summary.in_call_scan_count = 2;
  summary.max_signals_found = 4;
  summary.has_output_audio = true;
  capture_meeting_detection_decision(m, "auto_start", summary);
  auto got = rec.take();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& [name, p] : got) EXPECT_EQ(name, "meeting_detection_decision");
  const auto& plain = got[0].second;
  EXPECT_EQ(keys_of(plain), (std::vector<std::string>{"age_bucket", "app_bucket", "duration_bucket",
                                                      "meeting_event_key", "source_bucket", "trigger"}));
  EXPECT_EQ(plain["meeting_event_key"], "2b673054a750b257");
  EXPECT_EQ(plain["app_bucket"], "zoom");
  EXPECT_EQ(plain["source_bucket"], "auto");
  EXPECT_EQ(plain["duration_bucket"], "active_or_unknown");
  EXPECT_EQ(got[1].second.size(), 11u);
  EXPECT_EQ(got[1].second["scan_count"], 0);
  EXPECT_EQ(got[1].second["max_signals_found"], 0);
  EXPECT_EQ(got[1].second["matched_signal_kinds"], nlohmann::json::array());
  EXPECT_EQ(got[2].second["matched_signal_kinds"], (nlohmann::json{"name_contains", "role_match"}));
  EXPECT_EQ(got[2].second["in_call_scan_count"], 2);
  EXPECT_EQ(got[2].second["has_output_audio"], true);
  // Nothing that names the meeting, its people or its app leaves.
  for (const auto& [name, p] : got) {
    const std::string text = p.dump();
    for (const char* secret : {"Secret", "ceo@", "confidential", "Workplace", "2024-05-01", "\"7\"", ":7,"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
}

TEST(MeetingTelemetry, TheFeedbackEventListsDistinctBucketsAndKeepsRepeatedKeys) {
  Recorder rec;
  analytics::set_enabled(true);
  const std::vector<db::MeetingRecord> three = {
      meeting(5, "zoom", "ui_scan", "2024-05-01T10:00:00Z", "2024-05-01T10:30:00Z"),
      meeting(5, "zoom", "ui_scan", "2024-05-01T10:00:00Z", "2024-05-01T10:30:00Z"),
      meeting(6, "Safari", "manual", "2024-05-01T10:00:00Z", "2024-05-01T10:01:00Z"),
  };
  capture_meeting_detection_feedback("bulk_delete", "likely_false_positive", three);
  capture_meeting_detection_feedback("merge", "false_split", three, three[2]);
  capture_meeting_detection_feedback("delete", "likely_false_positive", {});
  auto got = rec.take();
  ASSERT_EQ(got.size(), 2u);
  const auto& p = got[0].second;
  EXPECT_EQ(got[0].first, "meeting_detection_feedback");
  EXPECT_EQ(p["meeting_count"], 3);
  EXPECT_EQ(p["meeting_event_keys"].size(), 3u);
  EXPECT_EQ(p["meeting_event_keys"][0], p["meeting_event_keys"][1]);
  EXPECT_EQ(p["source_buckets"], (nlohmann::json{"auto", "manual"}));
  EXPECT_EQ(p["app_buckets"], (nlohmann::json{"browser_meeting", "zoom"}));
  EXPECT_EQ(p["duration_buckets"], (nlohmann::json{"15_to_60_min", "under_2_min"}));
  EXPECT_EQ(p["age_buckets"].size(), 1u);
  EXPECT_EQ(p["has_auto_meeting"], true);
  EXPECT_EQ(p["has_manual_meeting"], true);
  EXPECT_EQ(p.size(), 10u);
  const auto& merged = got[1].second;
  EXPECT_EQ(merged.size(), 14u);
  EXPECT_EQ(merged["result_meeting_event_key"], compute_meeting_event_key(6));
  EXPECT_EQ(merged["result_app_bucket"], "browser_meeting");
  EXPECT_EQ(merged["result_source_bucket"], "manual");
  EXPECT_EQ(merged["result_duration_bucket"], "under_2_min");
  EXPECT_FALSE(merged.contains("result_age_bucket"));
}

TEST(MeetingTelemetry, NothingWhileTheSwitchIsOff) {
  Recorder rec;
  analytics::set_enabled(false);
  const auto m = meeting(7, "zoom", "ui_scan", "2024-05-01T10:00:00Z", std::nullopt);
  capture_meeting_detection_decision(m, "manual_start");
  capture_meeting_detection_feedback("stop", "user_stopped_meeting", {m});
  EXPECT_TRUE(rec.take().empty());
}

}  // namespace
}  // namespace vistrel::engine::meetings
