#pragma once
// One device's recording loop: reads the stream's buffers, watches for stalls, zero-fill and
// the screen lock, fills timing gaps, feeds the live tap, and cuts the samples into segments of
// the chunk duration (2 s held back at each cut open the next one) sent to the audio handler.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/core/live_audio.hpp"
#include "vistrel/audio/core/segment_channel.hpp"
#include "vistrel/audio/core/stream.hpp"
#include "vistrel/audio/error.hpp"
#include "vistrel/audio/metrics.hpp"
#include "vistrel/runtime/clock.hpp"

namespace vistrel::audio {

inline constexpr std::chrono::seconds kBufferWait{8};
inline constexpr std::chrono::seconds kStartupGrace{18};
inline constexpr float kSilenceThreshold = 0.000001F;
inline constexpr std::chrono::seconds kZeroFillAfter{30};
inline constexpr std::chrono::seconds kZeroFillMinRun{10};
inline constexpr std::chrono::seconds kLockPauseStep{1};
inline constexpr std::chrono::seconds kSegmentSendDeadline{30};
inline constexpr std::uint64_t kSourceStatsEvery = 10;

// Runs until the running flag is cleared (success) or the run fails; every exit while the
// segment channel is open first sends what was collected.
boost::asio::awaitable<std::expected<void, AudioError>> run_record_and_transcribe(
    runtime::Duration chunk_duration, std::shared_ptr<AudioStream> stream, std::shared_ptr<SegmentSender> segments,
    std::shared_ptr<std::atomic<bool>> is_running, std::shared_ptr<AudioMetrics> metrics,
    std::optional<LiveAudioTap> live);

// Cuts a segment off `collected` (all but the last `carry_over` samples; all of them when there
// are no more than that, and then `collected` is emptied) and sends it with the 30 s deadline.
// A segment dropped because the channel stayed full is success; a closed channel is the error
// "Whisper channel disconnected".
boost::asio::awaitable<std::expected<void, AudioError>> send_segment(std::vector<float>& collected,
                                                                     const AudioStream& stream, SegmentSender& segments,
                                                                     const std::string& display_name,
                                                                     AudioMetrics& metrics, std::size_t carry_over,
                                                                     std::uint64_t capture_timestamp);

}  // namespace vistrel::audio
