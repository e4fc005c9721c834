// The shipped focus watcher on a private X server with openbox, against windows of this
// process (its parent), which owns one of them itself.
#include <cstdlib>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vistrel/sck_capture/platform.hpp"
#include "vistrel/testing/temp_dir.hpp"

#include "../../vistrel-screen/tests/test_display.hpp"
#include "auth_server.hpp"
#include "child_process.hpp"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using vistrel::testing::ChildProcess;

constexpr std::uint32_t kAlphaPid = 4001;
constexpr std::uint32_t kBetaPid = 4002;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class FocusX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "run under scripts/with-xvfb.sh";
    ASSERT_TRUE(display.ok());
    wm = std::make_unique<ChildProcess>(std::vector<std::string>{env_or("OPENBOX", "/usr/bin/openbox"), "--sm-disable"},
                                        ChildProcess::Env{{"HOME=" + home.path().string()}, {}});
    ASSERT_TRUE(wm->started());
    ASSERT_TRUE(wait_until([&] { return screen->check_connection() && has_wm(); }, 10s)) << "openbox did not start";
  }

  bool has_wm() {
    auto* r = xcb_get_property_reply(display.c(),
                                     xcb_get_property(display.c(), 0, display.screen()->root,
                                                      display.atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1),
                                     nullptr);
    const bool ok = r && xcb_get_property_value_length(r) == 4;
    std::free(r);
    return ok;
  }

  static bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return pred();
  }

  // A managed window at a known place (openbox places new windows itself). The client lies
  // inside the frame, so its bounds start a decoration's width further in.
  xcb_window_t window(int x, int y, int w, int h, std::uint32_t pid, const std::string& title,
                      const vistrel::testing::TestDisplay::Extra& extra = {}) {
    const auto win = display.create(x, y, w, h, pid, "Test" + std::to_string(pid), title, extra);
    display.move_resize(win, x, y, w, h);
    wait_until([&] {
      const auto b = screen->window_bounds(win);
      return b && b->x >= x && b->x <= x + 40 && b->y >= y && b->y <= y + 60 && b->width == w;
    });
    return win;
  }

  void activate(xcb_window_t win) {
    run("xdotool windowactivate --sync " + std::to_string(win));
    wait_until([&] { return screen->active_window() == win; });
  }

  void start_watcher(ChildProcess::Env env = {}) {
    watcher = std::make_unique<ChildProcess>(std::vector<std::string>{env_or("FOCUS_WATCHER", "focus-watcher")}, env);
    ASSERT_TRUE(watcher->started());
  }

  // The next event that `pred` accepts within `timeout`; the ones before it are skipped.
  std::optional<Json> next(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      const auto line = watcher->read_line(left);
      if (!line) return std::nullopt;
      auto j = Json::parse(*line);
      seen.push_back(j);
      if (pred(j)) return j;
    }
  }
  static std::function<bool(const Json&)> type_is(std::string t) {
    return [t](const Json& j) { return j["type"] == t; };
  }
  Json frame_json(xcb_window_t win) {
    const auto b = screen->window_bounds(win);
    if (!b) return nullptr;
    return {{"x", b->x}, {"y", b->y}, {"width", b->width}, {"height", b->height}};
  }

  vistrel::testing::TempDir home{"focus-x11"};
  vistrel::testing::TestDisplay display;
  std::shared_ptr<vistrel::sck_capture::ScreenPlatform> screen = vistrel::sck_capture::make_x11_platform();
  std::unique_ptr<ChildProcess> wm;
  std::unique_ptr<ChildProcess> watcher;
  std::vector<Json> seen;
};

