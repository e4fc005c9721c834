// Checks before recording starts, the audio placeholder and the watched-process probe.
#include <cerrno>
#include <limits>
#include <mutex>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vistrel/core/permissions/permissions.hpp"
#include "vistrel/engine/record/record.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::engine::record {

bool port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ok = ok && ::listen(fd, 128) == 0;
  ::close(fd);
  return ok;
}

namespace {

class LinuxProbe final : public PermissionProbe {
 public:
  PermissionState check() override {
    const auto c = core::permissions::check_permissions();
    PermissionState s;
    s.screen_missing = c.screen_recording != core::permissions::PermissionStatus::Granted;
    s.microphone_missing = !core::permissions::counts_as_granted(c.microphone);
    s.accessibility_missing = c.accessibility != core::permissions::PermissionStatus::Granted;
    return s;
  }
};

class ScriptedProbe final : public PermissionProbe {
 public:
  explicit ScriptedProbe(std::vector<PermissionState> states) : states_(std::move(states)) {}
  PermissionState check() override {
    std::lock_guard lk(mu_);
    if (states_.empty()) return {};
    const auto s = states_[std::min(next_, states_.size() - 1)];
    ++next_;
    return s;
  }

 private:
  std::mutex mu_;
  std::vector<PermissionState> states_;
  std::size_t next_ = 0;
};

runtime::Clock& current_clock() { return runtime::Handle::current()->clock(); }

}  // namespace

bool PermissionProbe::report(bool check_screen, bool check_microphone,
                             const std::function<void(std::string_view)>& err) {
  using core::permissions::PermissionStatus;
  const auto s = check();
  core::permissions::PermissionsCheck c;
  c.screen_recording = s.screen_missing ? PermissionStatus::Denied : PermissionStatus::Granted;
  c.microphone = s.microphone_missing ? PermissionStatus::Denied : PermissionStatus::Granted;
  c.accessibility = s.accessibility_missing ? PermissionStatus::Denied : PermissionStatus::Granted;
  return core::permissions::write_permission_report(c, check_screen, check_microphone,
                                                    core::permissions::terminal_app_name(), err);
}

std::shared_ptr<PermissionProbe> PermissionProbe::linux_probe() { return std::make_shared<LinuxProbe>(); }
std::shared_ptr<PermissionProbe> PermissionProbe::scripted(std::vector<PermissionState> states) {
  return std::make_shared<ScriptedProbe>(std::move(states));
}

boost::asio::awaitable<EngineResult> wait_for_permissions(PermissionProbe& probe, bool disable_vision,
                                                          bool disable_audio,
                                                          std::function<void(std::string_view)> err) {
  err("checking permissions...\n");
  const auto started = current_clock().now();
  bool told = false;
  for (;;) {
    const auto s = probe.check();
    const bool screen_ok = !s.screen_missing || disable_vision;
    const bool mic_ok = !s.microphone_missing || disable_audio;
    if (screen_ok && mic_ok) {
      if (!disable_vision) err("  screen recording: ok\n");
      if (!disable_audio) err("  microphone: ok\n");
      err(s.accessibility_missing ? "  accessibility: missing (input capture disabled)\n" : "  accessibility: ok\n");
      co_return EngineResult{};
    }
    if (current_clock().now() - started > kPermissionWaitLimit) {
      err("timed out waiting for permissions.\n");
      if (probe.report(!disable_vision, !disable_audio, err)) co_return EngineResult{};
      co_return std::unexpected(EngineError("timed out waiting for permissions."));
    }
    if (!told) {
      told = true;
      const std::string app = core::permissions::terminal_app_name();
      if (!screen_ok) err(fmt::format("  screen recording: waiting — grant access to \"{}\"\n", app));
      if (!mic_ok) err(fmt::format("  microphone: waiting — grant access to \"{}\"\n", app));
      err("  (will continue automatically once permissions are granted)\n");
    }
    // An async sleep: the start-up task's thread stays free for other tasks.
    co_await runtime::sleep_for(kPermissionPollInterval);
  }
}

boost::asio::awaitable<std::expected<void, std::string>> DisabledAudioService::start() {
  log::debug(kTarget, "audio manager disabled");
  co_return std::expected<void, std::string>{};
}
boost::asio::awaitable<std::expected<void, std::string>> DisabledAudioService::stop() {
  log::info("vistrel_audio::audio_manager", "audio manager stopped");
  co_return std::expected<void, std::string>{};
}
boost::asio::awaitable<void> DisabledAudioService::shutdown() { co_return; }
boost::asio::awaitable<std::expected<void, std::string>> DisabledAudioService::stop_output_devices_for_drm() {
  co_return std::expected<void, std::string>{};
}

bool process_alive(std::uint64_t pid) {
  // kill(0, 0) and kill(-1, 0) address groups of processes and always succeed.
  if (pid == 0 || pid > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

boost::asio::awaitable<void> auto_destruct_watch(std::uint64_t pid, std::function<bool(std::uint64_t)> alive) {
  co_await runtime::sleep_for(kAutoDestructInterval);
  log::info(kTarget, "starting to watch for app termination (pid: {})", pid);
  while (alive(pid)) co_await runtime::sleep_for(kAutoDestructInterval);
  log::info(kTarget, "Watched pid ({}) has stopped, initiating shutdown", pid);
}

}  // namespace vistrel::engine::record
