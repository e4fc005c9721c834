#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/audio/models/download.hpp"
#include "vistrel/audio/transcription/engine.hpp"
#include "vistrel/audio/transcription/transcribe.hpp"
#include "vistrel/audio/utils/ffmpeg.hpp"
#include "vistrel/core/download/hub.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

#include "speech_fixture.hpp"

namespace vistrel::audio {
namespace {

namespace fs = std::filesystem;
using db::test::TestRuntime;
using E = core::AudioTranscriptionEngine;
using vistrel::testing::LogCapture;
using vistrel::testing::ScopedEnv;
using vistrel::testing::TempDir;

std::vector<float> noise(std::size_t n, float amplitude) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> d(-amplitude, amplitude);
  std::vector<float> out(n);
  for (auto& s : out) s = d(gen);
  return out;
}

// A hub cache holding `model` as the whisper file of `engine`.
struct CachedModel {
  TempDir dir;
  ScopedEnv home{"HF_HOME", dir.file("hf")};
  ScopedEnv endpoint{"HF_ENDPOINT", "http://127.0.0.1:9"};
  CachedModel(const fs::path& model, E engine) {
    auto hub = core::download::HubClient::from_env();
    const fs::path folder = hub->revision_dir(models::whisper_model_repo(), "main");
    fs::create_directories(folder);
    fs::create_symlink(model, folder / models::whisper_model_file(engine));
  }
};

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return fs::path(v);
}

class WhisperModel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tiny = env_path("VISTREL_TINY_WHISPER_MODEL");
    ASSERT_TRUE(tiny && fs::exists(*tiny)) << "the tiny_whisper fixture did not run";
    tiny_ = *tiny;
  }
  TranscriptionEngine build(const fs::path& model, std::vector<core::Language> languages,
                            std::vector<VocabEntry> vocabulary = {}) {
    cache_.reset();  // its environment is restored before the next one is set
    cache_ = std::make_unique<CachedModel>(model, E::WhisperTiny);
    auto got = rt_.run(build_transcription_engine(std::make_shared<const E>(E::WhisperTiny), std::nullopt, std::nullopt,
                                                  std::move(languages), std::move(vocabulary)));
    EXPECT_TRUE(got) << got.error().message;
    if (got) {
      EXPECT_EQ(transcription_engine_code(*got), E::WhisperTiny);
    }
    return got ? std::move(*got) : TranscriptionEngine(DisabledEngine{});
  }

  TestRuntime rt_;
  fs::path tiny_;
  std::unique_ptr<CachedModel> cache_;
};

TEST_F(WhisperModel, SessionsShareWeightsAndOwnStates) {
  auto logs = LogCapture::install();
  auto runtime = std::make_unique<TranscriptionEngine>(build(tiny_, {}));
  ASSERT_EQ(transcription_engine_code(*runtime), E::WhisperTiny);
  EXPECT_TRUE(logs->contains("whisper model loaded successfully")) << logs->dump();
  EXPECT_TRUE(logs->contains("whisper context: gpu acceleration enabled"));
  EXPECT_EQ(std::get<WhisperEngine>(*runtime).state, nullptr);  // the shared runtime never decodes

  auto a = clone_transcription_engine(*runtime);
  auto b = clone_transcription_engine(*runtime);
  ASSERT_TRUE(a && b);
  auto& wa = std::get<WhisperEngine>(*a);
  auto& wb = std::get<WhisperEngine>(*b);
  EXPECT_NE(wa.state, nullptr);
  EXPECT_NE(wa.state.get(), wb.state.get());
  EXPECT_EQ(wa.context, wb.context);
  EXPECT_EQ(wa.engine, std::get<WhisperEngine>(*runtime).engine);

  // The weights outlive the runtime while a session holds them; each session still decodes.
  runtime.reset();
  const auto sound = noise(16000, 0.3F);
  for (auto* session : {&*a, &*b}) {
    auto text = rt_.run(transcribe_buffer(*session, sound, "Mic (input)", 16000));
    EXPECT_TRUE(text) << text.error().message;
  }
}

TEST_F(WhisperModel, DetectionDecodingAndSilence) {
  struct Case {
    const char* name;
    std::vector<core::Language> languages;
    bool detects;  // the probabilities are computed
  };
  const std::vector<Case> cases = {
      {"no language: whisper's detection", {}, true},
      {"two languages: detection among them", {core::Language::English, core::Language::French}, true},
      {"one language: no detection", {core::Language::German}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = build(tiny_, c.languages, {{"Vistrel", std::nullopt}});
    auto session = clone_transcription_engine(runtime);
    ASSERT_TRUE(session) << session.error().message;
    auto logs = LogCapture::install();
    // Half a second is padded to one.
    for (const std::size_t n : {std::size_t{8000}, std::size_t{48000}}) {
      const auto sound = noise(n, 0.3F);
      auto text = rt_.run(transcribe_buffer(*session, sound, "Mic (input)", 16000));
      ASSERT_TRUE(text) << text.error().message;
    }
    EXPECT_EQ(logs->contains("detected language "), c.detects) << logs->dump();
    EXPECT_TRUE(logs->contains("whisper initial_prompt: Vistrel"));

    logs->clear();
    const std::vector<float> silence(32000, 0.0F);
    const std::vector<float> empty;
    const auto faint = noise(16000, 0.01F);  // RMS below 0.015
    for (const auto* quiet : {&silence, &empty, &faint}) {
      auto text = rt_.run(transcribe_buffer(*session, *quiet, "Mic (input)", 16000));
      ASSERT_TRUE(text) << text.error().message;
      EXPECT_EQ(*text, "");
    }
    EXPECT_EQ(logs->count("skipping whisper"), 2u);  // the empty buffer has no level to log
    EXPECT_FALSE(logs->contains("detected language "));
  }
}

// Word accuracy needs real weights: VISTREL_WHISPER_MODEL names a ggml file.
TEST_F(WhisperModel, RealModelHearsASentence) {
  const auto real = env_path("VISTREL_WHISPER_MODEL");
  if (!real) GTEST_SKIP() << "VISTREL_WHISPER_MODEL is not set: word accuracy needs a real whisper model";
  TempDir dir;
  auto audio = test::speak_16k("the quick brown fox jumps over the lazy dog", dir.path() / "sentence.wav");
  ASSERT_TRUE(audio) << "espeak-ng or ffmpeg failed";
  auto runtime = build(*real, {core::Language::English});
  auto session = clone_transcription_engine(runtime);
  ASSERT_TRUE(session);
  auto text = rt_.run(transcribe_buffer(*session, *audio, "Mic (input)", 16000));
  ASSERT_TRUE(text) << text.error().message;
  std::string lower;
  for (char ch : *text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const char* word : {"quick", "brown", "fox", "lazy", "dog"})
    EXPECT_NE(lower.find(word), std::string::npos) << *text;
}

}  // namespace
}  // namespace vistrel::audio
