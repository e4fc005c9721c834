// Our own cost of a tree walk over a 5000-node scripted tree (target < 5 ms), and of the walk
// budget's decide + record_walk per capture.
//
// Under a display and a session bus (scripts/with-xvfb.sh --dbus build/bench/a11y_walk_bench)
// it also walks a zenity --text-info window through the AT-SPI2 backend, in turns with a plain
// libatspi pass that makes the same reads, and prints the ratio (target <= 1.2).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <atspi/atspi.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <stdlib.h>
#include <unistd.h>

#include "vistrel/a11y/budget/budget.hpp"
#include "vistrel/a11y/platform/atspi.hpp"
#include "vistrel/a11y/platform/scripted.hpp"
#include "vistrel/a11y/tree/nodes.hpp"
#include "vistrel/a11y/tree/walk.hpp"
#include "vistrel/core/process.hpp"
#include "vistrel/runtime/virtual_clock.hpp"
#include "vistrel/sck_capture/platform.hpp"

#include "atspi_roles.hpp"

namespace {

using json = nlohmann::ordered_json;

// 50 groups of 99 elements (texts, buttons, fields) below one window: 5000 nodes with the window and groups.
std::string big_fixture() {
  json groups = json::array();
  for (int g = 0; g < 50; ++g) {
    json kids = json::array();
    for (int i = 0; i < 99; ++i) {
      const char* role = i % 3 == 0 ? "AXStaticText" : (i % 3 == 1 ? "AXButton" : "AXTextField");
      json attrs = {{"AXRole", role},
                    {"AXValue", "value text " + std::to_string(i)},
                    {"AXTitle", "Item " + std::to_string(i)},
                    {"AXPosition", {{"x", 10.0 * i}, {"y", 5.0 * g}}},
                    {"AXSize", {{"width", 80.0}, {"height", 20.0}}}};
      kids.push_back({{"attributes", attrs}});
    }
    groups.push_back({{"attributes", {{"AXRole", "AXGroup"}}}, {"children", kids}});
  }
  json win = {{"id", "win"},
              {"attributes",
               {{"AXRole", "AXWindow"},
                {"AXTitle", "Big"},
                {"AXPosition", {{"x", 0.0}, {"y", 0.0}}},
                {"AXSize", {{"width", 1920.0}, {"height", 1080.0}}}}},
              {"children", groups}};
  json app = {
      {"pid", 4242},
      {"name", "Bench"},
      {"active", true},
      {"element",
       {{"attributes", {{"AXRole", "AXApplication"}, {"AXFocusedWindow", {{"ref", "win"}}}}}, {"children", {win}}}}};
  return json{{"focused_app", 4242}, {"apps", {app}}}.dump();
}

void BM_WalkScripted5000(benchmark::State& state) {
  auto clock = std::make_shared<vistrel::runtime::VirtualClock>();
  auto ax = vistrel::a11y::make_scripted_platform_from_text(big_fixture(), "bench", clock);
  if (!ax) {
    state.SkipWithError("fixture");
    return;
  }
  vistrel::a11y::TreeWalkerConfig c;
  c.max_nodes = 10000;
  c.monitor_bounds = {0, 0, 1920, 1080};
  vistrel::a11y::AxTreeWalker w(c, *ax, clock);
  std::uint64_t nodes = 0;
  for (auto _ : state) {
    auto r = w.walk_focused_window();
    nodes = std::get<vistrel::a11y::WalkFound>(*r).snapshot.node_count;
    benchmark::DoNotOptimize(r);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
}
BENCHMARK(BM_WalkScripted5000)->Unit(benchmark::kMillisecond);

void BM_BudgetDecideRecord(benchmark::State& state) {
  auto clock = std::make_shared<vistrel::runtime::VirtualClock>();
  vistrel::a11y::WalkBudget budget(clock);
  const std::string names[] = {"Safari", "Code", "Slack", "Notes"};
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& n = names[i++ & 3];
    benchmark::DoNotOptimize(budget.decide(n));
    budget.record_walk(n, std::chrono::milliseconds(40), false);
  }
}
BENCHMARK(BM_BudgetDecideRecord);

// ---------------------------------------------------------------------------------------------
// AT-SPI2 under Xvfb.

using namespace std::chrono_literals;
constexpr const char* kInfoTitle = "InfoBench";

bool contains_role(std::string_view role, auto const& list) {
  return std::find(list.begin(), list.end(), role) != list.end();
}

// A zenity --text-info window on a long file, with a private home and runtime folder (the
// accessibility bus puts its socket there).
struct TextInfoWindow {
  std::filesystem::path root;
  std::optional<vistrel::core::Child> zenity;

