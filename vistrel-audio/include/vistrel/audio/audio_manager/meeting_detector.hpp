#pragma once
// The audio side's meeting state as the audio handler sees it: the last audible activity, a
// notification for the tasks that wait on activity, and whether an audio session is open (a
// detected meeting, or one started by hand through the meeting routes).
#include <atomic>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "vistrel/runtime/notify.hpp"

namespace vistrel::audio {

class MeetingDetector {
 public:
  // Unix milliseconds of the latest audible segment; 0 until the first.
  std::atomic<std::uint64_t> last_activity_ms{0};
  // Signalled on the first audible segment and after 45 s without one; one permit is kept while
  // the detector is busy, so its next wait ends at once.
  runtime::Notify activity;
  // Raised by the start-meeting route, lowered by the stop-meeting route.
  std::atomic<bool> manual_meeting{false};
  // The detector's own verdict.
  std::atomic<bool> detected_session{false};

  boost::asio::awaitable<bool> in_audio_session() const;
};

}  // namespace vistrel::audio
