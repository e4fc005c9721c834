// The login session over logind (org.freedesktop.login1) with sd-bus: LockedHint and its
// PropertiesChanged, PrepareForSleep with a "sleep" delay inhibitor.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "vistrel/engine/monitors/platform/session.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::engine::monitors::platform {

namespace {

constexpr std::string_view kTarget = "vistrel_engine::sleep_monitor";
constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";

struct BusRef {
  sd_bus* bus = nullptr;
  BusRef() = default;
  BusRef(const BusRef&) = delete;
  ~BusRef() {
    if (bus) sd_bus_flush_close_unref(bus);
  }
};

struct ErrorRef {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~ErrorRef() { sd_bus_error_free(&e); }
  std::string text(int r) const {
    if (e.message) return e.message;
    return std::strerror(-r);
  }
};

std::expected<void, std::string> open_bus(BusRef& b) {
  const int r = sd_bus_open_system(&b.bus);
  if (r < 0) return std::unexpected(std::string(std::strerror(-r)));
  (void)sd_bus_set_method_call_timeout(b.bus, 5'000'000);
  return {};
}

std::expected<bool, std::string> read_locked_hint(sd_bus* bus, const std::string& path) {
  ErrorRef err;
  int value = 0;
  const int r = sd_bus_get_property_trivial(bus, kService, path.c_str(), kSession, "LockedHint", &err.e, 'b', &value);
  if (r < 0) return std::unexpected(err.text(r));
  return value != 0;
}

// The session of this process: $XDG_SESSION_ID first, else the one of our process id.
std::expected<std::string, std::string> find_session(sd_bus* bus) {
  auto path_of = [&](sd_bus_message* reply) -> std::expected<std::string, std::string> {
    const char* path = nullptr;
    const int r = sd_bus_message_read(reply, "o", &path);
    if (r < 0 || !path) return std::unexpected(std::string("unreadable reply"));
    return std::string(path);
  };
  std::string last_error;
  if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) {
    ErrorRef err;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus, kService, kManagerPath, kManager, "GetSession", &err.e, &reply, "s", id);
    if (r >= 0) {
      auto p = path_of(reply);
      sd_bus_message_unref(reply);
      if (p) return p;
      last_error = p.error();
    } else {
      last_error = err.text(r);
    }
  }
  ErrorRef err;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus, kService, kManagerPath, kManager, "GetSessionByPID", &err.e, &reply, "u",
                                   static_cast<std::uint32_t>(::getpid()));
  if (r < 0) return std::unexpected(last_error.empty() ? err.text(r) : last_error + "; " + err.text(r));
  auto p = path_of(reply);
  sd_bus_message_unref(reply);
  return p;
}

class LogindSession final : public SessionPlatform {
 public:
  ~LogindSession() override { stop(); }
  std::string_view name() const override { return "logind"; }
  bool tracks_lock() const override {
    std::lock_guard lk(mu_);
    return !session_path_.empty();
  }

  bool screen_locked() override {
    std::string path;
    {
      std::lock_guard lk(mu_);
      path = session_path_;
    }
    if (path.empty()) return false;
    BusRef b;
    if (!open_bus(b)) return false;
    auto locked = read_locked_hint(b.bus, path);
    return locked && *locked;
  }

