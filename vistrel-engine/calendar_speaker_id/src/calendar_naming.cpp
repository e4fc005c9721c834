#include "vistrel/engine/calendar_speaker_id/calendar_naming.hpp"

#include <algorithm>
#include <map>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/speaker_queries.hpp"
#include "vistrel/engine/calendar_speaker_id/dedup.hpp"
#include "vistrel/engine/calendar_speaker_id/names.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/mpsc.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::engine::calendar_speaker_id {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "vistrel_engine::calendar_speaker_id";
constexpr runtime::Duration kResubscribeDelay = std::chrono::seconds(1);

bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

struct Assignment {
  std::int64_t id;
  std::string name;
  std::string_view reason;
};

db::UtcTime wall_now(const asio::any_io_executor& ex) {
  return db::UtcTime(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(runtime::clock_for(ex).system_now()).time_since_epoch());
}

// Passes one subscription's values on; an ended subscription is taken again after a pause.
asio::awaitable<void> forward(std::string name, CalendarSubscription sub, CalendarSubscribe subscribe,
                              runtime::mpsc::Sender<events::MeetingEventData> tx) {
  for (;;) {
    auto ev = co_await sub.next();
    if (!ev) {
      log::info(kTarget, "speaker identification: {} subscription ended, resubscribing", name);
      co_await runtime::sleep_for(kResubscribeDelay);
      sub = subscribe(name);
      continue;
    }
    auto data = std::move(ev->data);
    auto sent = co_await tx.send(std::move(data));
    if (!sent) co_return;
  }
}

struct AbortOnExit {
  std::vector<runtime::JoinHandle<void>> tasks;
  ~AbortOnExit() {
    for (auto& t : tasks) t.abort();
  }
};

}  // namespace

asio::awaitable<void> calendar_naming_pass(const db::DatabaseManager& db, TrackedMeeting& meeting,
                                           const std::optional<std::string>& user_name, db::UtcTime now) {
  const db::UtcTime from = meeting.window_start;
  auto got = co_await db::speaker_activity_between(db, from, now);
  if (!got) {
    log::debug(kTarget, "speaker identification: DB query failed: {}", got.error().to_string());
    co_return;
  }
  std::vector<db::SpeakerActivity> rows;
  for (auto& r : *got) {
    if (!meeting.named.contains(r.speaker_id)) rows.push_back(std::move(r));
  }
  std::set<std::int64_t> input, output;
  for (const auto& r : rows) (r.is_input_device ? input : output).insert(r.speaker_id);
  std::set<std::int64_t> both;
  std::set_intersection(input.begin(), input.end(), output.begin(), output.end(), std::inserter(both, both.end()));
  std::vector<const db::SpeakerActivity*> unnamed_in, unnamed_out;
  for (const auto& r : rows) {
    if (!blank(r.speaker_name) || r.transcription_count < kMinTranscriptions || both.contains(r.speaker_id)) continue;
    (r.is_input_device ? unnamed_in : unnamed_out).push_back(&r);
  }
  const bool have_user = user_name && !blank(*user_name);
  std::vector<Assignment> assignments;
  if (unnamed_in.size() == 1 && have_user) {
    assignments.push_back({unnamed_in[0]->speaker_id, *user_name, kReasonOwnVoice});
  }
  if (meeting.attendees.size() == 2 && unnamed_out.size() == 1 && have_user) {
    std::vector<std::size_t> matching;
    for (std::size_t i = 0; i < 2; ++i) {
      if (names_match(*user_name, meeting.attendees[i])) matching.push_back(i);
    }
    if (matching.size() == 1) {
      assignments.push_back({unnamed_out[0]->speaker_id, meeting.attendees[1 - matching[0]], kReasonOneToOne});
    }
  }
  {
    std::map<std::int64_t, std::string> assigned;
    for (const auto& a : assignments) assigned.emplace(a.id, a.name);
    std::vector<std::string> known;
    std::vector<std::int64_t> unmatched;
    for (const auto& r : rows) {
      if (both.contains(r.speaker_id) || r.transcription_count < kMinTranscriptions) continue;
      if (auto it = assigned.find(r.speaker_id); it != assigned.end()) {
        known.push_back(it->second);
      } else if (!blank(r.speaker_name)) {
        known.push_back(r.speaker_name);
      } else if (std::find(unmatched.begin(), unmatched.end(), r.speaker_id) == unmatched.end()) {
        unmatched.push_back(r.speaker_id);
      }
    }
    if (unmatched.size() == 1) {
      std::vector<std::string> left = meeting.attendees;
      for (const auto& k : known) {
        auto hit = std::find_if(left.begin(), left.end(), [&](const std::string& a) { return names_match(k, a); });
        if (hit != left.end()) left.erase(hit);
      }
      if (left.size() == 1) assignments.push_back({unmatched[0], left[0], kReasonElimination});
    }
  }
  std::vector<std::int64_t> noted;
  if (meeting.attendees.size() != 2) {
    for (const auto* r : unnamed_out) noted.push_back(r->speaker_id);
  }
  for (const auto& a : assignments) {
    auto named = co_await db::update_speaker_name(db, a.id, a.name);
    if (!named) {
      log::warn(kTarget, "speaker identification: failed to name speaker {}: {}", a.id, named.error().to_string());
      continue;
    }
    log::info(kTarget, "speaker identification: named speaker {} as '{}' ({})", a.id, a.name, a.reason);
    meeting.named.insert(a.id);
    co_await dedup_named_speaker(db, a.id, a.name);
  }
  if (!noted.empty()) {
    const std::string note =
        fmt::format("{}; attendees: {}", meeting.title.value_or("unknown meeting"), fmt::join(meeting.attendees, ", "));
    const std::string value = nlohmann::json(note).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    for (auto id : noted) {
      // Only this key changes: other writers' metadata (voice samples among them) stays.
      auto set = co_await db::set_speaker_metadata_key(db, id, "last_meeting", value);
      if (!set) {
        log::debug(kTarget, "speaker identification: failed to update metadata for speaker {}: {}", id,
                   set.error().to_string());
      }
    }
  }
}

