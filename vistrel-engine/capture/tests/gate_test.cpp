// The capture gate with a scripted screen, a scripted walker and a real database.
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "vistrel/a11y/tree/metrics.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/engine/capture/capture_gate.hpp"
#include "vistrel/events/flags.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/sck_capture/scripted.hpp"
#include "vistrel/screen/screenshot.hpp"
#include "vistrel/screen/scripted_ocr.hpp"
#include "vistrel/testing/log_capture.hpp"

using namespace vistrel::engine;
namespace va = vistrel::a11y;
namespace vr = vistrel::runtime;
namespace vs = vistrel::screen;
namespace fs = std::filesystem;
using K = CaptureGateOutcome::Kind;

namespace {

vs::RgbaFrame frame(std::uint8_t v, std::uint32_t w = 32, std::uint32_t h = 16) {
  vs::RgbaFrame f;
  f.width = w;
  f.height = h;
  f.data.assign(static_cast<std::size_t>(w) * h * 4, v);
  return f;
}

struct Env {
  fs::path dir = fs::temp_directory_path() / fmt::format("vistrel-gate-{}", std::random_device{}());
  std::unique_ptr<vr::Runtime> rt;
  std::shared_ptr<vistrel::db::DatabaseManager> db;
  std::shared_ptr<vistrel::testing::LogCapture> logs = vistrel::testing::LogCapture::install();
  std::shared_ptr<vistrel::sck_capture::ScreenPlatform> previous;
  vs::RgbaFrame next_shot = frame(200);
  int frontmost_calls = 0;
  std::optional<std::string> frontmost = std::string("Notes");
  std::function<va::A11yResult<va::TreeWalkOutcome>(const va::TreeWalkerConfig&)> walker =
      [](const va::TreeWalkerConfig&) -> va::A11yResult<va::TreeWalkOutcome> { return va::WalkNotFound{}; };
  std::vector<bool> lock_calls;
  bool pause_on_drm = false;
  va::WalkBudget budget{vr::real_clock()};

