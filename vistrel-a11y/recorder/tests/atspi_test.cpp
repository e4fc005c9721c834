// The recorder end to end: real RECORD, XFixes and AT-SPI (the walk's backend) against zenity
// under Xvfb, on a private session bus. Every wait polls with a generous bound, so a slow
// machine only makes the suite slower.
#include "vistrel/a11y/platform/atspi.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include "vistrel/a11y/platform/input/input_tap.hpp"
#include "vistrel/a11y/recorder/recorder.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

namespace vistrel::a11y::recorder {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<UiEvent>;

constexpr auto kWait = 20s;  // upper bound of every wait; a pass normally takes well under 1 s

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = kWait) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(25ms);
  }
}

std::string trace(const Events& evs) {
  std::string out;
  for (const auto& e : evs) {
    out += std::string(ui_event_type_name(e.data));
    if (auto* t = std::get_if<Text>(&e.data)) out += "(" + t->text + ")";
    if (auto* c = std::get_if<Clipboard>(&e.data))
      out += fmt::format("({}:{})", c->operation, c->content.value_or("-"));
    if (auto* a = std::get_if<AppSwitch>(&e.data)) out += fmt::format("({})", a->pid);
    if (auto* w = std::get_if<WindowFocus>(&e.data)) out += "(" + w->window_title.value_or("-") + ")";
    if (e.element) out += "[" + e.element->role + ":" + e.element->name.value_or("-") + "]";
    out += " ";
  }
  return out;
}

// Every text an event carries, for the checks that something appears nowhere.
std::string all_text(const UiEvent& e) {
  std::string s = e.app_name.value_or("") + "|" + e.window_title.value_or("");
  if (auto* t = std::get_if<Text>(&e.data)) s += "|" + t->text;
  if (auto* c = std::get_if<Clipboard>(&e.data)) s += "|" + c->content.value_or("");
  if (auto* w = std::get_if<WindowFocus>(&e.data)) s += "|" + w->window_title.value_or("");
  if (e.element) {
    s += "|" + e.element->name.value_or("") + "|" + e.element->value.value_or("") + "|" +
         e.element->description.value_or("");
  }
  return s;
}

// A running recorder and everything it has sent so far.
class Recording {
 public:
  explicit Recording(UiRecorderHandle h) : h_(std::move(h)) {}
  ~Recording() { stop(); }

  const Events& events() const { return events_; }

  // Drains until `pred(events)` holds or the bound passed.
  bool wait_for(const std::function<bool(const Events&)>& pred, std::chrono::milliseconds limit = kWait) {
    return eventually(
        [&] {
          drain();
          return pred(events_);
        },
        limit);
  }

  // Stops and joins; true once the channel reports closed, i.e. every producer thread,
  // the unjoined workers included, has ended.
  bool stop() {
    if (stopped_) return closed_;
    stopped_ = true;
    h_.stop_and_join();
    joined_all_ = h_.threads.empty();
    closed_ = eventually([&] {
      for (;;) {
        auto e = h_.events.try_recv();
        if (!e) return e.error().is(runtime::ErrorKind::closed);
        events_.push_back(std::move(*e));
      }
    });
    return closed_;
  }
  bool joined_all() const { return joined_all_; }

 private:
  void drain() {
    while (auto e = h_.events.try_recv()) events_.push_back(std::move(*e));
  }
  UiRecorderHandle h_;
  Events events_;
  bool stopped_ = false, closed_ = false, joined_all_ = false;
};

template <class T>
std::vector<std::size_t> indexes(const Events& evs, const std::function<bool(const T&, const UiEvent&)>& pred) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < evs.size(); ++i) {
    if (auto* v = std::get_if<T>(&evs[i].data); v && pred(*v, evs[i])) out.push_back(i);
  }
  return out;
}

