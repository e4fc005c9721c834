// The recorder end to end: real RECORD, XFixes and AT-SPI (the walk's backend) against zenity
// under Xvfb, on a private session bus.
#include "vistrel/a11y/platform/atspi.hpp"
#include "vistrel/a11y/platform/input/input_tap.hpp"
#include "vistrel/a11y/recorder/recorder.hpp"
#include "vistrel/core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace vistrel::a11y::recorder {
namespace {

using namespace std::chrono_literals;

class UiRecorderX11Atspi : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    const auto addr_file = std::filesystem::temp_directory_path() / ("vistrel-uievents-bus-" + std::to_string(getpid()));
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
    std::filesystem::remove(addr_file);
    if (address.empty() || pid.empty()) return;
    bus_pid_ = std::stoi(pid);
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    unsetenv("AT_SPI_BUS_ADDRESS");
    ax_ = make_atspi_platform();
  }
  static void TearDownTestSuite() {
    ax_.reset();
    if (bus_pid_ > 0) kill(bus_pid_, SIGTERM);
  }
  void SetUp() override {
    if (!ax_) GTEST_SKIP() << "no display or no session bus";
    // Other suites share the display: one at a time may own the keyboard focus.
    const std::string lock = std::string("/tmp/vistrel-a11y-focus") + std::getenv("DISPLAY") + ".lock";
    lock_fd_ = open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock_fd_ >= 0) flock(lock_fd_, LOCK_EX);
    char tmpl[] = "/tmp/uievents-atspi.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    if (lock_fd_ >= 0) close(lock_fd_);
  }

  static void tool(std::vector<std::string> argv) {
    core::Command c(argv.front());
    for (std::size_t i = 1; i < argv.size(); ++i) c.arg(argv[i]);
    c.stdout_to(core::Stdio::null()).stderr_to(core::Stdio::null());
    core::RunOptions o;
    o.timeout = 10s;
    auto r = core::run(c, o);
    EXPECT_TRUE(r && r->status.success()) << argv.front() << " " << argv[1];
  }
  core::Child zenity(std::vector<std::string> args, const std::string& title) {
    core::Command z("zenity");
    z.args(std::move(args));
    z.stdout_to(core::Stdio::null()).stderr_to(core::Stdio::null());
    auto child = core::spawn(z);
    EXPECT_TRUE(child.has_value());
    tool({"xdotool", "search", "--sync", "--name", title, "windowfocus", "--sync"});
    std::this_thread::sleep_for(700ms);  // registration on the bus
    return std::move(*child);
  }
  std::vector<UiEvent> record(const std::function<void()>& act) {
    TAP_ACTIVE.store(TapState::undetermined);
    RecorderDeps deps;
    deps.ax = ax_;
    deps.input = input::make_x11_input_backend();
    deps.password_pass = [](std::string_view s) { return std::string(s); };
    deps.data_dir = dir_;
    auto h = start_ui_recorder({}, deps);
    EXPECT_TRUE(h.has_value());
    if (!h) return {};
    std::this_thread::sleep_for(400ms);
    act();
    std::this_thread::sleep_for(800ms);
    h->stop_and_join();
    std::vector<UiEvent> out;
    while (auto e = h->events.try_recv()) out.push_back(std::move(*e));
    TAP_ACTIVE.store(TapState::undetermined);
    return out;
  }

  static inline std::shared_ptr<AxPlatform> ax_;
  static inline int bus_pid_ = 0;
  int lock_fd_ = -1;
  std::filesystem::path dir_;
};

TEST_F(UiRecorderX11Atspi, TypingInAnEntryGivesOneTextWithAppAndTitle) {
  auto z = zenity({"--entry", "--title", "RecDemo"}, "RecDemo");
  auto evs = record([] {
    tool({"xdotool", "type", "--delay", "40", "hello"});
    tool({"xdotool", "key", "Tab"});
  });
  std::vector<const UiEvent*> texts;
  bool switched = false;
  for (auto& e : evs) {
    if (std::holds_alternative<Text>(e.data)) texts.push_back(&e);
    if (auto* a = std::get_if<AppSwitch>(&e.data)) switched = a->pid == z.pid();
  }
  EXPECT_TRUE(switched);
  ASSERT_FALSE(texts.empty());
  const auto& t = std::get<Text>(texts[0]->data);
  EXPECT_TRUE(t.text.starts_with("hello")) << t.text;
  EXPECT_EQ(texts[0]->window_title, "RecDemo");
  EXPECT_TRUE(texts[0]->app_name.has_value());
}

TEST_F(UiRecorderX11Atspi, PasswordDialogRecordsNoKeysOrText) {
  auto z = zenity({"--password", "--title", "RecSecret"}, "RecSecret");
  auto evs = record([] { tool({"xdotool", "type", "--delay", "40", "hunter2"}); });
  EXPECT_FALSE(evs.empty());  // the app switch at least
  for (auto& e : evs) {
    EXPECT_FALSE(std::holds_alternative<Key>(e.data));
    if (auto* t = std::get_if<Text>(&e.data)) {
      EXPECT_EQ(t->text.find("hunter"), std::string::npos) << t->text;
    }
  }
}

}  // namespace
}  // namespace vistrel::a11y::recorder
