#include "vistrel/audio/transcription/engine.hpp"

#include <set>

#include "vistrel/audio/models/download.hpp"
#include "vistrel/audio/transcription/endpoint.hpp"
#include "vistrel/audio/transcription/whisper.hpp"
#include "vistrel/core/meeting_streaming.hpp"
#include "vistrel/runtime/cancellation.hpp"
#include "vistrel/runtime/log.hpp"
#include "vistrel/runtime/task.hpp"

#include "whisper_impl.hpp"

#ifndef VISTREL_MAKER_WEB_DOMAIN
#define VISTREL_MAKER_WEB_DOMAIN "cloud-listen.invalid"
#endif

namespace vistrel::audio {
namespace {

constexpr std::string_view kTarget = "vistrel_audio::transcription::engine";

std::atomic<float> g_min_speech_ratio{0.02F};

// Model files with a background download running: a later build leaves them alone.
std::mutex g_downloads_mu;
std::set<std::string, std::less<>> g_downloads;

bool claim_download(const std::string& file) {
  std::lock_guard lk(g_downloads_mu);
  return g_downloads.insert(file).second;
}
void release_download(const std::string& file) {
  std::lock_guard lk(g_downloads_mu);
  g_downloads.erase(file);
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown panic";
  }
}

AudioError model_error(std::string message) { return audio_error(AudioErrorKind::model, std::move(message)); }

boost::asio::awaitable<void> whisper_background_download(AudioTranscriptionEngine engine, std::string file) {
  struct Release {
    std::string file;
    ~Release() { release_download(file); }
  } release{file};
  std::optional<std::expected<std::filesystem::path, AudioError>> got;
  std::exception_ptr panic;
  auto job = [&got, &panic, engine] {
    try {
      got = models::download_whisper_model(engine);
    } catch (...) {
      panic = std::current_exception();
    }
  };
  co_await runtime::spawn_blocking(std::move(job));
  if (panic) {
    log::warn(kTarget, "whisper background download task panicked: {}", exception_text(panic));
  } else if (*got) {
    log::info(kTarget, "whisper model downloaded in background: {}", (*got)->string());
  } else {
    log::warn(kTarget, "whisper background download failed: {}", got->error().message);
  }
}

struct SpeechModelFamily {
  std::string_view model;            // the name given to the factory
  std::string_view init_line;        // "transcription engine runtime: ..."
  std::string_view loaded_line;      // success
  std::string_view not_cached_line;  // warn
  std::string_view label;            // "qwen3-asr", "parakeet"
};

constexpr SpeechModelFamily kQwen{"qwen3-asr-0.6b-velmora", "transcription engine runtime: initializing Qwen3 ASR",
                                  "qwen3-asr (OpenBLAS) model loaded successfully",
                                  "qwen3-asr weights not in Hugging Face cache yet; transcription disabled until "
                                  "download completes",
                                  "qwen3-asr"};
constexpr SpeechModelFamily kParakeet{"parakeet-tdt-0.6b-v3", "transcription engine runtime: Parakeet (CPU)",
                                      "parakeet-tdt-0.6b-v3 (multilingual) model loaded successfully",
                                      "parakeet weights not in Hugging Face cache yet; transcription disabled until "
                                      "download completes",
                                      "parakeet"};

// The model behind its mutex, or none when it is not cached yet (a prefetch then runs).
boost::asio::awaitable<std::expected<std::shared_ptr<SharedSpeechModel>, AudioError>> load_family(
    const SpeechModelFamily& family, const EngineBuildHooks& hooks) {
  log::info(kTarget, "{}", family.init_line);
  std::optional<std::expected<ambrisk::SpeechModelHandle, ambrisk::SpeechModelError>> got;
  std::exception_ptr panic;
  auto job = [&got, &panic, &hooks, &family] {
    try {
      got = hooks.load_speech_model ? hooks.load_speech_model(family.model) : ambrisk::load_speech_model(family.model);
    } catch (...) {
      panic = std::current_exception();
    }
  };
  co_await runtime::spawn_blocking(std::move(job));
  if (panic) {
    co_return std::unexpected(
        model_error(fmt::format("{} model loading task panicked: {}", family.label, exception_text(panic))));
  }
  if (!*got) {
    if (got->error().kind == ambrisk::SpeechModelErrorKind::NotCached) {
      log::warn(kTarget, "{}", family.not_cached_line);
      if (hooks.prefetch) {
        hooks.prefetch(family.model);
      } else {
        ambrisk::spawn_pretrained_download(family.model);
      }
      co_return std::shared_ptr<SharedSpeechModel>();
    }
    co_return std::unexpected(
        model_error(fmt::format("failed to load {} model: {}", family.label, got->error().message)));
  }
  log::info(kTarget, "{}", family.loaded_line);
  co_return std::make_shared<SharedSpeechModel>(std::move(**got));
}

bool is_whisper(AudioTranscriptionEngine e) {
  using E = AudioTranscriptionEngine;
  return e == E::WhisperTiny || e == E::WhisperTinyQuantized || e == E::WhisperLargeV3Turbo ||
         e == E::WhisperLargeV3TurboQuantized || e == E::WhisperLargeV3 || e == E::WhisperLargeV3Quantized;
}

}  // namespace

