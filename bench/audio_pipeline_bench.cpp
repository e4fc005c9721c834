// The audio road behind the devices. Two fed devices record 10 minutes of 48 kHz each in 30 s
// chunks; first into a plain drain (the recording loops' CPU per device), then into the audio
// handler with a no-op engine (dropped segments). Then the handler's time over the 40 segments
// against the same resample, chunk encode, row insert and VAD in a plain loop, in the same process.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_timing.hpp"
#include "vistrel/audio/audio_manager/audio_handler.hpp"
#include "vistrel/audio/core/run_record_and_transcribe.hpp"
#include "vistrel/audio/utils/audio/resample.hpp"
#include "vistrel/audio/utils/ffmpeg.hpp"
#include "vistrel/db/manager.hpp"
#include "vistrel/db/write_ops.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/task.hpp"

namespace fs = std::filesystem;
using namespace vistrel;
using namespace vistrel::audio;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBuffer = 4800;  // 100 ms
constexpr std::size_t kBuffersPerDevice = 6000;  // 10 minutes
constexpr int kDevices = 2;

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Speech-like bursts: 1.5 s of a wavering tone, 1 s of near-silence; the same 25 buffers cycle.
std::vector<SampleBuffer> pattern() {
  std::vector<SampleBuffer> out;
  for (std::size_t b = 0; b < 25; ++b) {
    std::vector<float> v(kBuffer);
    for (std::size_t i = 0; i < kBuffer; ++i) {
      const double t = static_cast<double>(b * kBuffer + i) / kRate;
      const double amp = b < 15 ? 0.3 * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3 * t)) : 0.001;
      v[i] = static_cast<float>(amp * std::sin(2 * std::numbers::pi * (180 + 40 * std::sin(t * 5)) * t));
    }
    out.push_back(std::make_shared<const std::vector<float>>(std::move(v)));
  }
  return out;
}

std::unique_ptr<runtime::Runtime> make_runtime() {
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  auto rt = runtime::Runtime::create(std::move(o));
  if (!rt) throw std::runtime_error(rt.error().to_string());
  return std::move(*rt);
}

struct Recorded {
  double cpu = 0;
  std::uint64_t dropped = 0;
  std::uint64_t sent = 0;
};

// Both devices fed in rounds of 30 s (fewer than the broadcast's 1024 buffers between checks),
// each round waiting until the loops have cut what they can.
Recorded record(runtime::Runtime& rt, const std::shared_ptr<SegmentSender>& sender,
                const std::shared_ptr<AudioMetrics>& metrics) {
  const auto buffers = pattern();
  std::vector<AudioStream::Fed> fed;
  std::vector<std::shared_ptr<std::atomic<bool>>> running;
  std::vector<runtime::JoinHandle<std::expected<void, AudioError>>> loops;
  for (int d = 0; d < kDevices; ++d) {
    fed.push_back(AudioStream::fed({fmt::format("Bench Mic {}", d), DeviceType::Input}, kRate));
    running.push_back(std::make_shared<std::atomic<bool>>(true));
    loops.push_back(runtime::spawn(rt.handle(), "loop",
                                   run_record_and_transcribe(30s, fed.back().stream, sender, running.back(), metrics,
                                                             std::nullopt)));
  }
  while (fed[0].sender.receiver_count() == 0 || fed[1].sender.receiver_count() == 0) std::this_thread::sleep_for(1ms);
  const double cpu0 = cpu_seconds();
  std::size_t sent = 0;
  while (sent < kBuffersPerDevice) {
    for (std::size_t i = 0; i < 300; ++i, ++sent) {
      for (auto& f : fed) (void)f.sender.send(buffers[sent % buffers.size()]);
    }
    const double fed_secs = static_cast<double>(sent) * 0.1;
    const auto cuts = fed_secs >= 32 ? static_cast<std::uint64_t>((fed_secs - 2) / 30) : 0;
    while (metrics->chunks_sent.load() + metrics->chunks_channel_full.load() < cuts * kDevices) {
      std::this_thread::sleep_for(200us);
    }
  }
  for (auto& r : running) r->store(false);
  for (auto& f : fed) (void)f.sender.send(std::make_shared<const std::vector<float>>());  // wakes the loop
  for (auto& l : loops) (void)rt.block_on(l.join());
  return Recorded{cpu_seconds() - cpu0, metrics->chunks_channel_full.load(), metrics->chunks_sent.load()};
}

