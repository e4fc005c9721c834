#include "loop_hooks.hpp"

#include "vistrel/runtime/time.hpp"

namespace vistrel::audio {
namespace {

// Until the recording loop lands: reads the device's buffers and keeps nothing.
boost::asio::awaitable<void> placeholder_recording(RecordingTaskArgs args) {
  auto rx = args.stream->subscribe();
  while (!args.stream->is_disconnected()) {
    auto got = co_await rx.recv();
    if (!got && got.error().kind == runtime::ErrorKind::closed) break;
  }
}

boost::asio::awaitable<void> placeholder_handler(AudioHandlerArgs args) {
  while (auto segment = co_await args.segments->recv()) {
  }
}

}  // namespace

void install_loop_hooks(AudioManagerHooks& hooks) {
  hooks.spawn_recording = [](RecordingTaskArgs args) {
    return runtime::spawn("record_and_transcribe", placeholder_recording(std::move(args)));
  };
  hooks.spawn_audio_handler = [](AudioHandlerArgs args) {
    return runtime::spawn("audio_receiver_handler", placeholder_handler(std::move(args)));
  };
}

}  // namespace vistrel::audio
