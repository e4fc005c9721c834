#pragma once
// The loaded transcription engine: built once from the user's choice when audio starts, then
// copied per session. A whisper session copy owns its decoding state and shares the model
// weights; the speech-model library's models are shared behind one mutex each.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vistrel/ambrisk/model_factory.hpp"
#include "vistrel/audio/error.hpp"
#include "vistrel/audio/transcription/openai_compatible.hpp"
#include "vistrel/core/language.hpp"
#include "vistrel/core/transcription_engine.hpp"
#include "vistrel/core/vocabulary.hpp"

struct whisper_context;
struct whisper_state;

namespace vistrel::audio {

using core::AudioTranscriptionEngine;
using core::Language;
using core::VocabEntry;
using transcription::OpenAICompatibleConfig;

// The loaded weights, shared by every session of one runtime.
using WhisperContextHandle = std::shared_ptr<whisper_context>;

// One session's decoding state; freed with the copy that owns it.
struct WhisperStateDeleter {
  void operator()(whisper_state* state) const noexcept;
};
using WhisperStateHandle = std::unique_ptr<whisper_state, WhisperStateDeleter>;

// A speech-model library model, held for a whole buffer by whoever transcribes with it.
struct SharedSpeechModel {
  std::mutex mutex;
  ambrisk::SpeechModelHandle handle;
  explicit SharedSpeechModel(ambrisk::SpeechModelHandle h) : handle(std::move(h)) {}
};

struct WhisperEngine {
  std::vector<Language> languages;
  std::vector<VocabEntry> vocabulary;
  WhisperContextHandle context;
  std::shared_ptr<const AudioTranscriptionEngine> engine;
  WhisperStateHandle state;  // only in a session copy
};

struct Qwen3AsrEngine {
  std::vector<VocabEntry> vocabulary;
  std::shared_ptr<SharedSpeechModel> model;
};

struct ParakeetEngine {
  std::vector<VocabEntry> vocabulary;
  std::shared_ptr<SharedSpeechModel> model;
};

struct DeepgramEngine {
  core::DeepgramConfig config;
  std::vector<Language> languages;
  std::vector<VocabEntry> vocabulary;
};

struct OpenAICompatibleEngine {
  std::string endpoint;
  std::optional<std::string> api_key;
  std::string model;
  std::optional<std::map<std::string, std::string>> headers;
  bool raw_audio = false;
  std::shared_ptr<core::HttpClient> client;
  std::vector<Language> languages;
  std::vector<VocabEntry> vocabulary;
};

struct DisabledEngine {};

// Move-only: a session copy comes from clone_transcription_engine.
using TranscriptionEngine =
    std::variant<WhisperEngine, Qwen3AsrEngine, ParakeetEngine, DeepgramEngine, OpenAICompatibleEngine, DisabledEngine>;

// The engine choice a loaded runtime runs (Disabled for the disabled runtime).
AudioTranscriptionEngine transcription_engine_code(const TranscriptionEngine& engine) noexcept;

// true when endpoint and key are both non-empty after trimming white space.
bool deepgram_config_is_set(const core::DeepgramConfig& config);
// "vistrel-cloud" for the maker's relay ("Bearer" and the maker's domain), else "deepgram-direct".
std::string_view deepgram_provider_label(const core::DeepgramConfig& config);
// The maker's web domain (a build setting).
std::string_view maker_web_domain();

// What a build calls besides the models themselves; the real functions unless a test says.
struct EngineBuildHooks {
  // Prefetch of a speech-model library model on a thread of its own.
  std::function<void(std::string_view model)> prefetch;
  // Loads a speech-model library model from the cache.
  std::function<std::expected<ambrisk::SpeechModelHandle, ambrisk::SpeechModelError>(std::string_view model)>
      load_speech_model;
  // Where the whisper file of a choice is; empty: the hub cache (whisper_model_path).
  std::function<std::optional<std::filesystem::path>(AudioTranscriptionEngine)> whisper_model_path;
};

boost::asio::awaitable<std::expected<TranscriptionEngine, AudioError>> build_transcription_engine(
    std::shared_ptr<const AudioTranscriptionEngine> engine, std::optional<core::DeepgramConfig> deepgram,
    std::optional<OpenAICompatibleConfig> openai_compatible, std::vector<Language> languages,
    std::vector<VocabEntry> vocabulary, EngineBuildHooks hooks = {});

// A session copy: shared handles shared, lists copied, a fresh whisper state.
std::expected<TranscriptionEngine, AudioError> clone_transcription_engine(const TranscriptionEngine& engine);

// Background whisper downloads currently running (one per model file at a time).
bool whisper_download_running(std::string_view file);

// The minimum share of speech frames for a chunk to be transcribed; 0.02 until the power manager
// writes the active profile's value.
float min_speech_ratio() noexcept;
void set_min_speech_ratio(float ratio) noexcept;

}  // namespace vistrel::audio
