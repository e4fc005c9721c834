#include "vistrel/engine/meetings/detector/detector.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vistrel/a11y/platform/platform.hpp"
#include "vistrel/audio/audio_manager/meeting_detector.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/meetings.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/db/sqlite.hpp"
#include "vistrel/db/text.hpp"
#include "vistrel/db/time.hpp"
#include "vistrel/db/tx.hpp"
#include "vistrel/engine/meetings/meeting_telemetry.hpp"
#include "vistrel/engine/meetings/meetings.hpp"
#include "vistrel/engine/server/meeting_state.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/notify.hpp"
#include "vistrel/runtime/parallel.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::engine::meetings::detector {

namespace asio = boost::asio;
using asio::awaitable;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "vistrel_engine::meeting_detector";
constexpr std::string_view kPrefix = "meeting v2: ";

constexpr std::string_view kHintSql =
    "SELECT DISTINCT app_name, window_name, browser_url FROM frames WHERE timestamp > ?1 "
    "AND app_name IS NOT NULL AND window_name IS NOT NULL";
constexpr std::string_view kHintLiteralSql =
    "SELECT DISTINCT app_name, window_name, browser_url FROM frames WHERE timestamp > datetime('now', '-30 seconds') "
    "AND app_name IS NOT NULL AND window_name IS NOT NULL";

// The latest capture since the meeting's start: a crash leaves a meeting open until the next
// start, which is not when it ended.
constexpr std::string_view kOrphanSql =
    "UPDATE meetings SET meeting_end = COALESCE(NULLIF(MAX("
    "COALESCE((SELECT MAX(timestamp) FROM frames WHERE timestamp >= meetings.meeting_start), ''), "
    "COALESCE((SELECT MAX(timestamp) FROM audio_chunks WHERE timestamp >= meetings.meeting_start), '')), ''), ?1), "
    "end_reason = ?2 WHERE meeting_end IS NULL AND (detection_source != 'manual' OR "
    "julianday(meeting_start) <= julianday(?1) - 0.5)";

constexpr std::string_view kRecentMeetingSql =
    " WHERE meeting_app = ?1 AND meeting_end IS NOT NULL AND meeting_end >= ?2 AND (end_reason IS NULL OR "
    "end_reason != ?3) ORDER BY meeting_end DESC LIMIT 1";

struct HintRow {
  std::string app_name;
  std::string window_name;
  std::optional<std::string> browser_url;
  static db::DbResult<HintRow> from_row(const db::Statement& s) {
    HintRow r;
    VISTREL_TRY(auto a, s.get<std::string>(0));
    VISTREL_TRY(auto w, s.get<std::string>(1));
    VISTREL_TRY(auto u, s.get<std::optional<std::string>>(2));
    r.app_name = std::move(a);
    r.window_name = std::move(w);
    r.browser_url = std::move(u);
    return r;
  }
};

std::string lower_text(std::string_view s) { return db::lowercase_full(s); }

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The first profile (by index) that a recent frame's window or address belongs to.
std::optional<std::size_t> hint_profile(const std::vector<MeetingAppProfile>& profiles, const std::string& window,
                                        const std::string& url) {
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    const auto& p = profiles[i];
    if (p.url_patterns.empty() && p.title_words.empty()) continue;
    for (const auto& pat : p.url_patterns) {
      const std::string l = lower_text(pat);
      if (window.find(l) != std::string::npos || url.find(l) != std::string::npos) return i;
    }
    for (const auto& word : p.title_words) {
      const std::string l = lower_text(word);
      if (window == l || (window.starts_with(l) && !ascii_alnum(window[l.size()]))) return i;
    }
  }
  return std::nullopt;
}

std::string secs_text(std::chrono::nanoseconds d) {
  return fmt::format("{:.1f}s", std::chrono::duration<double>(d).count());
}

