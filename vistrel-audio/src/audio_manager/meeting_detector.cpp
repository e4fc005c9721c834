#include "vistrel/audio/audio_manager/meeting_detector.hpp"

namespace vistrel::audio {

boost::asio::awaitable<bool> MeetingDetector::in_audio_session() const {
  co_return manual_meeting.load() || detected_session.load();
}

}  // namespace vistrel::audio
