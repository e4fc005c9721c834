// The detector over scripted timelines: a migrated database on a virtual clock, the scripted
// accessibility backend swapped between iterations, the process-wide bus recorded.
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vistrel/audio/audio_manager/meeting_detector.hpp"
#include "vistrel/db/testing/meeting_fixture.hpp"
#include "vistrel/engine/meetings/detector/detector.hpp"
#include "vistrel/engine/server/analytics.hpp"
#include "vistrel/engine/server/meeting_state.hpp"
#include "vistrel/events/events_manager.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/testing/eventually.hpp"
#include "vistrel/testing/log_capture.hpp"

#include "support.hpp"

namespace vistrel::engine::meetings::detector {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Json = events::Json;

json zoom_app(bool controls, int pid = 100) {
  std::vector<json> kids;
  if (controls) kids.push_back(node("AXButton", "Leave"));
  return app(pid, "zoom", {window("Zoom Workplace", kids)});
}

json meet_tab(bool controls, int pid = 200) {
  std::vector<json> kids;
  if (controls) kids.push_back(node("AXButton", "Leave call"));
  json w = window("Meet - abc-defg-hij", kids);
  w["attributes"]["AXDocument"] = "https://meet.google.com/abc-defg-hij";
  return app(pid, "Google-chrome", {w});
}

struct Published {
  std::string name;
  Json data;
};

class Harness {
 public:
  explicit Harness(std::string_view now = "2024-05-01T12:00:00Z") : db_(now) {
    bus_.emplace(events::subscribe_to_all_events());
    events::SCREEN_IS_LOCKED = false;
  }
  ~Harness() { events::SCREEN_IS_LOCKED = false; }

  void start(std::vector<std::string> ignored = {}) {
    DetectorArgs args;
    args.db = db_.shared();
    args.ignored_meeting_apps = std::move(ignored);
    args.manual_meeting_id = slot_;
    args.audio = audio_;
    args.ax = ax_;
    detector_ = std::make_unique<Detector>(std::move(args));
    db_.run(detector_->start_up());
  }
  void apps(std::vector<json> a) {
    ax_->use(platform_of_apps(std::move(a), std::make_shared<runtime::VirtualClock>()));
  }
  // Time passes, then one iteration runs.
  void step(runtime::Duration d = 5s) {
    db_.clock().advance(d);
    db_.run(detector_->iteration());
  }
  // Starts, then a Zoom call is confirmed; the events so far are dropped. Gives the meeting id.
  std::int64_t join_zoom_call() {
    start();
    apps({zoom_app(true)});
    step();
    step();
    (void)lifecycle();
    return active_id();
  }
  void send(std::string_view name, Json data) { ASSERT_TRUE(events::send_event(name, data)); }

  // The lifecycle events since the last call; status events are kept aside.
  std::vector<Published> lifecycle() {
    std::vector<Published> out;
    while (auto ev = bus_->try_next()) {
      if (ev->name == "meeting_started" || ev->name == "meeting_ended") out.push_back({ev->name, ev->data});
      if (ev->name == "meeting_status_changed") statuses_.push_back(ev->data);
    }
    return out;
  }
  std::vector<Json> statuses() {
    (void)lifecycle();
    return std::exchange(statuses_, {});
  }
  std::string now_text() {
    return db::format_db_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(db_.clock().system_now()));
  }

  db::test::MeetingDb& db() { return db_; }
  Detector& det() { return *detector_; }
  bool in_meeting() const { return audio_->detected_session.load(); }
  audio::MeetingDetector& audio() { return *audio_; }
  MeetingStateSlot& slot() { return *slot_; }
  std::int64_t active_id() const { return std::get<Active>(detector_->state()).meeting_id; }

 private:
  db::test::MeetingDb db_;
  std::shared_ptr<SwitchPlatform> ax_ = std::make_shared<SwitchPlatform>();
  std::shared_ptr<audio::MeetingDetector> audio_ = std::make_shared<audio::MeetingDetector>();
  std::shared_ptr<MeetingStateSlot> slot_ = std::make_shared<MeetingStateSlot>();
  std::unique_ptr<Detector> detector_;
  std::optional<events::EventSubscription<Json>> bus_;
  std::vector<Json> statuses_;
};

