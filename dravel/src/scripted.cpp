#include "vistrel/dravel/scripted.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backends.hpp"

namespace vistrel::dravel {
namespace {

using nlohmann::json;

DravelError parse_error(const std::string& text) {
  if (text == "device_not_available") return DravelError::of(DravelErrorKind::DeviceNotAvailable);
  if (text == "unsupported_stream_type") return DravelError::of(DravelErrorKind::UnsupportedStreamType);
  if (text == "stream_config_not_supported") return DravelError::of(DravelErrorKind::StreamConfigNotSupported);
  return DravelError::backend(text);
}

std::optional<std::string> opt_string(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

struct Device {
  HostDevice key;
  std::string name;
  std::optional<std::string> name_error, input_error, default_config_error, play_error, list_skip;
  std::vector<ConfigRange> input, output;
  std::optional<DeviceConfig> default_config;
  std::vector<std::string> open_errors;  // consumed one per build
  double tone_freq = 440.0, tone_amp = 0.0;
  std::vector<float> wav;  // mono, at wav_rate
  std::uint32_t wav_rate = 0;
  std::uint32_t block_frames = 480;
  std::vector<std::pair<int, std::string>> errors;  // at_ms, error
};

std::vector<ConfigRange> parse_ranges(const json& j) {
  std::vector<ConfigRange> out;
  if (!j.is_array()) return out;
  for (const auto& r : j) {
    ConfigRange c;
    c.channels = r.value("channels", std::uint16_t{1});
    c.min_sample_rate = r.value("min_rate", 48000u);
    c.max_sample_rate = r.value("max_rate", c.min_sample_rate);
    c.sample_kind = parse_sample_kind(r.value("kind", std::string("f32"))).value_or(SampleKind::f32);
    if (auto b = r.find("buffer"); b != r.end() && b->is_array() && b->size() == 2) {
      c.buffer_sizes.frames = std::pair{(*b)[0].get<std::uint32_t>(), (*b)[1].get<std::uint32_t>()};
    }
    out.push_back(c);
  }
  return out;
}

// 16-bit PCM or 32-bit float WAV, down-mixed to mono.
std::expected<std::pair<std::vector<float>, std::uint32_t>, std::string> read_wav(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + p.string());
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u16 = [&](std::size_t at) { return std::uint16_t(std::uint8_t(b[at]) | (std::uint8_t(b[at + 1]) << 8)); };
  auto u32 = [&](std::size_t at) { return std::uint32_t(u16(at)) | (std::uint32_t(u16(at + 2)) << 16); };
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
    return std::unexpected("not a WAV file: " + p.string());
  }
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::string id = b.substr(at, 4);
    const std::uint32_t size = u32(at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt " && body + 16 <= b.size()) {
      format = u16(body);
      channels = u16(body + 2);
      rate = u32(body + 4);
      bits = u16(body + 14);
    } else if (id == "data" && channels > 0) {
      const std::size_t end = std::min<std::size_t>(b.size(), body + size);
      std::vector<float> out;
      const std::size_t frame = channels * (bits / 8u);
      for (std::size_t f = body; f + frame <= end; f += frame) {
        float sum = 0;
        for (std::uint16_t c = 0; c < channels; ++c) {
          const std::size_t s = f + c * (bits / 8u);
          if (format == 3 && bits == 32) {
            float v;
            std::memcpy(&v, b.data() + s, 4);
            sum += v;
          } else if (bits == 16) {
            sum += static_cast<float>(static_cast<std::int16_t>(u16(s))) / 32768.0f;
          }
        }
        out.push_back(sum / channels);
      }
      return std::pair{std::move(out), rate};
    }
    at = body + size + (size & 1);
  }
  return std::unexpected("no audio data in " + p.string());
}

std::expected<Device, std::string> parse_device(const json& j, const std::filesystem::path& base) {
  Device d;
  d.key.id = j.value("id", std::string());
  d.key.host = j.value("host", std::string("device")) == "system_audio" ? HostKind::SystemAudio : HostKind::Device;
  d.name = j.value("name", d.key.id);
  d.name_error = opt_string(j, "name_error");
  d.input_error = opt_string(j, "input_error");
  d.default_config_error = opt_string(j, "default_config_error");
  d.play_error = opt_string(j, "play_error");
  d.input = parse_ranges(j.value("input", json::array()));
  d.output = parse_ranges(j.value("output", json::array()));
  if (auto c = j.find("default_input_config"); c != j.end() && c->is_object()) {
    d.default_config = DeviceConfig{c->value("channels", std::uint16_t{1}),
                                    c->value("rate", 48000u),
                                    {},
                                    parse_sample_kind(c->value("kind", std::string("f32"))).value_or(SampleKind::f32)};
  }
  if (auto e = j.find("open_errors"); e != j.end() && e->is_array()) {
    for (const auto& s : *e) d.open_errors.push_back(s.get<std::string>());
  }
  if (auto t = j.find("tone"); t != j.end() && t->is_object()) {
    d.tone_freq = t->value("freq", 440.0);
    d.tone_amp = t->value("amp", 0.5);
  }
  if (auto w = opt_string(j, "wav")) {
    std::filesystem::path p(*w);
    if (p.is_relative()) p = base / p;
    auto wav = read_wav(p);
    if (!wav) return std::unexpected(wav.error());
    d.wav = std::move(wav->first);
    d.wav_rate = wav->second;
  }
  d.block_frames = j.value("block_frames", 480u);
  if (auto e = j.find("errors"); e != j.end() && e->is_array()) {
    for (const auto& x : *e) d.errors.emplace_back(x.value("at_ms", 0), x.value("error", std::string()));
  }
  return d;
}

