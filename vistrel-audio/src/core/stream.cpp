// GCC 12 sees RuntimeError::missed as maybe uninitialised when the one-shot reply's
// std::expected is moved at -O2 (it is initialised); the runtime headers are read under this.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "vistrel/audio/core/stream.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <pthread.h>

#include "vistrel/audio/core/device_list.hpp"
#include "vistrel/runtime/clock.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/oneshot.hpp"
#include "vistrel/runtime/task.hpp"
#include "vistrel/runtime/time.hpp"

namespace vistrel::audio {
namespace {

constexpr std::string_view kTarget = "vistrel_audio::core::stream";
using dravel::HostKind;

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool config_rejection(const std::string& text) {
  const auto l = lower(text);
  return text.find("0x88890008") != std::string::npos || text.find("-2004287480") != std::string::npos ||
         l.find("unsupported format") != std::string::npos ||
         l.find("not supported by the device") != std::string::npos;
}

// "Display <n>" and "System Audio" are captured through the system-audio host.
bool system_audio_source(const AudioDevice& d) {
  static const std::regex display("^Display [0-9]+$");
  return d.name == kSystemAudioName || std::regex_match(d.name, display);
}

// Sleeps `d` on the runtime's clock from a plain thread.
void sleep_on(runtime::Clock& clock, const boost::asio::any_io_executor& ex, runtime::Duration d) {
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;
  auto timer = clock.arm(ex, clock.now() + d, [&] {
    std::lock_guard lk(m);
    fired = true;
    cv.notify_all();
  });
  std::unique_lock lk(m);
  cv.wait(lk, [&] { return fired; });
}

}  // namespace

struct StopRequest {
  StopRequest(std::optional<runtime::oneshot::Sender<bool>> r, bool e) : reply(std::move(r)), from_error(e) {}
  std::optional<runtime::oneshot::Sender<bool>> reply;
  bool from_error = false;
};

struct AudioStream::Control {
  std::mutex m;
  std::condition_variable cv;
  std::deque<StopRequest> queue;
  int senders = 0;
  bool receiver_gone = false;

  bool send(StopRequest r) {
    std::lock_guard lk(m);
    if (receiver_gone) return false;
    queue.push_back(std::move(r));
    cv.notify_all();
    return true;
  }
  // The next request, or nothing once every sender is gone.
  std::optional<StopRequest> recv() {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return !queue.empty() || senders == 0; });
    if (queue.empty()) return std::nullopt;
    auto r = std::move(queue.front());
    queue.pop_front();
    return r;
  }
  void close_receiver() {
    std::lock_guard lk(m);
    receiver_gone = true;
    queue.clear();
  }
};

namespace {

// A sender of the control channel; the channel closes when the last one goes.
class ControlSender {
 public:
  explicit ControlSender(std::shared_ptr<AudioStream::Control> c) : c_(std::move(c)) { attach(); }
  ControlSender(const ControlSender& o) : c_(o.c_) { attach(); }
  ControlSender& operator=(const ControlSender&) = delete;
  ~ControlSender() {
    std::lock_guard lk(c_->m);
    --c_->senders;
    c_->cv.notify_all();
  }
  bool send(StopRequest r) const { return c_->send(std::move(r)); }

 private:
  void attach() {
    std::lock_guard lk(c_->m);
    ++c_->senders;
  }
  std::shared_ptr<AudioStream::Control> c_;
};

}  // namespace

struct AudioStream::Thread {
  std::mutex m;
  std::optional<std::thread> handle;
  std::atomic<bool> done{false};
  ~Thread() {
    if (handle && handle->joinable()) handle->detach();  // it ends on its own once told to stop
  }
};

std::vector<float> audio_to_mono(std::span<const float> samples, std::uint16_t channels) {
  std::vector<float> out;
  if (samples.empty()) return out;
  const std::size_t n = std::max<std::uint16_t>(1, channels);
  if (n == 1) return std::vector<float>(samples.begin(), samples.end());
  out.reserve((samples.size() + n - 1) / n);
  for (std::size_t at = 0; at < samples.size(); at += n) {
    float sum = 0;
    const std::size_t end = std::min(samples.size(), at + n);
    for (std::size_t i = at; i < end; ++i) sum += samples[i];
    out.push_back(sum / static_cast<float>(n));
  }
  return out;
}

std::vector<float> block_to_f32(const dravel::SampleBlock& b) {
  std::vector<float> out(b.count);
  auto conv = [&](const auto* p, float scale) {
    for (std::size_t i = 0; i < b.count; ++i) out[i] = static_cast<float>(p[i]) * scale;
  };
  switch (b.kind) {
    case dravel::SampleKind::i8:
      conv(static_cast<const std::int8_t*>(b.data), 1.0f / 128.0f);
      break;
    case dravel::SampleKind::i16:
      conv(static_cast<const std::int16_t*>(b.data), 1.0f / 32768.0f);
      break;
    case dravel::SampleKind::i32:
      conv(static_cast<const std::int32_t*>(b.data), 1.0f / 2147483648.0f);
      break;
    case dravel::SampleKind::f32:
      std::copy_n(static_cast<const float*>(b.data), b.count, out.begin());
      break;
    default:
      out.clear();
      break;
  }
  return out;
}

