// "meeting_started" / "meeting_ended" data, the detector's insert and the end with note.
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/meetings.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/engine/meetings/meetings.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/log.hpp"

#include "debug_text.hpp"

namespace vistrel::engine::meetings {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kTarget = "vistrel_engine::meetings";
constexpr std::string_view kDetectedSource = "ui_scan";
}  // namespace

LifecycleAnnouncement LifecycleAnnouncement::started(const db::MeetingRecord& m, std::string source, db::UtcTime at,
                                                     std::optional<CalendarMatch> calendar) {
  LifecycleAnnouncement a;
  a.kind = Lifecycle::started;
  a.meeting_id = m.id;
  a.app = m.meeting_app;
  a.title = m.title;
  a.detection_source = std::move(source);
  a.at = at;
  a.calendar = std::move(calendar);
  return a;
}

LifecycleAnnouncement LifecycleAnnouncement::ended(std::int64_t id, std::string app, db::UtcTime at) {
  LifecycleAnnouncement a;
  a.kind = Lifecycle::ended;
  a.meeting_id = id;
  a.app = std::move(app);
  a.at = at;
  return a;
}

std::string_view lifecycle_event_name(Lifecycle kind) {
  return kind == Lifecycle::started ? kMeetingStartedEvent : kMeetingEndedEvent;
}

nlohmann::json lifecycle_payload(const LifecycleAnnouncement& a) {
  // A sorted map: the bus writes the keys in ascending byte order.
  nlohmann::json j = nlohmann::json::object();
  j["meeting_id"] = a.meeting_id;
  j["app"] = a.app;
  j["timestamp"] = db::format_db_timestamp(a.at);
  if (a.kind == Lifecycle::started) {
    j["title"] = a.title ? nlohmann::json(*a.title) : nlohmann::json(nullptr);
    j["detection_source"] = a.detection_source;
    if (a.calendar) {
      j["calendar_title"] = a.calendar->title;
      j["calendar_attendees"] = a.calendar->attendees;
    }
  }
  return j;
}

bool publish_lifecycle(const LifecycleAnnouncement& a, std::string_view log_prefix) {
  const std::string_view name = lifecycle_event_name(a.kind);
  auto sent = events::send_event(name, lifecycle_payload(a));
  if (sent) return true;
  log::warn(kTarget, "{}failed to emit {} event: {}", log_prefix, name, sent.error().to_string());
  return false;
}

asio::awaitable<std::int64_t> insert_detected_meeting(std::shared_ptr<db::DatabaseManager> db, std::string app,
                                                      std::optional<std::string> title,
                                                      std::optional<std::string> attendees,
                                                      std::optional<CalendarMatch> calendar) {
  auto ex = co_await asio::this_coro::executor;
  const db::UtcTime now = std::chrono::time_point_cast<std::chrono::nanoseconds>(runtime::clock_for(ex).system_now());
  if (!db) {
    log::error(kTarget, "meeting v2: failed to insert meeting: {}", db::DbError::pool_closed().to_string());
    co_return -1;
  }
  db::NewMeeting meeting(app, title, attendees, std::string(kDetectedSource), now);
  auto inserted = co_await db->insert_meeting(std::move(meeting));
  if (!inserted) {
    log::error(kTarget, "meeting v2: failed to insert meeting: {}", inserted.error().to_string());
    co_return -1;
  }
  const std::int64_t id = *inserted;
  log::info(kTarget, "meeting v2: meeting started (id={}, app={}, title={})", id, app, detail::debug_opt(title));
  db::MeetingRecord record;
  record.id = id;
  record.meeting_app = std::move(app);
  record.title = std::move(title);
  (void)publish_lifecycle(
      LifecycleAnnouncement::started(record, std::string(kDetectedSource), now, std::move(calendar)), "meeting v2: ");
  co_return id;
}

asio::awaitable<db::DbResult<void>> end_meeting_with_note(std::shared_ptr<db::DatabaseManager> db, std::int64_t id,
                                                          std::string end_time, std::optional<std::string> end_reason,
                                                          bool enrich, bool remove_pii) {
  if (!db) co_return std::unexpected(db::DbError::pool_closed());
  VISTREL_CO_TRY_VOID(co_await db->end_meeting(id, std::move(end_time), std::move(end_reason)));
  if (!enrich) co_return db::DbResult<void>{};
  co_return co_await db->enrich_meeting_note(id, remove_pii);
}

}  // namespace vistrel::engine::meetings