// Writes one sample of `kind` from a float.
void put_sample(std::vector<unsigned char>& out, SampleKind kind, float v) {
  auto push = [&](const auto x) {
    const auto* p = reinterpret_cast<const unsigned char*>(&x);
    out.insert(out.end(), p, p + sizeof x);
  };
  const float c = std::clamp(v, -1.0f, 1.0f);
  switch (kind) {
    case SampleKind::i8:
      push(static_cast<std::int8_t>(std::lrint(c * 127.0f)));
      break;
    case SampleKind::i16:
      push(static_cast<std::int16_t>(std::lrint(c * 32767.0f)));
      break;
    case SampleKind::i32:
      push(static_cast<std::int32_t>(std::llrint(static_cast<double>(c) * 2147483647.0)));
      break;
    case SampleKind::f64:
      push(static_cast<double>(v));
      break;
    default:
      push(v);
      break;
  }
}

struct StreamState {
  std::mutex mutex;
  bool playing = false;
  bool dropped = false;
  std::shared_ptr<runtime::Clock> clock;
  boost::asio::any_io_executor executor;
  std::shared_ptr<runtime::TimerHandle> block_timer;
  std::vector<std::shared_ptr<runtime::TimerHandle>> error_timers;
  DataCallback data;
  ErrorCallback error;
  const Device* device = nullptr;
  StreamSettings settings;
  SampleKind kind = SampleKind::f32;
  std::uint64_t frame = 0;  // next frame to deliver
  std::vector<unsigned char> buf;
};

class ScriptedBackend;

class ScriptedStream final : public HostStream {
 public:
  explicit ScriptedStream(std::shared_ptr<StreamState> st, ScriptedBackend* owner)
      : st_(std::move(st)), owner_(owner) {}
  ~ScriptedStream() override;
  std::expected<void, PlayPauseError> play() override;
  std::expected<void, PlayPauseError> pause() override;

 private:
  std::shared_ptr<StreamState> st_;
  ScriptedBackend* owner_;
};

void deliver(const std::weak_ptr<StreamState>& weak);

void arm_next_block(const std::shared_ptr<StreamState>& st) {
  const auto period = std::chrono::nanoseconds(
      static_cast<std::int64_t>(1e9 * st->device->block_frames / std::max<std::uint32_t>(1, st->settings.sample_rate)));
  std::weak_ptr<StreamState> weak = st;
  st->block_timer = st->clock->arm(st->executor, st->clock->now() + period, [weak] { deliver(weak); });
}

void deliver(const std::weak_ptr<StreamState>& weak) {
  auto st = weak.lock();
  if (!st) return;
  std::lock_guard lk(st->mutex);
  if (!st->playing || st->dropped) return;
  const Device& d = *st->device;
  const std::uint32_t rate = std::max<std::uint32_t>(1, st->settings.sample_rate);
  const std::uint16_t ch = std::max<std::uint16_t>(1, st->settings.channels);
  st->buf.clear();
  for (std::uint32_t i = 0; i < d.block_frames; ++i) {
    const std::uint64_t n = st->frame + i;
    float v = 0;
    if (!d.wav.empty()) {
      // The file at its own rate, looped, picked by the nearest sample.
      const auto at = static_cast<std::size_t>(static_cast<double>(n) * d.wav_rate / rate) % d.wav.size();
      v = d.wav[at];
    } else {
      v = static_cast<float>(d.tone_amp * std::sin(2 * std::numbers::pi * d.tone_freq * static_cast<double>(n) / rate));
    }
    for (std::uint16_t c = 0; c < ch; ++c) put_sample(st->buf, st->kind, v);
  }
  const auto now = st->clock->now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  InputTimestamps ts;
  ts.callback = {secs.count(), static_cast<std::uint32_t>((now - secs).count())};
  ts.capture = ts.callback;
  st->frame += d.block_frames;
  SampleBlock block{st->buf.data(), static_cast<std::size_t>(d.block_frames) * ch, st->kind};
  if (st->data) st->data(block, ts);
  arm_next_block(st);
}

