// Detection-quality events: fixed buckets, counts and pseudonymous keys only.
#include "vistrel/engine/meetings/meeting_telemetry.hpp"

#include <chrono>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "vistrel/core/window_pattern.hpp"
#include "vistrel/engine/server/analytics.hpp"
#include "vistrel/runtime/task.hpp"

namespace vistrel::engine::meetings {

namespace {

constexpr std::string_view kDecisionEvent = "meeting_detection_decision";
constexpr std::string_view kFeedbackEvent = "meeting_detection_feedback";

db::UtcTime now_utc() {
  if (auto h = runtime::Handle::current())
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(h->clock().system_now());
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::optional<db::UtcTime> rfc3339(std::string_view text) {
  auto p = db::parse_rfc3339(text);
  if (!p) return std::nullopt;
  return p->instant;
}

// Whole seconds, truncated toward zero.
std::int64_t whole_seconds(db::UtcTime from, db::UtcTime to) {
  return std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
}

nlohmann::json sorted_distinct(const std::vector<db::MeetingRecord>& meetings,
                               std::string_view (*bucket)(const db::MeetingRecord&, db::UtcTime), db::UtcTime now) {
  std::set<std::string> seen;
  for (const auto& m : meetings) seen.emplace(bucket(m, now));
  return nlohmann::json(std::vector<std::string>(seen.begin(), seen.end()));
}

std::string_view app_of(const db::MeetingRecord& m, db::UtcTime) { return meeting_app_bucket(m.meeting_app); }
std::string_view source_of(const db::MeetingRecord& m, db::UtcTime) {
  return meeting_source_bucket(m.detection_source);
}
std::string_view duration_of(const db::MeetingRecord& m, db::UtcTime) { return meeting_duration_bucket(m); }
std::string_view age_of(const db::MeetingRecord& m, db::UtcTime now) {
  return meeting_age_bucket(m.meeting_start, now);
}

}  // namespace

std::string compute_meeting_event_key(std::string_view distinct_id, std::int64_t meeting_id) {
  const std::string input = fmt::format("{}:meeting:{}", distinct_id, meeting_id);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 8) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (unsigned int i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string compute_meeting_event_key(std::int64_t meeting_id) {
  return compute_meeting_event_key(analytics::analytics_distinct_id(), meeting_id);
}

std::string_view meeting_app_bucket(std::string_view meeting_app) {
  const std::string app = core::window_text_lower(meeting_app);
  auto has = [&app](std::string_view s) { return app.find(s) != std::string::npos; };
  if (app == "manual") return "manual";
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"zoom", "zoom"},         {"teams", "teams"},   {"slack", "slack"},       {"discord", "discord"},
      {"facetime", "facetime"}, {"signal", "signal"}, {"whatsapp", "whatsapp"}, {"telegram", "telegram"},
  };
  for (const auto& [needle, bucket] : kNamed)
    if (has(needle)) return bucket;
  for (std::string_view browser : {"arc", "chrome", "safari", "firefox", "edge", "brave"})
    if (has(browser)) return "browser_meeting";
  return "other_meeting_app";
}

std::string_view meeting_source_bucket(std::string_view source) {
  if (source == "ui_scan" || source == "app") return "auto";
  if (source == "manual") return "manual";
  if (source == "split") return "split";
  return "other";
}

std::string_view meeting_duration_bucket(const db::MeetingRecord& m) {
  if (!m.meeting_end) return "active_or_unknown";
  const auto start = rfc3339(m.meeting_start);
  const auto end = rfc3339(*m.meeting_end);
  if (!start || !end) return "unknown";
  const std::int64_t d = whole_seconds(*start, *end);
  if (d < 120) return "under_2_min";
  const std::int64_t minutes = d / 60;
  if (minutes < 5) return "2_to_5_min";
  if (minutes < 15) return "5_to_15_min";
  if (minutes < 60) return "15_to_60_min";
  return "over_60_min";
}

std::string_view meeting_age_bucket(std::string_view meeting_start, db::UtcTime now) {
  const auto start = rfc3339(meeting_start);
  if (!start) return "unknown";
  const std::int64_t a = whole_seconds(*start, now);
  if (a < 300) return "under_5_min";
  const std::int64_t minutes = a / 60;
  if (minutes < 60) return "5_to_60_min";
  if (minutes < 1440) return "1_to_24_hours";
  return "over_24_hours";
}

std::string_view signal_kind(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"automation_id_contains=", "automation_id_contains"},
      {"automation_id=", "automation_id"},
      {"shortcut=", "keyboard_shortcut"},
      {"role_match=", "role_match"},
      {"menu_bar_item=", "menu_bar_item"},
      {"menu_item_id=", "menu_item_id"},
      {"name_contains=", "name_contains"},
      {"window_title=", "window_title"},
  };
  for (const auto& [prefix, kind] : kPrefixes)
    if (text.starts_with(prefix)) return kind;
  return "other";
}

