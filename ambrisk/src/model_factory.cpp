#include "vistrel/ambrisk/model_factory.hpp"

#include <array>

namespace vistrel::ambrisk {
namespace {

using Found = std::expected<std::filesystem::path, SpeechModelError>;

Found first_cached(std::string_view repo, std::string_view name, std::initializer_list<std::string_view> files) {
  for (auto file : files) {
    if (auto hit = find_in_cache(repo, file)) return *hit;
  }
  return std::unexpected(not_cached(std::string(name)));
}

std::expected<std::unique_ptr<SpeechModel>, SpeechModelError> load_parakeet_cached(std::string_view name,
                                                                                   const ModelLoaders& loaders) {
  const std::string repo = parakeet_repository(name);
  VISTREL_TRY(auto encoder, first_cached(repo, name, {"encoder-model.int8.onnx", "encoder-model.onnx"}));
  VISTREL_TRY(auto joint, first_cached(repo, name, {"decoder_joint-model.int8.onnx", "decoder_joint-model.onnx"}));
  VISTREL_TRY(auto vocab, first_cached(repo, name, {"vocab.txt"}));
  (void)joint;
  (void)vocab;
  auto dir = encoder.parent_path();
  if (dir.empty()) dir = ".";
  return loaders.parakeet(dir, name);
}

std::expected<std::unique_ptr<SpeechModel>, SpeechModelError> load_qwen_cached(std::string_view name,
                                                                               const ModelLoaders& loaders) {
  VISTREL_TRY(auto config, first_cached(kQwenRepository, name, {"config.json"}));
  for (auto file : {"model.safetensors", "vocab.json", "merges.txt"}) {
    VISTREL_TRY_VOID(first_cached(kQwenRepository, name, {file}));
  }
  if (config.parent_path().empty()) return std::unexpected(other_error("config.json has no parent dir"));
  return loaders.qwen(config.parent_path(), kQwenModelName);
}

}  // namespace

std::expected<SpeechModelHandle, SpeechModelError> load_speech_model(std::string_view name) {
  return load_speech_model(name, default_loaders());
}

std::expected<SpeechModelHandle, SpeechModelError> load_speech_model(std::string_view name,
                                                                     const ModelLoaders& loaders) {
  VISTREL_TRY(const auto family, resolve_model_name(name, /*for_prefetch=*/false));
  VISTREL_TRY(auto model,
              family == ModelFamily::Parakeet ? load_parakeet_cached(name, loaders) : load_qwen_cached(name, loaders));
  return SpeechModelHandle{std::move(model)};
}

std::expected<ModelTranscript, SpeechModelError> transcribe_at_16k(SpeechModelHandle& handle, const float* samples,
                                                                   std::size_t count, std::uint32_t sample_rate) {
  if (sample_rate == 16000) return handle.model->transcribe(samples, count, 16000);
  VISTREL_TRY(auto resampled, resample_linear_16k(samples, count, sample_rate));
  return handle.model->transcribe(resampled.data(), resampled.size(), 16000);
}

}  // namespace vistrel::ambrisk