class ScriptedBackend final : public Backend {
 public:
  ScriptedBackend(std::vector<Device> devices, std::optional<std::string> list_error,
                  std::optional<std::string> default_input, std::optional<std::string> default_output,
                  ScriptedOptions options)
      : devices_(std::move(devices)),
        list_error_(std::move(list_error)),
        default_input_(std::move(default_input)),
        default_output_(std::move(default_output)) {
    if (options.clock && options.executor) {
      clock_ = options.clock;
      executor_ = options.executor;
    } else {
      clock_ = options.clock ? options.clock : runtime::real_clock();
      own_ = std::make_unique<Own>();
      executor_ = own_->io.get_executor();
      own_->thread = std::thread([this] { own_->io.run(); });
    }
  }
  ~ScriptedBackend() override {
    if (own_) {
      own_->guard.reset();
      own_->io.stop();
      own_->thread.join();
    }
  }

  std::expected<std::vector<HostDevice>, DeviceListError> devices(HostKind host) override {
    std::lock_guard lk(mutex_);
    ++stats_.device_lists;
    if (list_error_) return std::unexpected(parse_error(*list_error_));
    std::vector<HostDevice> out;
    for (const auto& d : devices_) {
      if (d.key.host == host) out.push_back(d.key);
    }
    return out;
  }
  std::optional<HostDevice> default_input_device(HostKind host) override { return default_of(host, default_input_); }
  std::optional<HostDevice> default_output_device(HostKind host) override {
    if (host == HostKind::SystemAudio) return std::nullopt;
    return default_of(host, default_output_);
  }
  std::expected<std::string, NameQueryError> device_name(const HostDevice& device) override {
    const Device* d = find(device);
    if (!d) return std::unexpected(DravelError::backend("no such device"));
    if (d->name_error) return std::unexpected(parse_error(*d->name_error));
    return d->name;
  }
  std::expected<std::vector<ConfigRange>, ConfigQueryError> supported_input_configs(const HostDevice& device) override {
    const Device* d = find(device);
    if (!d) return std::unexpected(DravelError::backend("no such device"));
    if (d->input_error) return std::unexpected(parse_error(*d->input_error));
    return d->input;
  }
  std::expected<std::vector<ConfigRange>, ConfigQueryError> supported_output_configs(
      const HostDevice& device) override {
    const Device* d = find(device);
    if (!d) return std::unexpected(DravelError::backend("no such device"));
    return d->output;
  }
  std::expected<DeviceConfig, DefaultConfigError> default_input_config(const HostDevice& device) override {
    const Device* d = find(device);
    if (!d) return std::unexpected(DravelError::of(DravelErrorKind::DeviceNotAvailable));
    if (d->default_config_error) return std::unexpected(parse_error(*d->default_config_error));
    if (d->default_config) return *d->default_config;
    if (d->input.empty()) return std::unexpected(DravelError::of(DravelErrorKind::UnsupportedStreamType));
    return d->input.front().at_max_rate();
  }
  std::expected<std::unique_ptr<HostStream>, StreamBuildError> create_input_stream(const HostDevice& device,
                                                                                   const StreamSettings& settings,
                                                                                   SampleKind kind, DataCallback data,
                                                                                   ErrorCallback error) override {
    std::lock_guard lk(mutex_);
    ++stats_.builds;
    Device* d = find_mut(device);
    if (!d) return std::unexpected(DravelError::of(DravelErrorKind::DeviceNotAvailable));
    if (!d->open_errors.empty()) {
      auto e = parse_error(d->open_errors.front());
      d->open_errors.erase(d->open_errors.begin());
      return std::unexpected(std::move(e));
    }
    auto st = std::make_shared<StreamState>();
    st->clock = clock_;
    st->executor = executor_;
    st->data = std::move(data);
    st->error = std::move(error);
    st->device = d;
    st->settings = settings;
    st->kind = kind;
    return std::make_unique<ScriptedStream>(std::move(st), this);
  }

  void count_pause() {
    std::lock_guard lk(mutex_);
    ++stats_.pauses;
  }
  ScriptedStats stats() const {
    std::lock_guard lk(mutex_);
    return stats_;
  }

 private:
  struct Own {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread;
  };

