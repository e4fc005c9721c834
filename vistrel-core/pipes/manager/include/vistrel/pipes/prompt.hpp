#pragma once
// The two texts every pipe run hands the agent besides its own prompt: a header that places the
// run in time and names the pipe, and the assembled prompt appended to the agent's system prompt
// (the context block, the pipe's body, the connection context and its write policy).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vistrel/pipes/pipe_config.hpp"

namespace date {
class time_zone;
}

namespace vistrel::pipes {

// The header's look-back: the pipe's interval, 1 h when it has none, at most 8 h.
std::uint64_t pipe_context_window_secs(std::string_view schedule);

// "Time range: <now - window> to <now>" (UTC), the local date and offset, the pipe's name, the
// extra text, and the instruction to do the work now. `zone` null: the local zone.
std::string build_pipe_context_header(const PipeConfig& config, const std::optional<std::string>& extra,
                                      std::chrono::system_clock::time_point now, const date::time_zone* zone = nullptr);

// The local API the agent calls and the desktop application's notification endpoint.
std::string local_api_base_url(std::uint16_t port);
inline constexpr std::string_view kNotifyUrl = "http://localhost:11435/notify";

// [preset prompt + "\n\n"] + the context block + the body [+ "\n\n" + connections + write policy].
// With `key_required` the block tells the agent to send $VISTREL_LOCAL_API_KEY (never a value).
std::string assemble_pipe_prompt(std::string_view body, std::uint16_t port,
                                 const std::optional<std::string>& preset_prompt,
                                 const std::optional<std::string>& connections_context, bool key_required);

}  // namespace vistrel::pipes
