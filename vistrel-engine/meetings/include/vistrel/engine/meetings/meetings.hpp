#pragma once
// The meeting operations that publish: a detected meeting's insert, a meeting's end with its
// note enrichment, the lifecycle payloads of "meeting_started" and "meeting_ended", and the
// meeting status (computed, loaded for a route, published, and served to /ws/meeting-status).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "vistrel/db/error.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/engine/api/records.hpp"
#include "vistrel/engine/api/response.hpp"

namespace vistrel::db {
class DatabaseManager;
struct MeetingRecord;
}  // namespace vistrel::db
namespace vistrel::engine {
class MeetingStateSlot;  // vistrel/engine/server/meeting_state.hpp
}
namespace vistrel::engine::server {
struct AppState;
}

namespace vistrel::engine::meetings {

inline constexpr std::string_view kMeetingStartedEvent = "meeting_started";
inline constexpr std::string_view kMeetingEndedEvent = "meeting_ended";
inline constexpr std::string_view kMeetingStatusChangedEvent = "meeting_status_changed";

// ---- lifecycle payloads ----

// The calendar event the detector matched a meeting to.
struct CalendarMatch {
  CalendarMatch() = default;
  CalendarMatch(std::string title, std::vector<std::string> attendees)
      : title(std::move(title)), attendees(std::move(attendees)) {}
  std::string title;
  std::vector<std::string> attendees;
};

enum class Lifecycle { started, ended };

// One lifecycle announcement. Started: meeting_id, app, title (null when none),
// detection_source, timestamp, and calendar_title / calendar_attendees with a match. Ended:
// meeting_id, app, timestamp. The timestamp is the canonical UTC text of `at`.
struct LifecycleAnnouncement {
  LifecycleAnnouncement() = default;
  Lifecycle kind = Lifecycle::started;
  std::int64_t meeting_id = 0;
  std::string app;
  std::optional<std::string> title;
  std::string detection_source;
  db::UtcTime at{};
  std::optional<CalendarMatch> calendar;

  static LifecycleAnnouncement started(const db::MeetingRecord& meeting, std::string detection_source, db::UtcTime at,
                                       std::optional<CalendarMatch> calendar = std::nullopt);
  static LifecycleAnnouncement ended(std::int64_t meeting_id, std::string app, db::UtcTime at);
};

// The event name and the data object (keys in ascending byte order) of an announcement.
std::string_view lifecycle_event_name(Lifecycle kind);
nlohmann::json lifecycle_payload(const LifecycleAnnouncement& announcement);
// Publishes it on the bus. A failure is logged as a warning, "{log_prefix}failed to emit
// {event} event: {error}" (the detector's prefix is "meeting v2: ", the routes' empty), and
// reported as false; having no subscriber is success.
bool publish_lifecycle(const LifecycleAnnouncement& announcement, std::string_view log_prefix = {});

// ---- the detector's table operations ----

// Inserts an open "ui_scan" meeting started now, logs it and publishes "meeting_started"; the
// new id, or -1 (logged at error, nothing published) when the insert failed, a second open
// meeting included.
boost::asio::awaitable<std::int64_t> insert_detected_meeting(std::shared_ptr<db::DatabaseManager> db, std::string app,
                                                             std::optional<std::string> title,
                                                             std::optional<std::string> attendees,
                                                             std::optional<CalendarMatch> calendar = std::nullopt);
// Ends the meeting at `end_time` (normalised) with the reason (NULL when none), then, with
// `enrich`, appends the typed text and edited documents to its note; with `remove_pii` the
// password pass runs over the typed text first. The end's failure comes back before any
// enrichment; a note failure comes back with the meeting already ended.
boost::asio::awaitable<db::DbResult<void>> end_meeting_with_note(std::shared_ptr<db::DatabaseManager> db,
                                                                 std::int64_t id, std::string end_time,
                                                                 std::optional<std::string> end_reason, bool enrich,
                                                                 bool remove_pii);

// ---- status ----

// The status from the slot and the table; a database error's text on failure. A slot naming a
// meeting that is no longer open is emptied (only while it still holds that id).
// `after_slot_check` (tests) runs once that meeting was found gone, before the slot is emptied.
boost::asio::awaitable<std::expected<api::MeetingStatusResponse, std::string>> compute_meeting_status(
    std::shared_ptr<db::DatabaseManager> db, std::shared_ptr<MeetingStateSlot> slot,
    std::function<void()> after_slot_check = {});
// compute_meeting_status over the state's database and slot; 500 {"error": text} on failure.
boost::asio::awaitable<api::HandlerResult<api::MeetingStatusResponse>> load_meeting_status(
    std::shared_ptr<server::AppState> state);
// Logs the status and publishes "meeting_status_changed"; a failure is only logged.
void publish_meeting_status(const api::MeetingStatusResponse& status);
// The status's bus data: the seven keys (ascending byte order on the bus).
nlohmann::json meeting_status_payload(const api::MeetingStatusResponse& status);
// The source of /ws/meeting-status (routes::websocket::set_meeting_status_source takes it).
boost::asio::awaitable<std::expected<api::MeetingStatusResponse, std::string>> meeting_status_source(
    std::shared_ptr<server::AppState> state);

}  // namespace vistrel::engine::meetings
