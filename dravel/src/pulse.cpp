// PulseAudio backend: one threaded main loop and one context, made again when the server went
// away (the next query reconnects). The device host shows non-monitor sources as inputs and
// sinks as outputs, each named by its description; the system-audio host shows the sinks'
// monitors (the default sink's first) as stereo 48 kHz f32 inputs named by their sink. Streams
// record f32 at the asked rate and channels (the server converts) in 10 ms fragments.
#include <atomic>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include "backends.hpp"

namespace vistrel::dravel {
namespace {

constexpr std::uint32_t kSystemRate = 48000;
constexpr std::uint16_t kSystemChannels = 2;

struct SourceInfo {
  std::string name, description;
  bool monitor = false;
  std::string monitor_of;  // sink name
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
};
struct SinkInfo {
  std::string name, description, monitor_source;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
};
struct Snapshot {
  std::vector<SourceInfo> sources;
  std::vector<SinkInfo> sinks;
  std::string default_source, default_sink;
};

class Loop {
 public:
  Loop() : loop_(pa_threaded_mainloop_new()) {
    pa_threaded_mainloop_set_name(loop_, "vistrel-pulse");
    pa_threaded_mainloop_start(loop_);
  }
  ~Loop() {
    {
      Lock lk(*this);
      drop_context();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  struct Lock {
    explicit Lock(Loop& l) : l_(l) { pa_threaded_mainloop_lock(l_.loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(l_.loop_); }
    Loop& l_;
  };
  pa_threaded_mainloop* loop() { return loop_; }
  void wait() { pa_threaded_mainloop_wait(loop_); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // A ready context (under the lock), connecting again when needed.
  std::expected<pa_context*, DravelError> context() {
    if (ctx_ && pa_context_get_state(ctx_) == PA_CONTEXT_READY) return ctx_;
    drop_context();
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "vistrel");
    pa_context_set_state_callback(
        ctx_, [](pa_context*, void* self) { static_cast<Loop*>(self)->signal(); }, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      auto e = DravelError::backend(pa_strerror(pa_context_errno(ctx_)));
      drop_context();
      return std::unexpected(e);
    }
    for (;;) {
      const auto st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) return ctx_;
      if (!PA_CONTEXT_IS_GOOD(st)) {
        auto e = DravelError::backend(pa_strerror(pa_context_errno(ctx_)));
        drop_context();
        return std::unexpected(e);
      }
      wait();
    }
  }

 private:
  void drop_context() {
    if (!ctx_) return;
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }
  pa_threaded_mainloop* loop_;
  pa_context* ctx_ = nullptr;
};

// Runs an operation to its end (under the loop's lock).
bool finish(Loop& loop, pa_operation* op) {
  if (!op) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) loop.wait();
  pa_operation_unref(op);
  return true;
}

std::string str(const char* s) { return s ? s : ""; }

struct StreamCtx;

class PulseStream final : public HostStream {
 public:
  PulseStream(std::shared_ptr<Loop> loop, std::unique_ptr<StreamCtx> ctx);
  ~PulseStream() override;
  std::expected<void, PlayPauseError> play() override { return cork(false); }
  std::expected<void, PlayPauseError> pause() override { return cork(true); }

