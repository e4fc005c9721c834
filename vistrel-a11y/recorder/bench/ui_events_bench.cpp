// tap_callback's cost with 20 window patterns and 5 title expressions, against a loop that only
// try-sends the same events; and how fast a consumer drains the channel.
#include "vistrel/a11y/platform/input/scripted.hpp"
#include "vistrel/a11y/recorder/tap.hpp"
#include "vistrel/runtime/clock.hpp"

#include <benchmark/benchmark.h>

namespace rec = vistrel::a11y::recorder;
namespace input = vistrel::a11y::input;

namespace {

rec::UiRecorderConfig bench_config() {
  rec::UiRecorderConfig c;
  for (int i = 0; i < 20; ++i) c.ignored_windows.push_back("App" + std::to_string(i) + "::private " + std::to_string(i));
  c.ignored_windows_compiled = vistrel::core::compile_window_patterns(c.ignored_windows);
  for (const char* p : {"^Secret", "bank[0-9]+", "(?i)password", "\\bvault\\b", "incognito|private"}) {
    c.ignored_title_regexes.push_back(*rec::compile_title_regex(p));
  }
  c.capture_keystrokes = true;
  return c;
}

struct Bench {
  std::optional<rec::EventReceiver> rx;
  std::shared_ptr<rec::RecorderShared> shared;
  std::unique_ptr<rec::TapContext> ctx;
  explicit Bench(std::size_t cap) {
    auto [tx, r] = vistrel::runtime::mpsc::channel<rec::UiEvent>(cap);
    rx.emplace(std::move(r));
    rec::RecorderDeps d;
    d.clock = vistrel::runtime::real_clock();
    d.input = *input::make_scripted_input_from_text(R"({"events": []})", "bench", d.clock);
    shared = std::make_shared<rec::RecorderShared>(tx, bench_config(), d.clock->now(), d);
    shared->current_app.store(std::make_shared<const std::string>("Notes"));
    shared->current_window.store(std::make_shared<const std::string>("Shopping and errands"));
    ctx = std::make_unique<rec::TapContext>(tx);
    ctx->config = shared->config;
    ctx->started_at = shared->started_at;
    ctx->stop = std::make_shared<std::atomic<bool>>(false);
    ctx->shared = shared;
  }
};

void BM_TapCallback(benchmark::State& state) {
  Bench b(1 << 20);
  input::InputEvent ev;
  ev.flags = input::flag::kCommand;
  ev.set_field(input::field::kKeyboardEventKeycode, 122);
  std::size_t n = 0;
  for (auto _ : state) {
    rec::tap_callback(input::event_type::kKeyDown, ev, *b.ctx);
    if (++n % 100000 == 0) while (b.rx->try_recv()) {}
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_TapCallback);

void BM_TrySendOnly(benchmark::State& state) {
  Bench b(1 << 20);
  std::size_t n = 0;
  for (auto _ : state) {
    rec::UiEvent ev;
    ev.data = rec::Key{122, {}};
    ev.app_name = "Notes";
    ev.window_title = "Shopping and errands";
    (void)b.ctx->events.try_send(std::move(ev));
    if (++n % 100000 == 0) while (b.rx->try_recv()) {}
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_TrySendOnly);

void BM_ChannelDrain(benchmark::State& state) {
  Bench b(10000);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < 10000; ++i) (void)b.ctx->events.try_send(rec::UiEvent{});
    state.ResumeTiming();
    while (b.rx->try_recv()) {}
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ChannelDrain);

}  // namespace

BENCHMARK_MAIN();