std::vector<AudioInput> segments() {
  const auto buffers = pattern();
  std::vector<AudioInput> out;
  for (int d = 0; d < kDevices; ++d) {
    auto device = std::make_shared<const AudioDevice>(AudioDevice{fmt::format("Bench Mic {}", d), DeviceType::Input});
    for (std::size_t s = 0; s < kBuffersPerDevice / 300; ++s) {
      std::vector<float> v;
      v.reserve(300 * kBuffer);
      for (std::size_t i = 0; i < 300; ++i) {
        const auto& b = *buffers[(s * 300 + i) % buffers.size()];
        v.insert(v.end(), b.begin(), b.end());
      }
      out.emplace_back(std::make_shared<const std::vector<float>>(std::move(v)), device, 1'700'000'000 + s * 30, kRate);
    }
  }
  return out;
}

std::shared_ptr<SharedVadEngine> webrtc() {
  auto e = WebRtcVadEngine::create();
  if (!e) throw std::runtime_error(e.error().message);
  return std::make_shared<SharedVadEngine>(std::move(*e));
}

std::shared_ptr<db::DatabaseManager> open_db(runtime::Runtime& rt, const fs::path& dir) {
  fs::create_directories(dir);
  auto db = rt.block_on(db::DatabaseManager::open((dir / "db.sqlite").string()));
  if (!db || !*db) throw std::runtime_error("database");
  return **db;
}

struct HandlerRun {
  std::shared_ptr<AudioMetrics> metrics = AudioMetrics::create();
  SegmentChannel channel = make_segment_channel(1000);
  ResultsChannel results = make_results_channel(1000);
  runtime::JoinHandle<void> handler;
  runtime::JoinHandle<void> drain;

  HandlerRun(runtime::Runtime& rt, std::shared_ptr<db::DatabaseManager> db, const fs::path& out) {
    fs::create_directories(out);
    AudioHandlerInputs in;
    in.output_path = out.string();
    in.engine_choice = std::make_shared<const core::AudioTranscriptionEngine>(core::AudioTranscriptionEngine::Disabled);
    in.segments = channel.receiver;
    in.metrics = metrics;
    in.db = std::move(db);
    in.live_transcription_active = std::make_shared<std::atomic<bool>>(false);
    in.vad = webrtc();
    in.results = results.sender;
    in.batch_mode = false;
    handler = runtime::spawn(rt.handle(), "audio handler", run_audio_handler(std::move(in)));
    drain = runtime::spawn(rt.handle(), "drain", [](std::shared_ptr<ResultsReceiver> rx) -> boost::asio::awaitable<void> {
      while (co_await rx->recv()) {
      }
    }(results.receiver));
  }
  std::uint64_t handled() const { return metrics->vad_passed.load() + metrics->vad_rejected.load(); }
  ~HandlerRun() {
    handler.abort();
    drain.abort();
  }
};

double ours(runtime::Runtime& rt, const std::vector<AudioInput>& input, const fs::path& dir) {
  auto db = open_db(rt, dir);
  HandlerRun run(rt, db, dir / "chunks");
  return bench::seconds([&] {
    for (const auto& s : input) (void)run.channel.sender->try_send(AudioInput(s));
    while (run.handled() < input.size()) std::this_thread::sleep_for(200us);
  });
}

double bare(runtime::Runtime& rt, const std::vector<AudioInput>& input, const fs::path& dir) {
  auto db = open_db(rt, dir);
  fs::create_directories(dir / "chunks");
  auto vad = webrtc();
  return bench::seconds([&] {
    auto body = [&]() -> boost::asio::awaitable<void> {
      for (const auto& s : input) {
        auto at16 = resample_audio(*s.data, s.sample_rate);
        const auto path = audio_chunk_file_path(format_audio_device(*s.device), (dir / "chunks").string(),
                                                chunk_capture_time(s.capture_timestamp));
        auto encode = [&at16, &path] { (void)encode_audio_chunk(*at16, kTargetSampleRate, path); };
        co_await runtime::spawn_blocking(std::move(encode));
        db::WriteOp op = db::InsertAudioChunk{path, std::nullopt};
        (void)co_await db->submit(std::move(op));
        const SegmentationInputs none;
        (void)co_await prepare_segments(*at16, *s.device, *vad, none, false);
      }
    };
    (void)rt.block_on(body());
  });
}

}  // namespace

int main() {
  log::install(nullptr);
  const fs::path dir = fs::temp_directory_path() / fmt::format("vistrel-audio-bench-{}", ::getpid());
  auto rt = make_runtime();

  {
    auto metrics = AudioMetrics::create();
    auto drain_channel = make_segment_channel(1000);
    auto drain = runtime::spawn(rt->handle(), "drain", [](std::shared_ptr<SegmentReceiver> rx) -> boost::asio::awaitable<void> {
      while (co_await rx->recv()) {
      }
    }(drain_channel.receiver));
    const auto rec = record(*rt, drain_channel.sender, metrics);
    drain.abort();
    fmt::print("recording loops: {} devices x 10 min of 48 kHz audio, {} segments\n", kDevices, rec.sent);
    fmt::print("loop CPU per device: {:.1f} ms per minute of audio ({:.3f}% of one core in real time)\n",
               rec.cpu * 1000 / kDevices / 10, rec.cpu / kDevices / 600 * 100);
  }
  {
    auto db = open_db(*rt, dir / "pipeline");
    HandlerRun run(*rt, db, dir / "pipeline" / "chunks");
    const auto rec = record(*rt, run.channel.sender, run.metrics);
    while (run.metrics->chunks_received.load() < rec.sent) std::this_thread::sleep_for(1ms);
    fmt::print("pipeline: {} segments sent, {} received by the audio handler\n", rec.sent,
               run.metrics->chunks_received.load());
    fmt::print("dropped segments: {}\n", rec.dropped);
  }
  const auto input = segments();
  std::vector<double> o;
  std::vector<double> b;
  for (int i = 0; i < 3; ++i) {
    b.push_back(bare(*rt, input, dir / fmt::format("bare{}", i)));
    o.push_back(ours(*rt, input, dir / fmt::format("ours{}", i)));
  }
  const double om = bench::median(o);
  const double bm = bench::median(b);
  fmt::print("audio handler: {} segments of 30 s, ours {:.3f} s, bare {:.3f} s (median of 3)\n", input.size(), om, bm);
  fmt::print("audio handler ours/bare time ratio: {:.3f}\n", om / bm);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
