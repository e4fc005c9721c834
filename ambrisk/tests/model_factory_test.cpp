#include "vistrel/ambrisk/model_factory.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "vistrel/core/download/hub.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

#include "fake_model.hpp"

namespace vistrel::ambrisk {
namespace {

namespace fs = std::filesystem;
using testing::RecordingLoaders;

// A temp HF_HOME whose cache gets files put straight into a repository's revision folder.
class FakeCache {
 public:
  FakeCache() : home_(dir_.path() / "hf"), env_("HF_HOME", home_.string()) {}
  fs::path put(std::string_view repo, std::string_view file) {
    const auto path =
        core::download::HubClient(home_, "http://unused.invalid", std::nullopt).revision_dir(repo, "main") /
        std::string(file);
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path;
  }
  fs::path revision_dir(std::string_view repo) const {
    return core::download::HubClient(home_, "http://unused.invalid", std::nullopt).revision_dir(repo, "main");
  }

 private:
  vistrel::testing::TempDir dir_;
  fs::path home_;
  vistrel::testing::ScopedEnv env_;
};

const std::string kUnknown =
    "model not found: unknown model '{}'. available: parakeet-tdt-0.6b-v2, parakeet-tdt-0.6b-v3, qwen3-asr-0.6b, "
    "whisper-*";

std::string unknown(std::string_view name) {
  std::string s = kUnknown;
  s.replace(s.find("{}"), 2, name);
  return s;
}

TEST(ModelFactory, NamesOutsideTheTableAndModelsNotCached) {
  FakeCache cache;  // empty
  RecordingLoaders rec;
  struct Case {
    const char* name;
    SpeechModelErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"parakeet-tdt-0.6b-v4", SpeechModelErrorKind::ModelNotFound, "model not found: parakeet-tdt-0.6b-v4"},
      {"Parakeet-tdt-0.6b-v3", SpeechModelErrorKind::ModelNotFound, unknown("Parakeet-tdt-0.6b-v3")},
      {"whisper-tiny", SpeechModelErrorKind::ModelNotFound, unknown("whisper-tiny")},
      {"qwen3-asr-0.6b", SpeechModelErrorKind::ModelNotFound, unknown("qwen3-asr-0.6b")},
      {"", SpeechModelErrorKind::ModelNotFound, unknown("")},
      {"qwen3-asr-1.7b-velmora", SpeechModelErrorKind::ModelNotFound,
       "model not found: unknown velmora qwen-asr model: qwen3-asr-1.7b-velmora"},
      // The prefetch takes the short form; the factory does not.
      {"qwen3-asr-velmora", SpeechModelErrorKind::ModelNotFound,
       "model not found: unknown velmora qwen-asr model: qwen3-asr-velmora"},
      {"parakeet-tdt-0.6b-v3", SpeechModelErrorKind::NotCached,
       "model not in Hugging Face cache yet: parakeet-tdt-0.6b-v3"},
      {"parakeet-tdt-0.6b-v2", SpeechModelErrorKind::NotCached,
       "model not in Hugging Face cache yet: parakeet-tdt-0.6b-v2"},
      {"qwen3-asr-0.6b-velmora", SpeechModelErrorKind::NotCached,
       "model not in Hugging Face cache yet: qwen3-asr-0.6b-velmora"},
  };
  for (const auto& c : cases) {
    auto got = load_speech_model(c.name, rec.loaders());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name;
    EXPECT_EQ(got.error().message, c.message) << c.name;
  }
  EXPECT_TRUE(rec.taken().empty());
}

TEST(ModelFactory, EveryRequiredFileMustBeCachedBeforeTheLoaderRuns) {
  FakeCache cache;
  RecordingLoaders rec;
  const auto repo = parakeet_repository("parakeet-tdt-0.6b-v3");
  EXPECT_EQ(repo, parakeet_publisher() + "/parakeet-tdt-0.6b-v3-onnx");
  // Full-precision files only; the vocabulary comes last.
  cache.put(repo, "encoder-model.onnx");
  cache.put(repo, "decoder_joint-model.onnx");
  auto missing_vocab = load_speech_model("parakeet-tdt-0.6b-v3", rec.loaders());
  ASSERT_FALSE(missing_vocab);
  EXPECT_EQ(missing_vocab.error().kind, SpeechModelErrorKind::NotCached);
  EXPECT_TRUE(rec.taken().empty());
  cache.put(repo, "vocab.txt");
  auto loaded = load_speech_model("parakeet-tdt-0.6b-v3", rec.loaders());
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->model->name(), "parakeet-tdt-0.6b-v3");
  ASSERT_EQ(rec.taken().size(), 1u);
  EXPECT_EQ(rec.taken()[0].family, "parakeet");
  EXPECT_EQ(rec.taken()[0].dir, cache.revision_dir(repo));
  // v2 lives in its own repository.
  EXPECT_EQ(load_speech_model("parakeet-tdt-0.6b-v2", rec.loaders()).error().kind, SpeechModelErrorKind::NotCached);