TEST_F(FocusX11Test, FirstFocusAndActivations) {
  const auto alpha = window(50, 60, 300, 200, kAlphaPid, "alpha");
  const auto beta = window(500, 300, 320, 240, kBetaPid, "beta");
  const auto mine = window(900, 100, 200, 150, static_cast<std::uint32_t>(::getpid()), "parent's");
  activate(beta);
  start_watcher();
  const auto first = next([](const Json&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["type"], "focus");
  EXPECT_EQ((*first)["pid"], kBetaPid);
  EXPECT_EQ((*first)["windowId"], beta);
  EXPECT_EQ((*first)["title"], "beta");
  EXPECT_EQ((*first)["app"], "Test4002");
  EXPECT_TRUE((*first)["bundleId"].is_null());
  EXPECT_TRUE((*first)["document"].is_null());
  EXPECT_EQ((*first)["frame"], frame_json(beta));
  // The frame is exactly the window list's bounds for that id.
  const auto list = screen->window_list();
  ASSERT_TRUE(list);
  bool listed = false;
  for (const auto& row : *list) {
    if (vistrel::sck_capture::dict_i64(row, vistrel::sck_capture::kCGWindowNumber) != beta) continue;
    const auto* b = vistrel::sck_capture::dict_dict(row, vistrel::sck_capture::kCGWindowBounds);
    ASSERT_TRUE(b);
    EXPECT_EQ((*first)["frame"]["x"], *vistrel::sck_capture::dict_f64(*b, "X"));
    EXPECT_EQ((*first)["frame"]["width"], *vistrel::sck_capture::dict_f64(*b, "Width"));
    listed = true;
  }
  EXPECT_TRUE(listed);

  activate(alpha);
  const auto to_alpha = next(type_is("focus"));
  ASSERT_TRUE(to_alpha);
  EXPECT_EQ((*to_alpha)["pid"], kAlphaPid);
  EXPECT_EQ((*to_alpha)["windowId"], alpha);

  // The parent's own window: nothing at all.
  activate(mine);
  EXPECT_FALSE(next([](const Json&) { return true; }, 800ms));

  // "activate" brings the pid's window to the front.
  watcher->write(R"({"cmd":"activate","pid":4002})"
                 "\n");
  const auto back = next(type_is("focus"));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["pid"], kBetaPid);
  EXPECT_TRUE(wait_until([&] { return screen->active_window() == beta; }));
  watcher->write(R"({"cmd":"activate","pid":999999})"
                 "\n");  // no such process: nothing
  EXPECT_FALSE(next([](const Json&) { return true; }, 500ms));

  watcher->close_input();
  EXPECT_EQ(watcher->wait(), 0);
}

TEST_F(FocusX11Test, FrameTitleStateAndDesktopChanges) {
  const auto alpha = window(50, 60, 300, 200, kAlphaPid, "alpha");
  const auto beta = window(500, 300, 320, 240, kBetaPid, "beta");
  activate(beta);
  start_watcher();
  ASSERT_TRUE(next(type_is("focus")));

  const auto before = frame_json(beta);
  display.move_resize(beta, 520, 310, 320, 240);
  auto moved = next(type_is("frame"));
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["windowId"], beta);
  EXPECT_TRUE(wait_until([&] { return frame_json(beta) != before; }));
  while (moved && (*moved)["frame"] != frame_json(beta)) moved = next(type_is("frame"), 2s);
  ASSERT_TRUE(moved) << "no frame event at the new place";

  display.move_resize(beta, 520, 310, 400, 260);
  const auto resized = next([&](const Json& j) { return j["type"] == "frame" && j["frame"]["width"] == 400; });
  ASSERT_TRUE(resized);

  display.set_title(beta, "beta renamed");
  const auto renamed = next(type_is("focus"));
  ASSERT_TRUE(renamed);
  EXPECT_EQ((*renamed)["title"], "beta renamed");
  EXPECT_EQ((*renamed)["fullscreen"], false);
  // A title that is not UTF-8 still gives its event, with U+FFFD for the bad byte.
  display.set_title(beta, "caf\xe9");
  const auto latin1 = next(type_is("focus"));
  ASSERT_TRUE(latin1);
  EXPECT_EQ((*latin1)["title"], "caf\xef\xbf\xbd");

  run("wmctrl -i -r " + std::to_string(beta) + " -b add,fullscreen");
  ASSERT_TRUE(next([](const Json& j) { return j["type"] == "frame" && j["frame"]["width"] == 1280; }));
  display.set_title(beta, "beta full");
  const auto full = next(type_is("focus"));
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)["fullscreen"], true);
  run("wmctrl -i -r " + std::to_string(beta) + " -b remove,fullscreen");

  // Minimised: the window is no longer the focused one as it was.
  run("wmctrl -i -r " + std::to_string(beta) + " -b add,hidden");
  const auto after_min = next([&](const Json& j) {
    return j["type"] == "none" || (j["type"] == "focus" && (j["pid"] != kBetaPid || j["minimized"] == true));
  });
  ASSERT_TRUE(after_min);

  // A desktop switch evaluates again.
  activate(alpha);
  ASSERT_TRUE(next([](const Json& j) { return j["type"] == "focus" && j["pid"] == kAlphaPid; }));
  run("wmctrl -s 1");
  const auto switched = next([](const Json& j) { return j["type"] == "focus" || j["type"] == "none"; });
  ASSERT_TRUE(switched);
  run("wmctrl -s 0");
}