  Env() {
    fs::create_directories(dir);
    detail::reset_gate_state();
    vistrel::events::SCREEN_IS_LOCKED = false;
    vistrel::events::DRM_CONTENT_PAUSED = false;
    previous = vistrel::sck_capture::set_platform(
        std::make_shared<vistrel::sck_capture::ScriptedPlatform>(nlohmann::json::object(), dir));
    vs::detail::MonitorCaptureFns fns;
    fns.whole = [this](const vs::MonitorHandle&) -> std::expected<vs::RgbaFrame, vs::ScreenCaptureError> {
      return next_shot;
    };
    fns.excluding = [this](const vs::MonitorHandle&,
                           const std::vector<std::uint32_t>&) -> std::expected<vs::RgbaFrame, vs::ScreenCaptureError> {
      return next_shot;
    };
    vs::detail::set_monitor_capture_fns(fns);
    vs::set_ocr_backend(std::make_shared<vs::ScriptedOcrBackend>(
        nlohmann::json{{"results", {{{"observations", nlohmann::json::array()}}}}}));
    rt = std::move(*vr::Runtime::create({.worker_threads = 2, .blocking_threads = 2}));
    auto opened = rt->block_on(vistrel::db::DatabaseManager::open((dir / "db.sqlite").string()));
    db = **opened;
  }
  ~Env() {
    (void)rt->block_on(db->close());
    rt.reset();
    vs::detail::set_monitor_capture_fns({});
    vistrel::sck_capture::set_platform(previous);
    vistrel::events::SCREEN_IS_LOCKED = false;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::shared_ptr<const CaptureContext> context(std::vector<std::string> ignored = {}) {
    CaptureContext c;
    c.monitor_id = 1;
    c.device_name = "monitor_1";
    c.settings.ignored_windows = std::move(ignored);
    c.snapshot.folder = dir / "data";
    c.db = db;
    c.use_pii_removal = false;
    c.pause_on_drm_content = pause_on_drm;
    c.walk = [this](const va::TreeWalkerConfig& cfg) { return walker(cfg); };
    c.frontmost = [this] {
      ++frontmost_calls;
      return frontmost;
    };
    c.lock_hook = [this](bool locked) {
      lock_calls.push_back(locked);
      set_screen_locked_flags(locked);
    };
    return *make_capture_context(std::move(c));
  }
  CaptureGateOutcome gate(CaptureTrigger t, std::shared_ptr<const CaptureContext> ctx = nullptr,
                          std::optional<std::int64_t> previous_hash = std::nullopt) {
    CaptureGateRequest r;
    r.context = ctx ? ctx : context();
    r.trigger = std::move(t);
    r.walk_budget = &budget;
    r.previous_content_hash = previous_hash;
    r.last_capture_at = vr::real_clock()->now();
    return *rt->block_on(capture_gate(std::move(r)));
  }
};

va::TreeWalkOutcome found(std::string app, std::string window, std::string text, std::uint64_t hash = 42) {
  va::WalkFound f;
  f.snapshot.app_name = std::move(app);
  f.snapshot.window_name = std::move(window);
  f.snapshot.text = text;
  va::AccessibilityNode n;
  n.role = "AXStaticText";
  n.text = text;
  f.snapshot.nodes.push_back(n);
  f.snapshot.content_hash = hash;
  return f;
}

}  // namespace

TEST(CaptureGate, SkipReasonsWithTheirLines) {
  struct Row {
    std::string name;
    std::function<void(Env&)> setup;
    CaptureTrigger trigger;
    std::vector<std::string> ignored;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"black frame",
       [](Env& e) { e.next_shot = frame(0); },
       CaptureTrigger::of(CaptureTriggerKind::Idle),
       {},
       "captured frame is mostly black on monitor 1"},
      {"zero size",
       [](Env& e) { e.next_shot = frame(0, 0, 0); },
       CaptureTrigger::of(CaptureTriggerKind::Idle),
       {},
       "captured frame is mostly black"},
      {"filtered window",
       [](Env& e) {
         e.walker = [](const auto&) -> va::A11yResult<va::TreeWalkOutcome> {
           return va::WalkSkipped{va::ExclusionReason::PrivateBrowsing};
         };
       },
       CaptureTrigger::of(CaptureTriggerKind::Idle),
       {},
       "skipping capture: window filtered ("},
      {"not found + ignored app",
       [](Env& e) { e.frontmost = "Secret App"; },
       CaptureTrigger::of(CaptureTriggerKind::Idle),
       {"secret"},
       "skipping capture: focused app 'Secret App' matches ignored window on monitor 1 (tree walk was NotFound)"},
      {"ignored pattern",
       [](Env& e) {
         e.walker = [](const auto&) -> va::A11yResult<va::TreeWalkOutcome> {
           return found("Notes", "secret notes", "t");
         };
       },
       CaptureTrigger::of(CaptureTriggerKind::Idle),
       {"secret"},
       "skipping capture: resolved app='notes' / window='secret notes' matches ignored pattern on monitor 1"},
      {"lock screen",
       [](Env& e) { e.frontmost = "loginwindow"; },
       CaptureTrigger::of(CaptureTriggerKind::Idle),
       {},
       "skipping capture: lock screen app 'loginwindow' on monitor 1"},
      {"no app while locked",
       [](Env& e) {
         e.frontmost.reset();
         vistrel::events::SCREEN_IS_LOCKED = true;
       },
       CaptureTrigger::of(CaptureTriggerKind::Idle),
       {},
       "skipping capture: no app detected and screen is locked on monitor 1"},
      {"drm app in front",
       [](Env& e) {
         e.frontmost = "Netflix";
         e.pause_on_drm = true;
       },
       CaptureTrigger::of(CaptureTriggerKind::Idle),
       {},
       "DRM content in foreground: app=Some(\"Netflix\")"},
  };
  for (const auto& r : rows) {
    Env env;
    r.setup(env);
    auto out = env.gate(r.trigger, env.context(r.ignored));
    EXPECT_EQ(out.kind, K::Skipped) << r.name;
    EXPECT_EQ(env.logs->count(r.line), 1u) << r.name;
  }
}