float min_speech_ratio() noexcept { return g_min_speech_ratio.load(std::memory_order_relaxed); }
void set_min_speech_ratio(float ratio) noexcept { g_min_speech_ratio.store(ratio, std::memory_order_relaxed); }

bool whisper_download_running(std::string_view file) {
  std::lock_guard lk(g_downloads_mu);
  return g_downloads.find(file) != g_downloads.end();
}

std::string_view maker_web_domain() { return VISTREL_MAKER_WEB_DOMAIN; }

bool deepgram_config_is_set(const core::DeepgramConfig& config) {
  return core::nonblank_trimmed(config.endpoint).has_value() && core::nonblank_trimmed(config.api_key).has_value();
}

std::string_view deepgram_provider_label(const core::DeepgramConfig& config) {
  const std::string_view domain = maker_web_domain();
  if (config.auth_scheme == "Bearer" &&
      (config.endpoint == domain || config.endpoint.find(domain) != std::string::npos))
    return "vistrel-cloud";
  return "deepgram-direct";
}

AudioTranscriptionEngine transcription_engine_code(const TranscriptionEngine& engine) noexcept {
  using E = AudioTranscriptionEngine;
  struct Code {
    E operator()(const WhisperEngine& w) const { return w.engine ? *w.engine : E::WhisperTiny; }
    E operator()(const Qwen3AsrEngine&) const { return E::Qwen3Asr; }
    E operator()(const ParakeetEngine&) const { return E::Parakeet; }
    E operator()(const DeepgramEngine&) const { return E::Deepgram; }
    E operator()(const OpenAICompatibleEngine&) const { return E::OpenAICompatible; }
    E operator()(const DisabledEngine&) const { return E::Disabled; }
  };
  return std::visit(Code{}, engine);
}

