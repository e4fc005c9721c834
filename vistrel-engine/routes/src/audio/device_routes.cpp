#include <set>
#include <string>
#include <vector>

#include "vistrel/audio/audio_manager/manager.hpp"
#include "vistrel/audio/core/device_list.hpp"
#include "vistrel/engine/api/body.hpp"
#include "vistrel/engine/api/records.hpp"
#include "vistrel/engine/api/response.hpp"
#include "vistrel/engine/routes/audio.hpp"
#include "vistrel/engine/server/app_state.hpp"
#include "vistrel/runtime/log.hpp"

namespace vistrel::engine::routes::audio_devices {

namespace {

using server::Request;
using server::Response;
using vistrel::audio::AudioDevice;

constexpr std::string_view kTarget = "vistrel_engine::routes::audio";
constexpr std::string_view kNoManager = "audio recording is not available in this process";

Response control_reply(std::uint16_t status, bool success, std::string message) {
  std::string out;
  api::write_json(out, api::AudioDeviceControlResponse{success, std::move(message)});
  return Response::json(status, std::move(out));
}

boost::asio::awaitable<Response> api_list_audio_devices(Request) {
  auto input = vistrel::audio::default_input_device();
  if (!input) co_return api::error_json_500("Failed to get default input device: " + input.error().to_string());
  auto output = co_await vistrel::audio::default_output_device();
  if (!output) co_return api::error_json_500("Failed to get default output device: " + output.error().to_string());
  auto devices = co_await vistrel::audio::list_audio_devices();
  if (!devices) co_return api::error_json_500("Failed to list audio devices: " + devices.error().to_string());
  if (devices->empty()) co_return api::error_json_with_status(404, "No audio devices found");
  std::vector<api::ListDeviceResponse> out;
  out.reserve(devices->size());
  for (const AudioDevice& d : *devices)
    out.push_back({vistrel::audio::format_audio_device(d), d == *input || d == *output});
  co_return api::record_into_response(out);
}

boost::asio::awaitable<Response> start_audio(Request req) {
  auto state = req.state<server::AppState>();
  if (!state || !state->audio_manager)
    co_return control_reply(500, false, std::string("Failed to start audio processing: ") + std::string(kNoManager));
  auto started = co_await state->audio_manager->start();
  if (!started) co_return control_reply(500, false, "Failed to start audio processing: " + started.error().to_string());
  co_return Response::empty(200);
}

boost::asio::awaitable<Response> stop_audio(Request req) {
  auto state = req.state<server::AppState>();
  if (!state || !state->audio_manager)
    co_return control_reply(500, false, std::string("Failed to stop audio processing: ") + std::string(kNoManager));
  // The manager's stop always completes (every device, the monitor and the handlers end).
  co_await state->audio_manager->stop();
  co_return Response::empty(200);
}

boost::asio::awaitable<Response> start_audio_device(Request req) {
  auto body = co_await api::read_json_body<api::AudioDeviceControlRequest>(req);
  if (!body) co_return body.error().into_response();
  auto state = req.state<server::AppState>();
  const std::string& name = body->device_name;
  if (!state || !state->audio_manager)
    co_return control_reply(500, false, "Failed to start recording device " + name + ": " + std::string(kNoManager));
  auto started = co_await state->audio_manager->resume_device(name);
  if (!started)
    co_return control_reply(500, false,
                            "Failed to start recording device " + name + ": " + started.error().to_string());
  co_return control_reply(200, true, "started device: " + name);
}

boost::asio::awaitable<Response> stop_audio_device(Request req) {
  auto body = co_await api::read_json_body<api::AudioDeviceControlRequest>(req);
  if (!body) co_return body.error().into_response();
  auto state = req.state<server::AppState>();
  const std::string& name = body->device_name;
  if (state && state->audio_manager) {
    // The pause is recorded before the device is stopped; a device layer that cannot stop a
    // device it does not know changes nothing for the client.
    auto paused = co_await state->audio_manager->pause_device(name);
    if (!paused) log::debug(kTarget, "pausing audio device {}: {}", name, paused.error().to_string());
  }
  co_return control_reply(200, true, "stopped recording audio device: " + name);
}

boost::asio::awaitable<Response> audio_device_status(Request req) {
  auto state = req.state<server::AppState>();
  if (state && state->audio_disabled) co_return Response::json(200, "[]");
  auto devices = co_await vistrel::audio::list_audio_devices();
  if (!devices) co_return api::error_json_500("Failed to list audio devices: " + devices.error().to_string());
  std::set<std::string> enabled, disabled;
  if (state && state->audio_manager) {
    enabled = co_await state->audio_manager->enabled_devices();
    disabled = co_await state->audio_manager->user_disabled_devices();
  }
  std::vector<api::DeviceStatusEntry> out;
  out.reserve(devices->size());
  for (const AudioDevice& d : *devices) {
    std::string label = vistrel::audio::format_audio_device(d);
    const bool paused = disabled.contains(label);
    const bool running = enabled.contains(label) && !paused;
    out.push_back({std::move(label), running, paused});
  }
  co_return api::record_into_response(out);
}

}  // namespace

void add_audio_device_handlers(server::HandlerRegistry& handlers) {
  handlers.add("vistrel_engine::routes::audio::api_list_audio_devices", api_list_audio_devices);
  handlers.add("vistrel_engine::routes::audio::start_audio", start_audio);
  handlers.add("vistrel_engine::routes::audio::stop_audio", stop_audio);
  handlers.add("vistrel_engine::routes::audio::start_audio_device", start_audio_device);
  handlers.add("vistrel_engine::routes::audio::stop_audio_device", stop_audio_device);
  handlers.add("vistrel_engine::routes::audio::audio_device_status", audio_device_status);
}

}  // namespace vistrel::engine::routes::audio_devices