  std::optional<HostDevice> default_of(HostKind host, const std::optional<std::string>& id) {
    if (!id) {
      // The system-audio host's default input is its first device.
      if (host == HostKind::SystemAudio) {
        for (const auto& d : devices_) {
          if (d.key.host == host) return HostDevice{host, d.key.id, true};
        }
      }
      return std::nullopt;
    }
    for (const auto& d : devices_) {
      if (d.key.host == host && d.key.id == *id) return HostDevice{host, d.key.id, true};
    }
    return std::nullopt;
  }
  const Device* find(const HostDevice& k) const {
    for (const auto& d : devices_) {
      if (d.key.host == k.host && d.key.id == k.id) return &d;
    }
    return nullptr;
  }
  Device* find_mut(const HostDevice& k) { return const_cast<Device*>(find(k)); }

  std::vector<Device> devices_;
  std::optional<std::string> list_error_, default_input_, default_output_;
  std::shared_ptr<runtime::Clock> clock_;
  boost::asio::any_io_executor executor_;
  std::unique_ptr<Own> own_;
  mutable std::mutex mutex_;
  ScriptedStats stats_;
};

ScriptedStream::~ScriptedStream() {
  std::lock_guard lk(st_->mutex);
  st_->dropped = true;
  st_->playing = false;
  if (st_->block_timer) st_->block_timer->cancel();
  for (auto& t : st_->error_timers) t->cancel();
}

std::expected<void, PlayPauseError> ScriptedStream::play() {
  std::lock_guard lk(st_->mutex);
  if (st_->device->play_error) return std::unexpected(DravelError::backend(*st_->device->play_error));
  if (st_->playing) return {};
  st_->playing = true;
  arm_next_block(st_);
  std::weak_ptr<StreamState> weak = st_;
  for (const auto& [at_ms, text] : st_->device->errors) {
    auto e = parse_error(text);
    st_->error_timers.push_back(
        st_->clock->arm(st_->executor, st_->clock->now() + std::chrono::milliseconds(at_ms), [weak, e] {
          auto st = weak.lock();
          if (!st) return;
          std::lock_guard lk2(st->mutex);
          if (st->dropped) return;
          if (st->error) st->error(e);
        }));
  }
  return {};
}

std::expected<void, PlayPauseError> ScriptedStream::pause() {
  owner_->count_pause();
  std::lock_guard lk(st_->mutex);
  st_->playing = false;
  if (st_->block_timer) st_->block_timer->cancel();
  return {};
}

class FailingBackend final : public Backend {
 public:
  explicit FailingBackend(std::string reason) : reason_(std::move(reason)) {}
  std::expected<std::vector<HostDevice>, DeviceListError> devices(HostKind) override { return fail(); }
  std::optional<HostDevice> default_input_device(HostKind) override { return std::nullopt; }
  std::optional<HostDevice> default_output_device(HostKind) override { return std::nullopt; }
  std::expected<std::string, NameQueryError> device_name(const HostDevice&) override { return fail(); }
  std::expected<std::vector<ConfigRange>, ConfigQueryError> supported_input_configs(const HostDevice&) override {
    return fail();
  }
  std::expected<std::vector<ConfigRange>, ConfigQueryError> supported_output_configs(const HostDevice&) override {
    return fail();
  }
  std::expected<DeviceConfig, DefaultConfigError> default_input_config(const HostDevice&) override { return fail(); }
  std::expected<std::unique_ptr<HostStream>, StreamBuildError> create_input_stream(const HostDevice&,
                                                                                   const StreamSettings&, SampleKind,
                                                                                   DataCallback,
                                                                                   ErrorCallback) override {
    return fail();
  }

 private:
  std::unexpected<DravelError> fail() const { return std::unexpected(DravelError::backend(reason_)); }
  std::string reason_;
};

}  // namespace

std::expected<std::shared_ptr<Backend>, std::string> make_scripted_backend(std::string_view text,
                                                                           ScriptedOptions options) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::unexpected("scripted audio fixture is not a JSON object");
  std::vector<Device> devices;
  for (const auto& d : j.value("devices", json::array())) {
    auto dev = parse_device(d, options.base_dir);
    if (!dev) return std::unexpected(dev.error());
    devices.push_back(std::move(*dev));
  }
  return std::make_shared<ScriptedBackend>(std::move(devices), opt_string(j, "list_error"),
                                           opt_string(j, "default_input"), opt_string(j, "default_output"),
                                           std::move(options));
}

std::expected<std::shared_ptr<Backend>, std::string> make_scripted_backend_from_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::unexpected("cannot read the scripted audio fixture " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return make_scripted_backend(ss.str(), {.base_dir = std::filesystem::path(path).parent_path()});
}

std::shared_ptr<Backend> make_failing_backend(std::string reason) {
  return std::make_shared<FailingBackend>(std::move(reason));
}

ScriptedStats scripted_stats(const Backend& backend) {
  if (auto* s = dynamic_cast<const ScriptedBackend*>(&backend)) return s->stats();
  return {};
}

}  // namespace vistrel::dravel
