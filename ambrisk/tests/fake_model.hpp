#pragma once
// A model that records what reached it, and loaders that hand it out while noting their calls.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vistrel/ambrisk/model_files.hpp"

namespace vistrel::ambrisk::testing {

struct Seen {
  const float* samples = nullptr;
  std::size_t count = 0;
  std::uint32_t rate = 0;
  std::vector<float> copy;
};

class FakeModel : public SpeechModel {
 public:
  FakeModel(std::string name, std::shared_ptr<Seen> seen) : name_(std::move(name)), seen_(std::move(seen)) {}
  std::expected<ModelTranscript, SpeechModelError> transcribe(const float* samples, std::size_t count,
                                                              std::uint32_t rate) override {
    *seen_ = Seen{samples, count, rate, std::vector<float>(samples, samples + count)};
    if (count == 1) return std::unexpected(other_error("one sample is not speech"));
    return ModelTranscript{.text = "hi", .pieces = {{" hi", 0.0, 0.5}}};
  }
  std::string_view name() const override { return name_; }

 private:
  std::string name_;
  std::shared_ptr<Seen> seen_;
};

struct LoaderCall {
  std::string family;
  std::filesystem::path dir;
  std::string name;
};

struct RecordingLoaders {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<LoaderCall>> calls = std::make_shared<std::vector<LoaderCall>>();
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<std::optional<SpeechModelError>> fail = std::make_shared<std::optional<SpeechModelError>>();

  ModelLoaders loaders() const {
    auto make = [*this](std::string family) {
      return [self = *this, family](
                 const std::filesystem::path& dir,
                 std::string_view name) -> std::expected<std::unique_ptr<SpeechModel>, SpeechModelError> {
        std::lock_guard lk(*self.mutex);
        self.calls->push_back({family, dir, std::string(name)});
        if (*self.fail) return std::unexpected(**self.fail);
        return std::make_unique<FakeModel>(std::string(name), self.seen);
      };
    };
    return ModelLoaders{.parakeet = make("parakeet"), .qwen = make("qwen")};
  }
  std::vector<LoaderCall> taken() const {
    std::lock_guard lk(*mutex);
    return *calls;
  }
};

}  // namespace vistrel::ambrisk::testing
