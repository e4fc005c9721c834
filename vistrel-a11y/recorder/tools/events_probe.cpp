// `a11y-probe events [--seconds N]`: records UI events for a while and prints each as one JSON line.
// Backends come from VISTREL_A11Y_BACKEND and VISTREL_INPUT_BACKEND. Typed text passes the
// password pass as it does in the engine.
#include <chrono>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "vistrel/a11y/platform/platform.hpp"
#include "vistrel/a11y/recorder/event_json.hpp"
#include "vistrel/a11y/recorder/recorder.hpp"
#include "vistrel/core/pii_removal.hpp"

namespace vistrel::a11y::recorder {

int run_events_probe(double seconds) {
  namespace rec = vistrel::a11y::recorder;
  rec::RecorderDeps deps;
  deps.ax = vistrel::a11y::platform();
  deps.password_pass = [](std::string_view s) { return vistrel::core::pii_removal::remove_passwords(s); };
  auto handle = rec::start_ui_recorder(rec::UiRecorderConfig{}, std::move(deps));
  if (!handle) {
    std::cerr << "a11y-probe events: " << handle.error().to_string() << "\n";
    return 1;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto drain = [&] {
    while (auto ev = handle->events.try_recv()) std::cout << rec::ui_event_json(*ev).dump() << "\n" << std::flush;
  };
  while (std::chrono::steady_clock::now() < end) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  handle->stop_and_join();
  drain();
  return 0;
}

}  // namespace vistrel::a11y::recorder
