#pragma once
// One device's audio of one meeting streamed to a live speech service over a WebSocket: the
// sender (connection, keep-alive, audio, shut-down) and the reader (results into transcript
// events). Both report failures as "meeting_streaming_error".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/meeting_streaming/error.hpp"
#include "vistrel/audio/meeting_streaming/events.hpp"
#include "vistrel/audio/meeting_streaming/session.hpp"
#include "vistrel/core/meeting_streaming.hpp"

namespace vistrel::audio::meeting_streaming {

inline constexpr std::uint32_t kLiveSampleRate = 16000;
inline constexpr std::chrono::seconds kLiveKeepAliveInterval{8};
inline constexpr std::string_view kLiveUserAgent = "vistrel-meeting-streaming-deepgram";

// The limits this build sets: each connect step and each send, the reader's time after the
// close frame, the largest message read.
struct LiveStreamLimits {
  LiveStreamLimits() = default;
  std::chrono::milliseconds connect_step{10'000};
  std::chrono::milliseconds send{10'000};
  std::chrono::milliseconds reader_after_close{5'000};
  std::size_t max_message = 1 << 20;
};

struct LiveStreamInputs {
  LiveStreamInputs(core::MeetingStreamingConfig c, std::int64_t id, std::string name, std::string type,
                   FrameReceiver rx)
      : config(std::move(c)),
        meeting_id(id),
        device_name(std::move(name)),
        device_type(std::move(type)),
        frames(std::move(rx)) {}
  core::MeetingStreamingConfig config;
  std::int64_t meeting_id = 0;
  std::string device_name;
  std::string device_type;  // "input" or "output"
  FrameReceiver frames;
  LiveStreamLimits limits;
};

// Mean of each group of `channels` interleaved samples (a short last group over what it has).
std::vector<float> downmix_interleaved(std::span<const float> samples, std::uint16_t channels);
// Signed 16-bit little-endian PCM: clamped to [-1, 1], times 32767, halves away from zero, NaN 0.
std::string pcm16le_bytes(std::span<const float> samples);
// The stream's URL: the configured one with the 12 live parameters after any query it has.
std::expected<std::string, LiveError> live_request_url(const core::MeetingStreamingConfig& config);
// The Authorization value ("Bearer {token}" / "Token {key}") or the credential error.
std::expected<std::string, LiveError> live_authorization(const core::MeetingStreamingConfig& config);
// "deepgram:{channel}:{ms}".
std::string live_item_id(std::int64_t channel, std::int64_t ms);
// The speaker of a final from its words (most words; speaker 0 on an input device is the local
// speaker's name when one is configured), none without words that carry a speaker.
std::optional<std::string> live_speaker_name(const Json& result, std::string_view device_type,
                                             const std::optional<std::string>& local_speaker_name);
// True when a first connection failure sends the connect to the IPv4 retry.
bool is_ipv4_retry_error(std::string_view error_text);
// Plain ws:// carries the credential in the clear: refused for any host but loopback.
std::optional<LiveError> refuse_unencrypted(std::string_view url);

// The sender task; the reader task it starts lives until the connection ends.
boost::asio::awaitable<void> run_deepgram_live_stream(LiveStreamInputs inputs);

}  // namespace vistrel::audio::meeting_streaming
