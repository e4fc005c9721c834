// tap_callback's cost with 20 window patterns and 5 title expressions, against a loop that only
// try-sends the same events (ns/event of both and their ratio, and the callback's p99); and how
// fast a consumer receiving with a deadline drains the channel while an OS thread fills it.
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "vistrel/a11y/platform/input/scripted.hpp"
#include "vistrel/a11y/recorder/tap.hpp"
#include "vistrel/runtime/clock.hpp"

namespace rec = vistrel::a11y::recorder;
namespace input = vistrel::a11y::input;

namespace {

rec::UiRecorderConfig bench_config() {
  rec::UiRecorderConfig c;
  for (int i = 0; i < 20; ++i)
    c.ignored_windows.push_back("App" + std::to_string(i) + "::private " + std::to_string(i));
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
    if (++n % 100000 == 0)
      while (b.rx->try_recv()) {
      }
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
    if (++n % 100000 == 0)
      while (b.rx->try_recv()) {
      }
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
    while (b.rx->try_recv()) {
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ChannelDrain);

rec::UiEvent key_event() {
  rec::UiEvent ev;
  ev.data = rec::Key{122, {}};
  ev.app_name = "Notes";
  ev.window_title = "Shopping and errands";
  return ev;
}

// Both loops over the same events, in alternating blocks so that load on the machine hits
// both alike: ns/event of each and tap/send.
void BM_TapVsTrySendRatio(benchmark::State& state) {
  Bench b(1 << 20);
  input::InputEvent ev;
  ev.flags = input::flag::kCommand;
  ev.set_field(input::field::kKeyboardEventKeycode, 122);
  constexpr int kBlock = 2000;
  std::chrono::nanoseconds tap{0}, send{0};
  std::int64_t n = 0;
  using C = std::chrono::steady_clock;
  for (auto _ : state) {
    auto t0 = C::now();
    for (int i = 0; i < kBlock; ++i) rec::tap_callback(input::event_type::kKeyDown, ev, *b.ctx);
    auto t1 = C::now();
    for (int i = 0; i < kBlock; ++i) (void)b.ctx->events.try_send(key_event());
    auto t2 = C::now();
    tap += t1 - t0;
    send += t2 - t1;
    n += kBlock;
    state.PauseTiming();
    while (b.rx->try_recv()) {
    }
    state.ResumeTiming();
  }
  const double tap_ns = static_cast<double>(tap.count()) / static_cast<double>(n);
  const double send_ns = static_cast<double>(send.count()) / static_cast<double>(n);
  state.counters["tap_ns"] = tap_ns;
  state.counters["send_ns"] = send_ns;
  state.counters["ratio"] = send_ns > 0 ? tap_ns / send_ns : 0;
}
BENCHMARK(BM_TapVsTrySendRatio);

// Each callback timed on its own: p50 and p99 in microseconds (the target is p99 < 20 us).
void BM_TapCallbackLatency(benchmark::State& state) {
  Bench b(1 << 20);
  input::InputEvent key;
  key.set_field(input::field::kKeyboardEventKeycode, 122);
  key.flags = input::flag::kCommand;
  input::InputEvent click;
  click.x = 200;
  click.y = 300;
  click.set_field(input::field::kMouseEventClickState, 1);
  std::vector<std::int64_t> samples;
  samples.reserve(1 << 20);
  using C = std::chrono::steady_clock;
  std::int64_t n = 0;
  for (auto _ : state) {
    const bool is_click = (++n % 10) == 0;  // a click in ten also queues a click-target request
    auto t0 = C::now();
    rec::tap_callback(is_click ? input::event_type::kLeftMouseDown : input::event_type::kKeyDown,
                      is_click ? click : key, *b.ctx);
    auto t1 = C::now();
    if (samples.size() < samples.capacity()) samples.push_back((t1 - t0).count());
    if (n % 100000 == 0) {
      state.PauseTiming();
      while (b.rx->try_recv()) {
      }
      state.ResumeTiming();
    }
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    if (samples.empty()) return 0.0;
    return static_cast<double>(samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]) / 1000.0;
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = at(1.0);
}
BENCHMARK(BM_TapCallbackLatency);

// An OS thread try-sends as the tap does (retrying when full, so nothing is lost) while the
// consumer takes events one at a time with a receive with a deadline.
void BM_ConsumerDrain(benchmark::State& state) {
  constexpr int kEvents = 20000;
  for (auto _ : state) {
    auto [tx, rx] = vistrel::runtime::mpsc::channel<rec::UiEvent>(10000);
    std::thread producer([tx = std::move(tx)]() mutable {
      for (int i = 0; i < kEvents; ++i) {
        while (!tx.try_send(key_event())) std::this_thread::yield();
      }
    });
    int got = 0;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          for (;;) {
            auto r = co_await rx.recv_for(std::chrono::milliseconds(100));
            if (r.status != vistrel::runtime::mpsc::RecvStatus::value) break;
            ++got;
          }
        },
        boost::asio::detached);
    io.run();
    producer.join();
    if (got != kEvents) state.SkipWithError("events lost");
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
}
BENCHMARK(BM_ConsumerDrain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
