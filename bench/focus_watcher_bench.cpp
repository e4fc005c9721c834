// The focus watcher's cover check against one raw pipelined XCB pass that reads the stacking list
// and the same properties of the same windows, alternated in one run; and the latency from an
// activation request to the watcher's "focus" line. Needs a display with a window manager that
// keeps _NET_CLIENT_LIST_STACKING: it starts openbox itself when none runs.
//   scripts/with-xvfb.sh -- build/bench/focus_watcher_bench [windows] [focus-watcher]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include "vistrel/focus_watcher/watcher.hpp"
#include "vistrel/focus_watcher/x11.hpp"

#include "../focus-watcher/tests/child_process.hpp"
#include "../vistrel-screen/tests/test_display.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vistrel::testing::ChildProcess;

class NullSink final : public vistrel::focus_watcher::EventSink {
 public:
  void write_event(std::string_view) override {}
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One pass as a client written for just this would make it: every request out, then every reply.
std::size_t raw_pass(xcb_connection_t* c, xcb_window_t root, const xcb_atom_t atoms[7]) {
  const xcb_atom_t stacking = atoms[0], pid = atoms[1], net_name = atoms[2], utf8 = atoms[3], type = atoms[4],
                   opacity = atoms[5];
  auto* list = xcb_get_property_reply(c, xcb_get_property(c, 0, root, stacking, XCB_ATOM_WINDOW, 0, 65536), nullptr);
  if (!list) return 0;
  const auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(list));
  const std::size_t n = static_cast<std::size_t>(xcb_get_property_value_length(list)) / 4;
  struct Cookies {
    xcb_get_window_attributes_cookie_t attr;
    xcb_get_geometry_cookie_t geo;
    xcb_translate_coordinates_cookie_t tr;
    xcb_get_property_cookie_t props[6];
  };
  std::vector<Cookies> ck(n);
  for (std::size_t i = 0; i < n; ++i) {
    const xcb_window_t w = ids[n - 1 - i];
    ck[i].attr = xcb_get_window_attributes(c, w);
    ck[i].geo = xcb_get_geometry(c, w);
    ck[i].tr = xcb_translate_coordinates(c, w, root, 0, 0);
    ck[i].props[0] = xcb_get_property(c, 0, w, pid, XCB_ATOM_CARDINAL, 0, 1);
    ck[i].props[1] = xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 2048);
    ck[i].props[2] = xcb_get_property(c, 0, w, net_name, utf8, 0, 16384);
    ck[i].props[3] = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 16384);
    ck[i].props[4] = xcb_get_property(c, 0, w, type, XCB_ATOM_ATOM, 0, 64);
    ck[i].props[5] = xcb_get_property(c, 0, w, opacity, XCB_ATOM_CARDINAL, 0, 1);
  }
  std::size_t viewable = 0;
  for (auto& k : ck) {
    auto* a = xcb_get_window_attributes_reply(c, k.attr, nullptr);
    auto* g = xcb_get_geometry_reply(c, k.geo, nullptr);
    auto* t = xcb_translate_coordinates_reply(c, k.tr, nullptr);
    for (auto p : k.props) std::free(xcb_get_property_reply(c, p, nullptr));
    if (a && g && t && a->map_state == XCB_MAP_STATE_VIEWABLE) ++viewable;
    std::free(a);
    std::free(g);
    std::free(t);
  }
  std::free(list);
  return viewable;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::string watcher_path = argc > 2 ? argv[2] : VISTREL_FOCUS_WATCHER_PATH;
  vistrel::testing::TestDisplay display;
  if (!display.ok()) {
    std::fprintf(stderr, "no X display (run under scripts/with-xvfb.sh)\n");
    return 1;
  }
  std::unique_ptr<ChildProcess> wm;
  {
    auto* r = xcb_get_property_reply(display.c(),
                                     xcb_get_property(display.c(), 0, display.screen()->root,
                                                      display.atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1),
                                     nullptr);
    const bool have_wm = r && xcb_get_property_value_length(r) == 4;
    std::free(r);
    if (!have_wm) {
      wm = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"});
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  std::vector<xcb_window_t> wins;
  for (int i = 0; i < count; ++i) {
    wins.push_back(display.create((i * 37) % 900, (i * 23) % 600, 200, 150, 5000 + static_cast<std::uint32_t>(i % 10),
                                  fmt::format("App{}", i % 10), fmt::format("window {}", i)));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // The cover check, watching the window at the back with a rectangle nothing overlaps: every
  // check walks the whole list.
  auto screen = vistrel::sck_capture::make_x11_platform();
  auto platform = vistrel::focus_watcher::make_x11_focus_platform(screen);
  NullSink sink;
  vistrel::focus_watcher::Watcher watcher(*platform, sink, static_cast<std::int32_t>(::getppid()));
  watcher.watch(wins.front(), {-5000, -5000, 10, 10}, Clock::now());
  const auto probe = screen->window_list();
  xcb_connection_t* raw = xcb_connect(nullptr, nullptr);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(raw)).data->root;
  xcb_atom_t atoms[7];
  const char* names[] = {
      "_NET_CLIENT_LIST_STACKING", "_NET_WM_PID", "_NET_WM_NAME", "UTF8_STRING", "_NET_WM_WINDOW_TYPE",
      "_NET_WM_WINDOW_OPACITY",    "WM_STATE"};
  for (int i = 0; i < 7; ++i) {
    auto* r = xcb_intern_atom_reply(
        raw, xcb_intern_atom(raw, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]), nullptr);
    atoms[i] = r ? r->atom : 0;
    std::free(r);
  }
  const std::size_t raw_listed = raw_pass(raw, root, atoms);
  std::printf("windows: %d created, %zu in our list, %zu viewable in the raw pass\n", count, probe ? probe->size() : 0,
              raw_listed);
  std::vector<double> ours, base;
  for (int round = 0; round < 15; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool ours_first = round % 2 == 0;
      const bool run_ours = (side == 0) == ours_first;
      const auto t0 = Clock::now();
      for (int k = 0; k < 10; ++k) {
        if (run_ours) {
          watcher.check_covered();
        } else {
          raw_pass(raw, root, atoms);
        }
      }
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / 10;
      (run_ours ? ours : base).push_back(ms);
    }
  }
  std::printf("cover check: ours %.3f ms, raw %.3f ms (medians of 15 rounds of 10)\n", median(ours), median(base));
  std::printf("cover check ours/raw: %.2f\n", median(ours) / median(base));

  // Activation to "focus": the real program as a child, two applications taking turns.
  ChildProcess child({watcher_path});
  if (!child.started() || !child.read_line(std::chrono::seconds(5))) {
    std::fprintf(stderr, "focus-watcher did not start\n");
    return 1;
  }
  xcb_ewmh_connection_t ewmh;
  xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(raw, &ewmh), nullptr);
  std::vector<double> latency;
  for (int i = 0; i < 40; ++i) {
    // The last window made is active already: start with the one before it.
    const xcb_window_t target = wins[static_cast<std::size_t>(count - 1 - ((i + 1) % 2))];
    const auto t0 = Clock::now();
    xcb_ewmh_request_change_active_window(&ewmh, 0, target, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER, XCB_CURRENT_TIME,
                                          XCB_NONE);
    xcb_flush(raw);
    const std::string want = fmt::format("\"windowId\":{}", target);
    bool got = false;
    while (auto line = child.read_line(std::chrono::seconds(2))) {
      if (line->find("\"type\":\"focus\"") != std::string::npos && line->find(want) != std::string::npos) {
        got = true;
        break;
      }
    }
    if (got) latency.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  std::printf("activation to focus: p50 %.2f ms, p95 %.2f ms (%zu of 40 seen)\n", percentile(latency, 0.5),
              percentile(latency, 0.95), latency.size());
  child.close_input();
  child.wait();
  xcb_ewmh_connection_wipe(&ewmh);
  xcb_disconnect(raw);
  return 0;
}
