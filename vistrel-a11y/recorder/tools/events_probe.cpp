// Records UI events for a while and prints each as one JSON line:
//   a11y-events-probe [--seconds N]
// Backends come from VISTREL_A11Y_BACKEND and VISTREL_INPUT_BACKEND. Typed text passes the
// password pass as it does in the engine.
#include "vistrel/a11y/platform/platform.hpp"
#include "vistrel/a11y/recorder/event_json.hpp"
#include "vistrel/a11y/recorder/recorder.hpp"
#include "vistrel/core/pii_removal.hpp"

#include <CLI/CLI.hpp>

#include <chrono>
#include <iostream>
#include <thread>

int main(int argc, char** argv) {
  CLI::App app{"Record UI events and print them as JSON lines"};
  double seconds = 10;
  app.add_option("--seconds", seconds, "how long to record")->check(CLI::Range(0.0, 86400.0));
  CLI11_PARSE(app, argc, argv);

  namespace rec = vistrel::a11y::recorder;
  rec::RecorderDeps deps;
  deps.ax = vistrel::a11y::platform();
  deps.password_pass = [](std::string_view s) { return vistrel::core::pii_removal::remove_passwords(s); };
  auto handle = rec::start_ui_recorder(rec::UiRecorderConfig{}, std::move(deps));
  if (!handle) {
    std::cerr << "a11y-events-probe: " << handle.error().display() << "\n";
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