TEST(CaptureGate, ContentDedupOnlyForClicks) {
  Env env;
  env.walker = [](const auto&) -> va::A11yResult<va::TreeWalkOutcome> {
    return found("Notes", "n", std::string(200, 'x'), 42);
  };
  auto ctx = env.context();
  EXPECT_EQ(env.gate(CaptureTrigger::click_at(1, 1), ctx, 42).kind, K::Skipped);
  EXPECT_EQ(env.logs->count("content dedup: skipping capture for monitor 1 (hash=42, trigger=click)"), 1u);
  EXPECT_EQ(env.gate(CaptureTrigger::of(CaptureTriggerKind::TypingPause), ctx, 42).kind, K::Captured);
  env.walker = [](const auto&) -> va::A11yResult<va::TreeWalkOutcome> {
    return found("Notes", "n", std::string(200, 'x'), 0);
  };
  env.budget = va::WalkBudget(vr::real_clock());  // a click right after a walk would meet the budget's gap
  EXPECT_EQ(env.gate(CaptureTrigger::click_at(1, 1), ctx, 0).kind, K::Captured);
}

TEST(CaptureGate, WalksAreCountedByWhatBecameOfThem) {
  Env env;
  auto metrics = std::make_shared<va::TreeWalkerMetrics>();
  CaptureContext c = *env.context();
  c.walk_metrics = metrics;
  auto ctx = std::make_shared<const CaptureContext>(std::move(c));
  auto walker_gives = [&env](va::A11yResult<va::TreeWalkOutcome> r) {
    env.walker = [r](const va::TreeWalkerConfig&) { return r; };
    env.budget = va::WalkBudget(vr::real_clock());  // no gap between these walks
  };
  const auto idle = CaptureTrigger::of(CaptureTriggerKind::Idle);
  walker_gives(found("Notes", "n", std::string(200, 'x'), 42));
  EXPECT_EQ(env.gate(idle, ctx).kind, K::Captured);
  env.budget = va::WalkBudget(vr::real_clock());
  EXPECT_EQ(env.gate(CaptureTrigger::click_at(1, 1), ctx, 42).kind, K::Skipped);  // the same text again
  walker_gives(va::WalkNotFound{});
  EXPECT_EQ(env.gate(idle, ctx).kind, K::Captured);  // stored from OCR alone
  walker_gives(va::WalkSkipped{va::ExclusionReason::PrivateBrowsing});
  EXPECT_EQ(env.gate(idle, ctx).kind, K::Skipped);
  walker_gives(std::unexpected(va::A11yError{va::A11yErrorKind::walk, "", "bus gone"}));
  EXPECT_EQ(env.gate(idle, ctx).kind, K::Captured);
  const auto s = metrics->snapshot();
  EXPECT_EQ(s.walks_total, 5u);
  EXPECT_EQ(s.walks_stored, 1u);
  EXPECT_EQ(s.walks_deduped, 1u);
  EXPECT_EQ(s.walks_empty, 2u);
  EXPECT_EQ(s.walks_error, 1u);
  EXPECT_EQ(s.total_text_chars, 400u);
}

TEST(CaptureGate, TerminalThrottleAndCheckpoints) {
  Env env;
  env.frontmost = "kitty";
  auto ctx = env.context();
  EXPECT_EQ(env.gate(CaptureTrigger::of(CaptureTriggerKind::Idle), ctx).kind, K::Captured);
  EXPECT_EQ(env.gate(CaptureTrigger::of(CaptureTriggerKind::KeyPress), ctx).kind, K::Captured);
  EXPECT_EQ(env.logs->count("terminal OCR throttle: allowing checkpoint key_press capture for kitty"), 1u);
  EXPECT_EQ(env.gate(CaptureTrigger::of(CaptureTriggerKind::Idle), ctx).kind, K::Skipped);
  EXPECT_EQ(env.logs->count("terminal OCR throttle: skipping kitty capture (within 30s of previous)"), 1u);
}

