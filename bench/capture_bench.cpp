// The capture path's own cost:
// - the capture gate end to end on a 1920x1080 scripted screenshot with a rich accessibility
//   tree (OCR skipped) through the real write queue: p50 and p95 per capture (p50 <= 50 ms);
// - write_snapshot from 3840 wide down to 1920 at q80, against libjpeg-turbo called directly on
//   the pre-scaled image, as the ratio of their medians (target <= 1.3).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <jpeglib.h>
#include <nlohmann/json.hpp>

#include "vistrel/db/manager.hpp"
#include "vistrel/db/records.hpp"
#include "vistrel/engine/capture/capture_gate.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/sck_capture/scripted.hpp"
#include "vistrel/screen/screenshot.hpp"
#include "vistrel/screen/snapshot_writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace va = vistrel::a11y;
namespace vs = vistrel::screen;
namespace ve = vistrel::engine;
namespace vr = vistrel::runtime;
using Clock = std::chrono::steady_clock;

// A screen-like picture: light background, dark text-like strokes, a few coloured panels.
vs::RgbaFrame screen_image(std::uint32_t w, std::uint32_t h) {
  vs::RgbaFrame f;
  f.width = w;
  f.height = h;
  f.data.resize(static_cast<std::size_t>(w) * h * 4);
  std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = f.data.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      std::uint8_t v = 240;
      const bool panel = (x / (w / 6)) % 2 == 1 && (y / (h / 4)) % 2 == 0;
      const bool stroke = (y % 24) > 8 && (y % 24) < 20 && ((x * 7 + y / 24 * 13) % 11) < 3;
      if (stroke) v = static_cast<std::uint8_t>(30 + rng() % 20);
      p[0] = panel ? static_cast<std::uint8_t>(v * 0.6) : v;
      p[1] = v;
      p[2] = panel ? v : static_cast<std::uint8_t>(v * 0.9);
      p[3] = 255;
    }
  }
  return f;
}

