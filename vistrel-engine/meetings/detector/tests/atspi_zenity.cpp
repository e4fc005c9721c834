// Discovery and scan over the AT-SPI2 backend, against zenity under Xvfb on a private session
// bus: a dialog run through a link named "zoom" is Zoom to the screen layer (X11 class "Zoom").
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include "vistrel/a11y/platform/atspi.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/engine/meetings/detector/scan.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::engine::meetings::detector {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class MeetingAtspi : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    // One suite at a time on the display (focus and the accessibility bus address are shared).
    lock_fd_ = open(fmt::format("/tmp/vistrel-a11y-display{}.lock", std::getenv("DISPLAY")).c_str(),
                    O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock_fd_ >= 0) flock(lock_fd_, LOCK_EX);
    std::string tmpl = (fs::temp_directory_path() / "vistrel-meeting-atspi-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    root_ = tmpl;
    fs::create_directories(root_ / "run");
    fs::permissions(root_ / "run", fs::perms::owner_all);
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    const auto addr_file = root_ / "bus";
    core::Command bus("dbus-daemon");
    bus.args({"--session", "--fork", "--nosyslog", "--print-address=1", "--print-pid=1"});
    bus.stdout_to(core::Stdio::file(addr_file)).stderr_to(core::Stdio::null());
    core::RunOptions opts;
    opts.timeout = 10s;
    auto out = core::run(bus, opts);
    if (!out || !out->status.success()) return;
    std::ifstream lines(addr_file);
    std::string address, pid;
    std::getline(lines, address);
    std::getline(lines, pid);
    if (address.empty() || pid.empty()) return;
    bus_pid_ = std::stoi(pid);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    unsetenv("AT_SPI_BUS_ADDRESS");
    ax_ = a11y::make_atspi_platform();
    // The "zoom" the screen layer sees: zenity under that name.
    fs::create_symlink("/usr/bin/zenity", root_ / "zoom");
  }
  static void TearDownTestSuite() {
    ax_.reset();
    if (bus_pid_ > 0) kill(bus_pid_, SIGTERM);
    if (!root_.empty()) {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }
    if (lock_fd_ >= 0) close(lock_fd_);
  }
  void SetUp() override {
    if (!ax_ || !ax_->is_trusted(false)) GTEST_SKIP() << "no display or no session bus";
  }

  // Starts the dialog and waits until discovery finds it as a target of `profile`.
  core::Child start(std::vector<std::string> args, std::optional<MeetingScanTarget>& target) {
    core::Command z((root_ / "zoom").string());
    z.args(std::move(args));
    z.stdout_to(core::Stdio::null()).stderr_to(core::Stdio::null());
    auto child = core::spawn(z);
    EXPECT_TRUE(child.has_value());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!target && std::chrono::steady_clock::now() < deadline) {
      for (auto& t : discover_meeting_targets(*ax_, meeting_app_profiles())) {
        if (t.pid == child->pid()) target = t;
      }
      if (!target) std::this_thread::sleep_for(100ms);
    }
    return std::move(*child);
  }

  // Scans until the dialog's tree has registered (or the bound passes).
  MeetingScanEntry scan_until_in_call(const MeetingScanTarget& t) {
    MeetingScanEntry last;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto entries = scan_meeting_targets(*ax_, *runtime::real_clock(), {t}, meeting_app_profiles(), ScanLimits{});
      last = entries.at(0);
      if (last.in_call) break;
      std::this_thread::sleep_for(100ms);
    }
    return last;
  }

  static inline std::shared_ptr<a11y::AxPlatform> ax_;
  static inline int bus_pid_ = 0;
  static inline fs::path root_;
  static inline int lock_fd_ = -1;
};

TEST_F(MeetingAtspi, ZoomDialogIsATargetInCallAndAStoppedOneEndsByTheBudget) {
  std::optional<MeetingScanTarget> target;
  auto z = start({"--question", "--title", "Zoom Meeting", "--ok-label", "Leave"}, target);
  ASSERT_TRUE(target) << "discovery never listed the dialog";
  EXPECT_EQ(target->profile_index, 1u);
  EXPECT_EQ(fold_app_name(target->app_name), "zoom");
  const auto entry = scan_until_in_call(*target);
  ASSERT_TRUE(entry.in_call);
  ASSERT_EQ(entry.signals.size(), 1u);
  EXPECT_THAT(entry.signals[0],
              ::testing::AnyOf("window_title=Zoom Meeting (Zoom Meeting)", "role_match=AXButton:leave (Leave)"));

  // A hanging application: every call waits for its time-out; the budget ends the scan.
  ASSERT_TRUE(z.signal(SIGSTOP));
  const auto t0 = std::chrono::steady_clock::now();
  auto entries = scan_meeting_targets(*ax_, *runtime::real_clock(), {*target}, meeting_app_profiles(), ScanLimits{});
  const auto spent = std::chrono::steady_clock::now() - t0;
  (void)z.signal(SIGCONT);
  (void)z.signal(SIGTERM);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_LT(spent, 5s + 2s);
}

}  // namespace
}  // namespace vistrel::engine::meetings::detector
