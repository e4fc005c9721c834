#include "vistrel/audio/transcription/deepgram.hpp"

#include <nlohmann/json.hpp>

namespace vistrel::audio::transcription {

boost::asio::awaitable<std::expected<DeepgramBatchResult, AudioError>> deepgram_transcribe_batch(
    core::DeepgramConfig, std::span<const float>, std::uint32_t, std::string, std::vector<core::Language>,
    std::span<const core::VocabEntry>, DeepgramBatchOptions) {
  co_return std::unexpected(audio_error(AudioErrorKind::transcription, "not built yet"));
}

std::string deepgram_build_query(std::span<const core::Language>, std::span<const core::VocabEntry>) { return {}; }

std::vector<db::TranscriptionDiarizationSegment> deepgram_parse_response(const nlohmann::ordered_json&) { return {}; }

bool is_network_unreachable_error(std::string_view) { return false; }

std::vector<SocketAddress> collect_socket_addrs(const std::string&, std::uint16_t) { return {}; }

std::shared_ptr<core::HttpClient> http_client_default() { return core::curl_http_client(); }

std::shared_ptr<core::HttpClient> http_client_with_resolved_addrs(std::string_view, std::span<const SocketAddress>) {
  return core::curl_http_client();
}

}  // namespace vistrel::audio::transcription
