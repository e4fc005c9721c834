// The capture loop end to end on a real X server: the X11 backend, Tesseract and the database.
// A window of "fixture-viewer" shows a rendered invoice line; a window of another app titled
// "secret notes" partly covers it. The start-up capture must store the invoice text and, when
// "secret" is an ignored window, nothing of what that window shows.
//
//   capture_e2e [--keep DIR] [gtest flags]
// --keep DIR: the database (DIR/db.sqlite), the snapshots (DIR/data) and the fixture PNG of the
// ignored-window run stay in DIR (those files are replaced when they exist).
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/engine/capture/event_driven_capture.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/sck_capture/platform.hpp"
#include "vistrel/sck_capture/png.hpp"
#include "vistrel/screen/monitor.hpp"
#include "vistrel/screen/ocr.hpp"
#include "vistrel/testing/log_capture.hpp"

#include "../../../vistrel-screen/tests/test_display.hpp"
#include "../../../vistrel-screen/tests/text_fixture.hpp"

using namespace vistrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> g_keep;

constexpr int kAx = 40, kAy = 60, kAw = 1000, kAh = 500;   // fixture-viewer
constexpr int kBx = 520, kBy = 300, kBw = 600, kBh = 300;  // "secret notes", over A's lower right
constexpr std::int32_t kOtherPid = 4000001;                // no such process: the window's own app