// An event's data as JSON text for the strict decoders; none when it cannot be written (a
// string that is no UTF-8), which counts as data that does not decode.
std::optional<std::string> data_text(const events::Json& data) {
  try {
    return data.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

awaitable<void> wait_timer(std::chrono::seconds d) { co_await runtime::sleep_for(d); }
awaitable<void> wait_onset(std::shared_ptr<audio::MeetingDetector> a) { co_await a->activity.notified(); }
awaitable<void> wait_shutdown(ShutdownReceiver& rx) { (void)co_await rx.recv(); }

}  // namespace

std::string_view browser_hint_sql() { return kHintSql; }
std::string_view browser_hint_literal_sql() { return kHintLiteralSql; }
std::string_view orphan_repair_sql() { return kOrphanSql; }

struct Detector::Subscriptions {
  Subscriptions()
      : calendar(events::subscribe_to_event<events::Json>(std::string(kCalendarEventsEvent))),
        stop(events::subscribe_to_event<events::Json>(std::string(kDetectorStopEvent))),
        auto_end(events::subscribe_to_event<events::Json>(std::string(kAutoEndRequestedEvent))) {}
  events::EventSubscription<events::Json> calendar;
  events::EventSubscription<events::Json> stop;
  events::EventSubscription<events::Json> auto_end;
};

Detector::Detector(DetectorArgs args) : args_(std::move(args)), profiles_(meeting_app_profiles()) {
  if (!args_.manual_meeting_id) args_.manual_meeting_id = std::make_shared<MeetingStateSlot>();
  if (!args_.ax) args_.ax = a11y::platform();
}

Detector::~Detector() = default;

runtime::Instant Detector::mono_now() const { return clock_ ? clock_->now() : runtime::real_clock()->now(); }

db::UtcTime Detector::wall_now() const {
  const auto t = clock_ ? clock_->system_now() : runtime::real_clock()->system_now();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
}

void Detector::set_in_meeting(bool v) {
  if (args_.audio) args_.audio->detected_session.store(v);
}

awaitable<void> Detector::start_up() {
  clock_ = runtime::shared_clock_for(co_await asio::this_coro::executor);
  state_ = Idle{};
  interval_ = kBaseInterval;
  idle_scans_ = 0;
  calendar_.clear();
  last_stopped_.reset();
  co_await repair_orphans();
  if (args_.db) {
    auto open = co_await args_.db->get_most_recent_active_meeting();
    if (open && *open) {
      const auto& m = **open;
      state_ = Active{m.id, m.meeting_app, false};
      log::info(kTarget, "meeting v2: reattached active meeting on watcher start (id={}, app={})", m.id, m.meeting_app);
      set_in_meeting(true);
    }
  }
  subs_ = std::make_unique<Subscriptions>();
  log::info(kTarget, "meeting v2: detection loop started (base_interval={}, profiles={}, ignored_apps={})",
            secs_text(kBaseInterval), profiles_.size(), args_.ignored_meeting_apps.size());
}

awaitable<void> Detector::repair_orphans() {
  if (!args_.db) co_return;
  const std::string now = db::format_db_timestamp(wall_now());
  auto tx = co_await db::ImmediateTx::begin(*args_.db);
  if (!tx) {
    log::warn(kTarget, "meeting v2: failed to close orphaned meetings: {}", tx.error().to_string());
    co_return;
  }
  auto job = [&now](db::Connection& c) { return c.execute(kOrphanSql, now, std::string("auto_end")); };
  auto changed = co_await tx->run(std::move(job));
  if (!changed) {
    log::warn(kTarget, "meeting v2: failed to close orphaned meetings: {}", changed.error().to_string());
    co_return;
  }
  auto committed = co_await std::move(*tx).commit();
  if (!committed) {
    log::warn(kTarget, "meeting v2: failed to close orphaned meetings: {}", committed.error().to_string());
    co_return;
  }
  if (*changed > 0)
    log::info(kTarget, "meeting v2: closed {} orphaned meeting(s)", *changed);
  else
    log::debug(kTarget, "meeting v2: no orphaned meetings");
}

void Detector::take_calendar_events() {
  if (!subs_) return;
  while (auto ev = subs_->calendar.try_next()) {
    auto text = data_text(ev->data);
    if (!text) continue;
    auto decoded = decode_calendar_events(*text);
    if (!decoded) continue;
    calendar_.clear();
    for (auto& e : *decoded) {
      if (!e.is_all_day) calendar_.push_back(std::move(e));
    }
  }
}

void Detector::take_stop_signal() {
  if (!subs_) return;
  std::optional<DetectorStopSignal> signal;
  while (!signal) {
    auto ev = subs_->stop.try_next();
    if (!ev) return;
    if (auto text = data_text(ev->data)) {
      if (auto d = decode_detector_stop(*text)) signal = std::move(*d);
    }
  }
  std::optional<std::int64_t> id;
  std::string app;
  if (const auto* a = std::get_if<Active>(&state_)) {
    id = a->meeting_id;
    app = a->app;
  } else if (const auto* e = std::get_if<Ending>(&state_)) {
    id = e->meeting_id;
    app = e->app;
  }
  if (!id || *id != signal->meeting_id || app != signal->app) return;
  log::info(kTarget, "meeting v2: forced to Idle by explicit stop (meeting_id={}, app={})", *id, app);
  state_ = Idle{};
  interval_ = kStoppedInterval;
  set_in_meeting(false);
  last_stopped_ = *id;
}

awaitable<void> Detector::take_auto_end_request() {
  if (!subs_) co_return;
  std::optional<MeetingAutoEndRequest> request;
  while (!request) {
    auto ev = subs_->auto_end.try_next();
    if (!ev) co_return;
    if (auto text = data_text(ev->data)) {
      if (auto d = decode_auto_end_request(*text)) request = std::move(*d);
    }
  }
  const std::int64_t r = request->meeting_id;
  const bool slot_matches = args_.manual_meeting_id->read() == r;
  std::string app;
  bool state_matches = false;
  if (const auto* a = std::get_if<Active>(&state_); a && a->meeting_id == r) {
    state_matches = true;
    app = a->app;
  } else if (const auto* e = std::get_if<Ending>(&state_); e && e->meeting_id == r) {
    state_matches = true;
    app = e->app;
  }
  if (!slot_matches && !state_matches) co_return;
  const db::UtcTime now = wall_now();
  auto ended = co_await end_meeting_with_note(args_.db, r, db::format_db_timestamp(now), std::string("auto_end"), false,
                                              args_.remove_pii);
  if (!ended) {
    log::warn(kTarget, "meeting v2: failed to auto-end inactive live meeting {}: {}", r, ended.error().to_string());
    co_return;
  }
  log::info(kTarget, "meeting v2: auto-ended inactive live meeting (id={}, reason={})", r,
            request->reason.value_or("unknown"));
  if (slot_matches) (void)args_.manual_meeting_id->compare_and_empty(r);
  if (state_matches) {
    state_ = Idle{};
    interval_ = kStoppedInterval;
  }
  set_in_meeting(false);
  co_await status_update();
  if (app.empty()) {
    // The manual meeting: its app is the row's.
    auto row = co_await args_.db->get_meeting_by_id(r);
    if (row) app = row->meeting_app;
  }
  (void)publish_lifecycle(LifecycleAnnouncement::ended(r, app, now), kPrefix);
}

awaitable<void> Detector::status_update() {
  auto status = co_await compute_meeting_status(args_.db, args_.manual_meeting_id);
  if (status) publish_meeting_status(*status);
}

awaitable<std::vector<MeetingScanTarget>> Detector::find_targets() {
  // Browser hints from the frames of the last 30 s.
  std::vector<HintRow> rows;
  if (args_.db) {
    const std::string since = db::format_db_timestamp(wall_now() - kHintWindow);
    auto job = [&since](db::Connection& c) { return db::query_all<HintRow>(c, kHintSql, since); };
    auto got = co_await args_.db->read_pool()->with_connection(std::move(job));
    if (got)
      rows = std::move(*got);
    else
      log::debug(kTarget, "meeting v2: db browser hint query failed: {}", got.error().to_string());
  }
  std::vector<MeetingScanTarget> found;
  std::vector<a11y::AxRunningApp> running;
  auto ax = args_.ax;
  const std::vector<MeetingAppProfile> profiles = profiles_;
  const bool want_running = !rows.empty();
  try {
    auto job = [&found, &running, &ax, &profiles, want_running] {
      found = discover_meeting_targets(*ax, profiles);
      if (want_running) running = ax->running_applications();
    };
    co_await runtime::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    if (runtime::is_cancellation(std::current_exception())) throw;
    log::error(kTarget, "meeting v2: spawn_blocking panicked: {}", e.what());
    found.clear();
  }
  // Hints, after discovery: a running meeting app found by name suppresses its profile's hints.
  for (const auto& row : rows) {
    const std::string window = lower_text(row.window_name);
    const std::string url = lower_text(row.browser_url.value_or(""));
    auto index = hint_profile(profiles_, window, url);
    if (!index) continue;
    const std::string app = lower_text(row.app_name);
    auto it = std::find_if(running.begin(), running.end(),
                           [&](const a11y::AxRunningApp& a) { return a.name && lower_text(*a.name) == app; });
    if (it == running.end() || it->pid < 1) continue;
    log::debug(kTarget, "meeting v2: DB hint \u2014 {} window {} matches profile {}", row.app_name, row.window_name,
               *index);
    const bool taken =
        std::any_of(found.begin(), found.end(), [&](const MeetingScanTarget& t) { return t.profile_index == *index; });
    if (!taken) found.emplace_back(row.app_name, row.window_name, *index, it->pid);
  }
  if (!args_.ignored_meeting_apps.empty()) {
    const std::size_t before = found.size();
    std::erase_if(found, [&](const MeetingScanTarget& t) {
      return t.profile_index < profiles_.size() &&
             is_ignored_meeting_app(t.app_name, profiles_[t.profile_index], args_.ignored_meeting_apps);
    });
    if (found.size() < before)
      log::debug(kTarget, "meeting v2: skipped {} running app(s) per ignoredMeetingApps filter", before - found.size());
  }
  co_return found;
}

awaitable<void> Detector::iteration() {
  take_calendar_events();
  take_stop_signal();
  co_await take_auto_end_request();
  if (args_.manual_meeting_id->read()) {
    log::debug(kTarget, "meeting v2: manual meeting active, skipping scan");
    co_return;
  }
  if (events::SCREEN_IS_LOCKED.load(std::memory_order_acquire)) co_return;
  auto targets = co_await find_targets();
  if (targets.empty()) {
    co_await decide_without_targets();
    co_return;
  }
  std::vector<std::string> names;
  for (const auto& t : targets) names.push_back(fmt::format("{}(pid={})", t.app_name, t.pid));
  log::debug(kTarget, "meeting v2: found {} running meeting app(s): [{}]", targets.size(), fmt::join(names, ", "));
  std::vector<MeetingScanEntry> entries;
  auto ax = args_.ax;
  auto clock = clock_ ? clock_ : runtime::real_clock();
  const std::vector<MeetingAppProfile> profiles = profiles_;
  const ScanLimits limits = args_.limits;
  try {
    auto job = [&entries, &ax, &clock, &targets, &profiles, &limits] {
      entries = scan_meeting_targets(*ax, *clock, targets, profiles, limits);
    };
    co_await runtime::spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    if (runtime::is_cancellation(std::current_exception())) throw;
    log::error(kTarget, "meeting v2: scan spawn_blocking panicked: {}", e.what());
    entries.clear();
  }
  co_await decide_with_targets(std::move(entries));
}

awaitable<bool> Detector::keep_alive() {
  if (args_.db) {
    auto out = co_await args_.db->has_recent_output_audio(kOutputAudioWindowSecs);
    if (out && *out) co_return true;
  }
  co_return calendar_event_in_progress(calendar_, wall_now());
}

awaitable<void> Detector::decide_with_targets(std::vector<MeetingScanEntry> entries) {
  const auto in_call = static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](const MeetingScanEntry& e) { return e.in_call; }));
  log::debug(kTarget, "meeting v2: scanned {} apps, {} in call", entries.size(), in_call);
  bool alive = false;
  if (std::holds_alternative<Ending>(state_)) alive = co_await keep_alive();
  const MeetingScanEntry* best = nullptr;
  for (const auto& e : entries) {
    if (e.in_call && (!best || e.signal_count >= best->signal_count)) best = &e;
  }
  const auto now = mono_now();
  std::optional<std::pair<std::int64_t, std::string>> to_end;
  bool start = false;

  if (std::holds_alternative<Idle>(state_)) {
    if (best) {
      log::info(kTarget, "meeting v2: Idle -> Confirming (app={}, signals={})", best->app_name, best->signal_count);
      state_ = Confirming{now, best->app_name};
    }
  } else if (auto* c = std::get_if<Confirming>(&state_)) {
    if (best) {
      const bool browser = is_browser_app(best->app_name);
      log::info(kTarget, "meeting v2: Confirming -> Active (app={}, signals={}, browser={})", best->app_name,
                best->signal_count, browser);
      state_ = Active{-1, best->app_name, browser};
      start = true;
    } else if (now - c->since < kConfirmWindow) {
      log::debug(kTarget, "meeting v2: Confirming (app={}, elapsed={})", c->app, secs_text(now - c->since));
    } else {
      log::info(kTarget, "meeting v2: Confirming -> Idle (timeout, app={})", c->app);
      state_ = Idle{};
    }
  } else if (auto* a = std::get_if<Active>(&state_)) {
    if (best) {
      log::debug(kTarget, "meeting v2: Active (app={}, signals={}, id={})", best->app_name, best->signal_count,
                 a->meeting_id);
      a->app = best->app_name;
      // A meeting whose insert failed is stored on the next in-call scan.
      start = a->meeting_id < 0;
    } else {
      const auto grace = a->browser ? kBrowserGrace : kGrace;
      log::info(kTarget, "meeting v2: Active -> Ending (no controls, app={}, id={}, grace={})", a->app, a->meeting_id,
                secs_text(grace));
      state_ = Ending{a->meeting_id, a->app, a->browser, 0, now};
    }
  } else if (auto* e = std::get_if<Ending>(&state_)) {
    const auto grace = e->browser ? kBrowserGrace : kGrace;
    if (best) {
      if (e->hysteresis == 0) {
        e->hysteresis = 1;
        log::debug(kTarget, "meeting v2: Ending (hysteresis {}/{}, app={}, id={})", 1, kReturnScans, best->app_name,
                   e->meeting_id);
      } else {
        log::info(kTarget, "meeting v2: Ending -> Active (controls reappeared, app={}, id={}, hysteresis={}/{})",
                  best->app_name, e->meeting_id, e->hysteresis + 1, kReturnScans);
        state_ = Active{e->meeting_id, best->app_name, e->browser};
      }
    } else if (alive) {
      log::info(kTarget, "meeting v2: Ending -> Active (output audio still active, app={}, id={})", e->app,
                e->meeting_id);
      state_ = Active{e->meeting_id, e->app, e->browser};
    } else if (now - e->since >= grace) {
      log::info(kTarget, "meeting v2: Ending -> Idle (timeout={}, app={}, id={})", secs_text(grace), e->app,
                e->meeting_id);
      to_end.emplace(e->meeting_id, e->app);
      state_ = Idle{};
    } else {
      log::debug(kTarget, "meeting v2: Ending (app={}, id={}, elapsed={}/{})", e->app, e->meeting_id,
                 secs_text(now - e->since), secs_text(grace));
      e->hysteresis = 0;
    }
  }

  if (start) {
    const std::string app = std::get<Active>(state_).app;
    const std::int64_t id = co_await start_meeting(app, entries);
    if (auto* a = std::get_if<Active>(&state_)) a->meeting_id = id;
  }
  if (to_end) co_await end_meeting(to_end->first, to_end->second, true);
  close_iteration(true);
}

