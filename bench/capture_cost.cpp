// capture_cost: what one stored frame costs through the capture path `record` runs (screenshot,
// accessibility walk, snapshot JPEG, OCR, database write) against Tesseract alone on the same
// screenshot, on a dense text screen that changes before every frame. Run it under
// `XVFB_SCREEN=1600x900x24 scripts/with-xvfb.sh -- build/bench/capture_cost`.
//
//   capture_cost [--frames N]            N measured frames (default 12), each followed by Tesseract
//                                        alone on a screenshot of the same screen
//   capture_cost --soak [SECONDS]        capture only, for SECONDS (default 600); the resident
//                                        memory is sampled every 10 s; its growth is the last
//                                        minute's median against the second minute's; the same for
//                                        the RSS and heap taken right after each capture
//   capture_cost --screen-only SECONDS   only the screen, scrolling two lines every 0.5 s (to watch
//                                        `record` on it)
//
// CAPTURE_COST_SMAPS=1 (soak) also prints, every 10 s, the mappings whose anonymous pages changed
// since the first minute (and their sum by kind: main heap, thread stacks, other unnamed, named),
// the thread count and, every minute, malloc_info; at the end, the RSS before and after
// malloc_trim.
// CAPTURE_COST_DUMP=PATH writes the first measured frame's screenshot there as a PNG.
//
// A child process draws the screen (a window filling it, lines of log-like text in a bitmap
// font), so its work is not counted: CPU is the bench process's own user + system time.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <leptonica/allheaders.h>
#include <malloc.h>
#include <omp.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tesseract/baseapi.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include "vistrel/a11y/platform/platform.hpp"
#include "vistrel/a11y/tree/walk.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/engine/allocator.hpp"
#include "vistrel/engine/capture/capture_gate.hpp"
#include "vistrel/engine/vision/manager.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/sck_capture/png.hpp"
#include "vistrel/screen/monitor.hpp"
#include "vistrel/screen/monitor_async.hpp"

namespace {

namespace fs = std::filesystem;
namespace va = vistrel::a11y;
namespace vs = vistrel::screen;
namespace ve = vistrel::engine;
namespace vr = vistrel::runtime;
using Steady = std::chrono::steady_clock;

// --- the screen: a child process with one window of log lines ---

class LogLines {
 public:
  std::string next() {
    static constexpr const char* kLevels[] = {"INFO", "DEBUG", "WARN", "INFO", "TRACE"};
    static constexpr const char* kWords[] = {"request", "worker",  "cache",  "upstream", "commit",     "segment",
                                             "index",   "replica", "token",  "session",  "checkpoint", "buffer",
                                             "handler", "queue",   "socket", "record",   "snapshot",   "merge"};
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng_() % n); };
    ++seq_;
    std::string line = fmt::format("2026-12-17 07:{:02}:{:02}.{:03} {:<5} worker-{} ", (seq_ / 120) % 60,
                                   (seq_ / 2) % 60, (seq_ * 37) % 1000, kLevels[pick(5)], pick(16));
    while (line.size() < 170) {
      line += kWords[pick(18)];
      switch (pick(4)) {
        case 0:
          line += fmt::format("={}", rng_() % 100000);
          break;
        case 1:
          line += fmt::format(" /api/v1/items/{}", rng_() % 90000 + 10000);
          break;
        case 2:
          line += fmt::format(" took {}.{} ms", rng_() % 900, rng_() % 10);
          break;
        default:
          break;
      }
      line += ' ';
    }
    return line;
  }

 private:
  std::mt19937 rng_{26};
  std::uint64_t seq_ = 0;
};