// What reaches the analytics sink while it lives (the switch on).
class TelemetryRecorder {
 public:
  TelemetryRecorder() {
    ::setenv("VISTREL_ANALYTICS_ID", "detector-test", 1);
    analytics::set_sink([this](std::string_view name, nlohmann::json&& p) {
      std::lock_guard lk(mu_);
      events_.emplace_back(std::string(name), std::move(p));
    });
    analytics::set_enabled(true);
  }
  ~TelemetryRecorder() {
    analytics::set_enabled(false);
    analytics::set_sink({});
  }
  std::vector<std::pair<std::string, nlohmann::json>> take() {
    std::lock_guard lk(mu_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

TEST(MeetingDetectorScenario, CallConfirmedEndedReopenedAndStartedAnew) {
  TelemetryRecorder telemetry;
  Harness h;
  h.start();
  h.apps({zoom_app(true)});

  h.step();
  ASSERT_TRUE(std::holds_alternative<Confirming>(h.det().state()));
  EXPECT_EQ(h.db().value("SELECT COUNT(*) FROM meetings"), 0);
  EXPECT_FALSE(h.in_meeting());
  EXPECT_EQ(h.det().current_interval(), 5s);

  h.step();  // a second in-call scan 5 s later
  ASSERT_TRUE(std::holds_alternative<Active>(h.det().state()));
  const std::int64_t id = h.active_id();
  ASSERT_GT(id, 0);
  auto row = h.db().row(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->detection_source, "ui_scan");
  EXPECT_EQ(row->meeting_app, "zoom");
  EXPECT_FALSE(row->meeting_end);
  auto events = h.lifecycle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "meeting_started");
  EXPECT_EQ(events[0].data["meeting_id"], id);
  EXPECT_TRUE(h.in_meeting());
  EXPECT_FALSE(std::get<Active>(h.det().state()).browser);
  auto statuses = h.statuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["active"], true);
  EXPECT_EQ(statuses.back()["activeMeetingId"], id);
  auto decisions = telemetry.take();
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].first, "meeting_detection_decision");
  EXPECT_EQ(decisions[0].second["trigger"], "auto_start");
  EXPECT_EQ(decisions[0].second["matched_signal_kinds"], nlohmann::json::array({"role_match"}));
  EXPECT_EQ(decisions[0].second["in_call_scan_count"], 1);

  // Controls gone while the app runs: Ending, then the end 30 s after it began.
  h.apps({zoom_app(false)});
  h.step();
  ASSERT_TRUE(std::holds_alternative<Ending>(h.det().state()));
  EXPECT_FALSE(h.in_meeting());
  h.db().sql(fmt::format("INSERT INTO ui_events (timestamp, event_type, text_content) VALUES ('{}', 'text', 'notes')",
                         h.now_text()));
  h.step(25s);
  ASSERT_TRUE(std::holds_alternative<Ending>(h.det().state()));
  EXPECT_TRUE(h.lifecycle().empty());
  h.step(5s);
  ASSERT_TRUE(std::holds_alternative<Idle>(h.det().state()));
  row = h.db().row(id);
  ASSERT_TRUE(row->meeting_end);
  EXPECT_EQ(*row->meeting_end, h.now_text());
  EXPECT_EQ(h.db().end_reason(id), std::nullopt);
  EXPECT_THAT(row->note.value_or(""), ::testing::HasSubstr("## typed during meeting\n\nnotes"));
  events = h.lifecycle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "meeting_ended");
  EXPECT_EQ(events[0].data["meeting_id"], id);
  EXPECT_EQ(events[0].data["app"], "zoom");
  statuses = h.statuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back()["active"], false);

  // A rejoin within 120 s reopens the row and announces it again.
  h.apps({zoom_app(true)});
  h.step(60s);
  h.step();
  ASSERT_TRUE(std::holds_alternative<Active>(h.det().state()));
  EXPECT_EQ(h.active_id(), id);
  EXPECT_FALSE(h.db().row(id)->meeting_end);
  EXPECT_EQ(h.db().value("SELECT COUNT(*) FROM meetings"), 1);
  events = h.lifecycle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "meeting_started");
  EXPECT_EQ(events[0].data["meeting_id"], id);
  EXPECT_EQ(events[0].data["detection_source"], "ui_scan");
  decisions = telemetry.take();
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].second["trigger"], "auto_reopen");

  // Ended again; a call 121 s after that end is a new meeting.
  h.apps({zoom_app(false)});
  h.step();
  h.step(30s);
  ASSERT_TRUE(std::holds_alternative<Idle>(h.det().state()));
  (void)h.lifecycle();
  h.apps({zoom_app(true)});
  h.step(116s);
  h.step(5s);  // 121 s after the end
  ASSERT_TRUE(std::holds_alternative<Active>(h.det().state()));
  EXPECT_NE(h.active_id(), id);
  EXPECT_EQ(h.db().value("SELECT COUNT(*) FROM meetings"), 2);
}

