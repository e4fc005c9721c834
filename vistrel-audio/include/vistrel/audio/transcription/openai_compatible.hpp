#pragma once
// Transcription by any server that speaks the OpenAI audio-transcription protocol: a multipart
// upload of the buffer (MP3, or 16-bit WAV with raw_audio) and the "text" of the JSON answer.
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/error.hpp"
#include "vistrel/core/http_client.hpp"
#include "vistrel/core/language.hpp"
#include "vistrel/core/vocabulary.hpp"

namespace vistrel::audio::transcription {

inline constexpr std::string_view kOpenAICompatibleDefaultEndpoint = "http://127.0.0.1:8080";
inline constexpr std::string_view kOpenAICompatibleDefaultModel = "whisper-1";

struct OpenAICompatibleConfig {
  std::string endpoint{kOpenAICompatibleDefaultEndpoint};  // base URL without a trailing path
  std::optional<std::string> api_key;
  std::string model{kOpenAICompatibleDefaultModel};
  std::optional<std::map<std::string, std::string>> headers;  // added to every request
  bool raw_audio = false;                                     // true: WAV, false: MP3
  std::shared_ptr<core::HttpClient> client;                   // made on first use, then shared
};

OpenAICompatibleConfig default_openai_compatible_config();

// The configuration's client, made on first call (30 s request time-out) and kept in it. Also
// warns (once per call, so once per engine build) when an API key would go over plain HTTP to a
// host that is not loopback.
std::expected<std::shared_ptr<core::HttpClient>, AudioError> openai_compatible_client(OpenAICompatibleConfig& config);

// One buffer. `samples` and `vocabulary` must outlive the await. A null `client` makes one for
// the call. Errors are per buffer (kind transcription, or the client's error text).
boost::asio::awaitable<std::expected<std::string, AudioError>> openai_compatible_transcribe(
    std::string endpoint, std::optional<std::string> api_key, std::string model,
    std::optional<std::map<std::string, std::string>> headers, bool raw_audio, std::shared_ptr<core::HttpClient> client,
    std::vector<core::Language> languages, std::span<const core::VocabEntry> vocabulary, std::span<const float> samples,
    std::uint32_t sample_rate, std::string device);

}  // namespace vistrel::audio::transcription
