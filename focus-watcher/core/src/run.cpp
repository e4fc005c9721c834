// The program around the watcher: start-up, the reader thread and the main loop.
#include <cerrno>
#include <deque>
#include <thread>
#include <variant>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "vistrel/focus_watcher/watcher.hpp"

namespace vistrel::focus_watcher {
namespace {

// Work for the main thread, from the reader and the backend's threads; a byte on the wake pipe
// says the queue has grown.
class MainQueue {
 public:
  using Item = std::variant<std::string, Notification>;
  MainQueue() {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~MainQueue() {
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }
  void push(Item item) {
    {
      std::lock_guard lk(mu_);
      items_.push_back(std::move(item));
    }
    const char one = 1;
    (void)!::write(wake_[1], &one, 1);
  }
  std::deque<Item> take() {
    char buf[64];
    while (::read(wake_[0], buf, sizeof buf) > 0) {
    }
    std::lock_guard lk(mu_);
    return std::exchange(items_, {});
  }
  int wake_fd() const { return wake_[0]; }

 private:
  std::mutex mu_;
  std::deque<Item> items_;
  int wake_[2] = {-1, -1};
};

}  // namespace

int run_focus_watcher(FocusPlatform& platform, int in_fd, int out_fd, int err_fd) {
  FdEventSink sink(out_fd);
  const std::int32_t parent = platform.parent_pid();
  if (auto trusted = platform.check_trust(); !trusted) {
    sink.write_event(R"({"type":"error","reason":"not_trusted"})");
    const std::string line = "focus-watcher: not trusted: " + trusted.error() + "\n";
    (void)!::write(err_fd, line.data(), line.size());
    return 3;
  }
  // Leaked on purpose: the process ends with _exit from the reader, never by unwinding.
  auto* queue = new MainQueue();
  Watcher watcher(platform, sink, parent);
  std::thread([queue, in_fd, &sink] {
    LineSplitter splitter;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(in_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) sink.exit_locked(0);  // a partial last line is dropped with the process
      splitter.feed(std::string_view(buf, static_cast<std::size_t>(n)),
                    [&](std::string_view line) { queue->push(std::string(line)); });
    }
  }).detach();
  watcher.start([queue](Notification n) { queue->push(std::move(n)); });
  for (;;) {
    int timeout = -1;
    if (const auto due = watcher.next_timer()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60'000));
    }
    pollfd pfd{queue->wake_fd(), POLLIN, 0};
    (void)::poll(&pfd, 1, timeout);
    for (auto& item : queue->take()) {
      if (auto* line = std::get_if<std::string>(&item)) {
        watcher.command(*line, Clock::now());
      } else {
        watcher.notify(std::get<Notification>(item));
      }
    }
    watcher.on_time(Clock::now());
  }
}

}  // namespace vistrel::focus_watcher