std::optional<dravel::DeviceConfig> choose_config(std::span<const dravel::ConfigRange> ranges) {
  const dravel::ConfigRange* best = nullptr;
  for (const auto& r : ranges) {
    if (!best || r.max_sample_rate > best->max_sample_rate ||
        (r.max_sample_rate == best->max_sample_rate && r.channels >= best->channels)) {
      best = &r;
    }
  }
  if (!best) return std::nullopt;
  return best->at_max_rate();
}

std::expected<DeviceSelection, AudioError> get_device_and_config(const AudioDevice& device) {
  const std::string lookup = device.name;
  const bool sck = system_audio_source(device);
  auto not_found = [&] {
    return std::unexpected(audio_error(AudioErrorKind::device, fmt::format("Audio device not found: {}", lookup)));
  };
  const bool input = device.device_type == DeviceType::Input;
  const auto host = dravel::host(input ? HostKind::Device : HostKind::SystemAudio);
  std::optional<dravel::HostDevice> found;
  auto candidates = dravel::host_devices(host);
  if (!candidates) return not_found();
  if (!input && device.name == kSystemAudioName) {
    for (const auto& d : *candidates) {
      if (!dravel::device_supports_input(host, d)) continue;
      auto name = dravel::host_device_name(host, d);
      log::debug(kTarget, "System Audio: trying SCK display '{}' as anchor", name.value_or("?"));
      if (dravel::supported_input_configs(host, d)) {
        found = d;
        break;
      }
    }
  } else {
    for (const auto& d : *candidates) {
      if (!dravel::device_supports_input(host, d)) continue;
      auto name = dravel::host_device_name(host, d);
      if (name && *name == lookup) {
        found = d;
        break;
      }
    }
  }
  if (!found) return not_found();
  auto ranges =
      (input || sck) ? dravel::supported_input_configs(host, *found) : dravel::supported_output_configs(host, *found);
  if (!ranges) return std::unexpected(audio_error(AudioErrorKind::device, ranges.error().to_string()));
  auto config = choose_config(*ranges);
  if (!config) {
    return std::unexpected(audio_error(AudioErrorKind::device, (input || sck)
                                                                   ? "No supported input configurations found"
                                                                   : "No supported output configurations found"));
  }
  return DeviceSelection{host, *found, *config};
}

