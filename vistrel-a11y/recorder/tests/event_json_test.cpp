#include "vistrel/a11y/recorder/event_json.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vistrel::a11y::recorder {
namespace {

// The event's time says "+00:00": it must be UTC whatever the local zone.
TEST(UiEventJson, TimestampIsUtcInAnyLocalZone) {
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  UiEvent ev;
  ev.timestamp = std::chrono::system_clock::time_point(std::chrono::microseconds(1'750'000'000'123'456));
  ev.data = Move{1, 2};
  const auto text = ui_event_json(ev).at("timestamp").get<std::string>();
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(text, "2025-06-15T15:06:40.123456+00:00");
}

}  // namespace
}  // namespace vistrel::a11y::recorder