TEST(MeetingDetectorScenario, GracesHysteresisAndKeepAlive) {
  Harness h;
  h.start();
  // A browser tab waits 300 s while the browser stays a target.
  h.apps({meet_tab(true)});
  h.step();
  h.step();
  ASSERT_TRUE(std::holds_alternative<Active>(h.det().state()));
  EXPECT_TRUE(std::get<Active>(h.det().state()).browser);
  const std::int64_t id = h.active_id();
  h.apps({meet_tab(false)});
  h.step();
  ASSERT_TRUE(std::holds_alternative<Ending>(h.det().state()));
  h.step(31s);
  ASSERT_TRUE(std::holds_alternative<Ending>(h.det().state()));
  // One scan with controls counts 1 of 2; a scan without resets it; two in a row return.
  h.apps({meet_tab(true)});
  h.step();
  ASSERT_EQ(std::get<Ending>(h.det().state()).hysteresis, 1);
  h.apps({meet_tab(false)});
  h.step();
  ASSERT_EQ(std::get<Ending>(h.det().state()).hysteresis, 0);
  h.apps({meet_tab(true)});
  h.step();
  h.step();
  ASSERT_TRUE(std::holds_alternative<Active>(h.det().state()));
  EXPECT_EQ(h.active_id(), id);
  // Controls gone again: ended once 300 s have passed since Ending began.
  h.apps({meet_tab(false)});
  h.step();
  h.step(290s);
  ASSERT_TRUE(std::holds_alternative<Ending>(h.det().state()));
  h.step(10s);
  ASSERT_TRUE(std::holds_alternative<Idle>(h.det().state()));
  EXPECT_TRUE(h.db().row(id)->meeting_end);

  // Output audio keeps an Ending meeting alive; so does a calendar event in progress.
  h.apps({zoom_app(true)});
  h.step(200s);
  h.step();
  const std::int64_t zoom_id = h.active_id();
  h.apps({zoom_app(false)});
  h.step();
  ASSERT_TRUE(std::holds_alternative<Ending>(h.det().state()));
  h.db().sql(fmt::format("INSERT INTO audio_chunks (file_path, timestamp) VALUES ('/a/Speakers (output).mp4', '{}')",
                         h.now_text()));
  h.step(31s);  // past the grace, the chunk 31 s old: no longer counts
  ASSERT_TRUE(std::holds_alternative<Idle>(h.det().state()));
  h.apps({zoom_app(true)});
  h.step(10s);
  h.step();
  ASSERT_EQ(h.active_id(), zoom_id);  // reopened
  h.apps({zoom_app(false)});
  h.step();
  h.db().sql(fmt::format("INSERT INTO audio_chunks (file_path, timestamp) VALUES ('/a/Speakers (OUTPUT).mp4', '{}')",
                         h.now_text()));
  h.step(29s);
  ASSERT_TRUE(std::holds_alternative<Active>(h.det().state()));
  h.step(40s);
  ASSERT_TRUE(std::holds_alternative<Ending>(h.det().state()));
  h.send("calendar_events",
         Json::array({{{"title", "Sync"}, {"start", "2024-05-01T00:00:00Z"}, {"end", "2030-01-01T00:00:00Z"}}}));
  h.step(40s);
  EXPECT_TRUE(std::holds_alternative<Active>(h.det().state()));
  // Without any target, an Active meeting moves to Ending with the plain grace.
  h.send("calendar_events", Json::array());
  h.apps({});
  h.step();
  ASSERT_TRUE(std::holds_alternative<Ending>(h.det().state()));
  h.step(29s);
  ASSERT_TRUE(std::holds_alternative<Ending>(h.det().state()));
  h.step(1s);
  EXPECT_TRUE(std::holds_alternative<Idle>(h.det().state()));
  EXPECT_EQ(h.det().current_interval(), 30s);
}