namespace {

struct ThreadArgs {
  dravel::AudioHost host;
  dravel::HostDevice device;
  dravel::DeviceConfig config;
  bool voice_processing = false;
  std::string name;
  runtime::broadcast::Sender<SampleBuffer> tx;
  std::shared_ptr<AudioStream::Control> control;
  std::shared_ptr<std::atomic<bool>> disconnected;
  std::weak_ptr<std::atomic<bool>> is_running;
  std::shared_ptr<runtime::Clock> clock;
  boost::asio::any_io_executor executor;
  std::shared_ptr<AudioStream::Thread> thread;
};

std::expected<std::unique_ptr<dravel::HostStream>, std::string> open_stream(const ThreadArgs& a,
                                                                            const dravel::DeviceConfig& cfg,
                                                                            const ControlSender& error_tx) {
  using K = dravel::SampleKind;
  if (cfg.sample_kind != K::i8 && cfg.sample_kind != K::i16 && cfg.sample_kind != K::i32 && cfg.sample_kind != K::f32) {
    return std::unexpected(fmt::format("unsupported sample format: {}", dravel::sample_kind_name(cfg.sample_kind)));
  }
  const std::uint16_t channels = cfg.channels;
  auto data = [tx = a.tx, channels](const dravel::SampleBlock& block, const dravel::InputTimestamps&) {
    auto mono = audio_to_mono(block_to_f32(block), channels);
    (void)tx.send(std::make_shared<const std::vector<float>>(std::move(mono)));  // no receiver: dropped
  };
  auto error = [error_tx, disconnected = a.disconnected, running = a.is_running,
                name = a.name](const dravel::StreamRuntimeError& e) {
    const std::string text = e.to_string();
    auto stop = [&] {
      std::optional<runtime::oneshot::Sender<bool>> reply;
      reply.emplace(runtime::oneshot::channel<bool>().first);
      if (!error_tx.send(StopRequest(std::move(reply), true))) {
        log::warn(kTarget, "stream control channel closed for {}, stream already stopping", name);
      }
      disconnected->store(true);
    };
    if (text.find("The requested device is no longer available") != std::string::npos) {
      log::warn(kTarget, "audio device {} disconnected. stopping recording.", name);
      stop();
      return;
    }
    log::error(kTarget, "an error occurred on the audio stream: {}", text);
    if (text.find("device is no longer valid") != std::string::npos) {
      log::warn(kTarget, "audio device disconnected. stopping recording.");
      if (auto flag = running.lock()) flag->store(false);
      // The stream cannot deliver any more: end it too, so the recording loop sees it.
      stop();
    }
  };
  auto s = dravel::create_input_stream(a.host, a.device, {cfg.channels, cfg.sample_rate, std::nullopt}, cfg.sample_kind,
                                       std::move(data), std::move(error));
  if (!s) return std::unexpected(s.error().to_string());
  return std::move(*s);
}

void stream_thread_body(ThreadArgs a) {
  std::unique_ptr<dravel::HostStream> stream;
  {
    ControlSender error_tx(a.control);
    auto first = open_stream(a, a.config, error_tx);
    bool vp = a.voice_processing;
    if (first) {
      stream = std::move(*first);
    } else if (config_rejection(first.error())) {
      log::warn(kTarget, "primary input config rejected for {} ({}), retrying with default_input_config", a.name,
                first.error());
      auto def = dravel::default_input_config(a.host, a.device);
      if (!def) {
        log::error(kTarget, "could not get default_input_config for {}: {} (primary: {})", a.name,
                   def.error().to_string(), first.error());
      } else if (auto again = open_stream(a, *def, error_tx); again) {
        stream = std::move(*again);
      } else {
        log::error(kTarget, "default_input_config also rejected for {}: {} (primary: {})", a.name, again.error(),
                   first.error());
      }
    } else if (vp) {
      log::warn(kTarget,
                log::Fields{{"device", a.name},
                            {"rate", a.config.sample_rate},
                            {"channels", a.config.channels},
                            {"format", dravel::sample_kind_name(a.config.sample_kind)}},
                "VoiceProcessingIO stream creation failed ({}); retrying with HAL (VPIO disabled)", first.error());
      vp = false;
      if (auto again = open_stream(a, a.config, error_tx); again) {
        stream = std::move(*again);
      } else {
        log::error(kTarget, "HAL fallback also failed for {} after VPIO error: {} (VPIO error: {})", a.name,
                   again.error(), first.error());
      }
    } else {
      log::error(kTarget, "Failed to build input stream: {}", first.error());
    }
    if (stream) {
      if (auto p = stream->play(); !p) {
        log::error(kTarget, "failed to play stream for {}: {}", a.name, p.error().to_string());
        stream.reset();
      } else if (vp) {
        log::info(kTarget, log::Fields{{"device", a.name}},
                  "vistrel-audio: VoiceProcessingIO microphone capture running (AEC initialized)");
      }
    }
  }
  std::optional<StopRequest> req;
  if (stream) {
    req = a.control->recv();  // nothing: every sender is gone
    if (req) {
      if (req->from_error) sleep_on(*a.clock, a.executor, kErrorStopDelay);
      (void)stream->pause();
    }
  }
  stream.reset();
  a.control->close_receiver();
  // Done before the reply, so that the stopper's join never waits on a thread that only returns.
  a.thread->done = true;
  if (req && req->reply) (void)req->reply->send(true);
}

}  // namespace

AudioStream::AudioStream(std::shared_ptr<const AudioDevice> device, runtime::broadcast::Sender<SampleBuffer> tx,
                         std::shared_ptr<Control> control, std::shared_ptr<Thread> thread,
                         std::shared_ptr<std::atomic<bool>> disconnected, std::uint32_t rate, std::uint16_t channels)
    : device_(std::move(device)),
      transmitter_(std::move(tx)),
      control_(std::move(control)),
      thread_(std::move(thread)),
      is_disconnected_(std::move(disconnected)),
      sample_rate_(rate),
      channels_(channels) {
  std::lock_guard lk(control_->m);
  ++control_->senders;  // the stream's own sender
}

AudioStream::~AudioStream() {
  (void)control_->send(StopRequest(std::nullopt, false));
  is_disconnected_->store(true);
  std::lock_guard lk(control_->m);
  --control_->senders;
  control_->cv.notify_all();
}