// One column of the first row, "NULL" for NULL, "<no row>" without a row.
std::string query(const fs::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::string out = "<no row>";
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

// Waits (real time) until `sql` answers something other than `not_value`.
std::string wait_query(const fs::path& db, const std::string& sql, const std::string& not_value,
                       std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string v = query(db, sql);
  while (v == not_value && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(25ms);
    v = query(db, sql);
  }
  return v;
}

sck_capture::RgbaFrame render(int w, int h, const std::string& text) {
  return vistrel::testing::render_text_screen(w, h, {{40, 120, text}}, 20).image;
}

struct Case {
  std::string name;
  std::vector<std::string> ignored_windows;
  bool secret_visible;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// Stops the loop and closes the database on every way out of the test, so no write is left
// in the queue when the runtime goes.
struct Shutdown {
  runtime::Runtime& rt;
  std::shared_ptr<db::DatabaseManager> database;
  std::shared_ptr<std::atomic<bool>> stop;
  std::optional<runtime::JoinHandle<std::expected<void, engine::CaptureError>>> loop;
  bool loop_ok = false;
  void now() {
    if (stop) stop->store(true);
    if (loop) {
      auto ended = rt.block_on(loop->join());
      loop_ok = ended && *ended;
      loop.reset();
    }
    if (database) {
      (void)rt.block_on(database->close());
      database.reset();
    }
  }
  ~Shutdown() { now(); }
};

class CaptureE2E : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    display_ = new vistrel::testing::TestDisplay();
    if (!display_->ok()) return;
    a_ = display_->create(kAx, kAy, kAw, kAh, static_cast<std::uint32_t>(getpid()), "fixture-viewer", "invoice.png");
    b_ = display_->create(kBx, kBy, kBw, kBh, static_cast<std::uint32_t>(kOtherPid), "scratchpad", "secret notes");
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }

  void SetUp() override {
    if (!display_->ok()) GTEST_SKIP() << "no X display";
    const bool keep = g_keep && GetParam().name == "ignored";
    dir_ = keep ? *g_keep : fs::temp_directory_path() / fmt::format("vistrel-capture-e2e-{}", std::random_device{}());
    fs::create_directories(dir_);
    for (const char* f : {"db.sqlite", "db.sqlite-wal", "db.sqlite-shm", "data", "fixture-viewer.png"}) {
      std::error_code ec;
      fs::remove_all(dir_ / f, ec);
    }
    remove_ = !keep;

    // The viewer shows the fixture PNG, read back from the file it was written to.
    const fs::path png = dir_ / "fixture-viewer.png";
    ASSERT_TRUE(sck_capture::write_png_rgba(png.string(), render(kAw, kAh, "Invoice 4711 settled")));
    auto shown = sck_capture::read_png_rgba(png.string());
    ASSERT_TRUE(shown) << shown.error();
    display_->raise(a_);
    display_->raise(b_);
    display_->draw(a_, *shown, 0, 0, kAw, kAh);
    display_->draw(b_, render(kBw, kBh, "hunter2"), 0, 0, kBw, kBh);

    previous_platform_ = sck_capture::set_platform(sck_capture::make_x11_platform());
    screen::invalidate_shareable_content_cache();
    screen::set_max_capture_width(0);
    previous_ocr_ = screen::set_ocr_backend(screen::make_tesseract_backend());
    engine::detail::reset_gate_state();
    events::SCREEN_IS_LOCKED = false;
    events::SCHEDULE_PAUSED = false;
    events::DRM_CONTENT_PAUSED = false;
  }
  void TearDown() override {
    if (!display_ || !display_->ok()) return;
    screen::set_ocr_backend(previous_ocr_);
    sck_capture::set_platform(previous_platform_);
    screen::invalidate_shareable_content_cache();
    if (remove_) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  static inline vistrel::testing::TestDisplay* display_ = nullptr;
  static inline xcb_window_t a_ = 0, b_ = 0;
  fs::path dir_;
  bool remove_ = true;
  std::shared_ptr<sck_capture::ScreenPlatform> previous_platform_;
  std::shared_ptr<screen::OcrBackend> previous_ocr_;
};

TEST_P(CaptureE2E, StartupCaptureStoresTheScreenText) {
  const Case& c = GetParam();
  auto logs = vistrel::testing::LogCapture::install();
  auto rt = std::move(*runtime::Runtime::create({.worker_threads = 2, .blocking_threads = 4}));
  auto opened = rt->block_on(db::DatabaseManager::open((dir_ / "db.sqlite").string()));
  ASSERT_TRUE(opened && *opened);
  std::shared_ptr<db::DatabaseManager> database = **opened;
  Shutdown shutdown{*rt, database, nullptr, std::nullopt};

  auto monitors = screen::list_monitors_detailed_blocking();
  ASSERT_TRUE(monitors && !monitors->empty());
  const screen::MonitorHandle monitor = monitors->front();

  engine::CaptureContext ctx;
  ctx.monitor = monitor;
  ctx.monitor_id = monitor.id();
  ctx.settings.ignored_windows = c.ignored_windows;
  ctx.snapshot.folder = dir_ / "data";
  ctx.db = database;
  ctx.use_pii_removal = false;
  ctx.walk = [](const a11y::TreeWalkerConfig&) -> a11y::A11yResult<a11y::TreeWalkOutcome> {
    return a11y::WalkNotFound{};
  };
  auto context = engine::make_capture_context(std::move(ctx));
  ASSERT_TRUE(context) << context.error().message;

  auto [tx, rx] = runtime::broadcast::channel<engine::TriggerMessage>(64);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  shutdown.stop = stop;
  engine::CaptureLoopInputs in;
  in.monitor = monitor;
  in.monitors = *monitors;
  in.context = *context;
  in.triggers = std::move(rx);
  in.stop = stop;
  in.metrics = std::make_shared<screen::VisionPipelineMetrics>();
  in.config.visual_check_interval_ms = 0;  // the start-up capture is the only one
  const auto started = std::chrono::steady_clock::now();
  shutdown.loop.emplace(rt->spawn("capture_e2e_loop", engine::event_driven_capture_loop(std::move(in))));

  // The frame is due within 5 s; waiting longer shows what a slow machine stored all the same.
  const fs::path db_file = dir_ / "db.sqlite";
  const std::string frames = wait_query(db_file, "SELECT count(*) FROM frames", "0", 30s);
  const auto took = std::chrono::steady_clock::now() - started;
  if (frames != "1") {
    for (const auto& l : logs->lines()) fmt::print(stderr, "{}: {}\n", l.target, l.message);
  }
  ASSERT_EQ(frames, "1");
  EXPECT_LE(took, 5s) << "the start-up frame took " << std::chrono::duration<double>(took).count() << " s";

  const std::string id = query(db_file, "SELECT id FROM frames");
  EXPECT_EQ(query(db_file, "SELECT rowid FROM frames_fts WHERE frames_fts MATCH 'invoice'"), id);
  EXPECT_EQ(query(db_file, "SELECT capture_trigger FROM frames"), "manual");
  EXPECT_EQ(query(db_file, "SELECT text_source FROM frames"), "ocr");
  EXPECT_EQ(query(db_file, "SELECT ocr_engine FROM ocr_text WHERE frame_id = " + id), "AppleNative");
  const std::string jpeg = query(db_file, "SELECT snapshot_path FROM frames");
  EXPECT_TRUE(fs::is_regular_file(jpeg)) << jpeg;
  EXPECT_EQ(jpeg.rfind((dir_ / "data").string(), 0), 0u) << jpeg;
  // The elements are written after the frame, by a task of their own.
  EXPECT_NE(wait_query(db_file, "SELECT count(*) FROM elements WHERE source = 'ocr' AND frame_id = " + id, "0", 5s),
            "0");

  const std::string text = query(db_file, "SELECT full_text FROM frames");
  EXPECT_NE(text.find("Invoice"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2") != std::string::npos, c.secret_visible) << text;

  shutdown.now();
  EXPECT_TRUE(shutdown.loop_ok);
}

// Without the ignored window the covering window's text is read too, so the second row's
// "hunter2 is absent" comes from the exclusion, not from a fixture OCR cannot read.
INSTANTIATE_TEST_SUITE_P(Windows, CaptureE2E,
                         ::testing::Values(Case{"shown", {}, true}, Case{"ignored", {"secret"}, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc) {
      g_keep = fs::absolute(argv[i + 1]);
      ++i;
    } else if (std::strncmp(argv[i], "--keep=", 7) == 0) {
      g_keep = fs::absolute(argv[i] + 7);
    } else {
      fmt::print(stderr, "capture_e2e: unknown argument {}\nusage: capture_e2e [--keep DIR] [gtest flags]\n", argv[i]);
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