// Draws on a byte from `in`: two more lines scroll in; answers one byte on `out` once the X server
// has the picture.
[[noreturn]] void run_screen(int in, int out) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) std::_Exit(3);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const int W = screen->width_in_pixels, H = screen->height_in_pixels;
  const xcb_window_t win = xcb_generate_id(c);
  const std::uint32_t values[] = {screen->white_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, static_cast<std::uint16_t>(W),
                    static_cast<std::uint16_t>(H), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  const std::string cls = std::string("logview") + '\0' + "Logview" + '\0';
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(cls.size()), cls.data());
  xcb_map_window(c, win);
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, nullptr);

  L_BMF* font = bmfCreate(nullptr, 4);
  if (!font) std::_Exit(4);
  const int step = font->lineheight + 2;
  const int rows = std::max(1, (H - 8) / step);
  LogLines gen;
  std::vector<std::string> lines;
  for (int i = 0; i < rows; ++i) lines.push_back(gen.next());
  PIX* pix = pixCreate(W, H, 32);
  std::vector<std::uint32_t> strip;
  char cmd = 0;
  while (::read(in, &cmd, 1) == 1) {
    lines.erase(lines.begin(), lines.begin() + 2);
    lines.push_back(gen.next());
    lines.push_back(gen.next());
    pixSetAllArbitrary(pix, 0xffffff00);
    for (int i = 0; i < rows; ++i) {
      int width = 0, overflow = 0;
      pixSetTextline(pix, font, lines[static_cast<std::size_t>(i)].c_str(), 0x20202000, 6, (i + 1) * step, &width,
                     &overflow);
    }
    // 0xRRGGBBAA words to the server's little-endian BGRX, in strips that fit one request.
    const l_uint32* data = pixGetData(pix);
    const int wpl = pixGetWpl(pix);
    constexpr int kStrip = 40;
    for (int y0 = 0; y0 < H; y0 += kStrip) {
      const int n = std::min(kStrip, H - y0);
      strip.resize(static_cast<std::size_t>(W) * n);
      for (int y = 0; y < n; ++y) {
        for (int x = 0; x < W; ++x) strip[static_cast<std::size_t>(y) * W + x] = data[(y0 + y) * wpl + x] >> 8;
      }
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, win, gc, static_cast<std::uint16_t>(W), static_cast<std::uint16_t>(n),
                    0, static_cast<std::int16_t>(y0), 0, screen->root_depth,
                    static_cast<std::uint32_t>(strip.size() * 4), reinterpret_cast<const std::uint8_t*>(strip.data()));
    }
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (::write(out, "k", 1) != 1) break;
  }
  std::_Exit(0);
}

struct Screen {
  pid_t pid = -1;
  int to = -1, from = -1;
  bool advance() const {
    char b = 'n';
    return ::write(to, &b, 1) == 1 && ::read(from, &b, 1) == 1;
  }
  void stop() {
    if (to >= 0) ::close(to);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

Screen start_screen() {
  int down[2], up[2];
  if (::pipe(down) != 0 || ::pipe(up) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    run_screen(down[0], up[1]);
  }
  ::close(down[0]);
  ::close(up[1]);
  return Screen{pid, down[1], up[0]};
}

// --- measures ---

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double status_mb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::strtod(line.c_str() + n, nullptr) / 1024.0;
  }
  return 0;
}
double rss_mb() { return status_mb("VmRSS:"); }

