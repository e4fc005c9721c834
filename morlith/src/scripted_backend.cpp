// The test backend: a JSON fixture in EventKit's raw terms.
//   {"status": 3, "access": {"granted": true, "error": null},
//    "events": [{"eventIdentifier": "e1", "title": "Standup", "notes": null, "location": null,
//                "isAllDay": false, "calendar": {"title": "Work", "calendarIdentifier": "c1"},
//                "startDate": 1714550400.9, "endDate": 1714552200, "URL": null,
//                "availability": 0, "status": 1, "isDetached": false, "occurrenceDate": null,
//                "structuredLocation": {"title": "Room", "radius": 0, "geoLocation": null},
//                "attendees": [{"name": "Ann", "URL": "mailto:ann@x", "participantRole": 1,
//                               "participantStatus": 2, "isCurrentUser": false}],
//                "organizer": null, "creationDate": null, "lastModifiedDate": null,
//                "calendarItemExternalIdentifier": null, "timeZone": null, "attachments": 0}]}
// Members may be left out (nil). Events are answered in fixture order, those overlapping the window.
#include <cmath>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vistrel/core/json_parse.hpp"
#include "vistrel/morlith/event_store.hpp"

#include "overlap.hpp"

namespace vistrel::morlith {

namespace {

using Json = nlohmann::ordered_json;

std::optional<std::string> opt_text(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::int64_t integer(const Json& j, const char* key, std::int64_t fallback) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return fallback;
  return it->is_number_float() ? static_cast<std::int64_t>(it->get<double>()) : it->get<std::int64_t>();
}

bool flag(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

double number(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}

// NSDate's seconds since 1970, truncated toward zero.
std::optional<LocalDateTime> opt_date(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return LocalDateTime::from_unix(static_cast<std::int64_t>(std::trunc(it->get<double>())));
}

ParticipantInfo participant(const Json& j) {
  ParticipantInfo p;
  p.name = opt_text(j, "name");
  p.url = opt_text(j, "URL");
  p.role = participant_role_from_raw(integer(j, "participantRole", 0));
  p.status = participant_status_from_raw(integer(j, "participantStatus", 0));
  p.is_current_user = flag(j, "isCurrentUser");
  return p;
}

EventInfo event_info(const Json& j) {
  EventInfo e;
  e.id = opt_text(j, "eventIdentifier").value_or("");
  e.title = opt_text(j, "title").value_or("");
  e.notes = opt_text(j, "notes");
  e.location = opt_text(j, "location");
  e.is_all_day = flag(j, "isAllDay");
  if (auto it = j.find("calendar"); it != j.end() && it->is_object()) {
    e.calendar_title = opt_text(*it, "title").value_or("");
    e.calendar_id = opt_text(*it, "calendarIdentifier").value_or("");
  }
  e.start = opt_date(j, "startDate").value_or(LocalDateTime::from_unix(0));
  e.end = opt_date(j, "endDate").value_or(e.start);
  e.url = opt_text(j, "URL");
  e.availability = availability_from_raw(integer(j, "availability", -1));
  e.status = event_status_from_raw(integer(j, "status", 0));
  e.is_detached = flag(j, "isDetached");
  e.occurrence_date = opt_date(j, "occurrenceDate");
  if (auto it = j.find("structuredLocation"); it != j.end() && it->is_object()) {
    StructuredLocation loc;
    loc.title = opt_text(*it, "title").value_or("");
    loc.radius = number(*it, "radius");
    if (auto geo = it->find("geoLocation"); geo != it->end() && geo->is_object()) {
      loc.latitude = number(*geo, "latitude");
      loc.longitude = number(*geo, "longitude");
    }
    e.structured_location = loc;
  }
  if (auto it = j.find("attendees"); it != j.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_object()) e.attendees.push_back(participant(a));
    }
  }
  if (auto it = j.find("organizer"); it != j.end() && it->is_object()) e.organizer = participant(*it);
  e.creation_date = opt_date(j, "creationDate");
  e.last_modified_date = opt_date(j, "lastModifiedDate");
  e.external_id = opt_text(j, "calendarItemExternalIdentifier");
  e.time_zone = opt_text(j, "timeZone");
  const auto attachments = integer(j, "attachments", 0);
  e.attachment_count = attachments > 0 ? static_cast<std::size_t>(attachments) : 0;
  return e;
}

class ScriptedBackend : public CalendarBackend {
 public:
  AuthorizationStatus status = AuthorizationStatus::NotDetermined;
  AccessAnswer access;
  std::vector<EventInfo> events;

  AuthorizationStatus authorization_status() override { return status; }
  AccessAnswer request_full_access() override {
    if (access.granted) status = AuthorizationStatus::FullAccess;
    return access;
  }
  std::expected<std::vector<EventInfo>, EventStoreError> fetch(Instant start, Instant end) override {
    std::vector<EventInfo> out;
    for (const auto& e : events) {
      if (overlaps(e.start.utc, e.end.utc, start, end)) out.push_back(e);
    }
    return out;
  }
};

EventStoreError fixture_error(std::string text) {
  return EventStoreError::of(EventStoreErrorKind::FetchFailed, std::move(text));
}

}  // namespace

std::expected<std::shared_ptr<CalendarBackend>, EventStoreError> make_scripted_backend_from_json(
    std::string_view fixture_json) {
  auto doc = core::parse_json(fixture_json);
  if (!doc) return std::unexpected(fixture_error("calendar fixture: " + doc.error().to_string()));
  if (!doc->is_object()) return std::unexpected(fixture_error("calendar fixture: not a JSON object"));
  auto backend = std::make_shared<ScriptedBackend>();
  backend->status = authorization_from_raw(integer(*doc, "status", 0));
  if (auto it = doc->find("access"); it != doc->end() && it->is_object()) {
    backend->access.granted = flag(*it, "granted");
    backend->access.error = opt_text(*it, "error");
  }
  if (auto it = doc->find("events"); it != doc->end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_object()) backend->events.push_back(event_info(e));
    }
  }
  return backend;
}

std::expected<std::shared_ptr<CalendarBackend>, EventStoreError> make_scripted_backend(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fixture_error(fmt::format("calendar fixture {}: cannot be read", path)));
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  return make_scripted_backend_from_json(text);
}

}  // namespace vistrel::morlith
