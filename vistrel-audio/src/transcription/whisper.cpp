#include "vistrel/audio/transcription/whisper.hpp"

#include <cstring>
#include <mutex>

#include "vistrel/audio/models/download.hpp"
#include "vistrel/core/download/hub.hpp"
#include "vistrel/runtime/log.hpp"

#include "whisper_impl.hpp"

namespace vistrel::audio {
namespace {

constexpr std::string_view kModelTarget = "vistrel_audio::transcription::whisper::model";
constexpr std::string_view kDetectTarget = "vistrel_audio::transcription::whisper::detect_language";

// whisper.cpp and ggml print to stderr by default; their lines go to our log at debug instead.
void route_whisper_log(ggml_log_level level, const char* text, void*) {
  if (text == nullptr) return;
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  if (level == GGML_LOG_LEVEL_ERROR) {
    log::warn("whisper_cpp", "{}", line);
  } else {
    log::debug("whisper_cpp", "{}", line);
  }
}

void install_whisper_log() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(&route_whisper_log, nullptr); });
}

}  // namespace

void WhisperStateDeleter::operator()(whisper_state* state) const noexcept {
  if (state != nullptr) whisper_free_state(state);
}

std::optional<std::filesystem::path> whisper_model_path(core::AudioTranscriptionEngine engine) {
  auto hub = core::download::HubClient::from_env();
  if (!hub) return std::nullopt;
  return hub->cached(models::whisper_model_repo(), "main", models::whisper_model_file(engine));
}

std::optional<std::string_view> whisper_detect_language(std::span<const float> probabilities,
                                                        std::span<const core::Language> languages) {
  if (languages.size() == 1) return core::language_code(languages[0]);
  std::optional<int> best;
  float best_p = 0;
  for (std::size_t i = 0; i < probabilities.size(); ++i) {
    const char* name = whisper_lang_str(static_cast<int>(i));
    if (name == nullptr) continue;
    const std::string_view code(name);
    if (!languages.empty()) {
      if (code.size() != 2) continue;
      bool configured = false;
      for (const auto lang : languages) configured = configured || core::language_code(lang) == code;
      if (!configured) continue;
    }
    if (!best || probabilities[i] > best_p) {
      best = static_cast<int>(i);
      best_p = probabilities[i];
    }
  }
  if (!best) return std::nullopt;
  const std::string_view code(whisper_lang_str(*best));
  log::debug(kDetectTarget, "detected language {} (p={:.3f})", code, best_p);
  return code;
}

namespace detail {

whisper_context_params runtime_whisper_context_params() {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  log::info(kModelTarget, "whisper context: gpu acceleration enabled (Metal on macOS, Vulkan on Windows)");
  return params;
}

std::expected<WhisperContextHandle, std::string> load_whisper_context(const std::filesystem::path& path,
                                                                      const whisper_context_params& params) {
  install_whisper_log();
  const std::string text = path.string();
  if (text.find('\0') != std::string::npos) return std::unexpected("model path contains a NUL byte");
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(text.c_str(), params);
  if (ctx == nullptr) return std::unexpected("failed to initialize whisper context from " + text);
  return WhisperContextHandle(ctx, [](whisper_context* c) { whisper_free(c); });
}

WhisperStateHandle new_whisper_state(whisper_context* context) {
  if (context == nullptr) return nullptr;
  return WhisperStateHandle(whisper_init_state(context));
}

}  // namespace detail
}  // namespace vistrel::audio