TEST_F(FocusX11Test, CoverOfAWatchedWindow) {
  const auto alpha = window(100, 100, 300, 200, kAlphaPid, "alpha");
  const auto beta = window(800, 500, 200, 150, kBetaPid, "beta");
  activate(beta);
  start_watcher();
  ASSERT_TRUE(next(type_is("focus")));
  const auto r = frame_json(alpha);
  watcher->write(Json{{"cmd", "watch-rect"}, {"windowId", alpha}, {"rect", r}}.dump() + "\n");
  const auto first = next(type_is("covered"));
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (Json{{"type", "covered"}, {"windowId", alpha}, {"covered", false}}));

  display.move_resize(beta, 150, 150, 200, 150);
  const auto over = next(type_is("covered"), 3s);
  ASSERT_TRUE(over);
  EXPECT_EQ((*over)["covered"], true);
  display.move_resize(beta, 800, 500, 200, 150);
  const auto away = next(type_is("covered"), 3s);
  ASSERT_TRUE(away);
  EXPECT_EQ((*away)["covered"], false);

  // Neither a dock, nor a window of opacity 0, nor one of the parent covers it.
  window(120, 120, 100, 100, 4003, "dock", {.type = "_NET_WM_WINDOW_TYPE_DOCK"});
  window(130, 130, 100, 100, 4004, "clear", {.opacity = 0u});
  window(140, 140, 100, 100, static_cast<std::uint32_t>(::getpid()), "parent's");
  EXPECT_FALSE(next(type_is("covered"), 1500ms));

  // After unwatch nothing is checked; a new watch reports at once.
  watcher->write(R"({"cmd":"unwatch"})"
                 "\n");
  display.move_resize(beta, 150, 150, 200, 150);
  EXPECT_FALSE(next(type_is("covered"), 1200ms));
  watcher->write(Json{{"cmd", "watch-rect"}, {"windowId", alpha}, {"rect", r}}.dump() + "\n");
  const auto again = next(type_is("covered"));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["covered"], true);
}

TEST(FocusX11NoDisplay, NotTrustedWithoutADisplay) {
  // No DISPLAY, no server, and a refused authority (libxcb's own reason goes into our one line).
  vistrel::testing::AuthServer server;
  ASSERT_TRUE(server.ok);
  for (const auto& env : {ChildProcess::Env{{}, {"DISPLAY"}}, ChildProcess::Env{{"DISPLAY=:987"}, {}},
                          ChildProcess::Env{{"DISPLAY=" + server.display, "XAUTHORITY=" + server.wrong}, {}}}) {
    ChildProcess child({env_or("FOCUS_WATCHER", "focus-watcher")}, env);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.wait(), 3);
    EXPECT_EQ(child.read_rest(), "{\"type\":\"error\",\"reason\":\"not_trusted\"}\n");
    const auto err = child.read_stderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
}

}  // namespace
