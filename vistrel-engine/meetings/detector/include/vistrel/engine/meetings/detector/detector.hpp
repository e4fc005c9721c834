#pragma once
// The meeting detector: one task that watches the running meeting applications (and browser
// pages of meeting services) through their accessibility trees, with calendar events, output
// audio and audio onsets beside them, moves through Idle, Confirming, Active and Ending, and
// keeps the meetings table and the bus in step with that.
//
// `Detector` holds the state between iterations; `meeting_detector_loop` drives it: start-up
// once, then wait, iterate, until the shutdown broadcast. Every time it takes comes from the
// runtime's clock (monotonic for graces, wall clock for stored times), so tests drive it on a
// virtual clock one iteration at a time.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/engine/meetings/detector/profiles.hpp"
#include "vistrel/engine/meetings/detector/scan.hpp"
#include "vistrel/engine/meetings/detector/signals.hpp"
#include "vistrel/runtime/broadcast.hpp"
#include "vistrel/runtime/clock.hpp"

namespace vistrel::db {
class DatabaseManager;
}
namespace vistrel::audio {
class MeetingDetector;  // the audio side's meeting state (vistrel/audio/audio_manager/meeting_detector.hpp)
}
namespace vistrel::a11y {
class AxPlatform;
}
namespace vistrel::engine {
class MeetingStateSlot;
}
namespace vistrel::events {
template <class T>
class EventSubscription;
}

namespace vistrel::engine::meetings::detector {

// The message of the engine's shutdown broadcast; any outcome of a receive (a message, a lag,
// the channel closing) stops the detector.
struct EngineShutdown {};
using ShutdownSender = runtime::broadcast::Sender<EngineShutdown>;
using ShutdownReceiver = runtime::broadcast::Receiver<EngineShutdown>;

inline constexpr std::chrono::seconds kBaseInterval{5};
inline constexpr std::chrono::seconds kStoppedInterval{10};
inline constexpr std::chrono::seconds kIdleActiveAudioInterval{10};
inline constexpr std::chrono::seconds kIdleInterval{30};
inline constexpr std::uint64_t kRecentActivityMs = 45'000;
inline constexpr std::chrono::seconds kConfirmWindow{15};
inline constexpr std::uint8_t kReturnScans = 2;
inline constexpr std::chrono::seconds kGrace{30};
inline constexpr std::chrono::seconds kBrowserGrace{300};
inline constexpr std::int64_t kOutputAudioWindowSecs = 30;
inline constexpr std::chrono::seconds kReopenWindow{120};
inline constexpr std::chrono::seconds kHintWindow{30};

struct DetectorArgs {
  DetectorArgs() = default;
  std::shared_ptr<db::DatabaseManager> db;
  std::vector<std::string> ignored_meeting_apps;
  std::shared_ptr<MeetingStateSlot> manual_meeting_id;  // null: an empty slot of its own
  std::shared_ptr<audio::MeetingDetector> audio;        // null: no audio state
  std::shared_ptr<a11y::AxPlatform> ax;                 // null: the process-wide backend
  bool remove_pii = false;                              // the password pass over a note's typed text
  ScanLimits limits;
};

struct Idle {
  bool operator==(const Idle&) const = default;
};
struct Confirming {
  runtime::Instant since{};
  std::string app;
  bool operator==(const Confirming&) const = default;
};
struct Active {
  std::int64_t meeting_id = -1;  // -1 while storing the meeting failed
  std::string app;
  bool browser = false;
  bool operator==(const Active&) const = default;
};
struct Ending {
  std::int64_t meeting_id = -1;
  std::string app;
  bool browser = false;
  std::uint8_t hysteresis = 0;
  runtime::Instant since{};
  bool operator==(const Ending&) const = default;
};
using DetectorState = std::variant<Idle, Confirming, Active, Ending>;

// The hint query over recent frames, bound to `since` (the stored UTC form), and the same with
// SQLite's own "now" as the text bound (for the benchmark's comparison).
std::string_view browser_hint_sql();
std::string_view browser_hint_literal_sql();
// The orphan repair (?1 now, ?2 the reason): open meetings but a manual one younger than half a
// day end at their last frame or audio chunk since their start, else now.
std::string_view orphan_repair_sql();

class Detector {
 public:
  explicit Detector(DetectorArgs args);
  ~Detector();
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // Repairs orphaned meetings, reattaches the open one, opens the bus subscriptions.
  boost::asio::awaitable<void> start_up();
  // One iteration after a wait: bus inputs, the skips, targets, decisions, closing.
  boost::asio::awaitable<void> iteration();
  // The end on shutdown: an Active or Ending meeting ends with "shutdown", no event.
  boost::asio::awaitable<void> shut_down();

  // The decisions over one scan's entries (with targets) or without targets, then the closing
  // step; `iteration` runs them after the scan.
  boost::asio::awaitable<void> decide_with_targets(std::vector<MeetingScanEntry> entries);
  boost::asio::awaitable<void> decide_without_targets();

  const DetectorState& state() const { return state_; }
  std::chrono::seconds current_interval() const { return interval_; }
  std::uint64_t idle_scan_count() const { return idle_scans_; }
  const std::vector<CalendarEventSignal>& calendar_snapshot() const { return calendar_; }
  const std::shared_ptr<audio::MeetingDetector>& audio() const { return args_.audio; }

 private:
  struct Subscriptions;

  boost::asio::awaitable<void> repair_orphans();
  void take_calendar_events();
  void take_stop_signal();
  boost::asio::awaitable<void> take_auto_end_request();
  boost::asio::awaitable<std::vector<MeetingScanTarget>> find_targets();
  boost::asio::awaitable<bool> keep_alive();
  boost::asio::awaitable<std::int64_t> start_meeting(const std::string& app,
                                                     const std::vector<MeetingScanEntry>& entries);
  boost::asio::awaitable<void> end_meeting(std::int64_t id, const std::string& app, bool with_targets);
  boost::asio::awaitable<void> status_update();
  void close_iteration(bool with_targets);
  void set_in_meeting(bool v);
  runtime::Instant mono_now() const;
  db::UtcTime wall_now() const;

  DetectorArgs args_;
  std::vector<MeetingAppProfile> profiles_;
  std::shared_ptr<runtime::Clock> clock_;
  DetectorState state_ = Idle{};
  std::chrono::seconds interval_ = kBaseInterval;
  std::uint64_t idle_scans_ = 0;
  std::vector<CalendarEventSignal> calendar_;
  std::optional<std::int64_t> last_stopped_;
  std::unique_ptr<Subscriptions> subs_;
};

// The detector task: start-up, then iterations until the shutdown broadcast.
boost::asio::awaitable<void> meeting_detector_loop(DetectorArgs args, ShutdownReceiver shutdown);

}  // namespace vistrel::engine::meetings::detector
