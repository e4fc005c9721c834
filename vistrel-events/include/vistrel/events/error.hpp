#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::events {

enum class EventErrorKind : std::uint8_t {
  serialize,  // the payload could not be turned into JSON
};

std::string_view kind_name(EventErrorKind kind);

struct EventError {
  EventError() = default;
  EventError(EventErrorKind k, std::string ctx, std::string msg)
      : kind(k), context(std::move(ctx)), message(std::move(msg)) {}
  EventErrorKind kind = EventErrorKind::serialize;
  std::string context;  // the event name
  std::string message;
  std::string to_string() const;
};

static_assert(runtime::ComponentError<EventError>);

}  // namespace vistrel::events