awaitable<void> Detector::decide_without_targets() {
  bool alive = false;
  if (std::holds_alternative<Active>(state_) || std::holds_alternative<Ending>(state_)) alive = co_await keep_alive();
  const auto now = mono_now();
  std::optional<std::pair<std::int64_t, std::string>> to_end;
  if (auto* c = std::get_if<Confirming>(&state_)) {
    log::info(kTarget, "meeting v2: Confirming -> Idle (app process exited, app={})", c->app);
    state_ = Idle{};
  } else if (auto* a = std::get_if<Active>(&state_)) {
    if (alive) {
      log::info(kTarget,
                "meeting v2: no meeting app process found but output audio active \u2014 keeping meeting alive "
                "(app={}, id={})",
                a->app, a->meeting_id);
    } else {
      log::info(kTarget, "meeting v2: Active -> Ending (app process exited, app={})", a->app);
      state_ = Ending{a->meeting_id, a->app, false, 0, now};
    }
  } else if (auto* e = std::get_if<Ending>(&state_)) {
    const auto grace = e->browser ? kBrowserGrace : kGrace;
    if (alive) {
      log::info(kTarget, "meeting v2: Ending -> Active (output audio still active, no app process, app={}, id={})",
                e->app, e->meeting_id);
      state_ = Active{e->meeting_id, e->app, e->browser};
    } else if (std::chrono::floor<std::chrono::seconds>(now - e->since) >= grace) {
      log::info(kTarget, "meeting v2: Ending -> Idle (timeout={}, app={})", secs_text(grace), e->app);
      to_end.emplace(e->meeting_id, e->app);
      state_ = Idle{};
    }
  }
  if (to_end) co_await end_meeting(to_end->first, to_end->second, false);
  close_iteration(false);
}