TEST(CaptureGate, MetadataOverridesAndNoScanForAppSwitch) {
  Env env;
  env.walker = [](const auto&) -> va::A11yResult<va::TreeWalkOutcome> {
    return found("Notes", "old title", std::string(200, 'x'));
  };
  auto out = env.gate(CaptureTrigger::app_switch("Safari"));
  ASSERT_EQ(out.kind, K::Captured);
  EXPECT_EQ(out.result->app_name, "Safari");
  EXPECT_EQ(env.frontmost_calls, 0);
  EXPECT_EQ(env.logs->count(
                "focused app mismatch on app_switch: trigger='Safari', tree=Some(\"Notes\"); using trigger value"),
            1u);
  auto wf = env.gate(CaptureTrigger::window_focus("new title"));
  ASSERT_EQ(wf.kind, K::Captured);
  EXPECT_EQ(wf.result->window_name, "new title");
  auto empty = env.gate(CaptureTrigger::app_switch(""));
  ASSERT_EQ(empty.kind, K::Captured);
  EXPECT_EQ(empty.result->app_name, "Notes");
}

TEST(CaptureGate, LockHookAndWalkerErrors) {
  Env env;
  env.frontmost = "loginwindow";
  auto ctx = env.context();
  EXPECT_EQ(env.gate(CaptureTrigger::of(CaptureTriggerKind::Idle), ctx).kind, K::Skipped);
  EXPECT_TRUE(vistrel::events::SCREEN_IS_LOCKED);
  EXPECT_TRUE(vistrel::events::AUDIO_SCREEN_LOCKED);
  detail::reset_gate_state();
  env.frontmost = "Notes";
  env.walker = [](const auto&) -> va::A11yResult<va::TreeWalkOutcome> {
    return std::unexpected(va::A11yError{va::A11yErrorKind::walk, "", "bus gone"});
  };
  EXPECT_EQ(env.gate(CaptureTrigger::of(CaptureTriggerKind::Idle), ctx).kind, K::Captured);
  EXPECT_FALSE(vistrel::events::SCREEN_IS_LOCKED);
  EXPECT_EQ(env.lock_calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(env.logs->count("tree walk failed: bus gone"), 1u);
  EXPECT_EQ(env.logs->count("screen unlocked: app 'Notes' detected on monitor 1"), 1u);
  // Unwired: the lock screen is skipped, the flags stay as they are.
  CaptureContext c = *ctx;
  c.lock_hook = nullptr;
  detail::reset_gate_state();
  env.frontmost = "loginwindow";
  EXPECT_EQ(env.gate(CaptureTrigger::of(CaptureTriggerKind::Idle), std::make_shared<const CaptureContext>(c)).kind,
            K::Skipped);
  EXPECT_FALSE(vistrel::events::SCREEN_IS_LOCKED);
}

TEST(CaptureGate, ScreenshotFailureFails) {
  Env env;
  vs::detail::MonitorCaptureFns fns;
  fns.whole = [](const vs::MonitorHandle&) -> std::expected<vs::RgbaFrame, vs::ScreenCaptureError> {
    return std::unexpected(vs::ScreenCaptureError{"Monitor not found"});
  };
  vs::detail::set_monitor_capture_fns(fns);
  auto out = env.gate(CaptureTrigger::of(CaptureTriggerKind::Manual));
  ASSERT_EQ(out.kind, K::Failed);
  EXPECT_EQ(out.error->message, "monitor capture failed: Monitor not found");
}

TEST(CaptureGate, WalkBudgetThrottlesAllButCheckpoints) {
  Env env;
  int walks = 0;
  env.walker = [&](const va::TreeWalkerConfig& cfg) -> va::A11yResult<va::TreeWalkOutcome> {
    ++walks;
    EXPECT_EQ(cfg.max_nodes, va::WALK_TIERS[3].max_nodes);  // the slow app's tier limits the walk
    return found("Notes", "n", std::string(200, 'x'));
  };
  for (int i = 0; i < 8; ++i) env.budget.record_walk("Notes", std::chrono::milliseconds(900), true);
  auto ctx = env.context();
  EXPECT_EQ(env.gate(CaptureTrigger::of(CaptureTriggerKind::Idle), ctx).kind, K::Skipped);
  EXPECT_EQ(env.logs->count("walk budget: throttling tree walk for Notes (tier=3) \u2014 skipping capture"), 1u);
  EXPECT_EQ(walks, 0);
  EXPECT_EQ(env.gate(CaptureTrigger::of(CaptureTriggerKind::Manual), ctx).kind, K::Captured);
  EXPECT_EQ(env.logs->count("walk budget: allowing checkpoint manual capture for Notes despite tier=3"), 1u);
  EXPECT_EQ(walks, 1);
}
