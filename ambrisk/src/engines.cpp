#include "vistrel/ambrisk/model_files.hpp"

namespace vistrel::ambrisk {

// The engines are not part of this build yet: a cached model is found, and its load fails with
// a message instead of pretending.
ModelLoaders default_loaders() {
  return ModelLoaders{
      .parakeet = [](const std::filesystem::path&,
                     std::string_view) -> std::expected<std::unique_ptr<SpeechModel>, SpeechModelError> {
        return std::unexpected(other_error("parakeet engine is not available in this build"));
      },
      .qwen = [](const std::filesystem::path&,
                 std::string_view) -> std::expected<std::unique_ptr<SpeechModel>, SpeechModelError> {
        return std::unexpected(other_error("qwen3-asr engine is not available in this build"));
      },
  };
}

}  // namespace vistrel::ambrisk
