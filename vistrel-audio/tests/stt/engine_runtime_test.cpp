#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/audio/models/download.hpp"
#include "vistrel/audio/transcription/engine.hpp"
#include "vistrel/audio/transcription/whisper.hpp"
#include "vistrel/core/download/hub.hpp"
#include "vistrel/core/download/testing/loopback_server.hpp"
#include "vistrel/db/testing/test_util.hpp"
#include "vistrel/testing/eventually.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::audio {
namespace {

namespace fs = std::filesystem;
using core::download::testing::LoopbackServer;
using db::test::TestRuntime;
using E = core::AudioTranscriptionEngine;
using vistrel::testing::LogCapture;
using vistrel::testing::ScopedEnv;
using vistrel::testing::TempDir;

using vistrel::testing::eventually;

std::shared_ptr<const E> choice(E e) { return std::make_shared<const E>(e); }

// An empty hub cache of its own, and a hub endpoint nobody answers on.
struct HubEnv {
  TempDir dir;
  ScopedEnv home{"HF_HOME", dir.file("hf")};
  ScopedEnv endpoint{"HF_ENDPOINT", "http://127.0.0.1:9"};
};

struct BuildCase {
  const char* name;
  E engine;
  std::optional<core::DeepgramConfig> deepgram;
  std::optional<OpenAICompatibleConfig> openai;
  std::optional<E> code;  // none: the build fails
  const char* text;       // the error, or a line the build logs
};

TEST(EngineRuntime, BuildTable) {
  HubEnv hub;
  TestRuntime rt;
  OpenAICompatibleConfig not_a_url;
  not_a_url.endpoint = "not a url";
  OpenAICompatibleConfig keyed;
  keyed.api_key = "sk-secret";
  const std::vector<BuildCase> cases = {
      {"cloud without configuration", E::Deepgram, std::nullopt, std::nullopt, std::nullopt,
       "Deepgram transcription config is missing"},
      {"cloud key of white space", E::Deepgram, core::DeepgramConfig{"https://api.example/v1/listen", " \t", "Token"},
       std::nullopt, std::nullopt, "Deepgram transcription config is missing"},
      {"cloud direct", E::Deepgram, core::DeepgramConfig{"https://api.example/v1/listen", "k", "Token"}, std::nullopt,
       E::Deepgram,
       "transcription engine runtime: Deepgram background_provider=deepgram-direct endpoint_host=api.example"},
      {"cloud relay", E::Deepgram,
       core::DeepgramConfig{std::string("https://") + std::string(maker_web_domain()) + "/v1/listen", "t", "Bearer"},
       std::nullopt, E::Deepgram, "background_provider=vistrel-cloud"},
      {"OpenAI-compatible defaults", E::OpenAICompatible, std::nullopt, std::nullopt, E::OpenAICompatible,
       "transcription engine runtime: OpenAI-compatible endpoint_host=127.0.0.1 model=whisper-1 "
       "api_key_configured=false"},
      {"OpenAI-compatible with a key", E::OpenAICompatible, std::nullopt, keyed, E::OpenAICompatible,
       "api_key_configured=true"},
      {"endpoint that is no URL", E::OpenAICompatible, std::nullopt, not_a_url, E::OpenAICompatible,
       "endpoint_host=unparsed-url"},
      {"parakeet-mlx", E::ParakeetMlx, std::nullopt, std::nullopt, std::nullopt,
       "parakeet-mlx engine selected but the 'parakeet-mlx' feature is not enabled"},
      {"disabled", E::Disabled, std::nullopt, std::nullopt, E::Disabled,
       "transcription engine runtime: Disabled (no background STT)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto logs = LogCapture::install();
    auto got = rt.run(build_transcription_engine(choice(c.engine), c.deepgram, c.openai, {}, {}));
    if (!c.code) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.text);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(transcription_engine_code(*got), *c.code);
    EXPECT_TRUE(logs->contains(c.text)) << logs->dump();
    EXPECT_FALSE(logs->contains("sk-secret"));
  }
}

TEST(EngineRuntime, OpenAICompatibleDefaultsAndSharedClient) {
  TestRuntime rt;
  auto got = rt.run(build_transcription_engine(choice(E::OpenAICompatible), std::nullopt, std::nullopt,
                                               {core::Language::English}, {{"Vistrel", std::nullopt}}));
  ASSERT_TRUE(got) << got.error().message;
  const auto& o = std::get<OpenAICompatibleEngine>(*got);
  EXPECT_EQ(o.endpoint, "http://127.0.0.1:8080");
  EXPECT_EQ(o.model, "whisper-1");
  EXPECT_FALSE(o.raw_audio);
  EXPECT_FALSE(o.api_key);
  ASSERT_TRUE(o.client);
  auto copy = clone_transcription_engine(*got);
  ASSERT_TRUE(copy);
  const auto& c = std::get<OpenAICompatibleEngine>(*copy);
  EXPECT_EQ(c.client, o.client);  // shared, not a new client
  EXPECT_EQ(c.vocabulary, o.vocabulary);
  EXPECT_EQ(c.languages, o.languages);
}

// A missing file never blocks: Disabled at once, one download in the background, and no
// second download of the same file while the first runs.
TEST(EngineRuntime, MissingWhisperFileDownloadsOnceInBackground) {
  TempDir dir;
  ScopedEnv home("HF_HOME", dir.file("hf"));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  LoopbackServer server([&](const std::string&) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return release; });
    return LoopbackServer::reply(404, "Not Found", "no such file", "text/plain");
  });
  ScopedEnv endpoint("HF_ENDPOINT", server.url(""));
  auto logs = LogCapture::install();
  TestRuntime rt;
  auto first = rt.run(build_transcription_engine(choice(E::WhisperTiny), std::nullopt, std::nullopt, {}, {}));
  ASSERT_TRUE(first);
  EXPECT_EQ(transcription_engine_code(*first), E::Disabled);
  EXPECT_TRUE(logs->contains(
      "whisper model is not available locally yet for WhisperTiny; audio transcription disabled until download "
      "completes"));
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
  EXPECT_TRUE(whisper_download_running("ggml-tiny.bin"));

  auto second = rt.run(build_transcription_engine(choice(E::WhisperTiny), std::nullopt, std::nullopt, {}, {}));
  ASSERT_TRUE(second);
  EXPECT_EQ(transcription_engine_code(*second), E::Disabled);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return logs->contains("whisper background download failed: "); })) << logs->dump();
  EXPECT_TRUE(eventually([&] { return !whisper_download_running("ggml-tiny.bin"); }));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(
      server.requests()[0].starts_with("GET /" + models::whisper_model_repo() + "/resolve/main/ggml-tiny.bin "));
}

