#pragma once
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace vistrel::events

template <>
struct fmt::formatter<vistrel::events::EventError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vistrel::events::EventError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