awaitable<std::int64_t> Detector::start_meeting(const std::string& app, const std::vector<MeetingScanEntry>& entries) {
  const db::UtcTime now = wall_now();
  std::optional<std::string> title, attendees;
  std::optional<CalendarMatch> match;
  if (const CalendarEventSignal* ev = calendar_event_at(calendar_, now)) {
    title = ev->title;
    if (!ev->attendees.empty()) attendees = fmt::format("{}", fmt::join(ev->attendees, ", "));
    match.emplace(ev->title, ev->attendees);
  }
  std::optional<std::int64_t> id;
  std::string trigger = "auto_start";
  std::optional<db::MeetingRecord> recent;
  if (args_.db) {
    const std::string bound = db::format_db_timestamp(now - kReopenWindow);
    const std::string sql = std::string(db::MeetingRecord::kSelect) + std::string(kRecentMeetingSql);
    auto job = [&sql, &app, &bound](db::Connection& c) {
      return db::query_optional<db::MeetingRecord>(c, sql, app, bound, std::string("explicit_stop"));
    };
    auto got = co_await args_.db->read_pool()->with_connection(std::move(job));
    if (!got)
      log::warn(kTarget, "meeting v2: failed to find recent meeting: {}", got.error().to_string());
    else
      recent = std::move(*got);
  }
  if (recent && last_stopped_ == recent->id) {
    log::info(kTarget, "meeting v2: skipping merge into explicitly-stopped meeting (id={}, app={})", recent->id, app);
    recent.reset();
  }
  if (recent) {
    auto reopened = co_await args_.db->reopen_meeting(recent->id);
    if (!reopened) {
      log::warn(kTarget, "meeting v2: failed to reopen meeting {}: {}", recent->id, reopened.error().to_string());
    } else {
      log::info(kTarget, "meeting v2: reopened recent meeting (id={}, app={})", recent->id, app);
      id = recent->id;
      trigger = "auto_reopen";
      if (title && (!recent->title || recent->title->empty())) {
        db::MeetingUpdate update;
        update.title = title;
        update.attendees = attendees;
        auto enriched = co_await args_.db->update_meeting(recent->id, std::move(update));
        if (!enriched)
          log::warn(kTarget, "meeting v2: failed to enrich reopened meeting {}: {}", recent->id,
                    enriched.error().to_string());
      }
      // Live notes ended their session with the meeting: a rejoin announces the start again.
      auto row = co_await args_.db->get_meeting_by_id(recent->id);
      db::MeetingRecord announced = row ? *row : *recent;
      (void)publish_lifecycle(LifecycleAnnouncement::started(announced, announced.detection_source, now, match),
                              kPrefix);
    }
  }
  if (!id) id = co_await insert_detected_meeting(args_.db, app, title, attendees, match);
  co_await status_update();
  if (*id >= 0) {
    auto row = co_await args_.db->get_meeting_by_id(*id);
    if (row) {
      MeetingScanSummary summary;
      std::set<std::string> kinds;
      for (const auto& e : entries) {
        for (const auto& s : e.signals) kinds.insert(std::string(signal_kind(s)));
        summary.max_signals_found = std::max<std::uint64_t>(summary.max_signals_found, e.signal_count);
        if (e.in_call) ++summary.in_call_scan_count;
      }
      summary.matched_signal_kinds.assign(kinds.begin(), kinds.end());
      summary.scan_count = entries.size();
      summary.has_output_audio = false;
      capture_meeting_detection_decision(*row, trigger, summary);
    }
  }
  co_return *id;
}

