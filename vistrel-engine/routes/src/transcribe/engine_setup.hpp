#pragma once
// What the transcription requests share: the engine a request names (or the configured one),
// loaded for that request alone behind a process-wide FIFO permit (a local model can take
// gigabytes, so such requests run one at a time), the prompt's words as vocabulary, and the
// nested error body of the upload endpoint.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/audio/transcription/engine.hpp"
#include "vistrel/engine/routes/retranscribe.hpp"
#include "vistrel/engine/server/http.hpp"
#include "vistrel/runtime/semaphore.hpp"

namespace vistrel::audio {
class AudioManager;
}

namespace vistrel::engine::routes::transcribe {

// {"error": {"message": message, "type": "invalid_request_error"}} with the status.
server::Response transcription_error_response(std::uint16_t status, std::string_view message);

// Words of a prompt: split at white space, non-alphanumeric ends trimmed, 3 UTF-8 bytes or more.
std::vector<std::string> prompt_vocabulary_words(std::string_view prompt);

// The request's entries in order, then one per prompt word.
std::vector<core::VocabEntry> request_vocabulary(std::vector<core::VocabEntry> entries,
                                                 const std::optional<std::string>& prompt);

// The choice a request names, or the configured one when it names none. An unparsable name is
// the parser's error text ("unknown audio engine: {}").
boost::asio::awaitable<std::expected<std::shared_ptr<const audio::AudioTranscriptionEngine>, std::string>>
choose_engine(audio::AudioManager& manager, const std::optional<std::string>& name);

// Loads `choice` with the manager's Deepgram, OpenAI-compatible and language settings.
boost::asio::awaitable<std::expected<audio::TranscriptionEngine, audio::AudioError>> load_engine(
    audio::AudioManager& manager, std::shared_ptr<const audio::AudioTranscriptionEngine> choice,
    std::vector<core::VocabEntry> vocabulary);

// The upload's temporary file extension: 1 to 10 ASCII letters or digits after the last ".",
// else "bin".
std::string upload_extension(std::string_view file_name);

// The body of POST /v1/audio/transcriptions.
retranscribe::TranscriptionsBody upload_transcription_body();

// One permit: requests that load their own engine wait here in arrival order.
runtime::Semaphore& engine_load_gate();

}  // namespace vistrel::engine::routes::transcribe
