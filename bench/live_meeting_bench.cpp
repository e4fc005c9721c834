// Live meeting transcription: the controller's per-frame cost with two live keys against a bare
// loop doing the same level pass and queue offer, the resample + PCM cost of 10 ms 48 kHz frames
// as a real-time factor, and the selected-engine chunker's dropped frames with an engine that
// takes 1 s per chunk.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vistrel/audio/meeting_streaming/controller.hpp"
#include "vistrel/audio/meeting_streaming/live_stream.hpp"
#include "vistrel/audio/meeting_streaming/selected_engine.hpp"
#include "vistrel/audio/utils/audio/resample.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/time.hpp"

#include "bench_timing.hpp"

namespace ms = vistrel::audio::meeting_streaming;
namespace rt = vistrel::runtime;
using vistrel::audio::LiveAudioChunk;
using vistrel::audio::LiveAudioTap;
using vistrel::core::DeviceType;

namespace {

std::shared_ptr<const std::vector<float>> tone(std::size_t n, float amp) {
  auto v = std::make_shared<std::vector<float>>(n);
  for (std::size_t i = 0; i < n; ++i) (*v)[i] = amp * std::sin(static_cast<float>(i) * 0.07F);
  return v;
}

struct Drain {
  std::vector<ms::FrameReceiver> queues;
  void run() {
    for (auto& q : queues)
      while (q.try_recv()) {
      }
  }
};

double controller_ns_per_frame(rt::Runtime& runtime, std::size_t frames, bool bare) {
  auto drain = std::make_shared<Drain>();
  std::vector<LiveAudioChunk> input;
  input.emplace_back("Desk Mic", tone(480, 0.2F), 1, 48000, DeviceType::Input);
  input.emplace_back("Desk Mic", tone(480, 0.2F), 1, 48000, DeviceType::Output);
  const auto t0 = runtime.clock().now();
  if (bare) {
    auto [a_tx, a_rx] = rt::mpsc::channel<LiveAudioChunk>(ms::kFrameQueueCapacity);
    auto [b_tx, b_rx] = rt::mpsc::channel<LiveAudioChunk>(ms::kFrameQueueCapacity);
    drain->queues.push_back(std::move(a_rx));
    drain->queues.push_back(std::move(b_rx));
    std::uint64_t seen = 0;
    rt::Instant last{};
    return vistrel::bench::seconds([&] {
             for (std::size_t i = 0; i < frames; ++i) {
               const auto& f = input[i & 1];
               ++seen;
               if (ms::frame_rms(*f.samples) > 0.01F) last = t0;
               (void)((i & 1) ? b_tx : a_tx).try_send(f);
               if ((i & 63) == 63) drain->run();
             }
           }) *
           1e9 / static_cast<double>(frames) * (seen > 0 ? 1.0 : 0.0);
  }
  auto tap = LiveAudioTap::create();
  vistrel::core::MeetingStreamingConfig config;
  config.provider = vistrel::core::MeetingStreamingProvider::DeepgramLive;
  config.deepgram_api_key = "bench";
  ms::ControllerArgs args(config, tap, tap.sender.subscribe(), nullptr, nullptr);
  args.hooks.open_stream = [drain](ms::StreamStart s) { drain->queues.push_back(std::move(s.frames)); };
  args.hooks.env = vistrel::core::map_env_reader({});
  ms::ControllerCore core(args);
  (void)runtime.block_on(core.start_session(1, std::nullopt, std::nullopt));
  return vistrel::bench::seconds([&] {
           for (std::size_t i = 0; i < frames; ++i) {
             core.on_frame(input[i & 1], t0);
             if ((i & 63) == 63) drain->run();
           }
         }) *
         1e9 / static_cast<double>(frames);
}

class SlowEngine final : public ms::ChunkEngine {
 public:
  std::string name() const override { return "Stub"; }
  boost::asio::awaitable<std::expected<std::string, ms::LiveError>> transcribe(std::span<const float>, std::string_view,
                                                                               std::uint32_t) override {
    co_await rt::sleep_for(std::chrono::seconds(1));
    co_return std::string("words");
  }
};

}  // namespace

int main() {
  rt::RuntimeOptions o;
  o.worker_threads = 2;
  auto runtime = rt::Runtime::create(o);
  if (!runtime) return 1;

  // 1. The controller's frame path against the bare loop, medians of 5 runs of 200k frames.
  std::vector<double> live, bare;
  for (int r = 0; r < 5; ++r) {
    bare.push_back(controller_ns_per_frame(**runtime, 200'000, true));
    live.push_back(controller_ns_per_frame(**runtime, 200'000, false));
  }
  const double l = vistrel::bench::median(live), b = vistrel::bench::median(bare);
  std::printf("live controller/bare loop: %.2f (%.0f ns per frame, bare %.0f ns; 480-sample frames, two keys)\n", l / b,
              l, b);

  // 2. Resample + PCM of 10 ms 48 kHz frames, as a share of the audio's duration.
  const auto frame = tone(480, 0.3F);
  const std::size_t n = 5000;
  std::size_t bytes = 0;
  const double secs = vistrel::bench::seconds([&] {
    for (std::size_t i = 0; i < n; ++i) {
      auto mono = ms::downmix_interleaved(*frame, 1);
      auto at16k = vistrel::audio::resample_audio(mono, 48000);
      bytes += ms::pcm16le_bytes(*at16k).size();
    }
  });
  std::printf("resample+pcm real-time factor: %.4f (%.1f us per 10 ms frame, %zu bytes out)\n",
              secs / (static_cast<double>(n) * 0.010), secs * 1e6 / static_cast<double>(n), bytes);

  // 3. The chunker with an engine taking 1 s per chunk, fed 10 ms frames in real time for 6 s.
  auto [tx, rx] = rt::mpsc::channel<LiveAudioChunk>(ms::kFrameQueueCapacity);
  vistrel::core::MeetingStreamingConfig sc;
  sc.provider = vistrel::core::MeetingStreamingProvider::SelectedEngine;
  ms::SelectedEngineInputs in("Bench Mic", "input", 1, sc, nullptr, std::move(rx));
  in.factory = [](const ms::EngineSlot&)
      -> boost::asio::awaitable<std::expected<std::unique_ptr<ms::ChunkEngine>, ms::LiveError>> {
    co_return std::make_unique<SlowEngine>();
  };
  auto stream = (*runtime)->spawn("bench_chunker", ms::run_selected_engine_stream(std::move(in)));
  const auto voice = tone(160, 0.2F);
  std::size_t offered = 0, dropped = 0;
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < 600; ++i) {
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
    ++offered;
    if (!tx.try_send(LiveAudioChunk("Bench Mic", voice, static_cast<std::uint64_t>(i) * 10, 16000, DeviceType::Input)))
      ++dropped;
  }
  { auto gone = std::move(tx); }
  (void)(*runtime)->block_on(stream.join());
  std::printf("chunker dropped-frame fraction: %.3f (%zu of %zu frames, engine 1 s per chunk, queue %zu)\n",
              static_cast<double>(dropped) / static_cast<double>(offered), dropped, offered, ms::kFrameQueueCapacity);
  return 0;
}
