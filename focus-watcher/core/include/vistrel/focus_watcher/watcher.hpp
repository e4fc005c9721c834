#pragma once
// The focus watcher's state and behaviour. Single-threaded: the program's main loop is the only
// caller; backend threads only queue notifications for it.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vistrel/focus_watcher/platform.hpp"

namespace vistrel::focus_watcher {

using Clock = std::chrono::steady_clock;
inline constexpr auto kCoverInterval = std::chrono::milliseconds(500);

// Where event lines go: one call per event, the text without its line end.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void write_event(std::string_view json) = 0;
};

// Writes each event with its line end in one write(2), under a lock that the exit at end of
// input also takes, so no line is ever cut.
class FdEventSink final : public EventSink {
 public:
  explicit FdEventSink(int fd) : fd_(fd) {}
  void write_event(std::string_view json) override;
  // Takes the write lock and ends the process with `status` (no later event can start).
  [[noreturn]] void exit_locked(int status);

 private:
  int fd_;
  std::mutex mu_;
};

// Splits standard-input bytes at byte 10; the line end is not part of the line.
class LineSplitter {
 public:
  template <class F>
  void feed(std::string_view data, F&& on_line) {
    buffer_.append(data);
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
      on_line(std::string_view(buffer_).substr(start, nl - start));
    }
    buffer_.erase(0, start);
  }
  // Bytes not yet ended by a line end.
  std::string_view pending() const { return buffer_; }

 private:
  std::string buffer_;
};

// A parsed command line; nullopt for anything malformed.
struct WatchRect {
  std::uint32_t window_id = 0;
  Frame rect;
};
struct Unwatch {};
struct Activate {
  std::int32_t pid = 0;
};
using Command = std::variant<WatchRect, Unwatch, Activate>;
std::optional<Command> parse_command(std::string_view line);

class Watcher {
 public:
  Watcher(FocusPlatform& platform, EventSink& sink, std::int32_t parent_pid);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Registers for workspace notifications (delivered through `notifications`) and observes the
  // frontmost application.
  void start(NotificationSink notifications);
  void observe(std::int32_t pid);
  void emit_focus();
  void retarget(std::optional<WindowRef> window);
  void handle(std::string_view name);
  void watch(std::uint32_t window_id, Frame rect, Clock::time_point now);
  void unwatch();
  void check_covered();
  void command(std::string_view line, Clock::time_point now);
  // One queued notification of a backend thread.
  void notify(const Notification& n);

  // The cover timer: when it fires next (absent when off), and firing it when due.
  std::optional<Clock::time_point> next_timer() const { return cover_due_; }
  void on_time(Clock::time_point now);

  // State, for tests.
  std::int32_t observed_pid() const { return observed_pid_; }
  bool has_observer() const { return observer_ != nullptr; }
  std::optional<WindowRef> focused_window() const { return focused_window_; }
  std::optional<bool> last_covered() const { return last_covered_; }
  std::uint32_t watched_id() const { return watched_id_; }

 private:
  void emit_frame_event(std::uint32_t id, const Frame& frame);

  FocusPlatform& platform_;
  EventSink& sink_;
  std::int32_t parent_pid_;
  std::unique_ptr<AppObserver> observer_;
  std::int32_t observed_pid_ = 0;
  bool has_app_element_ = false;
  std::optional<WindowRef> focused_window_;
  std::uint32_t watched_id_ = 0;
  std::optional<Frame> watched_rect_;
  std::optional<bool> last_covered_;
  std::optional<Clock::time_point> cover_due_;
};

// The whole program over a backend: start-up, the standard-input reader thread, and the main
// loop that hands queued lines and notifications to the watcher and runs the cover timer.
// Returns 3 when the backend is not trusted (after the error event and one line on `err_fd`);
// at end of input the reader ends the process with 0.
int run_focus_watcher(FocusPlatform& platform, int in_fd, int out_fd, int err_fd);

}  // namespace vistrel::focus_watcher
