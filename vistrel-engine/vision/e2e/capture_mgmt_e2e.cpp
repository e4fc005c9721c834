// Screen recording end to end under Xvfb: the vision manager and its watcher record the display,
// the UI recorder stores a click made with xdotool inside a fixture window, and the frame linker
// ties that row to the frame the click triggered.
//
//   capture_mgmt_e2e [--keep DIR]   keep the data folder (db.sqlite, data/) in DIR
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <xcb/xcb.h>

#include "vistrel/a11y/platform/platform.hpp"
#include "vistrel/a11y/platform/scripted.hpp"
#include "vistrel/a11y/tree/walk.hpp"
#include "vistrel/core/pii_removal.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/engine/vision/manager.hpp"
#include "vistrel/engine/vision/monitor_watcher.hpp"
#include "vistrel/engine/vision/ui_recorder.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/time.hpp"

namespace fs = std::filesystem;
using namespace vistrel;
using namespace std::chrono_literals;
using boost::asio::awaitable;

namespace {

std::optional<fs::path> g_keep;

// Warnings and errors on stderr (everything with VISTREL_E2E_VERBOSE set), to see why a run failed.
struct StderrSink : log::Sink {
  bool verbose = std::getenv("VISTREL_E2E_VERBOSE") != nullptr;
  std::mutex mu;
  bool enabled(log::Level level, std::string_view) const override { return verbose || level >= log::Level::warn; }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lk(mu);
    fmt::print(stderr, "[{}] {}: {}\n", static_cast<int>(level), target, message);
  }
};

// A white top-level window, so that the display is not taken for a black (covered) screen.
struct FixtureWindow {
  xcb_connection_t* conn = nullptr;
  xcb_window_t win = 0;
  FixtureWindow() {
    conn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
    win = xcb_generate_id(conn);
    const std::uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, win, screen->root, 100, 100, 800, 500, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    const std::string title = "vistrel capture fixture";
    xcb_change_property(conn, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    xcb_map_window(conn, win);
    xcb_flush(conn);
  }
  ~FixtureWindow() {
    if (conn) xcb_disconnect(conn);
  }
  bool ok() const { return conn && !xcb_connection_has_error(conn) && win != 0; }
};

bool run_tool(std::vector<std::string> argv) {
  core::Command cmd(argv.front());
  for (std::size_t i = 1; i < argv.size(); ++i) cmd.arg(argv[i]);
  cmd.stdout_to(core::Stdio::null()).stderr_to(core::Stdio::null());
  core::RunOptions opts;
  opts.timeout = 5s;
  auto out = core::run(cmd, opts);
  return out && out->status.success();
}

// (frame_id of the stored click, whether that frame exists), read with a connection of our own.
std::optional<std::pair<std::int64_t, bool>> linked_click(const fs::path& db_path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return std::nullopt;
  }
  sqlite3_busy_timeout(db, 1000);
  std::optional<std::pair<std::int64_t, bool>> out;
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "SELECT e.frame_id, (SELECT COUNT(*) FROM frames f WHERE f.id = e.frame_id) FROM ui_events e "
      "WHERE e.event_type = 'click' AND e.frame_id IS NOT NULL ORDER BY e.id LIMIT 1";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    out.emplace(sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1) == 1);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

std::int64_t click_rows(const fs::path& db_path) {
  sqlite3* db = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM ui_events WHERE event_type = 'click'", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

}  // namespace

