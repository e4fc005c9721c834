#pragma once
// The user's choice of speech engine, and the cloud batch configuration that the start-up
// and the batch engine share.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "vistrel/runtime/error_kit.hpp"

namespace vistrel::core {

enum class AudioTranscriptionEngine : std::uint8_t {
  Deepgram,
  WhisperTiny,
  WhisperTinyQuantized,
  WhisperLargeV3Turbo,
  WhisperLargeV3TurboQuantized,
  WhisperLargeV3,
  WhisperLargeV3Quantized,
  OpenAICompatible,
  Qwen3Asr,
  Parakeet,
  ParakeetMlx,
  Disabled,
};

inline constexpr std::size_t kAudioTranscriptionEngineCount = 12;

// The variant name ("WhisperLargeV3Turbo"): logged and stored with every transcript.
std::string_view display_name(AudioTranscriptionEngine engine) noexcept;

enum class TranscriptionEngineErrorKind { unknown_engine };
std::string_view kind_name(TranscriptionEngineErrorKind kind);

struct TranscriptionEngineError {
  TranscriptionEngineErrorKind kind = TranscriptionEngineErrorKind::unknown_engine;
  std::string name;     // the text that was given
  std::string message;  // "unknown audio engine: <name>"
  std::string context;

  std::string to_string() const { return context.empty() ? message : context + ": " + message; }
};

static_assert(runtime::ComponentError<TranscriptionEngineError>);

// Exact, case-sensitive names: "deepgram" and "vistrel-cloud" give Deepgram, "whisper-large"
// gives WhisperLargeV3, "parakeet" and "parakeet-tdt-0.6b-v2" give Parakeet, ...
std::expected<AudioTranscriptionEngine, TranscriptionEngineError> parse_transcription_engine(std::string_view name);

// Cloud batch transcription endpoint: Deepgram itself ("Token") or the maker's cloud relay
// ("Bearer", with the user's cloud token as key).
struct DeepgramConfig {
  std::string endpoint;  // absolute URL of the listen endpoint
  std::string api_key;
  std::string auth_scheme;  // "Token" or "Bearer"
  friend bool operator==(const DeepgramConfig&, const DeepgramConfig&) = default;
};

}  // namespace vistrel::core
