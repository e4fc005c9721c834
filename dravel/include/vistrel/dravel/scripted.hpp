#pragma once
// A backend that plays a JSON fixture: devices of both hosts with their names, ranges, defaults
// and failing queries, a tone or a WAV file per device, and errors at given times after play.
// Streams deliver blocks on a runtime clock, so a VirtualClock drives them.
//
//   {"default_input": "mic", "list_error": null,
//    "devices": [{"id": "mic", "host": "device", "name": "USB Mic",
//                 "input": [{"channels": 2, "min_rate": 8000, "max_rate": 48000, "kind": "f32",
//                            "buffer": [64, 4096]}],
//                 "output": [], "input_error": null, "name_error": null,
//                 "default_input_config": {"channels": 1, "rate": 44100, "kind": "i16"},
//                 "default_config_error": null, "open_errors": ["-2004287480"], "play_error": null,
//                 "tone": {"freq": 1000, "amp": 0.5}, "wav": "speech.wav", "block_frames": 480,
//                 "errors": [{"at_ms": 1500, "error": "device_not_available"}]}]}
//
// Error texts: "device_not_available", "unsupported_stream_type", "stream_config_not_supported",
// anything else a backend-specific description. "open_errors" are used one per build attempt.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "vistrel/dravel/dravel.hpp"
#include "vistrel/runtime/clock.hpp"

namespace vistrel::dravel {

struct ScriptedOptions {
  // Both unset: the real clock on a thread of the backend's own.
  std::shared_ptr<runtime::Clock> clock;
  boost::asio::any_io_executor executor;
  std::filesystem::path base_dir;  // where relative WAV paths are read
};

std::expected<std::shared_ptr<Backend>, std::string> make_scripted_backend(std::string_view json,
                                                                           ScriptedOptions options = {});

// What the scripted backend counts (tests read it through the backend).
struct ScriptedStats {
  int device_lists = 0;  // devices() calls
  int builds = 0;        // create_input_stream calls
  int pauses = 0;
};
ScriptedStats scripted_stats(const Backend& backend);

}  // namespace vistrel::dravel
