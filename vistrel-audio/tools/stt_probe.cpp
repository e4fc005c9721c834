// Transcribes one audio file with a chosen engine, the way the audio road does: builds the
// runtime, makes a session copy, decodes the file to 16 kHz and prints the transcript.
//   stt-probe --engine openai-compatible --endpoint http://127.0.0.1:PORT speech.wav
//   stt-probe --engine whisper-tiny --whisper-model ggml-base.en.bin speech.wav
// The API key of an OpenAI-compatible server comes from VISTREL_STT_API_KEY, never an argument.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "vistrel/audio/transcription/engine.hpp"
#include "vistrel/audio/transcription/transcribe.hpp"
#include "vistrel/audio/utils/ffmpeg.hpp"
#include "vistrel/runtime/runtime.hpp"

using namespace vistrel;

int main(int argc, char** argv) {
  CLI::App app{"Transcribe an audio file with one of the engines"};
  std::string engine_name = "openai-compatible";
  std::string file;
  std::optional<std::string> endpoint;
  std::optional<std::string> model_name;
  std::optional<std::string> whisper_model;
  std::vector<std::string> languages;
  bool raw_audio = false;
  app.add_option("--engine", engine_name, "Engine name (whisper-tiny, openai-compatible, parakeet, ...)");
  app.add_option("--endpoint", endpoint, "OpenAI-compatible base URL");
  app.add_option("--model-name", model_name, "OpenAI-compatible model");
  app.add_flag("--raw-audio", raw_audio, "Upload WAV instead of MP3");
  app.add_option("--whisper-model", whisper_model, "A ggml whisper file (else the model-hub cache)");
  app.add_option("--language", languages, "Transcription language (code or name), repeatable");
  app.add_option("file", file, "Audio or video file")->required();
  CLI11_PARSE(app, argc, argv);

  auto engine = core::parse_transcription_engine(engine_name);
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().message.c_str());
    return 2;
  }
  std::vector<core::Language> langs;
  for (const auto& l : languages) {
    auto parsed = core::parse_language(l);
    if (!parsed) {
      std::fprintf(stderr, "unknown language: %s\n", l.c_str());
      return 2;
    }
    langs.push_back(*parsed);
  }
  auto audio = audio::read_audio_file_16k(file);
  if (!audio) {
    std::fprintf(stderr, "%s\n", audio.error().message.c_str());
    return 1;
  }
  std::optional<audio::OpenAICompatibleConfig> openai;
  if (*engine == core::AudioTranscriptionEngine::OpenAICompatible) {
    audio::OpenAICompatibleConfig cfg;
    if (endpoint) cfg.endpoint = *endpoint;
    if (model_name) cfg.model = *model_name;
    cfg.raw_audio = raw_audio;
    if (const char* key = std::getenv("VISTREL_STT_API_KEY"); key != nullptr && *key != '\0') cfg.api_key = key;
    openai = std::move(cfg);
  }
  audio::EngineBuildHooks hooks;
  if (whisper_model) {
    hooks.whisper_model_path = [path = std::filesystem::path(*whisper_model)](core::AudioTranscriptionEngine) {
      return std::optional<std::filesystem::path>(path);
    };
  }
  auto rt = runtime::Runtime::create({});
  if (!rt) return 1;
  auto text = (*rt)->block_on([&]() -> boost::asio::awaitable<std::expected<std::string, audio::AudioError>> {
    auto built = co_await audio::build_transcription_engine(
        std::make_shared<const core::AudioTranscriptionEngine>(*engine), std::nullopt, openai, langs, {}, hooks);
    if (!built) co_return std::unexpected(built.error());
    if (audio::transcription_engine_code(*built) == core::AudioTranscriptionEngine::Disabled &&
        *engine != core::AudioTranscriptionEngine::Disabled) {
      co_return std::unexpected(
          audio::audio_error(audio::AudioErrorKind::model, "the engine is disabled until its model is downloaded"));
    }
    auto session = audio::clone_transcription_engine(*built);
    if (!session) co_return std::unexpected(session.error());
    co_return co_await audio::transcribe_buffer(*session, audio->samples, "stt-probe (input)", 16000);
  }());
  if (!text) {
    std::fprintf(stderr, "runtime: %s\n", text.error().to_string().c_str());
    return 1;
  }
  if (!*text) {
    std::fprintf(stderr, "%s\n", text->error().to_string().c_str());
    return 1;
  }
  std::printf("%s\n", (*text)->c_str());
  return 0;
}