nlohmann::json meeting_decision_properties(std::string_view distinct_id, const db::MeetingRecord& m,
                                           std::string_view trigger, const std::optional<MeetingScanSummary>& summary,
                                           db::UtcTime now) {
  nlohmann::json p = nlohmann::json::object();
  p["meeting_event_key"] = compute_meeting_event_key(distinct_id, m.id);
  p["trigger"] = trigger;
  p["source_bucket"] = meeting_source_bucket(m.detection_source);
  p["app_bucket"] = meeting_app_bucket(m.meeting_app);
  p["duration_bucket"] = meeting_duration_bucket(m);
  p["age_bucket"] = meeting_age_bucket(m.meeting_start, now);
  if (summary) {
    p["scan_count"] = summary->scan_count;
    p["in_call_scan_count"] = summary->in_call_scan_count;
    p["max_signals_found"] = summary->max_signals_found;
    p["matched_signal_kinds"] = summary->matched_signal_kinds;
    p["has_output_audio"] = summary->has_output_audio;
  }
  return p;
}

nlohmann::json meeting_feedback_properties(std::string_view distinct_id, std::string_view action,
                                           std::string_view label, const std::vector<db::MeetingRecord>& meetings,
                                           const std::optional<db::MeetingRecord>& result, db::UtcTime now) {
  nlohmann::json p = nlohmann::json::object();
  p["action"] = action;
  p["label"] = label;
  p["meeting_count"] = static_cast<std::uint64_t>(meetings.size());
  std::vector<std::string> keys;
  keys.reserve(meetings.size());
  bool has_auto = false, has_manual = false;
  for (const auto& m : meetings) {
    keys.push_back(compute_meeting_event_key(distinct_id, m.id));
    const std::string_view source = meeting_source_bucket(m.detection_source);
    has_auto = has_auto || source == "auto";
    has_manual = has_manual || source == "manual";
  }
  p["meeting_event_keys"] = keys;
  p["app_buckets"] = sorted_distinct(meetings, app_of, now);
  p["source_buckets"] = sorted_distinct(meetings, source_of, now);
  p["duration_buckets"] = sorted_distinct(meetings, duration_of, now);
  p["age_buckets"] = sorted_distinct(meetings, age_of, now);
  p["has_auto_meeting"] = has_auto;
  p["has_manual_meeting"] = has_manual;
  if (result) {
    p["result_meeting_event_key"] = compute_meeting_event_key(distinct_id, result->id);
    p["result_app_bucket"] = meeting_app_bucket(result->meeting_app);
    p["result_source_bucket"] = meeting_source_bucket(result->detection_source);
    p["result_duration_bucket"] = meeting_duration_bucket(*result);
  }
  return p;
}

void capture_meeting_detection_decision(const db::MeetingRecord& meeting, std::string_view trigger,
                                        const std::optional<MeetingScanSummary>& summary) {
  // Off: nothing is built, and the installation id is not made for it.
  if (!analytics::enabled()) return;
  analytics::capture_event(kDecisionEvent, meeting_decision_properties(analytics::analytics_distinct_id(), meeting,
                                                                       trigger, summary, now_utc()));
}

void capture_meeting_detection_feedback(std::string_view action, std::string_view label,
                                        const std::vector<db::MeetingRecord>& meetings,
                                        const std::optional<db::MeetingRecord>& result) {
  if (meetings.empty() || !analytics::enabled()) return;
  analytics::capture_event(kFeedbackEvent, meeting_feedback_properties(analytics::analytics_distinct_id(), action,
                                                                       label, meetings, result, now_utc()));
}

}  // namespace vistrel::engine::meetings