  bool start() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vistrel-a11y-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return false;
    root = tmpl;
    std::filesystem::create_directories(root / "run");
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    unsetenv("AT_SPI_BUS_ADDRESS");
    {
      std::ofstream f(root / "long.txt");
      for (int i = 0; i < 60; ++i) f << "Line number " << i << " of a long text file shown by the viewer\n";
    }
    vistrel::core::Command z("zenity");
    z.args({"--text-info", "--title", kInfoTitle, "--width", "500", "--height", "400", "--filename",
            (root / "long.txt").string()});
    z.stdout_to(vistrel::core::Stdio::null()).stderr_to(vistrel::core::Stdio::null());
    auto child = vistrel::core::spawn(z);
    if (!child) {
      std::fprintf(stderr, "a11y_walk_bench: zenity did not start\n");
      return false;
    }
    zenity.emplace(std::move(*child));
    vistrel::core::Command focus("xdotool");
    focus.args({"search", "--sync", "--name", kInfoTitle, "windowfocus", "--sync"});
    vistrel::core::RunOptions opts;
    opts.timeout = 60s;
    auto r = vistrel::core::run(focus, opts);
    if (!r || !r->status.success()) {
      std::fprintf(stderr, "a11y_walk_bench: the zenity window did not show up or take the focus\n");
      return false;
    }
    return true;
  }

  ~TextInfoWindow() {
    zenity.reset();
    if (!root.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    }
  }
};

// The reads of one walk made straight on libatspi (on the thread that owns it, under the
// time-out in force there): for each element what the walk asks of the backend, each answer
// fetched once (one extents call for position and size, one state set for its states).
class RawAtspiPass {
 public:
  struct Counts {
    std::uint64_t nodes = 0, lines = 0;
  };

  explicit RawAtspiPass(const vistrel::a11y::TreeWalkerConfig& c) : config_(c) {}