 private:
  std::expected<void, PlayPauseError> cork(bool on);
  std::shared_ptr<Loop> loop_;
  std::unique_ptr<StreamCtx> ctx_;
};

struct StreamCtx {
  Loop* loop = nullptr;
  pa_stream* stream = nullptr;
  DataCallback data;
  ErrorCallback error;
  std::uint16_t channels = 1;
  bool closing = false;   // our own disconnect
  bool reported = false;  // the loss was reported once
};

void on_read(pa_stream* s, std::size_t, void* user) {
  auto* c = static_cast<StreamCtx*>(user);
  const void* data = nullptr;
  std::size_t bytes = 0;
  while (pa_stream_readable_size(s) > 0) {
    if (pa_stream_peek(s, &data, &bytes) < 0) return;
    if (bytes == 0) return;
    if (data && c->data) {
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
      InputTimestamps ts;
      ts.callback = {secs.count(), static_cast<std::uint32_t>((now - secs).count())};
      pa_usec_t latency = 0;
      int negative = 0;
      ts.capture = ts.callback;
      if (pa_stream_get_latency(s, &latency, &negative) == 0 && !negative) {
        const auto cap = now - std::chrono::microseconds(latency);
        const auto cs = std::chrono::duration_cast<std::chrono::seconds>(cap);
        ts.capture = {cs.count(), static_cast<std::uint32_t>((cap - cs).count())};
      }
      c->data(SampleBlock{data, bytes / sizeof(float), SampleKind::f32}, ts);
    }
    pa_stream_drop(s);
  }
}

void on_state(pa_stream* s, void* user) {
  auto* c = static_cast<StreamCtx*>(user);
  const auto st = pa_stream_get_state(s);
  c->loop->signal();
  if ((st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) && !c->closing && !c->reported) {
    c->reported = true;
    if (c->error) c->error(DravelError::of(DravelErrorKind::DeviceNotAvailable));
  }
}

PulseStream::PulseStream(std::shared_ptr<Loop> loop, std::unique_ptr<StreamCtx> ctx)
    : loop_(std::move(loop)), ctx_(std::move(ctx)) {}

PulseStream::~PulseStream() {
  Loop::Lock lk(*loop_);
  ctx_->closing = true;
  pa_stream_set_read_callback(ctx_->stream, nullptr, nullptr);
  pa_stream_set_state_callback(ctx_->stream, nullptr, nullptr);
  pa_stream_disconnect(ctx_->stream);
  pa_stream_unref(ctx_->stream);
}

std::expected<void, PlayPauseError> PulseStream::cork(bool on) {
  Loop::Lock lk(*loop_);
  if (!PA_STREAM_IS_GOOD(pa_stream_get_state(ctx_->stream))) {
    return std::unexpected(DravelError::backend("stream is not connected"));
  }
  pa_operation* op = pa_stream_cork(
      ctx_->stream, on ? 1 : 0, [](pa_stream*, int, void* l) { static_cast<Loop*>(l)->signal(); }, loop_.get());
  if (!finish(*loop_, op)) return std::unexpected(DravelError::backend("cork failed"));
  return {};
}

class PulseBackend final : public Backend {
 public:
  PulseBackend() : loop_(std::make_shared<Loop>()) {}