TEST(CaptureMgmtE2E, ClickInsideTheFixtureWindowIsLinkedToItsFrame) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY";
  const fs::path dir = g_keep ? *g_keep : fs::temp_directory_path() / fmt::format("vistrel-e2e-{}", ::getpid());
  std::error_code ec;
  if (!g_keep) fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const fs::path db_path = dir / "db.sqlite";

  FixtureWindow window;
  ASSERT_TRUE(window.ok()) << "cannot reach the X server";
  std::this_thread::sleep_for(200ms);

  auto rt = std::move(*runtime::Runtime::create({.worker_threads = 2}));
  auto opened = rt->block_on(db::DatabaseManager::open(db_path.string()));
  ASSERT_TRUE(opened && *opened);
  auto db = std::move(**opened);

  std::shared_ptr<engine::VisionManager> vm;
  std::optional<engine::UiRecorderTask> ui;
  auto started = rt->block_on([&]() -> awaitable<bool> {
    engine::VisionManagerConfig cfg;
    cfg.output_path = dir.string();
    cfg.use_all_monitors = true;
    cfg.video_quality = "balanced";
    cfg.use_pii_removal = true;
    engine::VisionManagerDeps deps;
    // Accessibility is not under test: a trusted backend that knows no application, so walks
    // find nothing and the input recorder may start.
    auto made = a11y::make_scripted_platform_from_text(R"({"trusted": true})", "e2e", runtime::real_clock());
    if (!made) co_return false;
    std::shared_ptr<a11y::AxPlatform> ax = *made;
    deps.walk = [ax](const a11y::TreeWalkerConfig& c) {
      a11y::AxTreeWalker walker(c, ax, runtime::real_clock());
      return walker.walk_focused_window();
    };
    vm = engine::VisionManager::create(cfg, db, std::move(deps));
    co_await engine::start_vision_and_watcher(vm);

    engine::UiRecorderStartArgs args;
    args.recorder_deps.ax = ax;
    args.recorder_deps.data_dir = dir;
    args.recorder_deps.password_pass = [](std::string_view s) { return core::pii_removal::remove_passwords(s); };
    args.probe = [] { return a11y::recorder::Permissions{true, true}; };
    args.rows.flush_interval_ms = 200;
    args.db = db;
    args.links.triggers = vm->trigger_sender();
    args.links.frame_linker = vm->frame_linker_sender();
    ui = engine::start_ui_recorder(std::move(args));
    co_return ui.has_value();
  }());
  const bool running = started && *started;
  EXPECT_TRUE(running) << "the UI recorder did not start";
  std::optional<std::pair<std::int64_t, bool>> link;
  std::int64_t clicks = -1;
  if (running) {
    EXPECT_EQ(vm->status(), engine::VisionManagerStatus::Running);
    // Let the capture loop take its start-up frame and the input tap settle, then click. A click
    // that the tap missed while it was still starting is made again.
    std::this_thread::sleep_for(1500ms);
    for (int attempt = 0; attempt < 3 && !link; ++attempt) {
      EXPECT_TRUE(run_tool({"xdotool", "mousemove", "400", std::to_string(300 + 10 * attempt), "click", "1"}));
      for (int i = 0; i < 100 && !link; ++i) {
        std::this_thread::sleep_for(100ms);
        link = linked_click(db_path);
      }
      clicks = click_rows(db_path);
      if (!link) fmt::print(stderr, "click {}: {} click row(s), none linked yet\n", attempt + 1, clicks);
    }
  }

  // Everything ends before the runtime goes.
  rt->block_on([&]() -> awaitable<void> {
    engine::stop_monitor_watcher();
    co_return;
  }());
  if (ui) {
    ui->stop->store(true);
    (void)rt->block_on(ui->task.join());
  }
  if (vm) (void)rt->block_on(vm->shutdown());
  vm.reset();
  (void)rt->block_on(db->close());
  rt.reset();

  EXPECT_GE(clicks, 1) << "no click row was stored";
  ASSERT_TRUE(link.has_value()) << "the click row never got a frame id";
  EXPECT_GT(link->first, 0);
  EXPECT_TRUE(link->second) << "frame " << link->first << " is not stored";
  if (!g_keep) fs::remove_all(dir, ec);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  log::install(std::make_shared<StderrSink>());
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc) g_keep = fs::absolute(argv[++i]);
  }
  return RUN_ALL_TESTS();
}
