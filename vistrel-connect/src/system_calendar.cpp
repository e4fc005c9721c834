#include "vistrel/connect/calendar/system_calendar.hpp"

#include <algorithm>
#include <chrono>

#include "vistrel/connect/meeting_link.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::connect {

namespace {
constexpr std::string_view kTarget = "vistrel_connect::calendar";
constexpr std::int64_t kMaxWindowHours = 87'600;
}  // namespace

const std::expected<morlith::EventStore, morlith::EventStoreError>& shared_event_store() {
  static const auto store = morlith::EventStore::from_env();
  return store;
}

std::expected<std::vector<SystemCalendarEvent>, morlith::EventStoreError> get_system_calendar_events(
    const morlith::EventStore& store, std::int64_t hours_back, std::int64_t hours_ahead) {
  const auto back = std::chrono::hours{std::clamp<std::int64_t>(hours_back, -kMaxWindowHours, kMaxWindowHours)};
  const auto ahead = std::chrono::hours{std::clamp<std::int64_t>(hours_ahead, -kMaxWindowHours, kMaxWindowHours)};
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto infos = store.events_in_range(now - back, now + ahead);
  if (!infos) return std::unexpected(infos.error());
  std::vector<SystemCalendarEvent> out;
  out.reserve(infos->size());
  for (auto& info : *infos) {
    SystemCalendarEvent e;
    e.id = std::move(info.id);
    e.title = std::move(info.title);
    e.is_all_day = info.is_all_day;
    e.location = info.location;
    e.calendar_name = info.calendar_title.value_or("");
    for (const auto& a : info.attendees) {
      if (a.name) e.attendees.push_back(*a.name);
    }
    e.start = info.start;
    e.end = info.end;
    e.start_utc = info.start.utc;
    e.end_utc = info.end.utc;
    if (info.url) {
      e.meeting_url = info.url;
    } else {
      e.meeting_url = find_meeting_url(info.location);
      if (!e.meeting_url) e.meeting_url = find_meeting_url(info.notes);
    }
    out.push_back(std::move(e));
  }
  log::info(kTarget, "calendar: fetched {} events", out.size());
  return out;
}

std::expected<std::vector<SystemCalendarEvent>, morlith::EventStoreError> get_system_calendar_events(
    std::int64_t hours_back, std::int64_t hours_ahead) {
  const auto& store = shared_event_store();
  if (!store) return std::unexpected(store.error());
  return get_system_calendar_events(*store, hours_back, hours_ahead);
}

}  // namespace vistrel::connect