// Anonymous kB per mapping of /proc/self/smaps, keyed by start address, permissions and name; an
// unnamed mapping's size (a thread's stack, an arena's heap) goes to `sizes`.
std::map<std::string, long> anon_by_mapping(std::map<std::string, long>* sizes = nullptr) {
  std::map<std::string, long> out;
  std::ifstream in("/proc/self/smaps");
  std::string line, key;
  while (std::getline(in, line)) {
    const auto dash = line.find('-');
    if (dash != std::string::npos && dash < 17 && line.size() > 30 && line.find("kB") == std::string::npos) {
      // "start-end perms offset dev inode [name]"
      std::istringstream ls(line);
      std::string range, perms, off, dev, inode, name;
      ls >> range >> perms >> off >> dev >> inode;
      std::getline(ls, name);
      const auto b = name.find_first_not_of(' ');
      name = b == std::string::npos ? "" : name.substr(b);
      key = fmt::format("{} {} {}", range.substr(0, dash), perms, name);
      if (sizes) {
        const unsigned long lo = std::stoul(range.substr(0, dash), nullptr, 16);
        const unsigned long hi = std::stoul(range.substr(dash + 1), nullptr, 16);
        (*sizes)[key] = static_cast<long>((hi - lo) / 1024);
      }
    } else if (line.rfind("Anonymous:", 0) == 0) {
      const long kb = std::strtol(line.c_str() + 10, nullptr, 10);
      if (kb > 0) out[key] += kb;
    }
  }
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// --- the engine's capture path ---

struct Engine {
  std::unique_ptr<vr::Runtime> rt;
  std::shared_ptr<vistrel::db::DatabaseManager> db;
  std::shared_ptr<const ve::CaptureContext> ctx;
  std::unique_ptr<va::WalkBudget> budget;
  std::optional<std::int64_t> previous_hash;

  // One capture as the loop asks for it; the frame's text length, or nothing when none was stored.
  std::optional<std::size_t> capture() {
    ve::CaptureGateRequest r;
    r.context = ctx;
    r.trigger = ve::CaptureTrigger::of(ve::CaptureTriggerKind::Manual);
    r.walk_budget = budget.get();
    r.previous_content_hash = previous_hash;
    r.last_capture_at = vr::real_clock()->now();
    auto out = rt->block_on(ve::capture_gate(std::move(r)));
    if (!out || out->kind != ve::CaptureGateOutcome::Kind::Captured) {
      if (out && out->error) std::fprintf(stderr, "capture_cost: capture failed: %s\n", out->error->message.c_str());
      return std::nullopt;
    }
    previous_hash = out->result->content_hash;
    return out->result->text.size();
  }
};

std::optional<Engine> start_engine(const fs::path& dir) {
  Engine e;
  auto rt = vr::Runtime::create();  // the entry's runtime: every worker and the full blocking pool
  if (!rt) return std::nullopt;
  e.rt = std::move(*rt);
  auto monitors = e.rt->block_on(vs::list_monitors());
  if (!monitors || monitors->empty()) {
    std::fputs("capture_cost: no display (run under scripts/with-xvfb.sh)\n", stderr);
    return std::nullopt;
  }
  auto opened = e.rt->block_on(vistrel::db::DatabaseManager::open((dir / "db.sqlite").string()));
  if (!opened || !*opened) {
    std::fputs("capture_cost: database did not open\n", stderr);
    return std::nullopt;
  }
  e.db = **opened;
  const vs::MonitorHandle monitor = monitors->front();
  // As the vision manager sets up a display with the default recording settings.
  const std::uint32_t max_width = ve::preset_max_width("balanced");
  const std::uint8_t quality = ve::snapshot_quality_for("balanced", std::nullopt);
  vs::set_max_capture_width(max_width);
  ve::CaptureContext c;
  c.monitor = monitor;
  c.monitor_id = monitor.id();
  c.device_name = fmt::format("monitor_{}", monitor.id());
  c.settings.walker.monitor_bounds = {static_cast<double>(monitor.x()), static_cast<double>(monitor.y()),
                                      static_cast<double>(monitor.width()), static_cast<double>(monitor.height())};
  c.snapshot = vs::SnapshotSettings{dir / "data", max_width, quality};
  c.snapshot_quality = std::make_shared<std::atomic<std::uint8_t>>(quality);
  c.ocr_languages = {vistrel::core::Language::English};
  c.db = e.db;
  c.use_pii_removal = false;
  c.walk = [](const va::TreeWalkerConfig& config) {
    va::AxTreeWalker walker(config, va::platform(), vr::real_clock());
    return walker.walk_focused_window();
  };
  auto ctx = ve::make_capture_context(std::move(c));
  if (!ctx) return std::nullopt;
  e.ctx = *ctx;
  e.budget = std::make_unique<va::WalkBudget>(vr::real_clock());
  ve::detail::reset_gate_state();
  return e;
}

// Tesseract alone, as its command runs on a screenshot: the colour image, one OpenMP thread.
struct Tesseract {
  tesseract::TessBaseAPI api;
  bool init() {
    omp_set_max_active_levels(0);
    api.SetVariable("debug_file", "/dev/null");
    if (api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) return false;
    api.SetPageSegMode(tesseract::PSM_AUTO);  // the command's default page layout analysis
    return true;
  }
  std::size_t run(const vs::RgbaFrame& f) {
    api.SetImage(f.data.data(), static_cast<int>(f.width), static_cast<int>(f.height), 4,
                 static_cast<int>(f.width) * 4);
    api.SetSourceResolution(96);
    api.Recognize(nullptr);
    std::unique_ptr<char[]> text(api.GetUTF8Text());
    api.Clear();
    return text ? std::strlen(text.get()) : 0;
  }
};

int run_frames(Engine& e, Screen& screen, int frames) {
  Tesseract tess;
  if (!tess.init()) {
    std::fputs("capture_cost: Tesseract did not initialise\n", stderr);
    return 1;
  }
  const vs::MonitorHandle monitor = e.ctx->monitor;
  std::vector<double> ours_cpu, ours_wall, tess_cpu, tess_wall;
  const double rss_start = rss_mb();
  // Frame 0 warms both sides up (model load, first allocations) and is not counted.
  for (int i = 0; i <= frames; ++i) {
    if (!screen.advance()) {
      std::fputs("capture_cost: the screen process stopped\n", stderr);
      return 1;
    }
    double c0 = cpu_seconds();
    auto t0 = Steady::now();
    const auto ours = e.capture();
    const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
    // The frame's elements write goes on in the background: give it time to finish in the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double cpu = cpu_seconds() - c0;
    if (!ours) return 1;

    auto shot = vs::capture_image(monitor);
    if (!shot) {
      std::fprintf(stderr, "capture_cost: screenshot failed: %s\n", shot.error().message.c_str());
      return 1;
    }
    if (const char* dump = std::getenv("CAPTURE_COST_DUMP"); dump && i == 1)
      (void)vistrel::sck_capture::write_png_rgba(dump, *shot);
    c0 = cpu_seconds();
    t0 = Steady::now();
    const std::size_t chars = tess.run(*shot);
    const double twall = std::chrono::duration<double>(Steady::now() - t0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double tcpu = cpu_seconds() - c0;
    std::printf("frame %2d: ours cpu %.3f s wall %.3f s (%zu chars) | tesseract cpu %.3f s wall %.3f s (%zu chars)%s\n",
                i, cpu, wall, *ours, tcpu, twall, chars, i == 0 ? " (warm-up)" : "");
    std::fflush(stdout);
    if (i == 0) continue;
    ours_cpu.push_back(cpu);
    ours_wall.push_back(wall);
    tess_cpu.push_back(tcpu);
    tess_wall.push_back(twall);
  }
  std::printf("frames: %d at %ux%u (medians: ours cpu %.3f s wall %.3f s, tesseract cpu %.3f s wall %.3f s)\n", frames,
              monitor.width(), monitor.height(), median(ours_cpu), median(ours_wall), median(tess_cpu),
              median(tess_wall));
  std::printf("capture cpu per frame ours/tesseract: %.2f\n", median(ours_cpu) / median(tess_cpu));
  std::printf("capture wall per frame ours/tesseract: %.2f\n", median(ours_wall) / median(tess_wall));
  std::printf("capture rss MB: %.0f (at start %.0f, peak %.0f; includes the baseline's own Tesseract)\n", rss_mb(),
              rss_start, status_mb("VmHWM:"));
  return 0;
}

int run_soak(Engine& e, Screen& screen, int seconds) {
  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<std::pair<int, double>> samples;
  // Taken by the capture loop right after each capture, when the recognition's page images are
  // gone: RSS, heap in use less SQLite's, SQLite's.
  std::atomic<double> after_rss{0}, after_heap{0}, after_sqlite{0};
  std::atomic<std::size_t> after_holes{0};  // free chunks in the arenas
  std::vector<std::tuple<int, double, double, double>> after_samples;
  const bool maps = std::getenv("CAPTURE_COST_SMAPS") != nullptr;
  std::map<std::string, long> base_maps;
  const auto start = Steady::now();
  std::thread sampler([&] {
    for (int t = 10; t <= seconds; t += 10) {
      const auto due = start + std::chrono::seconds(t);
      while (!done.load() && Steady::now() < due) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (done.load()) return;
      const double mb = rss_mb();
      const struct mallinfo2 mi = mallinfo2();
      if (maps) {
        // Which mappings' anonymous pages changed since the first minute, and the allocator's view.
        std::map<std::string, long> sizes;
        auto now = anon_by_mapping(&sizes);
        if (t == 60) base_maps = now;
        if (t > 60) {
          std::vector<std::pair<long, std::string>> d;
          for (const auto& [k, kb] : now) {
            const auto it = base_maps.find(k);
            const long delta = kb - (it == base_maps.end() ? 0 : it->second);
            if (delta != 0) d.emplace_back(delta, k);
          }
          for (const auto& [k, kb] : base_maps)
            if (!now.count(k)) d.emplace_back(-kb, k + " (gone)");
          std::sort(d.begin(), d.end(), [](auto& a, auto& b) { return std::abs(a.first) > std::abs(b.first); });
          // Summed by kind: the main heap, thread stacks (8 MB unnamed), other unnamed mappings
          // (the second arena's heap, large blocks), the rest (libraries, named mappings).
          long heap = 0, stacks = 0, other = 0, named = 0;
          for (const auto& [delta, k] : d) {
            const long size = sizes.count(k) ? sizes[k] : 0;
            if (k.ends_with("[heap]")) {
              heap += delta;
            } else if (k.ends_with(" ") && size >= 8000 && size <= 8192) {
              stacks += delta;
            } else if (k.ends_with(" ")) {
              other += delta;
            } else {
              named += delta;
            }
          }
          std::printf("  anon delta since 60s by kind kB: heap %+ld, stacks %+ld, other unnamed %+ld, named %+ld\n",
                      heap, stacks, other, named);
          for (std::size_t i = 0; i < d.size() && i < 12 && std::abs(d[i].first) > 256; ++i)
            std::printf("  anon delta since 60s %+ld kB  %s (now %ld kB of %ld kB)\n", d[i].first, d[i].second.c_str(),
                        now.count(d[i].second) ? now[d[i].second] : 0L, sizes[d[i].second]);
        }
        if (t % 60 == 0) malloc_info(0, stdout);
        std::printf("  threads %.0f, malloc arenas span %.0f MB\n", status_mb("Threads:") * 1024.0,
                    static_cast<double>(mi.arena) / 1048576.0);
      }
      std::lock_guard lk(mu);
      samples.emplace_back(t, mb);
      after_samples.emplace_back(t, after_rss.load(), after_heap.load(), after_sqlite.load());
      std::printf(
          "t=%ds rss %.0f MB (anonymous %.0f MB, files %.0f MB; heap in use %.0f MB, of it SQLite %.0f MB; "
          "free in the heap %.0f MB; mmapped %.0f MB; after the last capture rss %.1f MB, heap in use less "
          "SQLite %.1f MB, SQLite %.1f MB, free chunks %zu)\n",
          t, mb, status_mb("RssAnon:"), status_mb("RssFile:"), static_cast<double>(mi.uordblks) / 1048576.0,
          static_cast<double>(sqlite3_memory_used()) / 1048576.0, static_cast<double>(mi.fordblks) / 1048576.0,
          static_cast<double>(mi.hblkhd) / 1048576.0, after_rss.load(), after_heap.load(), after_sqlite.load(),
          after_holes.load());
      std::fflush(stdout);
    }
  });
  int frames = 0;
  const auto end = start + std::chrono::seconds(seconds);
  while (Steady::now() < end) {
    const auto t0 = Steady::now();
    if (!screen.advance()) break;
    if (e.capture()) ++frames;
    {
      const struct mallinfo2 mi = mallinfo2();
      const auto sq = static_cast<std::size_t>(sqlite3_memory_used());
      after_rss = rss_mb();
      after_heap = static_cast<double>(mi.uordblks > sq ? mi.uordblks - sq : 0) / 1048576.0;
      after_sqlite = static_cast<double>(sq) / 1048576.0;
      after_holes = mi.ordblks;
    }
    // A capture every 2 s at most, about what record stores on a screen that keeps changing.
    std::this_thread::sleep_until(t0 + std::chrono::seconds(2));
  }
  done = true;
  sampler.join();
  // Growth: the last minute's median against the second minute's, so that a sample taken in the
  // middle of a recognition (its page images are tens of MB) does not count as growth.
  double max = 0;
  std::vector<double> second_minute, last_minute;
  std::string series;
  for (const auto& [t, mb] : samples) {
    series += fmt::format("{}{:.0f}", series.empty() ? "" : " ", mb);
    max = std::max(max, mb);
    if (t > 60 && t <= 120) second_minute.push_back(mb);
    if (t > seconds - 60) last_minute.push_back(mb);
  }
  // The same growth of the figures taken right after a capture, and their slopes after the first
  // minute (least squares, MB a minute): SQLite's cache apart from the rest of the heap.
  std::vector<double> after_second[3], after_last[3];
  double n = 0, sx = 0, sxx = 0, sxy[3] = {0, 0, 0}, sy[3] = {0, 0, 0};
  for (const auto& [t, r, h, q] : after_samples) {
    const double v[3] = {r, h, q};
    for (int k = 0; k < 3; ++k) {
      if (t > 60 && t <= 120) after_second[k].push_back(v[k]);
      if (t > seconds - 60) after_last[k].push_back(v[k]);
    }
    if (t <= 60) continue;
    const double x = t / 60.0;
    n += 1;
    sx += x;
    sxx += x * x;
    for (int k = 0; k < 3; ++k) {
      sy[k] += v[k];
      sxy[k] += x * v[k];
    }
  }
  auto slope = [&](int k) { return n > 1 ? (n * sxy[k] - sx * sy[k]) / (n * sxx - sx * sx) : 0.0; };
  auto growth = [&](int k) { return median(after_last[k]) - median(after_second[k]); };
  std::printf("capture frames stored: %d in %d s\n", frames, seconds);
  std::printf("capture rss series MB (every 10 s): %s\n", series.c_str());
  std::printf("capture rss max MB: %.0f\n", max);
  if (seconds >= 180 && !second_minute.empty() && !last_minute.empty()) {
    std::printf("capture rss growth after first minute MB: %.0f (median of the last minute against the second's)\n",
                median(last_minute) - median(second_minute));
    std::printf(
        "capture rss after capture growth after first minute MB: %.1f (heap in use less SQLite %.1f, "
        "SQLite %.1f)\n",
        growth(0), growth(1), growth(2));
    std::printf("capture rss after capture slope MB/min: %.2f (heap in use less SQLite %.2f, SQLite %.2f)\n", slope(0),
                slope(1), slope(2));
  }
  if (maps) {
    // What of the resident memory the allocator holds free: the RSS before and after giving it back.
    const double before = rss_mb();
    malloc_trim(0);
    std::printf("capture rss at the end MB: %.1f, after malloc_trim %.1f\n", before, rss_mb());
  }
  return frames > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // As the engine's entry does first.
  ve::configure_allocator();
  int frames = 12, soak = 0, screen_only = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--frames" && i + 1 < argc) {
      frames = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--soak") {
      soak = 600;
      if (i + 1 < argc && argv[i + 1][0] != '-') soak = std::max(20, std::atoi(argv[++i]));
    } else if (a == "--screen-only" && i + 1 < argc) {
      screen_only = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: capture_cost [--frames N] [--soak [SECONDS]] [--screen-only SECONDS]\n");
      return 2;
    }
  }
  if (!std::getenv("DISPLAY")) {
    std::fputs("capture_cost: no DISPLAY (run under scripts/with-xvfb.sh)\n", stderr);
    return 2;
  }
  // The screen process first, before this process has any thread.
  Screen screen = start_screen();
  if (screen.pid <= 0 || !screen.advance()) {
    std::fputs("capture_cost: the screen process did not start\n", stderr);
    return 1;
  }
  if (screen_only) {
    const auto end = Steady::now() + std::chrono::seconds(screen_only);
    while (Steady::now() < end && screen.advance()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    screen.stop();
    return 0;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("vistrel-capture-cost-{}", ::getpid());
  fs::create_directories(dir);
  int rc = 1;
  {
    auto engine = start_engine(dir);
    if (engine) {
      rc = soak ? run_soak(*engine, screen, soak) : run_frames(*engine, screen, frames);
      (void)engine->rt->block_on(engine->db->close());
    }
  }
  screen.stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