TEST(EngineRuntime, CorruptWhisperFileFailsTheBuild) {
  HubEnv hub;
  auto client = core::download::HubClient::from_env();
  ASSERT_TRUE(client);
  const fs::path dir = client->revision_dir(models::whisper_model_repo(), "main");
  fs::create_directories(dir);
  std::ofstream(dir / "ggml-tiny-q8_0.bin") << "this is not a ggml file at all";
  ASSERT_TRUE(whisper_model_path(E::WhisperTinyQuantized));
  TestRuntime rt;
  auto got = rt.run(build_transcription_engine(choice(E::WhisperTinyQuantized), std::nullopt, std::nullopt, {}, {}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("failed to load whisper model: ")) << got.error().message;
}

struct FamilyCase {
  const char* name;
  E engine;
  const char* model;       // what the factory and the prefetch are asked for
  const char* not_cached;  // the warning
  const char* label;       // "parakeet", "qwen3-asr"
};

TEST(EngineRuntime, SpeechModelsNotCachedDisableAndPrefetchOnce) {
  HubEnv hub;
  TestRuntime rt;
  const std::vector<FamilyCase> cases = {
      {"parakeet", E::Parakeet, "parakeet-tdt-0.6b-v3",
       "parakeet weights not in Hugging Face cache yet; transcription disabled until download completes", "parakeet"},
      {"qwen3-asr", E::Qwen3Asr, "qwen3-asr-0.6b-velmora",
       "qwen3-asr weights not in Hugging Face cache yet; transcription disabled until download completes", "qwen3-asr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> prefetched;
    EngineBuildHooks hooks;
    hooks.prefetch = [&](std::string_view m) { prefetched.emplace_back(m); };
    auto logs = LogCapture::install();
    auto got = rt.run(build_transcription_engine(choice(c.engine), std::nullopt, std::nullopt, {}, {}, hooks));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(transcription_engine_code(*got), E::Disabled);
    EXPECT_EQ(prefetched, std::vector<std::string>{c.model});
    EXPECT_TRUE(logs->contains(c.not_cached)) << logs->dump();

    // Other load failures and a throwing loader fail the build with their texts.
    hooks.load_speech_model =
        [](std::string_view) -> std::expected<ambrisk::SpeechModelHandle, ambrisk::SpeechModelError> {
      return std::unexpected(ambrisk::onnx_error("bad graph"));
    };
    auto failed = rt.run(build_transcription_engine(choice(c.engine), std::nullopt, std::nullopt, {}, {}, hooks));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              std::string("failed to load ") + c.label + " model: " + ambrisk::onnx_error("bad graph").message);
    hooks.load_speech_model =
        [](std::string_view) -> std::expected<ambrisk::SpeechModelHandle, ambrisk::SpeechModelError> {
      throw std::runtime_error("boom");
    };
    auto panicked = rt.run(build_transcription_engine(choice(c.engine), std::nullopt, std::nullopt, {}, {}, hooks));
    ASSERT_FALSE(panicked);
    EXPECT_EQ(panicked.error().message, std::string(c.label) + " model loading task panicked: boom");
    EXPECT_EQ(prefetched.size(), 1u);
  }
}

class NamedModel final : public ambrisk::SpeechModel {
 public:
  std::expected<ambrisk::ModelTranscript, ambrisk::SpeechModelError> transcribe(const float*, std::size_t,
                                                                                std::uint32_t) override {
    return ambrisk::ModelTranscript{"ok", {}};
  }
  std::string_view name() const override { return "named"; }
};

TEST(EngineRuntime, ParakeetV2NameLoadsV3AndCopiesShareTheModel) {
  TestRuntime rt;
  std::vector<std::string> asked;
  EngineBuildHooks hooks;
  hooks.load_speech_model =
      [&](std::string_view m) -> std::expected<ambrisk::SpeechModelHandle, ambrisk::SpeechModelError> {
    asked.emplace_back(m);
    return ambrisk::SpeechModelHandle{std::make_unique<NamedModel>()};
  };
  auto parsed = core::parse_transcription_engine("parakeet-tdt-0.6b-v2");
  ASSERT_TRUE(parsed);
  auto got = rt.run(build_transcription_engine(choice(*parsed), std::nullopt, std::nullopt, {core::Language::German},
                                               {{"a", "b"}}, hooks));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(asked, std::vector<std::string>{"parakeet-tdt-0.6b-v3"});
  EXPECT_EQ(transcription_engine_code(*got), E::Parakeet);
  auto copy = clone_transcription_engine(*got);
  ASSERT_TRUE(copy);
  EXPECT_EQ(std::get<ParakeetEngine>(*copy).model, std::get<ParakeetEngine>(*got).model);
  EXPECT_EQ(std::get<ParakeetEngine>(*copy).vocabulary, (std::vector<VocabEntry>{{"a", "b"}}));
}

TEST(EngineRuntime, MinSpeechRatioIsProcessWide) {
  EXPECT_FLOAT_EQ(min_speech_ratio(), 0.02F);
  set_min_speech_ratio(0.1F);
  EXPECT_FLOAT_EQ(min_speech_ratio(), 0.1F);
  set_min_speech_ratio(0.02F);
}

}  // namespace
}  // namespace vistrel::audio