TEST(MeetingDetectorScenario, StopsAutoEndsAndSkips) {
  Harness h;
  const std::int64_t id = h.join_zoom_call();

  // A stop naming another app has no effect; the matching one forces Idle.
  h.send("detector_stop_tracking", Json{{"meeting_id", id}, {"app", "Zoom"}});
  h.step();
  ASSERT_TRUE(std::holds_alternative<Active>(h.det().state()));
  h.db().sql(fmt::format("UPDATE meetings SET meeting_end = '{}', end_reason = 'explicit_stop' WHERE id = {}",
                         h.now_text(), id));
  // Data that does not decode is passed over; the next that does is taken.
  h.send("detector_stop_tracking", Json{{"meeting_id", "one"}, {"app", "zoom"}});
  h.send("detector_stop_tracking", Json{{"meeting_id", id}, {"app", std::string("zo\xffom")}});  // no UTF-8
  h.send("detector_stop_tracking", Json{{"meeting_id", id}, {"app", "zoom"}});
  h.apps({});
  h.step();
  ASSERT_TRUE(std::holds_alternative<Idle>(h.det().state()));
  EXPECT_FALSE(h.in_meeting());
  // The stopped meeting is never reopened.
  h.apps({zoom_app(true)});
  h.step();
  h.step();
  const std::int64_t second = h.active_id();
  EXPECT_NE(second, id);
  (void)h.lifecycle();

  // An auto-end of an untracked id changes nothing; of the tracked one ends it.
  h.send("meeting_auto_end_requested", Json{{"meeting_id", second + 100}});
  h.step();
  ASSERT_TRUE(std::holds_alternative<Active>(h.det().state()));
  h.send("meeting_auto_end_requested", Json{{"meeting_id", second}, {"reason", nullptr}});
  h.apps({});
  h.step();
  ASSERT_TRUE(std::holds_alternative<Idle>(h.det().state()));
  EXPECT_EQ(h.db().end_reason(second), "auto_end");
  auto events = h.lifecycle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "meeting_ended");
  EXPECT_EQ(events[0].data["meeting_id"], second);

  // A manual meeting: no scan while it is in the slot, whatever runs; its auto-end clears it.
  const std::int64_t manual = h.db().meeting(h.now_text(), std::nullopt, "manual", "manual");
  h.slot().write(manual);
  h.apps({zoom_app(true)});
  h.step();
  h.step();
  EXPECT_TRUE(std::holds_alternative<Idle>(h.det().state()));
  h.send("meeting_auto_end_requested", Json{{"meeting_id", manual}, {"reason", "silence"}});
  h.step();
  EXPECT_EQ(h.db().end_reason(manual), "auto_end");
  EXPECT_FALSE(h.slot().read());
  events = h.lifecycle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data["meeting_id"], manual);
  EXPECT_EQ(events[0].data["app"], "manual");
  EXPECT_TRUE(std::holds_alternative<Confirming>(h.det().state()));  // the scan ran again

  // Locked screen: the state and interval stay.
  events::SCREEN_IS_LOCKED = true;
  const auto interval = h.det().current_interval();
  h.step(20s);
  EXPECT_TRUE(std::holds_alternative<Confirming>(h.det().state()));
  EXPECT_EQ(h.det().current_interval(), interval);
}

TEST(MeetingDetectorScenario, DetectedOrphanEndsAtItsLastCapture) {
  Harness h("2024-05-01T12:00:00Z");
  // A detected meeting left open by a crash ends at its last capture.
  const std::int64_t scan = h.db().meeting("2024-05-01T10:00:00+00:00", std::nullopt, "zoom", "ui_scan");
  h.db().sql(
      "INSERT INTO frames (timestamp, app_name, window_name) VALUES ('2024-05-01T10:40:00+00:00', 'zoom', 'w'), "
      "('2024-05-01T09:00:00+00:00', 'zoom', 'w')");
  h.db().sql("INSERT INTO audio_chunks (file_path, timestamp) VALUES ('/a/mic.mp4', '2024-05-01T10:45:30+00:00')");
  h.start();
  EXPECT_EQ(h.db().row(scan)->meeting_end, "2024-05-01T10:45:30+00:00");
  EXPECT_EQ(h.db().end_reason(scan), "auto_end");
  ASSERT_TRUE(std::holds_alternative<Idle>(h.det().state()));
}

