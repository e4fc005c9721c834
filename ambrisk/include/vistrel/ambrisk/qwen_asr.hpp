#pragma once
// Qwen3-ASR through the engine in ambrisk/qwen_asr/: one engine context per model, 16 kHz samples
// in, the transcript cleaned of the model's language prefix and marker out. Every call into the
// engine, from any model or thread, is made under one process-wide lock: the engine shares one
// worker pool between contexts and restarts it on configuration.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "vistrel/ambrisk/speech_model.hpp"

struct qwen_engine;

namespace vistrel::ambrisk {

class QwenAsrModel : public SpeechModel {
 public:
  ~QwenAsrModel() override;
  QwenAsrModel(const QwenAsrModel&) = delete;
  QwenAsrModel& operator=(const QwenAsrModel&) = delete;

  std::expected<ModelTranscript, SpeechModelError> transcribe(const float* samples, std::size_t count,
                                                              std::uint32_t sample_rate) override;
  std::string_view name() const override { return name_; }

 private:
  friend std::expected<std::unique_ptr<QwenAsrModel>, SpeechModelError> qwen_asr_load(const std::filesystem::path& dir,
                                                                                      std::string_view name);
  QwenAsrModel(qwen_engine* engine, std::string name) : engine_(engine), name_(std::move(name)) {}

  qwen_engine* engine_ = nullptr;
  std::string name_;
};

// Sizes the engine's pool to the CPUs (when more than one) and loads the folder.
std::expected<std::unique_ptr<QwenAsrModel>, SpeechModelError> qwen_asr_load(const std::filesystem::path& dir,
                                                                             std::string_view name);

// The transcript in the engine's text: after the first "<asr_text>", else after the first
// "English", else after the first "Chinese", else without a leading "language <Word>"; trimmed.
std::string qwen_transcript_text(std::string_view engine_text);

}  // namespace vistrel::ambrisk