boost::asio::awaitable<std::expected<TranscriptionEngine, AudioError>> build_transcription_engine(
    std::shared_ptr<const AudioTranscriptionEngine> engine, std::optional<core::DeepgramConfig> deepgram,
    std::optional<OpenAICompatibleConfig> openai_compatible, std::vector<Language> languages,
    std::vector<VocabEntry> vocabulary, EngineBuildHooks hooks) {
  using E = AudioTranscriptionEngine;
  const E choice = engine ? *engine : E::Disabled;
  switch (choice) {
    case E::Deepgram: {
      if (!deepgram || !deepgram_config_is_set(*deepgram))
        co_return std::unexpected(model_error("Deepgram transcription config is missing"));
      log::info(kTarget, "transcription engine runtime: Deepgram background_provider={} endpoint_host={}",
                deepgram_provider_label(*deepgram), transcription::endpoint_host(deepgram->endpoint));
      co_return DeepgramEngine{std::move(*deepgram), std::move(languages), std::move(vocabulary)};
    }
    case E::OpenAICompatible: {
      OpenAICompatibleConfig config =
          openai_compatible ? std::move(*openai_compatible) : transcription::default_openai_compatible_config();
      auto client = transcription::openai_compatible_client(config);
      if (!client) co_return std::unexpected(model_error(client.error().message));
      const bool key_set = config.api_key && !config.api_key->empty();
      log::info(kTarget,
                "transcription engine runtime: OpenAI-compatible endpoint_host={} model={} api_key_configured={}",
                transcription::endpoint_host(config.endpoint), config.model, key_set);
      OpenAICompatibleEngine out;
      out.endpoint = std::move(config.endpoint);
      out.api_key = std::move(config.api_key);
      out.model = std::move(config.model);
      out.headers = std::move(config.headers);
      out.raw_audio = config.raw_audio;
      out.client = *client;
      out.languages = std::move(languages);
      out.vocabulary = std::move(vocabulary);
      co_return out;
    }
    case E::Qwen3Asr:
    case E::Parakeet: {
      const SpeechModelFamily& family = choice == E::Qwen3Asr ? kQwen : kParakeet;
      auto model = co_await load_family(family, hooks);
      if (!model) co_return std::unexpected(std::move(model.error()));
      if (!*model) co_return DisabledEngine{};
      if (choice == E::Qwen3Asr) co_return Qwen3AsrEngine{std::move(vocabulary), std::move(*model)};
      co_return ParakeetEngine{std::move(vocabulary), std::move(*model)};
    }
    case E::ParakeetMlx:
      co_return std::unexpected(
          model_error("parakeet-mlx engine selected but the 'parakeet-mlx' feature is not enabled"));
    case E::Disabled:
      log::info(kTarget, "transcription engine runtime: Disabled (no background STT)");
      co_return DisabledEngine{};
    default:
      break;
  }
  if (!is_whisper(choice)) co_return DisabledEngine{};
  log::info(kTarget, "transcription engine runtime: Whisper variant={}", core::display_name(choice));
  const auto path = hooks.whisper_model_path ? hooks.whisper_model_path(choice) : whisper_model_path(choice);
  if (!path) {
    log::warn(
        kTarget,
        "whisper model is not available locally yet for {}; audio transcription disabled until download completes",
        core::display_name(choice));
    std::string file = models::whisper_model_file(choice);
    if (claim_download(file)) {
      runtime::spawn("whisper-model-download", whisper_background_download(choice, std::move(file)));
    } else {
      log::debug(kTarget, "whisper background download of {} already running", file);
    }
    co_return DisabledEngine{};
  }
  log::info(kTarget, "whisper model available: {}", path->string());
  const whisper_context_params params = detail::runtime_whisper_context_params();
  log::info(kTarget, "loading whisper model with GPU acceleration...");
  std::optional<std::expected<WhisperContextHandle, std::string>> loaded;
  std::exception_ptr panic;
  auto job = [&loaded, &panic, &path, &params] {
    try {
      loaded = detail::load_whisper_context(*path, params);
    } catch (...) {
      panic = std::current_exception();
    }
  };
  co_await runtime::spawn_blocking(std::move(job));
  if (panic) co_return std::unexpected(model_error("whisper model loading task panicked: " + exception_text(panic)));
  if (!*loaded) co_return std::unexpected(model_error("failed to load whisper model: " + loaded->error()));
  log::info(kTarget, "whisper model loaded successfully");
  WhisperEngine out;
  out.languages = std::move(languages);
  out.vocabulary = std::move(vocabulary);
  out.context = std::move(**loaded);
  out.engine = std::move(engine);
  co_return out;
}

std::expected<TranscriptionEngine, AudioError> clone_transcription_engine(const TranscriptionEngine& engine) {
  struct Clone {
    std::expected<TranscriptionEngine, AudioError> operator()(const WhisperEngine& w) const {
      auto state = detail::new_whisper_state(w.context.get());
      if (!state)
        return std::unexpected(model_error("failed to create whisper state: whisper_init_state returned null"));
      return WhisperEngine{w.languages, w.vocabulary, w.context, w.engine, std::move(state)};
    }
    std::expected<TranscriptionEngine, AudioError> operator()(const Qwen3AsrEngine& q) const {
      return Qwen3AsrEngine{q.vocabulary, q.model};
    }
    std::expected<TranscriptionEngine, AudioError> operator()(const ParakeetEngine& p) const {
      return ParakeetEngine{p.vocabulary, p.model};
    }
    std::expected<TranscriptionEngine, AudioError> operator()(const DeepgramEngine& d) const { return d; }
    std::expected<TranscriptionEngine, AudioError> operator()(const OpenAICompatibleEngine& o) const { return o; }
    std::expected<TranscriptionEngine, AudioError> operator()(const DisabledEngine&) const { return DisabledEngine{}; }
  };
  return std::visit(Clone{}, engine);
}

}  // namespace vistrel::audio
