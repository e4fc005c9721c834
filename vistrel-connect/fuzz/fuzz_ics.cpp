// Feed text is network input: any bytes must parse to a list (possibly empty) without a crash,
// a leak or undefined behaviour, and every item must keep the shapes the routes rely on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vistrel/connect/ics_calendar/events.hpp"
#include "vistrel/connect/meeting_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vistrel::connect;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // 2024-05-01T12:00:00Z with a window of a year each way.
  const IcsNow now{std::chrono::seconds{1714564800}};
  for (const auto& item : parse_ics_events(text, "Fuzz", now, 24 * 366, 24 * 366)) {
    if (!item.id.starts_with("ics-") || item.source != "ics" || !item.start.ends_with("+00:00") ||
        !item.end.ends_with("+00:00") || item.start_display.empty() || item.end_display.empty()) {
      std::abort();
    }
    if (item.meeting_url) {
      std::string head = item.meeting_url->substr(0, 8);
      for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (!head.starts_with("https://") && !head.starts_with("http://")) std::abort();
    }
  }
  (void)find_meeting_url(text);
  (void)detect_meeting_link(text);
  return 0;
}
