#pragma once
// Calendar-assisted speaker naming: while a meeting with two or more calendar attendees runs,
// every 30 s the speakers heard since it began are looked at, and an unnamed one is named when
// the evidence leaves one possibility (the only unnamed microphone voice is the user; the only
// unnamed remote voice of a one-to-one meeting is the other attendee; the only unmatched voice
// is the only attendee left). Remaining remote voices of other meetings get a note.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/db/time.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/events/meeting_event.hpp"
#include "vistrel/runtime/clock.hpp"

namespace vistrel::db {
class DatabaseManager;
}

namespace vistrel::engine::calendar_speaker_id {

inline constexpr runtime::Duration kCalendarPassPeriod = std::chrono::seconds(30);
inline constexpr std::int32_t kMinTranscriptions = 3;
inline constexpr std::string_view kReasonOwnVoice = "sole unnamed speaker on input device during meeting";
inline constexpr std::string_view kReasonOneToOne = "sole unnamed output speaker in 1:1 meeting";
inline constexpr std::string_view kReasonElimination = "process-of-elimination: only remaining unmatched attendee";

struct TrackedMeeting {
  std::vector<std::string> attendees;
  std::optional<std::string> title;
  db::UtcTime window_start{};
  std::set<std::int64_t> named;
};

// One pass over [window start, now]; names are written, de-duplicated and noted, and the named
// ids join `meeting.named`.
boost::asio::awaitable<void> calendar_naming_pass(const db::DatabaseManager& db, TrackedMeeting& meeting,
                                                  const std::optional<std::string>& user_name, db::UtcTime now);

using CalendarSubscription = events::EventSubscription<events::MeetingEventData>;
using CalendarSubscribe = std::function<CalendarSubscription(const std::string& event_name)>;

// The task body, for the life of the process. A subscription the bus ends is taken again after
// a second. Without `subscribe`, the process-wide bus.
boost::asio::awaitable<void> calendar_speaker_identification(std::shared_ptr<db::DatabaseManager> db,
                                                             std::optional<std::string> user_name,
                                                             CalendarSubscribe subscribe = {});

}  // namespace vistrel::engine::calendar_speaker_id
