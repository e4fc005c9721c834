#pragma once
// The error of live transcription: an outermost message and the causes under it. Logs show
// the message; events carry the whole chain, each cause after ": ".
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::audio::meeting_streaming {

enum class LiveErrorKind { config, connect, send, read, audio, engine, timed_out };
std::string_view kind_name(LiveErrorKind kind);

struct LiveError {
  LiveErrorKind kind = LiveErrorKind::config;
  std::string context;              // unused; the chain below holds the causes
  std::string message;              // outermost message
  std::vector<std::string> causes;  // innermost last

  static LiveError make(LiveErrorKind kind, std::string message) {
    LiveError e;
    e.kind = kind;
    e.message = std::move(message);
    return e;
  }
  // This error as the cause of a new outermost message.
  LiveError wrapped(std::string outer) && {
    causes.insert(causes.begin(), std::move(message));
    message = std::move(outer);
    return std::move(*this);
  }
  LiveError caused_by(std::string cause) && {
    causes.push_back(std::move(cause));
    return std::move(*this);
  }
  // The chain joined by ": ".
  std::string to_string() const {
    std::string s = message;
    for (const auto& c : causes) s.append(": ").append(c);
    return s;
  }
};

static_assert(runtime::ComponentError<LiveError>);

}  // namespace vistrel::audio::meeting_streaming