  std::optional<Counts> run() {
    auto focus = vistrel::sck_capture::platform()->focused_window();
    if (!focus || focus->pid <= 0) return std::nullopt;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    AtspiAccessible* app = nullptr;
    const gint napps = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint i = 0; i < napps && !app; ++i) {
      AtspiAccessible* a = atspi_accessible_get_child_at_index(desktop, i, nullptr);
      if (!a) continue;
      if (static_cast<std::int32_t>(atspi_accessible_get_process_id(a, nullptr)) == focus->pid) {
        app = a;
      } else {
        g_object_unref(a);
      }
    }
    g_object_unref(desktop);
    if (!app) return std::nullopt;
    AtspiAccessible* window = nullptr;
    const gint nwin = atspi_accessible_get_child_count(app, nullptr);
    for (gint i = 0; i < nwin && !window; ++i) {
      AtspiAccessible* w = atspi_accessible_get_child_at_index(app, i, nullptr);
      if (!w) continue;
      if (has_state(w, ATSPI_STATE_ACTIVE)) {
        window = w;
      } else {
        g_object_unref(w);
      }
    }
    g_object_unref(app);
    if (!window) return std::nullopt;
    g_free(atspi_accessible_get_name(window, nullptr));
    g_free(atspi_accessible_get_accessible_id(window, nullptr));
    window_ = extents(window).value_or(AtspiRect{});
    Counts counts;
    visit(window, 0, counts);
    g_object_unref(window);
    benchmark::DoNotOptimize(text_.size());
    text_.clear();
    return counts;
  }

 private:
  static bool has_state(AtspiAccessible* a, AtspiStateType s) {
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    if (!set) return false;
    const bool r = atspi_state_set_contains(set, s);
    g_object_unref(set);
    return r;
  }

  static std::optional<AtspiRect> extents(AtspiAccessible* a) {
    AtspiComponent* c = atspi_accessible_get_component_iface(a);
    if (!c) return std::nullopt;
    AtspiRect* r = atspi_component_get_extents(c, ATSPI_COORD_TYPE_SCREEN, nullptr);
    g_object_unref(c);
    if (!r) return std::nullopt;
    AtspiRect out = *r;
    g_free(r);
    return out;
  }

  static std::string take(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
  }

  static std::string text_of(AtspiAccessible* a) {
    AtspiText* t = atspi_accessible_get_text_iface(a);
    if (!t) return {};
    std::string out = take(atspi_text_get_text(t, 0, -1, nullptr));
    g_object_unref(t);
    return out;
  }

  void visit(AtspiAccessible* a, std::uint64_t depth, Counts& counts) {
    if (depth >= config_.max_depth || counts.nodes >= config_.max_nodes) return;
    ++counts.nodes;
    const AtspiRole r = atspi_accessible_get_role(a, nullptr);
    const std::string_view role = vistrel::a11y::atspi_map::ax_role(r, has_state(a, ATSPI_STATE_MULTI_LINE));
    if (contains_role(role, vistrel::a11y::SKIPPED_ROLES)) return;
    if (contains_role(role, vistrel::a11y::RECORDABLE_ROLES)) {
      std::string text;
      const bool field = role == "AXTextField" || role == "AXTextArea" || role == "AXComboBox";
      if (role == "AXStaticText" || field) text = text_of(a);
      if (text.empty()) text = take(atspi_accessible_get_name(a, nullptr));
      if (text.empty()) text = take(atspi_accessible_get_description(a, nullptr));
      if (!text.empty()) {
        text_ += text;
        auto frame = extents(a);
        g_free(atspi_accessible_get_accessible_id(a, nullptr));
        g_free(atspi_accessible_get_localized_role_name(a, nullptr));
        if (vistrel::a11y::is_interactive_role(role)) {
          if (AtspiStateSet* set = atspi_accessible_get_state_set(a)) g_object_unref(set);
        }
        if (role == "AXTextArea" && frame && frame->width > 0) counts.lines += lines(a, text);
      }
    } else if (role == "AXGroup" || role == "AXWebArea") {
      text_ += text_of(a);
    }
    const gint n = atspi_accessible_get_child_count(a, nullptr);
    for (gint i = 0; i < n; ++i) {
      AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr);
      if (!c) continue;
      visit(c, role == "AXWebArea" ? 0 : depth + 1, counts);
      g_object_unref(c);
    }
  }

  // Line starts through the line boundaries, then the extents of the first lines.
  std::uint64_t lines(AtspiAccessible* a, const std::string& text) {
    AtspiText* t = atspi_accessible_get_text_iface(a);
    if (!t) return 0;
    const int n = static_cast<int>(vistrel::a11y::char_count(text));
    std::vector<int> starts;
    for (int offset = 0; offset < n;) {
      AtspiTextRange* r = atspi_text_get_string_at_offset(t, offset, ATSPI_TEXT_GRANULARITY_LINE, nullptr);
      if (!r) break;
      starts.push_back(r->start_offset);
      const int end = r->end_offset;
      g_free(r->content);
      g_free(r);
      if (end <= offset) break;
      offset = end;
    }
    // As the walk measures them: the first lines up to the per-node limit, the last of them
    // running to the end of the text.
    if (starts.size() > config_.max_lines_per_node) starts.resize(config_.max_lines_per_node);
    starts.push_back(n);
    std::uint64_t measured = 0;
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
      if (AtspiRect* r = atspi_text_get_range_extents(t, starts[i], starts[i + 1], ATSPI_COORD_TYPE_SCREEN, nullptr)) {
        ++measured;
        g_free(r);
      }
    }
    g_object_unref(t);
    return measured;
  }

  vistrel::a11y::TreeWalkerConfig config_;
  AtspiRect window_{};
  std::string text_;
};

