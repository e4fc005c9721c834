#include "vistrel/ambrisk/model_files.hpp"
#include "vistrel/ambrisk/parakeet.hpp"
#include "vistrel/ambrisk/qwen_asr.hpp"

namespace vistrel::ambrisk {

ModelLoaders default_loaders() {
  return ModelLoaders{
      .parakeet = [](const std::filesystem::path& dir,
                     std::string_view name) -> std::expected<std::unique_ptr<SpeechModel>, SpeechModelError> {
        VISTREL_TRY(auto model, load_parakeet(dir));
        model->set_name(std::string(name));
        return model;
      },
      .qwen = [](const std::filesystem::path& dir,
                 std::string_view name) -> std::expected<std::unique_ptr<SpeechModel>, SpeechModelError> {
        VISTREL_TRY(auto model, qwen_asr_load(dir, name));
        return model;
      },
  };
}

}  // namespace vistrel::ambrisk