boost::asio::awaitable<std::expected<std::shared_ptr<AudioStream>, AudioError>> AudioStream::create(
    AudioDevice device, std::shared_ptr<std::atomic<bool>> is_running, StreamOptions options) {
  auto lookup = [&device, &options]() -> std::expected<std::pair<DeviceSelection, bool>, AudioError> {
    auto sel = get_device_and_config(device);
    if (!sel) return std::unexpected(std::move(sel).error());
    bool vp = false;
    if (options.voice_processing && device.device_type == DeviceType::Input) {
      if (is_default_input_device(device)) {
        vp = true;
        log::info(kTarget, log::Fields{{"device", device.name}},
                  "vistrel-audio: enabling VoiceProcessingIO (AEC) on default microphone");
        auto def = dravel::default_input_config(sel->host, sel->device);
        if (!def) {
          return std::unexpected(audio_error(AudioErrorKind::device,
                                             fmt::format("could not get default input config for VoiceProcessingIO "
                                                         "on {}: {}",
                                                         format_audio_device(device), def.error().to_string())));
        }
        if (def->sample_rate != sel->config.sample_rate) {
          log::info(
              kTarget,
              log::Fields{
                  {"device", device.name}, {"original_rate", sel->config.sample_rate}, {"vpio_rate", def->sample_rate}},
              "vistrel-audio: VPIO config rate differs from originally-picked config; using hardware native "
              "rate");
        }
        sel->config = *def;
        log::info(kTarget,
                  log::Fields{{"device", device.name}, {"sample_rate", def->sample_rate}, {"channels", def->channels}},
                  "vistrel-audio: using default input config for VoiceProcessingIO");
      } else {
        log::info(kTarget, log::Fields{{"device", device.name}},
                  "vistrel-audio: macOS VPIO requested but using HAL (only system default input supports "
                  "VoiceProcessingIO)");
      }
    }
    auto name = dravel::host_device_name(sel->host, sel->device);
    if (!name) return std::unexpected(audio_error(AudioErrorKind::device, name.error().to_string()));
    return std::pair{std::move(*sel), vp};
  };
  auto found = co_await runtime::spawn_blocking(lookup);
  if (!found) co_return std::unexpected(std::move(found).error());
  auto& [sel, vp] = *found;

  const auto ex = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = runtime::broadcast::channel<SampleBuffer>(kStreamChannelCapacity);
  auto control = std::make_shared<Control>();
  auto thread = std::make_shared<Thread>();
  auto disconnected = std::make_shared<std::atomic<bool>>(false);
  auto shared_device = std::make_shared<const AudioDevice>(device);
  ThreadArgs args{.host = sel.host,
                  .device = sel.device,
                  .config = sel.config,
                  .voice_processing = vp,
                  .name = device.name,
                  .tx = tx,
                  .control = control,
                  .disconnected = disconnected,
                  .is_running = is_running,
                  .clock = runtime::shared_clock_for(ex),
                  .executor = ex,
                  .thread = thread};
  auto stream = std::shared_ptr<AudioStream>(
      new AudioStream(shared_device, tx, control, thread, disconnected, sel.config.sample_rate, sel.config.channels));
  {
    std::lock_guard lk(thread->m);
    thread->handle.emplace([args = std::move(args)]() mutable {
      pthread_setname_np(pthread_self(), "audio-stream");
      stream_thread_body(std::move(args));
    });
  }
  co_return stream;
}

boost::asio::awaitable<void> AudioStream::stop() {
  is_disconnected_->store(true);
  auto [reply_tx, reply_rx] = runtime::oneshot::channel<bool>();
  std::optional<runtime::oneshot::Sender<bool>> reply;
  reply.emplace(std::move(reply_tx));
  const auto start = co_await runtime::now();
  // A device layer that hangs in pause or release never answers: the answer and the thread's
  // end share one limit, so stop always returns.
  if (control_->send(StopRequest(std::move(reply), false))) {
    (void)co_await runtime::timeout(kStreamJoinLimit, reply_rx.recv());
  }
  std::optional<std::thread> handle;
  {
    std::lock_guard lk(thread_->m);
    handle.swap(thread_->handle);
  }
  if (!handle) co_return;
  for (;;) {
    if (thread_->done) {
      handle->join();
      co_return;
    }
    if (co_await runtime::now() - start >= kStreamJoinLimit) {
      log::warn(kTarget, "audio stream thread did not exit within 3s; aborting (potential dravel/CoreAudio wedge)");
      handle->detach();
      co_return;
    }
    co_await runtime::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vistrel::audio

namespace vistrel::audio {

AudioStream::Fed AudioStream::fed(AudioDevice device, std::uint32_t sample_rate) {
  auto [tx, rx] = runtime::broadcast::channel<SampleBuffer>(kStreamChannelCapacity);
  auto control = std::make_shared<Control>();
  control->close_receiver();  // no thread to tell
  auto stream = std::shared_ptr<AudioStream>(
      new AudioStream(std::make_shared<const AudioDevice>(std::move(device)), tx, std::move(control),
                      std::make_shared<Thread>(), std::make_shared<std::atomic<bool>>(false), sample_rate, 1));
  return Fed{std::move(stream), std::move(tx)};
}

}  // namespace vistrel::audio