class UiRecorderX11 : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    const auto addr_file =
        std::filesystem::temp_directory_path() / ("vistrel-uievents-bus-" + std::to_string(getpid()));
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
    if (!ax_ || !ax_->is_trusted(false)) GTEST_SKIP() << "no display or no accessibility bus";
    // Other suites share the display: one at a time may own the keyboard focus.
    const std::string lock = std::string("/tmp/vistrel-a11y-focus") + std::getenv("DISPLAY") + ".lock";
    lock_fd_ = open(lock.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock_fd_ >= 0) flock(lock_fd_, LOCK_EX);
    char tmpl[] = "/tmp/uievents-atspi.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    recording_.reset();
    zenities_.clear();
    TAP_ACTIVE.store(TapState::undetermined);
    std::filesystem::remove_all(dir_);
    if (lock_fd_ >= 0) close(lock_fd_);
  }

  static bool run_quietly(const std::vector<std::string>& argv, std::optional<std::string> input = std::nullopt) {
    core::Command c(argv.front());
    for (std::size_t i = 1; i < argv.size(); ++i) c.arg(argv[i]);
    c.stdout_to(core::Stdio::null()).stderr_to(core::Stdio::null());
    core::RunOptions o;
    o.input = std::move(input);
    o.timeout = kWait;
    auto r = core::run(c, o);
    return r && r->status.success();
  }
  static bool tool(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
    const bool ok = run_quietly(argv, std::move(input));
    EXPECT_TRUE(ok) << argv.front() << " " << argv[1];
    return ok;
  }

  // Starts a zenity dialog, focuses it and waits until AT-SPI reports it active with its title.
  pid_t zenity(std::vector<std::string> args, const std::string& title) {
    core::Command z("zenity");
    z.args(std::move(args));
    z.args({"--title", title});
    z.stdout_to(core::Stdio::null()).stderr_to(core::Stdio::null());
    auto child = core::spawn(z);
    EXPECT_THAT(child, IsOk());
    if (!child) return 0;
    const pid_t pid = child->pid();
    zenities_.push_back(std::move(*child));
    EXPECT_TRUE(focus(title, pid)) << "zenity " << title << " never became the active window";
    return pid;
  }
  bool focus(const std::string& title, pid_t pid) {
    // A window has its name before it is mapped, and focusing an unmapped one fails: look for
    // viewable windows only, and try again while a slow machine is still mapping it.
    const bool focused = eventually([&] {
      return run_quietly(
          {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$", "windowfocus", "--sync"});
    });
    EXPECT_TRUE(focused) << "xdotool could not focus " << title;
    if (!focused) return false;
    return eventually([&] {
      AxElement app = ax_->application(pid);
      if (!app) return false;
      auto win = ax_->read_element(app, "AXFocusedWindow");
      return win && *win && ax_->read_string(*win, "AXTitle") == title;
    });
  }

  // Starts the recorder with the engine's switches and waits for its tap and for the focus
  // observer to report `pid` with a described focused element.
  Recording& record(pid_t pid, UiRecorderConfig cfg = engine_config()) {
    TAP_ACTIVE.store(TapState::undetermined);
    RecorderDeps deps;
    deps.ax = ax_;
    deps.input = input::make_x11_input_backend();
    deps.password_pass = [](std::string_view s) { return std::string(s); };
    deps.data_dir = dir_;
    auto h = start_ui_recorder(std::move(cfg), deps);
    EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().to_string());
    if (!h) std::abort();
    recording_ = std::make_unique<Recording>(std::move(*h));
    EXPECT_TRUE(eventually([] { return TAP_ACTIVE.load() == TapState::active; }));
    EXPECT_TRUE(recording_->wait_for([&](const Events& evs) {
      return !indexes<WindowFocus>(evs, [&](const WindowFocus&, const UiEvent& e) { return e.element.has_value(); })
                  .empty() &&
             !indexes<AppSwitch>(evs, [&](const AppSwitch& a, const UiEvent&) { return a.pid == pid; }).empty();
    })) << trace(recording_->events());
    return *recording_;
  }
  static UiRecorderConfig engine_config() {
    UiRecorderConfig c;
    c.capture_keystrokes = true;  // as the engine's start-up sets it
    return c;
  }

  // The centre of the first element of `pid` with this role and name, searched breadth first.
  std::optional<std::pair<int, int>> centre_of(pid_t pid, std::string_view role, std::string_view name) {
    std::vector<AxElement> level{ax_->application(pid)};
    for (int depth = 0; depth < 16 && !level.empty(); ++depth) {
      std::vector<AxElement> next;
      for (auto& e : level) {
        if (ax_->read_string(e, "AXRole") == role && ax_->read_string(e, "AXTitle") == name) {
          auto p = ax_->read_point(e, "AXPosition");
          auto s = ax_->read_size(e, "AXSize");
          if (p && s) return std::pair{static_cast<int>(p->x + s->width / 2), static_cast<int>(p->y + s->height / 2)};
        }
        if (auto kids = ax_->read_list(e, "AXChildren")) next.insert(next.end(), kids->begin(), kids->end());
      }
      level = std::move(next);
    }
    return std::nullopt;
  }

  static inline std::shared_ptr<AxPlatform> ax_;
  static inline int bus_pid_ = 0;
  int lock_fd_ = -1;
  std::filesystem::path dir_;
  std::vector<core::Child> zenities_;  // killed with their groups on drop
  std::unique_ptr<Recording> recording_;
};