vistrel::a11y::TreeWalkerConfig text_info_config() {
  vistrel::a11y::TreeWalkerConfig c;
  // Generous limits: the comparison is of whole walks, never cut short on a busy machine.
  c.walk_timeout = 5s;
  c.line_budget_window = 5s;
  return c;
}

// The walk through our backend and the plain pass, taking turns on the thread that owns
// libatspi (the plain pass runs there whole, without a hand-over per call), so both see the same
// load. Reports the time of each per round and their ratio.
void BM_AtspiTextInfo(benchmark::State& state) {
  auto ax = vistrel::a11y::make_atspi_platform();
  if (!ax->is_trusted(false)) {
    state.SkipWithError("AT-SPI bus not reachable");
    return;
  }
  const auto config = text_info_config();
  vistrel::a11y::AxTreeWalker w(config, ax, vistrel::runtime::real_clock());
  std::optional<vistrel::a11y::TreeWalkOutcome> last;
  auto walk = [&]() -> const vistrel::a11y::TreeSnapshot* {
    auto r = w.walk_focused_window();
    if (!r) return nullptr;
    last = std::move(*r);
    auto* f = std::get_if<vistrel::a11y::WalkFound>(&*last);
    return f && f->snapshot.window_name == kInfoTitle && !f->snapshot.truncated ? &f->snapshot : nullptr;
  };
  RawAtspiPass pass(config);
  std::optional<RawAtspiPass::Counts> counts;
  auto raw = [&] { vistrel::a11y::run_on_atspi_thread(*ax, [&] { counts = pass.run(); }); };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!walk() || (raw(), !counts || counts->nodes < 3)) {
    if (std::chrono::steady_clock::now() > deadline) {
      state.SkipWithError("the text-info window did not show up over AT-SPI");
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  using ms = std::chrono::duration<double, std::milli>;
  double walk_ms = 0, raw_ms = 0;
  const vistrel::a11y::TreeSnapshot* snap = nullptr;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    snap = walk();
    const auto t1 = std::chrono::steady_clock::now();
    raw();
    const auto t2 = std::chrono::steady_clock::now();
    walk_ms += ms(t1 - t0).count();
    raw_ms += ms(t2 - t1).count();
    if (!snap || !counts) {
      state.SkipWithError("the window was lost or the walk cut short");
      return;
    }
  }
  std::uint64_t lines = 0;
  for (const auto& n : snap->nodes) lines += n.lines ? n.lines->size() : 0;
  const auto n = static_cast<double>(state.iterations());
  state.counters["walk_ms"] = walk_ms / n;
  state.counters["raw_ms"] = raw_ms / n;
  state.counters["ratio"] = walk_ms / raw_ms;
  state.counters["nodes"] = static_cast<double>(snap->node_count);
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["raw_nodes"] = static_cast<double>(counts->nodes);
  state.counters["raw_lines"] = static_cast<double>(counts->lines);
}

// Console output as usual, keeping the time per iteration of each run for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      if (auto it = r.counters.find("ratio"); it != r.counters.end()) {
        ratio = it->second.value;
        walk_ms = r.counters.at("walk_ms").value;
        raw_ms = r.counters.at("raw_ms").value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::optional<double> ratio;
  double walk_ms = 0, raw_ms = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::optional<TextInfoWindow> window;
  if (std::getenv("DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    window.emplace();
    if (window->start()) {
      benchmark::RegisterBenchmark("BM_AtspiTextInfo", BM_AtspiTextInfo)->Unit(benchmark::kMillisecond)->MinTime(5.0);
    } else {
      std::fprintf(stderr, "a11y_walk_bench: no zenity window; the display half is skipped\n");
    }
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.ratio) {
    std::printf("text-info walk %.1f ms / plain libatspi %.1f ms: %.2f (target <= 1.2)\n", reporter.walk_ms,
                reporter.raw_ms, *reporter.ratio);
  }
  return 0;
}