awaitable<void> Detector::end_meeting(std::int64_t id, const std::string& app, bool with_targets) {
  if (id < 0) co_return;
  const db::UtcTime now = wall_now();
  // The end first, the note after: a note that cannot be written leaves the meeting ended, and
  // its end is still announced.
  auto ended =
      co_await end_meeting_with_note(args_.db, id, db::format_db_timestamp(now), std::nullopt, false, args_.remove_pii);
  if (!ended) {
    log::error(kTarget, "meeting v2: failed to end meeting {}: {}", id, ended.error().to_string());
    co_return;
  }
  auto noted = co_await args_.db->enrich_meeting_note(id, args_.remove_pii);
  if (!noted) log::warn(kTarget, "meeting v2: failed to add the note of meeting {}: {}", id, noted.error().to_string());
  if (with_targets) log::info(kTarget, "meeting v2: meeting ended (id={})", id);
  (void)publish_lifecycle(LifecycleAnnouncement::ended(id, app, now), kPrefix);
  co_await status_update();
}

void Detector::close_iteration(bool with_targets) {
  const bool active = std::holds_alternative<Active>(state_);
  set_in_meeting(active);
  const bool idle = std::holds_alternative<Idle>(state_);
  if (with_targets) {
    if (!idle) {
      interval_ = kBaseInterval;
    } else if (!args_.audio) {
      interval_ = kIdleActiveAudioInterval;
    } else {
      const std::uint64_t last = args_.audio->last_activity_ms.load();
      if (last == 0) {
        interval_ = kIdleInterval;
      } else {
        const auto now_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()).count()));
        const std::uint64_t age = now_ms > last ? now_ms - last : 0;
        interval_ = age < kRecentActivityMs ? kIdleActiveAudioInterval : kIdleInterval;
      }
    }
    idle_scans_ = 0;
  } else if (idle) {
    interval_ = kIdleInterval;
    ++idle_scans_;
    if (idle_scans_ % 2 == 0) log::debug(kTarget, "meeting v2: idle, no meeting apps (scans={})", idle_scans_);
  } else {
    interval_ = kBaseInterval;
  }
}

