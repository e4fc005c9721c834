// audio-probe --list: the recordable devices, defaults and the system-audio host's sources.
// audio-probe --record "<device>" --seconds N --out F.mp4: records the device, resamples to
// 16 kHz, writes a chunk file and prints what the WebRTC detector thought of it.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "vistrel/audio/core/device_list.hpp"
#include "vistrel/audio/core/stream.hpp"
#include "vistrel/audio/utils/audio/resample.hpp"
#include "vistrel/audio/utils/ffmpeg.hpp"
#include "vistrel/audio/vad/vad_engine.hpp"
#include "vistrel/runtime/runtime.hpp"
#include "vistrel/runtime/time.hpp"

using namespace vistrel;

namespace {

boost::asio::awaitable<int> list() {
  auto devices = co_await audio::list_audio_devices();
  if (!devices) {
    fmt::print(stderr, "error: {}\n", devices.error().message);
    co_return 1;
  }
  for (const auto& d : *devices) fmt::print("{}\n", audio::format_audio_device(d));
  auto def = audio::default_input_device();
  fmt::print("default input: {}\n", def ? audio::format_audio_device(*def) : def.error().message);
  co_return 0;
}

boost::asio::awaitable<int> record(std::string text, double seconds, std::string out) {
  auto device = audio::parse_audio_device(text);
  if (!device) {
    fmt::print(stderr, "error: {}\n", device.error().message);
    co_return 1;
  }
  auto stream = co_await audio::AudioStream::create(*device, nullptr);
  if (!stream) {
    fmt::print(stderr, "error: {}\n", stream.error().message);
    co_return 1;
  }
  auto rx = (*stream)->subscribe();
  std::vector<float> samples;
  const auto end = co_await runtime::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (co_await runtime::now() < end) {
    auto b = co_await runtime::timeout(std::chrono::milliseconds(200), rx.recv());
    if (b && *b) samples.insert(samples.end(), (**b)->begin(), (**b)->end());
  }
  const bool lost = (*stream)->is_disconnected();
  co_await (*stream)->stop();
  const auto rate = (*stream)->sample_rate();
  fmt::print("recorded {} samples at {} Hz from {}{}\n", samples.size(), rate, audio::format_audio_device(*device),
             lost ? " (device lost)" : "");
  std::vector<float> at16k = samples;
  if (rate != audio::kTargetSampleRate) {
    auto r = audio::resample_audio(samples, rate);
    if (!r) {
      fmt::print(stderr, "error: {}\n", r.error().message);
      co_return 1;
    }
    at16k = std::move(*r);
  }
  auto enc = audio::encode_audio_chunk(at16k, audio::kTargetSampleRate, out);
  if (!enc) {
    fmt::print(stderr, "error: {}\n", enc.error().message);
    co_return 1;
  }
  auto vad = audio::WebRtcVadEngine::create();
  int speech = 0, frames = 0;
  for (std::size_t at = 0; vad && at + 1600 <= at16k.size(); at += 1600, ++frames) {
    auto s = (*vad)->speech_status(std::span(at16k).subspan(at, 1600));
    speech += s && *s == audio::SpeechStatus::Speech;
  }
  fmt::print("wrote {} ({} samples at 16000 Hz); speech ratio {:.2f} ({} of {} frames)\n", out, at16k.size(),
             frames ? static_cast<double>(speech) / frames : 0.0, speech, frames);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Lists audio devices or records one into a 16 kHz chunk file"};
  bool do_list = false;
  std::string device, out = "audio-probe.mp4";
  double seconds = 5;
  cli.add_flag("--list", do_list, "list the devices");
  cli.add_option("--record", device, "device text, e.g. \"System Audio (output)\"");
  cli.add_option("--seconds", seconds, "how long to record")->check(CLI::Range(0.1, 3600.0));
  cli.add_option("--out", out, "chunk file to write");
  CLI11_PARSE(cli, argc, argv);
  if (!do_list && device.empty()) {
    std::fputs(cli.help().c_str(), stderr);
    return 2;
  }
  auto rt = runtime::Runtime::create();
  if (!rt) return 1;
  auto r = do_list ? (*rt)->block_on(list()) : (*rt)->block_on(record(device, seconds, out));
  return r ? *r : 1;
}
