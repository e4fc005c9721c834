// The sleep monitor's display watcher on a real X server: a RandR monitor added by another
// client reaches the capture and audio sides once, through the X11 screen layer.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>
#include <sys/uio.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/engine/monitors/sleep_monitor.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/notify.hpp"
#include "vistrel/sck_capture/platform.hpp"
#include "vistrel/testing/eventually.hpp"

namespace vistrel::engine::monitors {
namespace {

struct UnlockedSession final : platform::SessionPlatform {
  std::string_view name() const override { return "scripted"; }
  bool screen_locked() override { return false; }
  std::expected<void, std::string> start(platform::SessionCallbacks) override { return {}; }
  void stop() override {}
};

// A client of its own that adds and removes a RandR monitor, as a display tool would.
class RandrClient {
 public:
  RandrClient() : c_(xcb_connect(nullptr, nullptr)) {}
  ~RandrClient() {
    if (name_ != XCB_ATOM_NONE) {
      xcb_randr_delete_monitor(c_, root(), name_);
      xcb_flush(c_);
    }
    xcb_disconnect(c_);
  }
  bool usable() const { return xcb_connection_has_error(c_) == 0; }
  xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root; }

  // True when the server took the request.
  bool add_monitor(const char* name) {
    auto* atom =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    if (!atom) return false;
    name_ = atom->atom;
    std::free(atom);
    // RRSetMonitor by hand: libxcb's generated form of this request asserts while serialising.
    // Header (4), window (4), then the monitor: name, primary, automatic, no outputs, x, y,
    // width, height, and the size in millimetres.
    struct {
      std::uint8_t major = 0, minor = XCB_RANDR_SET_MONITOR;
      std::uint16_t length = 0;
      std::uint32_t window = 0, name = 0;
      std::uint8_t primary = 0, automatic = 0;
      std::uint16_t outputs = 0;
      std::int16_t x = 0, y = 0;
      std::uint16_t width = 320, height = 200;
      std::uint32_t width_mm = 80, height_mm = 50;
    } req;
    static_assert(sizeof(req) == 32);
    req.window = root();
    req.name = name_;
    iovec parts[3];
    parts[2].iov_base = &req;
    parts[2].iov_len = sizeof req;
    xcb_protocol_request_t proto{};
    proto.count = 1;
    proto.ext = &xcb_randr_id;
    proto.opcode = XCB_RANDR_SET_MONITOR;
    proto.isvoid = 1;
    const xcb_void_cookie_t cookie{xcb_send_request(c_, XCB_REQUEST_CHECKED, parts + 2, &proto)};
    xcb_generic_error_t* error = xcb_request_check(c_, cookie);
    if (error) {
      std::free(error);
      name_ = XCB_ATOM_NONE;
      return false;
    }
    return true;
  }

 private:
  xcb_connection_t* c_;
  xcb_atom_t name_ = XCB_ATOM_NONE;
};

TEST(DisplayWatcher, ARandrMonitorChangeInvalidatesStreamsAndSignalsOnce) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the xvfb fixture";
  RandrClient tool;
  ASSERT_TRUE(tool.usable());
  db::test::TestRuntime rt;
  for (auto* f :
       {&events::CAPTURE_INVALIDATE_REQUESTED, &events::AUDIO_INVALIDATE_REQUESTED, &events::DISPLAY_WATCHER_ACTIVE})
    f->store(false);
  auto take = [](runtime::Notify* n) -> boost::asio::awaitable<bool> {
    co_return co_await n->notified_for(runtime::Duration::zero());
  };
  while (rt.run(take(&events::DISPLAY_CHANGE_NOTIFY))) {
  }

  auto screen = sck_capture::make_x11_platform();
  ASSERT_TRUE(screen->check_connection());
  auto start = [](SleepMonitorOptions o) -> boost::asio::awaitable<void> {
    sleep_monitor_start(std::move(o));
    co_return;
  };
  rt.run(start(SleepMonitorOptions{std::make_shared<UnlockedSession>(), screen, 3030, std::nullopt}));
  EXPECT_TRUE(events::DISPLAY_WATCHER_ACTIVE);
  EXPECT_FALSE(events::CAPTURE_INVALIDATE_REQUESTED);

  ASSERT_TRUE(tool.add_monitor("VISTREL-TEST"));
  ASSERT_TRUE(vistrel::testing::eventually(
      [] { return events::CAPTURE_INVALIDATE_REQUESTED.load() && events::AUDIO_INVALIDATE_REQUESTED.load(); }));
  // The server may report the change as several events: they leave one permit.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(rt.run(take(&events::DISPLAY_CHANGE_NOTIFY)));
  EXPECT_FALSE(rt.run(take(&events::DISPLAY_CHANGE_NOTIFY)));

  rt.run(sleep_monitor_stop());
}

}  // namespace
}  // namespace vistrel::engine::monitors
