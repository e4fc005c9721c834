#include "vistrel/ambrisk/model_files.hpp"
#include "vistrel/ambrisk/parakeet.hpp"

namespace vistrel::ambrisk {

// The Qwen3-ASR engine is not part of this build yet: its cached model is found, and the load
// fails with a message instead of pretending.
ModelLoaders default_loaders() {
  return ModelLoaders{
      .parakeet = [](const std::filesystem::path& dir,
                     std::string_view name) -> std::expected<std::unique_ptr<SpeechModel>, SpeechModelError> {
        VISTREL_TRY(auto model, load_parakeet(dir));
        model->set_name(std::string(name));
        return model;
      },
      .qwen = [](const std::filesystem::path&,
                 std::string_view) -> std::expected<std::unique_ptr<SpeechModel>, SpeechModelError> {
        return std::unexpected(other_error("qwen3-asr engine is not available in this build"));
      },
  };
}

}  // namespace vistrel::ambrisk
