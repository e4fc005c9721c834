#include "vistrel/morlith/event_store.hpp"

#include <algorithm>

#include <date/tz.h>
#include <fmt/format.h>

#include "vistrel/connect/ics_calendar/timezone.hpp"

namespace vistrel::morlith {

namespace {

template <class E>
E in_range(std::int64_t raw, std::int64_t max) {
  return raw >= 0 && raw <= max ? static_cast<E>(raw) : E{};
}

// Rust-style debug quoting, which the events listing reports.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

}  // namespace

LocalDateTime LocalDateTime::from_unix(std::int64_t seconds) {
  LocalDateTime out;
  out.utc = Instant{std::chrono::seconds{seconds}};
  if (const auto* zone = connect::machine_time_zone()) {
    try {
      out.offset = zone->get_info(out.utc).offset;
    } catch (const std::exception&) {
    }
  }
  return out;
}

AuthorizationStatus authorization_from_raw(std::int64_t raw) noexcept { return in_range<AuthorizationStatus>(raw, 4); }
Availability availability_from_raw(std::int64_t raw) noexcept {
  return raw >= 0 && raw <= 3 ? static_cast<Availability>(raw + 1) : Availability::NotSupported;
}
EventStatus event_status_from_raw(std::int64_t raw) noexcept { return in_range<EventStatus>(raw, 3); }
ParticipantRole participant_role_from_raw(std::int64_t raw) noexcept { return in_range<ParticipantRole>(raw, 4); }
ParticipantStatus participant_status_from_raw(std::int64_t raw) noexcept { return in_range<ParticipantStatus>(raw, 7); }

std::string_view kind_name(EventStoreErrorKind kind) noexcept {
  switch (kind) {
    case EventStoreErrorKind::AuthorizationDenied:
      return "AuthorizationDenied";
    case EventStoreErrorKind::AuthorizationRestricted:
      return "AuthorizationRestricted";
    case EventStoreErrorKind::AuthorizationNotDetermined:
      return "AuthorizationNotDetermined";
    case EventStoreErrorKind::AuthorizationRequestFailed:
      return "AuthorizationRequestFailed";
    case EventStoreErrorKind::NoDefaultCalendar:
      return "NoDefaultCalendar";
    case EventStoreErrorKind::CalendarNotFound:
      return "CalendarNotFound";
    case EventStoreErrorKind::ItemNotFound:
      return "ItemNotFound";
    case EventStoreErrorKind::SaveFailed:
      return "SaveFailed";
    case EventStoreErrorKind::DeleteFailed:
      return "DeleteFailed";
    case EventStoreErrorKind::FetchFailed:
      return "FetchFailed";
    case EventStoreErrorKind::EventKitError:
      return "EventKitError";
    case EventStoreErrorKind::InvalidDateRange:
      return "InvalidDateRange";
    case EventStoreErrorKind::InvalidURL:
      return "InvalidURL";
  }
  return "FetchFailed";
}

bool carries_text(EventStoreErrorKind kind) noexcept {
  switch (kind) {
    case EventStoreErrorKind::AuthorizationDenied:
    case EventStoreErrorKind::AuthorizationRestricted:
    case EventStoreErrorKind::AuthorizationNotDetermined:
    case EventStoreErrorKind::NoDefaultCalendar:
    case EventStoreErrorKind::InvalidDateRange:
      return false;
    default:
      return true;
  }
}

std::string EventStoreError::debug_text() const {
  std::string out(kind_name(kind));
  if (carries_text(kind)) out += "(" + debug_quoted(message) + ")";
  return out;
}

std::string EventStoreError::to_string() const {
  return context.empty() ? debug_text() : context + ": " + debug_text();
}

EventStore::EventStore(std::shared_ptr<CalendarBackend> backend) : backend_(std::move(backend)) {}

std::expected<EventStore, EventStoreError> EventStore::from_env(const core::EnvReader& env) {
  const std::string name = env("VISTREL_CALENDAR_BACKEND").value_or("");
  if (name.empty() || name == "ics-files") return EventStore(make_ics_files_backend(env));
  if (name.starts_with("scripted:")) {
    auto backend = make_scripted_backend(name.substr(9));
    if (!backend) return std::unexpected(backend.error());
    return EventStore(std::move(*backend));
  }
  return std::unexpected(
      EventStoreError::of(EventStoreErrorKind::FetchFailed, fmt::format("unknown calendar backend '{}'", name)));
}

AuthorizationStatus EventStore::authorization_status() const { return backend_->authorization_status(); }

std::expected<void, EventStoreError> EventStore::request_full_access() const {
  auto answer = backend_->request_full_access();
  if (answer.error)
    return std::unexpected(
        EventStoreError::of(EventStoreErrorKind::AuthorizationRequestFailed, std::move(*answer.error)));
  if (!answer.granted) return std::unexpected(EventStoreError::of(EventStoreErrorKind::AuthorizationDenied));
  return {};
}

std::expected<std::vector<EventInfo>, EventStoreError> EventStore::events_in_range(Instant start, Instant end) const {
  if (!(start < end)) return std::unexpected(EventStoreError::of(EventStoreErrorKind::InvalidDateRange));
  switch (backend_->authorization_status()) {
    case AuthorizationStatus::FullAccess:
      break;
    case AuthorizationStatus::NotDetermined:
      return std::unexpected(EventStoreError::of(EventStoreErrorKind::AuthorizationNotDetermined));
    case AuthorizationStatus::Restricted:
      return std::unexpected(EventStoreError::of(EventStoreErrorKind::AuthorizationRestricted));
    case AuthorizationStatus::Denied:
    case AuthorizationStatus::WriteOnly:
      return std::unexpected(EventStoreError::of(EventStoreErrorKind::AuthorizationDenied));
  }
  auto events = backend_->fetch(start, end);
  if (!events) return events;
  std::stable_sort(events->begin(), events->end(),
                   [](const EventInfo& a, const EventInfo& b) { return a.start.utc < b.start.utc; });
  return events;
}

}  // namespace vistrel::morlith