  std::expected<std::vector<HostDevice>, DeviceListError> devices(HostKind host) override {
    auto snap = snapshot();
    if (!snap) return std::unexpected(snap.error());
    std::vector<HostDevice> out;
    if (host == HostKind::Device) {
      for (const auto& s : snap->sources) {
        if (!s.monitor) out.push_back({host, "source:" + s.name, false});
      }
      for (const auto& s : snap->sinks) out.push_back({host, "sink:" + s.name, false});
    } else {
      for (const auto& s : ordered_sinks(*snap)) out.push_back({host, s.monitor_source, false});
    }
    return out;
  }
  std::optional<HostDevice> default_input_device(HostKind host) override {
    auto snap = snapshot();
    if (!snap) return std::nullopt;
    if (host == HostKind::SystemAudio) {
      auto sinks = ordered_sinks(*snap);
      if (sinks.empty()) return std::nullopt;
      return HostDevice{host, sinks.front().monitor_source, true};
    }
    for (const auto& s : snap->sources) {
      if (s.name == snap->default_source && !s.monitor) return HostDevice{host, "source:" + s.name, true};
    }
    return std::nullopt;
  }
  std::optional<HostDevice> default_output_device(HostKind host) override {
    if (host == HostKind::SystemAudio) return std::nullopt;
    auto snap = snapshot();
    if (!snap) return std::nullopt;
    for (const auto& s : snap->sinks) {
      if (s.name == snap->default_sink) return HostDevice{host, "sink:" + s.name, true};
    }
    return std::nullopt;
  }
  std::expected<std::string, NameQueryError> device_name(const HostDevice& d) override {
    auto snap = snapshot();
    if (!snap) return std::unexpected(snap.error());
    if (d.host == HostKind::SystemAudio) {
      for (const auto& s : snap->sinks) {
        if (s.monitor_source == d.id) return s.description;
      }
    } else if (d.id.starts_with("source:")) {
      for (const auto& s : snap->sources) {
        if ("source:" + s.name == d.id) return s.description;
      }
    } else {
      for (const auto& s : snap->sinks) {
        if ("sink:" + s.name == d.id) return s.description;
      }
    }
    return std::unexpected(DravelError::backend("no such device: " + d.id));
  }
  std::expected<std::vector<ConfigRange>, ConfigQueryError> supported_input_configs(const HostDevice& d) override {
    auto snap = snapshot();
    if (!snap) return std::unexpected(snap.error());
    if (d.host == HostKind::SystemAudio) {
      for (const auto& s : snap->sinks) {
        if (s.monitor_source == d.id) return std::vector{system_range()};
      }
      return std::unexpected(DravelError::backend("no such device: " + d.id));
    }
    for (const auto& s : snap->sources) {
      if ("source:" + s.name == d.id) return std::vector{ConfigRange{s.channels, s.rate, s.rate, {}, SampleKind::f32}};
    }
    if (d.id.starts_with("sink:")) return std::vector<ConfigRange>{};
    return std::unexpected(DravelError::backend("no such device: " + d.id));
  }
  std::expected<std::vector<ConfigRange>, ConfigQueryError> supported_output_configs(const HostDevice& d) override {
    if (d.host == HostKind::SystemAudio) return std::vector<ConfigRange>{};
    auto snap = snapshot();
    if (!snap) return std::unexpected(snap.error());
    for (const auto& s : snap->sinks) {
      if ("sink:" + s.name == d.id) return std::vector{ConfigRange{s.channels, s.rate, s.rate, {}, SampleKind::f32}};
    }
    return std::vector<ConfigRange>{};
  }
  std::expected<DeviceConfig, DefaultConfigError> default_input_config(const HostDevice& d) override {
    auto ranges = supported_input_configs(d);
    if (!ranges) return std::unexpected(ranges.error());
    if (ranges->empty()) return std::unexpected(DravelError::of(DravelErrorKind::UnsupportedStreamType));
    return ranges->front().at_max_rate();
  }

  std::expected<std::unique_ptr<HostStream>, StreamBuildError> create_input_stream(const HostDevice& d,
                                                                                   const StreamSettings& settings,
                                                                                   SampleKind kind, DataCallback data,
                                                                                   ErrorCallback error) override {
    if (kind != SampleKind::f32) return std::unexpected(DravelError::of(DravelErrorKind::StreamConfigNotSupported));
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, settings.sample_rate, static_cast<std::uint8_t>(settings.channels)};
    if (!pa_sample_spec_valid(&spec)) {
      return std::unexpected(DravelError::of(DravelErrorKind::StreamConfigNotSupported));
    }
    std::string source = d.host == HostKind::SystemAudio ? d.id : d.id.substr(d.id.find(':') + 1);
    if (d.host == HostKind::Device && !d.id.starts_with("source:")) {
      return std::unexpected(DravelError::of(DravelErrorKind::DeviceNotAvailable));
    }
    Loop::Lock lk(*loop_);
    auto ctx = loop_->context();
    if (!ctx) return std::unexpected(ctx.error());
    auto sc = std::make_unique<StreamCtx>();
    sc->loop = loop_.get();
    sc->data = std::move(data);
    sc->error = std::move(error);
    sc->channels = settings.channels;
    sc->stream = pa_stream_new(*ctx, "vistrel capture", &spec, nullptr);
    if (!sc->stream) return std::unexpected(DravelError::backend(pa_strerror(pa_context_errno(*ctx))));
    pa_stream_set_read_callback(sc->stream, on_read, sc.get());
    pa_stream_set_state_callback(sc->stream, on_state, sc.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
    // A stream on the default source follows it; any other stays on its source and ends with it.
    const bool follow = d.follows_default;
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_START_CORKED |
                                                      (follow ? 0 : PA_STREAM_DONT_MOVE));
    if (pa_stream_connect_record(sc->stream, follow && d.host == HostKind::Device ? nullptr : source.c_str(), &attr,
                                 flags) < 0) {
      auto e = DravelError::backend(pa_strerror(pa_context_errno(*ctx)));
      pa_stream_unref(sc->stream);
      return std::unexpected(e);
    }
    for (;;) {
      const auto st = pa_stream_get_state(sc->stream);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) {
        const int err = pa_context_errno(*ctx);
        sc->closing = true;
        pa_stream_set_state_callback(sc->stream, nullptr, nullptr);
        pa_stream_set_read_callback(sc->stream, nullptr, nullptr);
        pa_stream_unref(sc->stream);
        if (err == PA_ERR_NOENTITY) return std::unexpected(DravelError::of(DravelErrorKind::DeviceNotAvailable));
        return std::unexpected(DravelError::backend(pa_strerror(err)));
      }
      loop_->wait();
    }
    return std::make_unique<PulseStream>(loop_, std::move(sc));
  }

