#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "vistrel/ambrisk/qwen_asr.hpp"
#include "vistrel/core/small_helpers.hpp"
#include "vistrel/core/utf8.hpp"
#include "vistrel/core/window_pattern.hpp"
#include "vistrel/runtime/log.hpp"

#include "qwen_asr.h"

namespace vistrel::ambrisk {
namespace {

constexpr std::string_view kTarget = "ambrisk::qwen3_asr_velmora";

// The prefetch thread loads a model to prove it while the runtime's model may be transcribing,
// and configuring restarts the one pool every context shares: every engine call goes through here.
std::mutex& engine_mutex() {
  static std::mutex m;
  return m;
}

std::string_view after_first(std::string_view text, std::string_view marker) {
  return text.substr(text.find(marker) + marker.size());
}

// What follows "language <letters>", or the whole text when only letters follow.
std::string_view without_language_word(std::string_view trimmed) {
  constexpr std::string_view kLanguage = "language ";
  if (!trimmed.starts_with(kLanguage)) return trimmed;
  std::size_t i = kLanguage.size();
  while (i < trimmed.size()) {
    std::size_t bad = 0;
    const auto len = core::utf8_sequence_length(trimmed, i, bad);
    if (len == 0 || !core::str_is_alphabetic(trimmed.substr(i, len))) return trimmed.substr(i);
    i += len;
  }
  return trimmed;
}

}  // namespace

std::string qwen_transcript_text(std::string_view text) {
  std::string_view taken;
  if (text.find("<asr_text>") != std::string_view::npos) {
    taken = after_first(text, "<asr_text>");
  } else if (text.find("English") != std::string_view::npos) {
    taken = after_first(text, "English");
  } else if (text.find("Chinese") != std::string_view::npos) {
    taken = after_first(text, "Chinese");
  } else {
    taken = without_language_word(core::trim_unicode_whitespace(text));
  }
  return std::string(core::trim_unicode_whitespace(taken));
}

std::expected<std::unique_ptr<QwenAsrModel>, SpeechModelError> qwen_asr_load(const std::filesystem::path& dir,
                                                                             std::string_view name) {
  const std::string& path = dir.native();
  if (!core::is_valid_utf8(path)) return std::unexpected(other_error("invalid model path (non-UTF8)"));
  if (path.find('\0') != std::string::npos) return std::unexpected(other_error("model path contains null byte"));
  std::lock_guard lock(engine_mutex());
  const int cpus = qwen_cpu_count();
  if (cpus > 1) {
    qwen_configure_threads(cpus);
    log::info(kTarget, "velmora-asr: using {} threads", cpus);
  }
  qwen_engine* engine = qwen_load(path.c_str());
  if (engine == nullptr) return std::unexpected(other_error(fmt::format("qwen_load failed for {}", path)));
  log::info(kTarget, "velmora-asr: loaded {}", path);
  return std::unique_ptr<QwenAsrModel>(new QwenAsrModel(engine, std::string(name)));
}

QwenAsrModel::~QwenAsrModel() {
  if (engine_ == nullptr) return;
  std::lock_guard lock(engine_mutex());
  qwen_unload(engine_);
  engine_ = nullptr;
}

std::expected<ModelTranscript, SpeechModelError> QwenAsrModel::transcribe(const float* samples, std::size_t count,
                                                                          std::uint32_t sample_rate) {
  std::vector<float> at16k;
  if (sample_rate == 16000) {
    at16k.assign(samples, samples + count);
  } else {
    VISTREL_TRY(at16k, resample_linear_16k(samples, count, sample_rate));
  }
  if (at16k.size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::unexpected(other_error("qwen_transcribe_audio returned null"));
  }
  std::string raw;
  {
    std::lock_guard lock(engine_mutex());
    char* text = qwen_transcribe_audio(engine_, at16k.data(), static_cast<int>(at16k.size()));
    if (text == nullptr) return std::unexpected(other_error("qwen_transcribe_audio returned null"));
    raw = text;
    std::free(text);
  }
  auto cleaned = qwen_transcript_text(core::utf8_lossy(raw));
  const double end = static_cast<double>(at16k.size()) / 16000.0;
  return ModelTranscript{.text = cleaned, .pieces = {TimedText{cleaned, 0.0, end}}};
}

}  // namespace vistrel::ambrisk
