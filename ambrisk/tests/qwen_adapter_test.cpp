// The Qwen3-ASR adapter: text cleaning, path checks, thread set-up, and the engine's errors, over
// the real engine on tiny scripted models.
#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>

#include "vistrel/ambrisk/model_factory.hpp"
#include "vistrel/ambrisk/qwen_asr.hpp"
#include "vistrel/ambrisk/testing/qwen_test_models.hpp"
#include "vistrel/core/download/hub.hpp"
#include "vistrel/testing/log_capture.hpp"
#include "vistrel/testing/scoped_env.hpp"
#include "vistrel/testing/temp_dir.hpp"

#include "qwen_model.h"

namespace vistrel::ambrisk {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr int kTurnEnd = QWEN_TOKEN_TURN_END;
constexpr int kAsrText = QWEN_TOKEN_ASR_TEXT;

class QwenAdapter : public ::testing::Test {
 protected:
  ScopedTinySizes tiny_;

  // A model whose engine text is the pieces in order, the marker token first.
  fs::path model(std::string_view name, const std::vector<std::string>& pieces) {
    std::vector<int> tokens = {kAsrText};
    std::vector<std::pair<std::string, int>> vocab;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      tokens.push_back(300 + static_cast<int>(i));
      vocab.emplace_back(pieces[i], 300 + static_cast<int>(i));
    }
    tokens.push_back(kTurnEnd);
    const auto dir = tmp_.path() / std::string(name);
    write_scripted_model(dir, tokens, vocab);
    return dir;
  }

  vistrel::testing::TempDir tmp_;
};

TEST(QwenTranscriptText, TakesTheTextAfterTheMarkerOrTheLanguage) {
  struct Case {
    std::string_view engine;
    std::string_view text;
  };
  const Case cases[] = {
      {"language English<asr_text>Hello there.", "Hello there."},
      {"  I speak English fluently ", "fluently"},
      {"language Chinese你好", "你好"},
      {"Chinese, then English: both", ": both"},
      {"language French Bonjour à tous", "Bonjour à tous"},
      {"  language French", "language French"},
      {"language Français, oui", ", oui"},
      {"Language French hi", "Language French hi"},
      {"plain text", "plain text"},
      {"<asr_text> a <asr_text> b", "a <asr_text> b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qwen_transcript_text(c.engine), c.text) << c.engine;
}

TEST_F(QwenAdapter, CleansTheEngineTextAndSpansTheBuffer) {
  const auto dir = model("prefixed", {"language", "\\u0120English", "<asr_text>", "Hello", "\\u0120there"});
  auto loaded = qwen_asr_load(dir, "qwen3-asr-0.6b-velmora");
  ASSERT_TRUE(loaded) << loaded.error().message;
  auto& m = **loaded;
  EXPECT_EQ(m.name(), "qwen3-asr-0.6b-velmora");

  const std::vector<float> at8k(8000, 0.05f);
  auto got = m.transcribe(at8k.data(), at8k.size(), 8000);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->text, "Hello there");
  ASSERT_EQ(got->pieces.size(), 1u);
  EXPECT_EQ(got->pieces[0], (TimedText{"Hello there", 0.0, 1.0}));

  // Not speech enough for one mel frame: the engine gives none.
  const std::vector<float> few(100, 0.1f);
  auto none = m.transcribe(few.data(), few.size(), 16000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, SpeechModelErrorKind::Other);
  EXPECT_EQ(none.error().message, "qwen_transcribe_audio returned null");

  auto empty = qwen_asr_load(model("silent", {}), "q");
  ASSERT_TRUE(empty);
  const std::vector<float> second(16000, 0.0f);
  auto nothing = (*empty)->transcribe(second.data(), second.size(), 16000);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->text, "");
  EXPECT_EQ(nothing->pieces, (std::vector<TimedText>{{"", 0.0, 1.0}}));
}

TEST_F(QwenAdapter, RefusesBadPathsAndReportsAFailedLoad) {
  EXPECT_EQ(qwen_asr_load(fs::path(std::string("/tmp/bad\xff")), "q").error().message, "invalid model path (non-UTF8)");
  EXPECT_EQ(qwen_asr_load(fs::path(std::string("/tmp/a\0b", 8)), "q").error().message, "model path contains null byte");
  const auto missing = tmp_.path() / "nothing-here";
  ::testing::internal::CaptureStderr();
  auto failed = qwen_asr_load(missing, "q");
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SpeechModelErrorKind::Other);
  EXPECT_EQ(failed.error().message, fmt::format("qwen_load failed for {}", missing.string()));
}

TEST_F(QwenAdapter, SizesThePoolOnlyWithMoreThanOneCpu) {
  const auto dir = model("threads", {"x"});
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &saved)) {
        CPU_SET(i, &one);
        break;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    vistrel::testing::ScopedLogCapture logs;
    auto m = qwen_asr_load(dir, "q");
    sched_setaffinity(0, sizeof saved, &saved);
    ASSERT_TRUE(m);
    EXPECT_EQ(logs->count("velmora-asr: using"), 0u);
    EXPECT_EQ(logs->count(fmt::format("velmora-asr: loaded {}", dir.string())), 1u);
  }
  if (CPU_COUNT(&saved) > 1) {
    vistrel::testing::ScopedLogCapture logs;
    ASSERT_TRUE(qwen_asr_load(dir, "q"));
    EXPECT_EQ(logs->count(fmt::format("velmora-asr: using {} threads", CPU_COUNT(&saved))), 1u);
  }
}

TEST_F(QwenAdapter, LoadingBesideATranscriptionIsSerialised) {
  // The prefetch proves a model (configuring the pool again) while the runtime's model transcribes.
  const auto dir = model("busy", {"busy"});
  auto running = qwen_asr_load(dir, "q");
  ASSERT_TRUE(running);
  std::atomic<bool> done{false};
  std::thread prefetch([&] {
    for (int i = 0; i < 4; ++i) {
      auto proof = qwen_asr_load(dir, "q");
      EXPECT_TRUE(proof);
    }
    done = true;
  });
  const std::vector<float> audio(16000, 0.05f);
  int runs = 0;
  while (!done || runs < 2) {
    auto got = (*running)->transcribe(audio.data(), audio.size(), 16000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->text, "busy");
    ++runs;
  }
  prefetch.join();
}

TEST_F(QwenAdapter, TheFactoryLoadsACachedModel) {
  vistrel::testing::TempDir home;
  vistrel::testing::ScopedEnv env("HF_HOME", home.path().string());
  const auto revision = core::download::HubClient(home.path(), "http://unused.invalid", std::nullopt)
                            .revision_dir(kQwenRepository, "main");
  fs::create_directories(revision.parent_path());
  fs::copy(model("cached", {"cached"}), revision, fs::copy_options::recursive);
  for (auto file : {"config.json", "merges.txt"}) std::ofstream(revision / file) << "{}";
  auto handle = load_speech_model("qwen3-asr-0.6b-velmora");
  ASSERT_TRUE(handle) << handle.error().message;
  EXPECT_EQ(handle->model->name(), "qwen3-asr-0.6b-velmora");
  const std::vector<float> at48k(48000, 0.05f);
  auto got = transcribe_at_16k(*handle, at48k.data(), at48k.size(), 48000);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->text, "cached");
}

}  // namespace
}  // namespace vistrel::ambrisk
