#include "vistrel/audio/transcription/openai_compatible.hpp"

namespace vistrel::audio::transcription {

OpenAICompatibleConfig default_openai_compatible_config() { return {}; }

std::expected<std::shared_ptr<core::HttpClient>, AudioError> openai_compatible_client(OpenAICompatibleConfig& config) {
  if (!config.client) config.client = core::curl_http_client();
  return config.client;
}

boost::asio::awaitable<std::expected<std::string, AudioError>> openai_compatible_transcribe(
    std::string, std::optional<std::string>, std::string, std::optional<std::map<std::string, std::string>>, bool,
    std::shared_ptr<core::HttpClient>, std::vector<core::Language>, std::span<const core::VocabEntry>,
    std::span<const float>, std::uint32_t, std::string) {
  co_return std::unexpected(audio_error(AudioErrorKind::transcription, "not built yet"));
}

}  // namespace vistrel::audio::transcription