 private:
  static ConfigRange system_range() { return {kSystemChannels, kSystemRate, kSystemRate, {}, SampleKind::f32}; }

  static std::vector<SinkInfo> ordered_sinks(const Snapshot& s) {
    std::vector<SinkInfo> out;
    for (const auto& k : s.sinks) {
      if (k.name == s.default_sink) out.push_back(k);
    }
    for (const auto& k : s.sinks) {
      if (k.name != s.default_sink) out.push_back(k);
    }
    return out;
  }

  std::expected<Snapshot, DravelError> snapshot() {
    Loop::Lock lk(*loop_);
    auto ctx = loop_->context();
    if (!ctx) return std::unexpected(ctx.error());
    struct Acc {
      Loop* loop;
      Snapshot snap;
    } acc{loop_.get(), {}};
    auto ok =
        finish(*loop_, pa_context_get_server_info(
                           *ctx,
                           [](pa_context*, const pa_server_info* i, void* u) {
                             auto* a = static_cast<Acc*>(u);
                             if (i) {
                               a->snap.default_source = str(i->default_source_name);
                               a->snap.default_sink = str(i->default_sink_name);
                             }
                             a->loop->signal();
                           },
                           &acc)) &&
        finish(*loop_, pa_context_get_source_info_list(
                           *ctx,
                           [](pa_context*, const pa_source_info* i, int eol, void* u) {
                             auto* a = static_cast<Acc*>(u);
                             if (eol == 0 && i) {
                               a->snap.sources.push_back({str(i->name), str(i->description),
                                                          i->monitor_of_sink != PA_INVALID_INDEX, "",
                                                          i->sample_spec.channels, i->sample_spec.rate});
                             }
                             a->loop->signal();
                           },
                           &acc)) &&
        finish(*loop_, pa_context_get_sink_info_list(
                           *ctx,
                           [](pa_context*, const pa_sink_info* i, int eol, void* u) {
                             auto* a = static_cast<Acc*>(u);
                             if (eol == 0 && i) {
                               a->snap.sinks.push_back({str(i->name), str(i->description), str(i->monitor_source_name),
                                                        i->sample_spec.channels, i->sample_spec.rate});
                             }
                             a->loop->signal();
                           },
                           &acc));
    if (!ok) return std::unexpected(DravelError::backend(pa_strerror(pa_context_errno(*ctx))));
    return std::move(acc.snap);
  }

  std::shared_ptr<Loop> loop_;
};

}  // namespace

std::shared_ptr<Backend> make_pulse_backend() { return std::make_shared<PulseBackend>(); }

}  // namespace vistrel::dravel