TEST(MeetingDetectorScenario, ManualMeetingsAtStartUpAndShutdown) {
  Harness h("2024-05-01T12:00:00Z");
  // Without captures since its start, a 13 h old manual meeting ends now; an 11 h old one is
  // reattached.
  const std::int64_t old_manual = h.db().meeting("2024-04-30T23:00:00+00:00", std::nullopt, "manual", "manual");
  h.start();
  EXPECT_EQ(h.db().row(old_manual)->meeting_end, "2024-05-01T12:00:00+00:00");
  EXPECT_EQ(h.db().end_reason(old_manual), "auto_end");
  const std::int64_t manual = h.db().meeting("2024-05-01T01:00:00+00:00", std::nullopt, "manual", "manual");
  h.start();
  ASSERT_TRUE(std::holds_alternative<Active>(h.det().state()));
  EXPECT_EQ(h.active_id(), manual);
  EXPECT_EQ(std::get<Active>(h.det().state()).app, "manual");
  EXPECT_TRUE(h.in_meeting());

  // Shutdown stores "shutdown" and announces nothing.
  (void)h.lifecycle();
  h.db().run(h.det().shut_down());
  EXPECT_EQ(h.db().end_reason(manual), "shutdown");
  EXPECT_TRUE(h.lifecycle().empty());
  EXPECT_FALSE(h.in_meeting());

  // A Confirming detector closes nothing.
  h.start();
  h.apps({zoom_app(true)});
  h.step();
  ASSERT_TRUE(std::holds_alternative<Confirming>(h.det().state()));
  h.db().run(h.det().shut_down());
  EXPECT_EQ(h.db().value("SELECT COUNT(*) FROM meetings WHERE meeting_end IS NULL"), 0);
  EXPECT_EQ(h.db().value("SELECT COUNT(*) FROM meetings"), 2);
}

TEST(MeetingDetectorScenario, BrowserHintsComeFromTheLast30Seconds) {
  struct Case {
    std::chrono::seconds age;
    std::string window;
    bool hint;
  };
  const std::vector<Case> cases = {
      {29s, "Meet - abc-defg-hij", true},
      {31s, "Meet - abc-defg-hij", false},
      {2h, "Meet - abc-defg-hij", false},
      {1s, "Meeting notes", false},  // the letter after the word continues it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window + " " + std::to_string(c.age.count()));
    Harness h;
    h.start();
    // A browser whose windows give nothing away; only its frames know the page.
    h.apps({app(300, "Firefox", {window("")})});
    const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(h.db().clock().system_now()) + 5s - c.age;
    h.db().sql(fmt::format("INSERT INTO frames (timestamp, app_name, window_name) VALUES ('{}', 'Firefox', '{}')",
                           db::format_db_timestamp(at), c.window));
    vistrel::testing::ScopedLogCapture logs;
    h.step();
    EXPECT_EQ(logs->contains("matches profile 2"), c.hint) << logs->dump();
    EXPECT_EQ(logs->contains("found 1 running meeting app(s): [Firefox(pid=300)]"), c.hint);
    EXPECT_EQ(h.det().idle_scan_count(), c.hint ? 0u : 1u);
  }
}

TEST(MeetingDetectorScenario, IgnoredAppsAreNotScannedAndAFailedInsertIsStoredNextScan) {
  {
    Harness h;
    h.start({" ZOOM "});
    h.apps({zoom_app(true)});
    h.step();
    EXPECT_TRUE(std::holds_alternative<Idle>(h.det().state()));
    EXPECT_EQ(h.det().idle_scan_count(), 1u);  // as if nothing ran
  }
  Harness h;
  h.start();
  h.apps({zoom_app(true)});
  h.step();
  // Another open meeting (written behind the detector's back) makes the insert fail once.
  const std::int64_t other = h.db().meeting(h.now_text(), std::nullopt, "other", "ui_scan");
  h.step();
  ASSERT_TRUE(std::holds_alternative<Active>(h.det().state()));
  EXPECT_EQ(h.active_id(), -1);
  EXPECT_TRUE(h.in_meeting());
  h.db().sql(fmt::format("UPDATE meetings SET meeting_end = '{}' WHERE id = {}", h.now_text(), other));
  h.step();
  ASSERT_GT(h.active_id(), other);
  EXPECT_EQ(h.db().row(h.active_id())->meeting_app, "zoom");
}