// 400 nodes of prose-like text (well above the thin-content limits), with bounds.
va::TreeSnapshot rich_tree() {
  va::TreeSnapshot s;
  s.app_name = "Bench Editor";
  s.window_name = "Quarterly report";
  for (int i = 0; i < 400; ++i) {
    va::AccessibilityNode n;
    n.role = i % 10 == 0 ? "AXButton" : (i % 4 == 0 ? "AXTextField" : "AXStaticText");
    n.text = fmt::format("Paragraph {} of the quarterly report with numbers {} and {}", i, i * 37, i * 91);
    n.depth = static_cast<std::uint8_t>(2 + i % 5);
    n.bounds = va::AccessibilityNodeBounds{0.05f, static_cast<float>(i % 40) / 40.0f, 0.6f, 0.02f};
    n.on_screen = true;
    if (!s.text.empty()) s.text += '\n';
    s.text += n.text;
    s.nodes.push_back(std::move(n));
  }
  s.node_count = s.nodes.size();
  s.walk_duration = std::chrono::milliseconds(12);
  return s;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_GateEndToEnd1080p(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("vistrel-capture-bench-{}", std::random_device{}());
  fs::create_directories(dir);
  auto previous = vistrel::sck_capture::set_platform(
      std::make_shared<vistrel::sck_capture::ScriptedPlatform>(nlohmann::json::object(), dir));
  const vs::RgbaFrame shot = screen_image(1920, 1080);
  vs::detail::MonitorCaptureFns fns;
  fns.whole = [&](const vs::MonitorHandle&) -> std::expected<vs::RgbaFrame, vs::ScreenCaptureError> { return shot; };
  fns.excluding = [&](const vs::MonitorHandle&,
                      const std::vector<std::uint32_t>&) -> std::expected<vs::RgbaFrame, vs::ScreenCaptureError> {
    return shot;
  };
  vs::detail::set_monitor_capture_fns(fns);
  ve::detail::reset_gate_state();

  auto rt = std::move(*vr::Runtime::create({.worker_threads = 2, .blocking_threads = 4}));
  auto opened = rt->block_on(vistrel::db::DatabaseManager::open((dir / "db.sqlite").string()));
  if (!opened || !*opened) {
    state.SkipWithError("database");
    return;
  }
  auto db = **opened;
  const va::TreeSnapshot tree = rich_tree();
  std::uint64_t n = 0;
  ve::CaptureContext c;
  c.monitor_id = 1;
  c.device_name = "monitor_1";
  c.snapshot.folder = dir / "data";
  c.snapshot.max_width = 1920;
  c.snapshot.quality = 80;
  c.db = db;
  c.use_pii_removal = false;
  c.walk = [&](const va::TreeWalkerConfig&) -> va::A11yResult<va::TreeWalkOutcome> {
    va::WalkFound f;
    f.snapshot = tree;
    f.snapshot.content_hash = ++n;  // a new screen each time: no element reuse
    return f;
  };
  c.frontmost = [] { return std::optional<std::string>("Bench Editor"); };
  auto ctx = *ve::make_capture_context(std::move(c));
  va::WalkBudget budget{vr::real_clock()};

  std::vector<double> ms;
  for (auto _ : state) {
    ve::CaptureGateRequest r;
    r.context = ctx;
    r.trigger = ve::CaptureTrigger::of(ve::CaptureTriggerKind::Manual);
    r.walk_budget = &budget;
    r.last_capture_at = vr::real_clock()->now();
    const auto t0 = Clock::now();
    auto out = rt->block_on(ve::capture_gate(std::move(r)));
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!out || out->kind != ve::CaptureGateOutcome::Kind::Captured) {
      state.SkipWithError("capture not stored");
      break;
    }
    state.SetIterationTime(took);
    ms.push_back(took * 1000);
    // Captures come at most every 200 ms: let the frame's elements write go through first.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
  (void)rt->block_on(db->close());
  rt.reset();
  vs::detail::set_monitor_capture_fns({});
  vistrel::sck_capture::set_platform(previous);
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_GateEndToEnd1080p)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

double g_ours_ms = 0, g_direct_ms = 0;

const fs::path& snapshot_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / fmt::format("vistrel-snapshot-bench-{}", std::random_device{}());
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

void BM_WriteSnapshot3840To1920(benchmark::State& state) {
  const vs::RgbaFrame big = screen_image(3840, 2160);
  vs::SnapshotSettings s;
  s.folder = snapshot_dir() / "data";
  s.max_width = 1920;
  s.quality = 80;
  auto at = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1714557600));
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = vs::write_snapshot(big, s, at, 1);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r) {
      state.SkipWithError(r.error().to_string().c_str());
      break;
    }
    at += std::chrono::milliseconds(1);
  }
  g_ours_ms = percentile(ms, 0.5);
  state.counters["median_ms"] = g_ours_ms;
}
BENCHMARK(BM_WriteSnapshot3840To1920)->Unit(benchmark::kMillisecond);

// libjpeg-turbo alone: the same quality and stdio output, on an image already 1920 wide.
void BM_LibjpegDirect1920(benchmark::State& state) {
  const vs::RgbImage rgb = vs::rgba_to_rgb(screen_image(1920, 1080));
  const fs::path path = snapshot_dir() / "direct.jpg";
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
      state.SkipWithError("open");
      break;
    }
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, f);
    cinfo.image_width = rgb.width;
    cinfo.image_height = rgb.height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 80, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    const std::size_t stride = static_cast<std::size_t>(rgb.width) * 3;
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPROW row = const_cast<JSAMPROW>(rgb.data.data() + cinfo.next_scanline * stride);
      jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(f);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  g_direct_ms = percentile(ms, 0.5);
  state.counters["median_ms"] = g_direct_ms;
}
BENCHMARK(BM_LibjpegDirect1920)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ours_ms > 0 && g_direct_ms > 0) {
    fmt::print("write_snapshot/libjpeg-turbo direct: {:.2f} ({:.2f} ms / {:.2f} ms, target <= 1.3)\n",
               g_ours_ms / g_direct_ms, g_ours_ms, g_direct_ms);
  }
  std::error_code ec;
  fs::remove_all(snapshot_dir(), ec);
  return 0;
}
