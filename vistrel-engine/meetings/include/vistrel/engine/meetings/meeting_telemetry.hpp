#pragma once
// Detection-quality events: "meeting_detection_decision" when a meeting opens and
// "meeting_detection_feedback" when the user's action says whether detection was right. They
// name meetings only by a pseudonymous key and by fixed buckets; titles, attendees, notes, app
// names, times and ids never leave. Nothing is built while the analytics switch is off.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vistrel/db/records.hpp"
#include "vistrel/db/time.hpp"

namespace vistrel::engine::meetings {

// What the detector knew when it opened a meeting.
struct MeetingScanSummary {
  MeetingScanSummary() = default;
  std::vector<std::string> matched_signal_kinds;  // distinct, ascending
  std::uint64_t scan_count = 0;
  std::uint64_t in_call_scan_count = 0;
  std::uint64_t max_signals_found = 0;
  bool has_output_audio = false;
};

// First 16 hex digits of SHA-256(distinct id + ":meeting:" + id in decimal).
std::string compute_meeting_event_key(std::string_view distinct_id, std::int64_t meeting_id);
// The same over the installation's analytics id.
std::string compute_meeting_event_key(std::int64_t meeting_id);

std::string_view meeting_app_bucket(std::string_view meeting_app);
std::string_view meeting_source_bucket(std::string_view detection_source);
std::string_view meeting_duration_bucket(const db::MeetingRecord& meeting);
std::string_view meeting_age_bucket(std::string_view meeting_start, db::UtcTime now);
std::string_view signal_kind(std::string_view matched_signal);

// The properties of each event (without the analytics client's own).
nlohmann::json meeting_decision_properties(std::string_view distinct_id, const db::MeetingRecord& meeting,
                                           std::string_view trigger, const std::optional<MeetingScanSummary>& summary,
                                           db::UtcTime now);
nlohmann::json meeting_feedback_properties(std::string_view distinct_id, std::string_view action,
                                           std::string_view label, const std::vector<db::MeetingRecord>& meetings,
                                           const std::optional<db::MeetingRecord>& result, db::UtcTime now);

// Hand the events to analytics::capture_event; never fail, never wait. Feedback over no meetings
// sends nothing. "now" is the runtime's clock.
void capture_meeting_detection_decision(const db::MeetingRecord& meeting, std::string_view trigger,
                                        const std::optional<MeetingScanSummary>& summary = std::nullopt);
void capture_meeting_detection_feedback(std::string_view action, std::string_view label,
                                        const std::vector<db::MeetingRecord>& meetings,
                                        const std::optional<db::MeetingRecord>& result = std::nullopt);

}  // namespace vistrel::engine::meetings