bool is_text(const UiEvent& e) { return std::holds_alternative<Text>(e.data); }

TEST_F(UiRecorderX11, TypingInAnEntryGivesOneTextWithAppAndTitle) {
  const pid_t z = zenity({"--entry"}, "RecDemo");
  Recording& rec = record(z);
  tool({"xdotool", "type", "--delay", "40", "hello"});
  tool({"xdotool", "key", "Tab"});
  // Tab moves the focus, which closes the stretch.
  EXPECT_TRUE(rec.wait_for([](const Events& evs) { return std::any_of(evs.begin(), evs.end(), is_text); }))
      << trace(rec.events());
  EXPECT_TRUE(rec.stop());
  std::vector<const UiEvent*> texts;
  for (auto& e : rec.events()) {
    if (is_text(e)) texts.push_back(&e);
  }
  ASSERT_EQ(texts.size(), 1u) << trace(rec.events());
  EXPECT_EQ(std::get<Text>(texts[0]->data).text, "hello\t");  // Tab is part of the text
  EXPECT_EQ(std::get<Text>(texts[0]->data).text_length, 6u);
  EXPECT_EQ(texts[0]->window_title, "RecDemo");
  EXPECT_EQ(texts[0]->app_name, "Zenity");
  for (auto& e : rec.events()) {
    EXPECT_FALSE(std::holds_alternative<Key>(e.data)) << "a typed character became a Key: " << trace(rec.events());
  }
}

TEST_F(UiRecorderX11, ClickingOkGivesAPlainThenADescribedClick) {
  const pid_t z = zenity({"--entry"}, "RecClick");
  auto ok = centre_of(z, "AXButton", "OK");
  ASSERT_TRUE(ok) << "no OK button in the dialog's tree";
  ASSERT_GE(ok->second, 30) << "the button must be below the menu-bar strip";
  Recording& rec = record(z);
  // The button acts on release and the dialog then exits: release only once the press is described.
  tool({"xdotool", "mousemove", std::to_string(ok->first), std::to_string(ok->second), "mousedown", "1"});
  auto described = [](const Click&, const UiEvent& e) { return e.element.has_value(); };
  EXPECT_TRUE(rec.wait_for([&](const Events& evs) { return !indexes<Click>(evs, described).empty(); }))
      << trace(rec.events());
  tool({"xdotool", "mouseup", "1"});
  auto done = zenities_.front().wait_for(kWait);  // OK really was pressed
  ASSERT_TRUE(done && done->has_value());
  EXPECT_TRUE((*done)->success());
  EXPECT_TRUE(rec.stop());
  const auto& evs = rec.events();
  auto plain = indexes<Click>(evs, [](const Click&, const UiEvent& e) { return !e.element; });
  auto desc = indexes<Click>(evs, described);
  ASSERT_EQ(plain.size(), 1u) << trace(evs);
  ASSERT_EQ(desc.size(), 1u) << trace(evs);
  EXPECT_LT(plain[0], desc[0]);
  EXPECT_EQ(std::get<Click>(evs[plain[0]].data), (Click{ok->first, ok->second, 0, 1, {}}));
  EXPECT_EQ(evs[plain[0]].window_title, "RecClick");
  EXPECT_EQ(std::get<Click>(evs[desc[0]].data), (Click{ok->first, ok->second, 0, 0, {}}));
  EXPECT_EQ(evs[desc[0]].element->role, "AXButton");
  EXPECT_EQ(evs[desc[0]].element->name, "OK");
  EXPECT_TRUE(evs[desc[0]].element->bounds.has_value());
  EXPECT_EQ(evs[desc[0]].window_title, "RecClick");
}