asio::awaitable<void> calendar_speaker_identification(std::shared_ptr<db::DatabaseManager> db,
                                                      std::optional<std::string> user_name,
                                                      CalendarSubscribe subscribe) {
  if (!subscribe) {
    subscribe = [](const std::string& name) { return events::subscribe_to_event<events::MeetingEventData>(name); };
  }
  log::info(kTarget, "speaker identification: started (user_name={})", user_name.value_or("<not set>"));
  auto started_sub = subscribe("meeting_started");
  auto ended_sub = subscribe("meeting_ended");
  const auto ex = co_await asio::this_coro::executor;
  auto [started_tx, started_rx] = runtime::mpsc::channel<events::MeetingEventData>(16);
  auto [ended_tx, ended_rx] = runtime::mpsc::channel<events::MeetingEventData>(16);
  AbortOnExit forwarders;
  forwarders.tasks.push_back(runtime::spawn(ex, "calendar_naming_started",
                                            forward("meeting_started", std::move(started_sub), subscribe, started_tx)));
  forwarders.tasks.push_back(
      runtime::spawn(ex, "calendar_naming_ended", forward("meeting_ended", std::move(ended_sub), subscribe, ended_tx)));
  { auto unused = std::move(started_tx); }
  { auto unused = std::move(ended_tx); }
  for (;;) {
    auto start = co_await started_rx.recv();
    if (!start) co_return;
    if (!start->calendar_attendees || start->calendar_attendees->size() < 2) continue;
    log::info(kTarget, "speaker identification: meeting started with {} attendees", start->calendar_attendees->size());
    TrackedMeeting meeting;
    meeting.attendees = *start->calendar_attendees;
    meeting.title = start->calendar_title;
    meeting.window_start = wall_now(ex);
    for (;;) {
      co_await calendar_naming_pass(*db, meeting, user_name, wall_now(ex));
      auto ended = co_await ended_rx.recv_for(kCalendarPassPeriod);
      if (ended.status == runtime::mpsc::RecvStatus::timed_out) continue;
      if (ended.status == runtime::mpsc::RecvStatus::disconnected) co_return;
      log::info(kTarget, "speaker identification: meeting ended, named {} speakers", meeting.named.size());
      break;
    }
  }
}

}  // namespace vistrel::engine::calendar_speaker_id
