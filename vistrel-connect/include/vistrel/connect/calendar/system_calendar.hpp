#pragma once
// The system calendar's events around now, reduced for the connection routes. Blocking: run
// on the blocking pool.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vistrel/morlith/event_store.hpp"

namespace vistrel::connect {

struct SystemCalendarEvent {
  std::string id;
  std::string title;
  std::vector<std::string> attendees;  // those with a name, in the calendar's order
  std::string calendar_name;           // empty without a calendar
  std::optional<std::string> location;
  std::optional<std::string> meeting_url;  // the event's URL as is, else a join link in location, then notes
  morlith::LocalDateTime start;
  morlith::LocalDateTime end;
  morlith::Instant start_utc{};
  morlith::Instant end_utc{};
  bool is_all_day = false;
};

// Hour counts are clamped to +-87,600 (ten years); a negative count moves that bound across now.
std::expected<std::vector<SystemCalendarEvent>, morlith::EventStoreError> get_system_calendar_events(
    const morlith::EventStore& store, std::int64_t hours_back, std::int64_t hours_ahead);
// With the process's store (VISTREL_CALENDAR_BACKEND), made once.
std::expected<std::vector<SystemCalendarEvent>, morlith::EventStoreError> get_system_calendar_events(
    std::int64_t hours_back, std::int64_t hours_ahead);

// The process-wide store, created on first use.
const std::expected<morlith::EventStore, morlith::EventStoreError>& shared_event_store();

}  // namespace vistrel::connect