  for (auto file : {"config.json", "model.safetensors", "vocab.json"}) cache.put(kQwenRepository, file);
  auto no_merges = load_speech_model("qwen3-asr-0.6b-velmora", rec.loaders());
  ASSERT_FALSE(no_merges);
  EXPECT_EQ(no_merges.error().kind, SpeechModelErrorKind::NotCached);
  cache.put(kQwenRepository, "merges.txt");  // generation_config.json stays optional
  auto qwen = load_speech_model("qwen3-asr-0.6b-velmora", rec.loaders());
  ASSERT_TRUE(qwen) << qwen.error().message;
  ASSERT_EQ(rec.taken().size(), 2u);
  EXPECT_EQ(rec.taken()[1].family, "qwen");
  EXPECT_EQ(rec.taken()[1].dir, cache.revision_dir(kQwenRepository));
  EXPECT_EQ(rec.taken()[1].name, "qwen3-asr-0.6b-velmora");
}

TEST(ModelFactory, LoaderErrorsPassThrough) {
  FakeCache cache;
  RecordingLoaders rec;
  *rec.fail = speech_model_error(SpeechModelErrorKind::Onnx, "bad graph");
  const auto repo = parakeet_repository("parakeet-tdt-0.6b-v2");
  for (auto file : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "vocab.txt"}) cache.put(repo, file);
  auto got = load_speech_model("parakeet-tdt-0.6b-v2", rec.loaders());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "onnx runtime: bad graph");
}

TEST(ModelFactory, TheFrontResamplesOnlyWhatIsNotAt16k) {
  RecordingLoaders rec;
  SpeechModelHandle handle{rec.loaders().parakeet("/m", "parakeet-tdt-0.6b-v3").value()};
  std::vector<float> at48(4800, 0.25f);
  auto r = transcribe_at_16k(handle, at48.data(), at48.size(), 48000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "hi");
  EXPECT_EQ(rec.seen->count, 1600u);
  EXPECT_EQ(rec.seen->rate, 16000u);
  EXPECT_EQ(rec.seen->copy.front(), 0.25f);

  std::vector<float> at16(320, 0.5f);
  ASSERT_TRUE(transcribe_at_16k(handle, at16.data(), at16.size(), 16000));
  EXPECT_EQ(rec.seen->samples, at16.data());  // no copy on the way
  EXPECT_EQ(rec.seen->count, 320u);

  auto zero = transcribe_at_16k(handle, at16.data(), at16.size(), 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "invalid sample rate: 0");

  // The model's own error comes back unchanged.
  auto one = transcribe_at_16k(handle, at16.data(), 1, 16000);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().kind, SpeechModelErrorKind::Other);
  EXPECT_EQ(one.error().message, "one sample is not speech");
}

}  // namespace
}  // namespace vistrel::ambrisk
