#pragma once
// The system calendar, EventKit's shape: an authorisation status, an access request and the
// event occurrences of a window, as plain records. Backends (VISTREL_CALENDAR_BACKEND):
//   "ics-files" (default): the desktop calendar's local store, each
//     $XDG_DATA_HOME/evolution/calendar/*/calendar.ics, or each *.ics under VISTREL_CALENDAR_DIR;
//   "scripted:<file>": a JSON fixture of the status, the access answer and raw events (tests).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vistrel/core/env_reader.hpp"
#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::morlith {

using Instant = std::chrono::sys_seconds;

// An instant with the machine's UTC offset in force at it.
struct LocalDateTime {
  Instant utc{};
  std::chrono::seconds offset{0};
  std::chrono::local_seconds local() const { return std::chrono::local_seconds{(utc + offset).time_since_epoch()}; }
  // Unix seconds in the machine's zone (fractions are dropped toward zero by the caller).
  static LocalDateTime from_unix(std::int64_t seconds);
  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

enum class AuthorizationStatus : std::uint8_t { NotDetermined, Restricted, Denied, FullAccess, WriteOnly };
enum class Availability : std::uint8_t { NotSupported, Busy, Free, Tentative, Unavailable };
enum class EventStatus : std::uint8_t { None, Confirmed, Tentative, Canceled };
enum class ParticipantRole : std::uint8_t { Unknown, Required, Optional, Chair, NonParticipant };
enum class ParticipantStatus : std::uint8_t {
  Unknown,
  Pending,
  Accepted,
  Declined,
  Tentative,
  Delegated,
  Completed,
  InProcess
};

// EventKit's raw values: 0..4 kept, else not determined.
AuthorizationStatus authorization_from_raw(std::int64_t raw) noexcept;
// 0..3 (busy, free, tentative, unavailable) give 1..4; anything else (-1: not supported) 0.
Availability availability_from_raw(std::int64_t raw) noexcept;
EventStatus event_status_from_raw(std::int64_t raw) noexcept;              // 0..3, else 0
ParticipantRole participant_role_from_raw(std::int64_t raw) noexcept;      // 0..4, else 0
ParticipantStatus participant_status_from_raw(std::int64_t raw) noexcept;  // 0..7, else 0

struct ParticipantInfo {
  std::optional<std::string> name;
  std::optional<std::string> url;
  ParticipantRole role = ParticipantRole::Unknown;
  ParticipantStatus status = ParticipantStatus::Unknown;
  bool is_current_user = false;
  friend bool operator==(const ParticipantInfo&, const ParticipantInfo&) = default;
};

struct StructuredLocation {
  std::string title;
  double radius = 0;
  double latitude = 0;
  double longitude = 0;
  friend bool operator==(const StructuredLocation&, const StructuredLocation&) = default;
};

struct EventInfo {
  std::string id;
  std::string title;
  std::optional<std::string> notes;
  std::optional<std::string> location;
  bool is_all_day = false;
  std::optional<std::string> calendar_title;
  std::optional<std::string> calendar_id;
  LocalDateTime start;
  LocalDateTime end;
  std::optional<std::string> url;
  Availability availability = Availability::NotSupported;
  EventStatus status = EventStatus::None;
  bool is_detached = false;
  std::optional<LocalDateTime> occurrence_date;
  std::optional<StructuredLocation> structured_location;
  std::vector<ParticipantInfo> attendees;
  std::optional<ParticipantInfo> organizer;
  std::optional<LocalDateTime> creation_date;
  std::optional<LocalDateTime> last_modified_date;
  std::optional<std::string> external_id;
  std::optional<std::string> time_zone;
  std::size_t attachment_count = 0;
};

enum class EventStoreErrorKind : std::uint8_t {
  AuthorizationDenied,
  AuthorizationRestricted,
  AuthorizationNotDetermined,
  AuthorizationRequestFailed,
  NoDefaultCalendar,
  CalendarNotFound,
  ItemNotFound,
  SaveFailed,
  DeleteFailed,
  FetchFailed,
  EventKitError,
  InvalidDateRange,
  InvalidURL,
};

std::string_view kind_name(EventStoreErrorKind kind) noexcept;
// Whether the variant carries a text.
bool carries_text(EventStoreErrorKind kind) noexcept;

struct EventStoreError {
  EventStoreErrorKind kind = EventStoreErrorKind::FetchFailed;
  std::string message;  // variants with a text only
  std::string context;

  // The name, or the name and the quoted, escaped text in parentheses: FetchFailed("bad \"x\"").
  std::string debug_text() const;
  // The debug text after "<context>: " when there is a context.
  std::string to_string() const;

  static EventStoreError of(EventStoreErrorKind kind, std::string message = {}) {
    return {kind, std::move(message), {}};
  }
};

static_assert(runtime::ComponentError<EventStoreError>);

// What a backend answers; the store applies the rules on top.
class CalendarBackend {
 public:
  virtual ~CalendarBackend() = default;
  virtual AuthorizationStatus authorization_status() = 0;
  // granted, or the error text of a failed request (nullopt error and false: refused).
  struct AccessAnswer {
    bool granted = false;
    std::optional<std::string> error;
  };
  virtual AccessAnswer request_full_access() = 0;
  // Occurrences overlapping [start, end), in the backend's order.
  virtual std::expected<std::vector<EventInfo>, EventStoreError> fetch(Instant start, Instant end) = 0;
};

class EventStore {
 public:
  explicit EventStore(std::shared_ptr<CalendarBackend> backend);
  // The backend VISTREL_CALENDAR_BACKEND names ("ics-files" when unset); an unknown name or an
  // unreadable fixture is FetchFailed.
  static std::expected<EventStore, EventStoreError> from_env(const core::EnvReader& env = core::process_env_reader());

  AuthorizationStatus authorization_status() const;
  // Asks for full access and waits for the answer: refused is AuthorizationDenied, a failed
  // request AuthorizationRequestFailed. Never called by events_in_range.
  std::expected<void, EventStoreError> request_full_access() const;
  // start not before end: InvalidDateRange (before the backend is asked anything). Any status
  // but full access gives its own error; no prompt is ever shown. Sorted by start (stable).
  std::expected<std::vector<EventInfo>, EventStoreError> events_in_range(Instant start, Instant end) const;

 private:
  std::shared_ptr<CalendarBackend> backend_;
};

// Backends.
std::expected<std::shared_ptr<CalendarBackend>, EventStoreError> make_scripted_backend_from_json(
    std::string_view fixture_json);
std::expected<std::shared_ptr<CalendarBackend>, EventStoreError> make_scripted_backend(const std::string& path);
// Calendar files: VISTREL_CALENDAR_DIR's *.ics when set, else the desktop store's.
std::shared_ptr<CalendarBackend> make_ics_files_backend(const core::EnvReader& env = core::process_env_reader());

// At most this many occurrences of one recurring event are produced per query.
inline constexpr std::size_t kMaxOccurrencesPerEvent = 10'000;

}  // namespace vistrel::morlith