  std::expected<void, std::string> start(SessionCallbacks cb) override {
    if (thread_.joinable()) return {};
    if (auto opened = open_bus(bus_); !opened) return std::unexpected(opened.error());
    // A bus without logind answers the first call with an error: not reachable either.
    {
      ErrorRef err;
      sd_bus_message* reply = nullptr;
      const int r =
          sd_bus_call_method(bus_.bus, kService, kManagerPath, "org.freedesktop.DBus.Peer", "Ping", &err.e, &reply, "");
      if (reply) sd_bus_message_unref(reply);
      if (r < 0) {
        sd_bus_flush_close_unref(bus_.bus);
        bus_.bus = nullptr;
        return std::unexpected(err.text(r));
      }
    }
    cb_ = std::move(cb);
    auto session = find_session(bus_.bus);
    if (session) {
      std::lock_guard lk(mu_);
      session_path_ = *session;
    } else {
      log::info(kTarget, "no login session for this process: screen lock is not tracked");
      log::debug(kTarget, "logind session lookup failed: {}", session.error());
    }
    if (sd_bus_match_signal(bus_.bus, nullptr, kService, kManagerPath, kManager, "PrepareForSleep", &on_prepare, this) <
        0)
      log::warn(kTarget, "logind: PrepareForSleep cannot be watched");
    if (session && sd_bus_match_signal(bus_.bus, nullptr, kService, session->c_str(), "org.freedesktop.DBus.Properties",
                                       "PropertiesChanged", &on_properties, this) < 0)
      log::warn(kTarget, "logind: LockedHint changes cannot be watched");
    take_inhibitor();
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return {};
  }

  void stop() override {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    drop_inhibitor();
    if (bus_.bus) {
      sd_bus_flush_close_unref(bus_.bus);
      bus_.bus = nullptr;
    }
  }

 private:
  void run() {
    while (!stopping_) {
      const int r = sd_bus_process(bus_.bus, nullptr);
      if (r < 0) {
        log::warn(kTarget, "logind: the system bus connection failed ({}): sleep and lock are no longer tracked",
                  std::strerror(-r));
        return;
      }
      if (r > 0) continue;
      (void)sd_bus_wait(bus_.bus, 200'000);  // wakes at least every 200 ms to see the stop
    }
  }

  void take_inhibitor() {
    if (inhibitor_fd_ >= 0) return;
    ErrorRef err;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus_.bus, kService, kManagerPath, kManager, "Inhibit", &err.e, &reply, "ssss",
                                     "sleep", "vistrel", "pausing the database before sleep", "delay");
    if (r < 0) {
      log::debug(kTarget, "logind: no sleep inhibitor ({})", err.text(r));
      return;
    }
    int fd = -1;
    // The message owns its descriptor: keep a copy.
    if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) inhibitor_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    sd_bus_message_unref(reply);
  }
  void drop_inhibitor() {
    if (inhibitor_fd_ >= 0) {
      ::close(inhibitor_fd_);
      inhibitor_fd_ = -1;
    }
  }

  static int on_prepare(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<LogindSession*>(self_ptr);
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) < 0) return 0;
    if (start) {
      if (self->cb_.will_sleep) self->cb_.will_sleep();
      self->drop_inhibitor();
    } else {
      self->take_inhibitor();
      if (self->cb_.did_wake) self->cb_.did_wake();
    }
    return 0;
  }

  static int on_properties(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    auto* self = static_cast<LogindSession*>(self_ptr);
    const char* iface = nullptr;
    if (sd_bus_message_read(m, "s", &iface) < 0 || !iface || std::string_view(iface) != kSession) return 0;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    std::optional<bool> locked;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(m, "s", &name) < 0) break;
      if (name && std::string_view(name) == "LockedHint") {
        int v = 0;
        if (sd_bus_message_read(m, "v", "b", &v) >= 0) locked = v != 0;
      } else {
        (void)sd_bus_message_skip(m, "v");
      }
      (void)sd_bus_message_exit_container(m);
    }
    if (!locked) return 0;  // invalidated properties are left to the poll
    if (*locked && self->cb_.locked) self->cb_.locked();
    if (!*locked && self->cb_.unlocked) self->cb_.unlocked();
    return 0;
  }

  mutable std::mutex mu_;
  std::string session_path_;
  BusRef bus_;
  SessionCallbacks cb_;
  int inhibitor_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

std::shared_ptr<SessionPlatform> make_logind_session() { return std::make_shared<LogindSession>(); }

}  // namespace vistrel::engine::monitors::platform