awaitable<void> Detector::shut_down() {
  std::optional<std::int64_t> id;
  if (const auto* a = std::get_if<Active>(&state_)) id = a->meeting_id;
  if (const auto* e = std::get_if<Ending>(&state_)) id = e->meeting_id;
  if (id && *id >= 0 && args_.db) {
    auto ended = co_await args_.db->end_meeting(*id, db::format_db_timestamp(wall_now()),
                                                std::optional<std::string>("shutdown"));
    if (!ended) log::error(kTarget, "meeting v2: failed to end meeting on shutdown: {}", ended.error().to_string());
  }
  set_in_meeting(false);
}

awaitable<void> meeting_detector_loop(DetectorArgs args, ShutdownReceiver shutdown) {
  using namespace asio::experimental::awaitable_operators;
  auto audio = args.audio;
  Detector detector(std::move(args));
  co_await detector.start_up();
  for (;;) {
    bool stop = false;
    if (audio) {
      auto woke = co_await (wait_timer(detector.current_interval()) || wait_onset(audio) || wait_shutdown(shutdown));
      if (woke.index() == 1) log::debug(kTarget, "meeting v2: woken early by audio onset");
      stop = woke.index() == 2;
    } else {
      auto woke = co_await (wait_timer(detector.current_interval()) || wait_shutdown(shutdown));
      stop = woke.index() == 1;
    }
    if (stop) {
      log::info(kTarget, "meeting v2: shutdown received, exiting detection loop");
      co_await detector.shut_down();
      co_return;
    }
    co_await detector.iteration();
  }
}

}  // namespace vistrel::engine::meetings::detector