TEST(MeetingDetectorScenario, AnEndWhoseNoteCannotBeWrittenIsStillAnnounced) {
  Harness h;
  const std::int64_t id = h.join_zoom_call();
  h.db().sql(fmt::format("INSERT INTO ui_events (timestamp, event_type, text_content) VALUES ('{}', 'text', 'typed')",
                         h.now_text()));
  h.db().sql(
      "CREATE TRIGGER notes_refused BEFORE UPDATE OF note ON meetings BEGIN SELECT RAISE(ABORT, 'notes refused'); END");
  vistrel::testing::ScopedLogCapture logs;
  h.apps({zoom_app(false)});
  h.step();
  h.step(30s);
  ASSERT_TRUE(std::holds_alternative<Idle>(h.det().state()));
  EXPECT_TRUE(h.db().row(id)->meeting_end);
  EXPECT_FALSE(h.db().row(id)->note);
  EXPECT_EQ(logs->count(log::Level::warn, "notes refused"), 1u) << logs->dump();
  const auto events = h.lifecycle();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "meeting_ended");
  EXPECT_TRUE(h.statuses().size() >= 1u);
}

TEST(MeetingDetectorScenario, IdleIntervalFollowsAudioActivity) {
  struct Case {
    std::string name;
    std::optional<std::chrono::milliseconds> activity_age;  // none: no activity yet
    std::chrono::seconds interval;
  };
  const std::vector<Case> cases = {
      {"no activity yet", std::nullopt, 30s},
      {"44.9 s ago", 44'900ms, 10s},
      {"45 s ago", 45'000ms, 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.start();
    h.apps({zoom_app(false)});  // a meeting app without a call
    if (c.activity_age) {
      const auto now_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>((h.db().clock().system_now() + 5s).time_since_epoch())
              .count();
      h.audio().last_activity_ms = static_cast<std::uint64_t>(now_ms - c.activity_age->count());
    }
    h.step();
    EXPECT_TRUE(std::holds_alternative<Idle>(h.det().state()));
    EXPECT_EQ(h.det().current_interval(), c.interval);
    EXPECT_EQ(h.det().idle_scan_count(), 0u);
  }
}

TEST(MeetingDetectorScenario, AnAudioOnsetWakesTheLoopBeforeItsTimer) {
  db::test::MeetingDb mdb;
  auto [tx, rx] = runtime::broadcast::channel<EngineShutdown>(1);
  DetectorArgs args;
  args.db = mdb.shared();
  args.ax = a11y::make_unavailable_platform();
  args.audio = std::make_shared<audio::MeetingDetector>();
  auto audio = args.audio;
  vistrel::testing::ScopedLogCapture logs;
  auto task = runtime::spawn(mdb.rt().rt().handle(), "meeting_detector", meeting_detector_loop(args, std::move(rx)));
  ASSERT_TRUE(vistrel::testing::eventually([&] { return audio->activity.waiting() == 1; }));
  audio->activity.notify_one();
  // The iteration ran without any time passing, and the loop waits again.
  ASSERT_TRUE(vistrel::testing::eventually(
      [&] { return logs->contains("idle, no meeting apps") || logs->contains("woken early"); }));
  ASSERT_TRUE(vistrel::testing::eventually([&] { return audio->activity.waiting() == 1; }));
  EXPECT_TRUE(logs->contains("meeting v2: woken early by audio onset"));
  EXPECT_EQ(logs->count("meeting v2: idle, no meeting apps"), 0u);  // one scan: the count is odd
  ASSERT_TRUE(tx.send(EngineShutdown{}));
  auto joined = mdb.run(task.join());
  EXPECT_TRUE(joined.has_value());
  EXPECT_TRUE(logs->contains("meeting v2: shutdown received, exiting detection loop"));
}

TEST(MeetingDetectorScenario, LoopEndsOnTheShutdownBroadcast) {
  Harness h;
  const std::int64_t manual = h.db().meeting("2024-05-01T11:00:00+00:00", std::nullopt, "manual", "manual");
  auto [tx, rx] = runtime::broadcast::channel<EngineShutdown>(1);
  DetectorArgs args;
  args.db = h.db().shared();
  args.ax = a11y::make_unavailable_platform();
  args.audio = std::make_shared<audio::MeetingDetector>();
  // Sent before the task starts: the receiver holds it for the first wait.
  ASSERT_TRUE(tx.send(EngineShutdown{}));
  auto run = [&]() -> boost::asio::awaitable<void> {
    auto task = runtime::spawn("meeting_detector", meeting_detector_loop(args, std::move(rx)));
    (void)co_await task.join();
  };
  h.db().run(run());
  EXPECT_EQ(h.db().end_reason(manual), "shutdown");
}

}  // namespace
}  // namespace vistrel::engine::meetings::detector