TEST_F(UiRecorderX11, GtkAndXclipCopies) {
  const pid_t z = zenity({"--entry"}, "RecCopy");
  Recording& rec = record(z);
  tool({"xdotool", "type", "--delay", "40", "hello"});
  // The entry holds the text before it is selected and copied.
  ASSERT_TRUE(eventually([&] {
    auto f = ax_->read_element(ax_->system_wide(), "AXFocusedUIElement");
    return f && *f && ax_->read_string(*f, "AXValue") == "hello";
  }));
  tool({"xdotool", "key", "ctrl+a", "ctrl+c"});
  auto clip = [](char op, std::optional<std::string> text) {
    return [=](const Events& evs) {
      return !indexes<Clipboard>(evs, [&](const Clipboard& c, const UiEvent&) {
                return c.operation == op && (!text || c.content == text);
              }).empty();
    };
  };
  EXPECT_TRUE(rec.wait_for(clip('c', "hello"))) << trace(rec.events());
  EXPECT_TRUE(rec.wait_for(clip('p', "hello"))) << trace(rec.events());  // GTK took the selection
  tool({"xclip", "-selection", "clipboard"}, std::string("from xclip"));
  EXPECT_TRUE(rec.wait_for(clip('p', "from xclip"))) << trace(rec.events());
  EXPECT_TRUE(rec.stop());
  // The copy's event carries the dialog it came from.
  auto c = indexes<Clipboard>(rec.events(), [](const Clipboard& c, const UiEvent&) { return c.operation == 'c'; });
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(rec.events()[c[0]].window_title, "RecCopy");
}

TEST_F(UiRecorderX11, FocusingASecondDialogGivesAppSwitchThenWindowFocus) {
  const pid_t first = zenity({"--entry"}, "RecFirst");
  Recording& rec = record(first);
  const pid_t second = zenity({"--entry"}, "RecSecond");
  auto order = [](pid_t pid, const std::string& title) {
    return [=](const Events& evs) {
      auto sw = indexes<AppSwitch>(evs, [&](const AppSwitch& a, const UiEvent&) { return a.pid == pid; });
      auto wf =
          indexes<WindowFocus>(evs, [&](const WindowFocus& w, const UiEvent&) { return w.window_title == title; });
      return !sw.empty() && !wf.empty() && sw.back() < wf.back();
    };
  };
  EXPECT_TRUE(rec.wait_for(order(second, "RecSecond"))) << trace(rec.events());
  const std::size_t seen = rec.events().size();
  ASSERT_TRUE(focus("RecFirst", first));
  EXPECT_TRUE(rec.wait_for([&](const Events& evs) {
    return evs.size() > seen && order(first, "RecFirst")(Events(evs.begin() + static_cast<long>(seen), evs.end()));
  })) << trace(rec.events());
  EXPECT_TRUE(rec.stop());
  for (auto& e : rec.events()) {
    if (auto* a = std::get_if<AppSwitch>(&e.data)) {
      EXPECT_EQ(a->app_name, "Zenity");
    }
  }
}

TEST_F(UiRecorderX11, PasswordDialogRecordsNoKeysOrText) {
  const pid_t z = zenity({"--password"}, "RecSecret");
  Recording& rec = record(z);
  tool({"xdotool", "type", "--delay", "40", "hunter2"});
  // The dialog shows the dots once it has every key; then nothing more is pending.
  ASSERT_TRUE(eventually([&] {
    auto f = ax_->read_element(ax_->system_wide(), "AXFocusedUIElement");
    auto v = f && *f ? ax_->read_string(*f, "AXValue") : std::nullopt;
    return v && v->size() >= 7;
  }));
  EXPECT_TRUE(rec.stop());
  EXPECT_TRUE(rec.joined_all());
  EXPECT_FALSE(rec.events().empty());  // the app switch at least
  for (auto& e : rec.events()) {
    EXPECT_FALSE(std::holds_alternative<Key>(e.data)) << trace(rec.events());
    EXPECT_FALSE(std::holds_alternative<Text>(e.data)) << trace(rec.events());
    EXPECT_EQ(all_text(e).find("hunter"), std::string::npos) << all_text(e);
  }
}

}  // namespace
}  // namespace vistrel::a11y::recorder
