#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vistrel/audio/transcription/transcribe.hpp"
#include "vistrel/db/testing/test_util.hpp"

namespace vistrel::audio {
namespace {

using db::test::TestRuntime;

// A speech model that answers from a script, one text per call, and records the sizes it got.
class ScriptedModel final : public ambrisk::SpeechModel {
 public:
  explicit ScriptedModel(std::vector<std::expected<std::string, std::string>> answers) : answers_(std::move(answers)) {}
  std::expected<ambrisk::ModelTranscript, ambrisk::SpeechModelError> transcribe(const float*, std::size_t count,
                                                                                std::uint32_t) override {
    calls.push_back(count);
    const auto& a = answers_[std::min(calls.size() - 1, answers_.size() - 1)];
    if (!a) return std::unexpected(ambrisk::other_error(a.error()));
    return ambrisk::ModelTranscript{*a, {}};
  }
  std::string_view name() const override { return "scripted"; }
  std::vector<std::size_t> calls;

 private:
  std::vector<std::expected<std::string, std::string>> answers_;
};

struct Scripted {
  ScriptedModel* model = nullptr;
  TranscriptionEngine engine;
};

Scripted engine_of(bool parakeet, std::vector<std::expected<std::string, std::string>> answers,
                   std::vector<VocabEntry> vocabulary = {}) {
  auto owned = std::make_unique<ScriptedModel>(std::move(answers));
  auto* raw = owned.get();
  auto shared = std::make_shared<SharedSpeechModel>(ambrisk::SpeechModelHandle{std::move(owned)});
  if (parakeet) return {raw, ParakeetEngine{std::move(vocabulary), shared}};
  return {raw, Qwen3AsrEngine{std::move(vocabulary), shared}};
}

std::vector<float> tone(std::size_t n) { return std::vector<float>(n, 0.1F); }

struct ChunkCase {
  const char* name;
  std::size_t samples;
  std::vector<std::expected<std::string, std::string>> answers;
  std::vector<std::size_t> calls;
  std::expected<std::string, std::string> want;
};

TEST(Dispatch, ParakeetThirtySecondChunks) {
  TestRuntime rt;
  constexpr std::size_t k30 = 30 * 16000;
  const std::vector<ChunkCase> cases = {
      {"exactly 30 s is one call, text as given", k30, {" as is "}, {k30}, " as is "},
      {"one sample more is a second call", k30 + 1, {"a", "b"}, {k30, 1}, "a b"},
      {"texts trimmed, empty ones dropped", 2 * k30 + 5, {"a", "", " b "}, {k30, k30, 5}, "a b"},
      {"the first chunk error ends it",
       3 * k30,
       {"a", std::unexpected("broken"), "c"},
       {k30, k30},
       std::unexpected("broken")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = engine_of(true, c.answers);
    const auto samples = tone(c.samples);
    auto got = rt.run(transcribe_buffer(s.engine, samples, "Mic (input)", 16000));
    EXPECT_EQ(s.model->calls, c.calls);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message.find(c.want.error()), std::string::npos) << got.error().message;
    }
  }
}

TEST(Dispatch, QwenPromptEchoIsSilence) {
  TestRuntime rt;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Language None", ""},          {"language English", ""},
      {"  language none  ", ""},      {"language English hello", "language English hello"},
      {"languages", "languages"},     {"language ", "language "},
      {"hello there", "hello there"},
  };
  for (const auto& [answer, want] : cases) {
    SCOPED_TRACE(answer);
    auto s = engine_of(false, {answer});
    const auto samples = tone(16000);
    auto got = rt.run(transcribe_buffer(s.engine, samples, "Mic (input)", 16000));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, want);
  }
}

TEST(Dispatch, VocabularyReplacementChain) {
  TestRuntime rt;
  const std::vector<VocabEntry> vocab = {{"open ai", "OpenAI"}, {"OpenAI", "OpenAI Inc"}, {"keep", std::nullopt}};
  auto s = engine_of(true, {"open ai and OpenAI keep"}, vocab);
  const auto samples = tone(1600);
  auto got = rt.run(transcribe_buffer(s.engine, samples, "Mic (input)", 16000));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "OpenAI Inc and OpenAI Inc keep");
  // Plain substring replacement, left to right, no overlaps.
  EXPECT_EQ(apply_vocabulary_replacements("tehran teh", std::vector<VocabEntry>{{"teh", "the"}}), "theran the");
  EXPECT_EQ(apply_vocabulary_replacements("aaa", std::vector<VocabEntry>{{"aa", "b"}}), "ba");
  EXPECT_EQ(apply_vocabulary_replacements("x", std::vector<VocabEntry>{{"", "y"}}), "x");
}

TEST(Dispatch, SilenceAndDisabledNeverReachAnEngine) {
  TestRuntime rt;
  const std::vector<float> zeros(16000, 0.0F);
  const std::vector<float> none;
  TranscriptionEngine disabled = DisabledEngine{};
  for (const auto* samples : {&zeros, &none}) {
    auto got = rt.run(transcribe_buffer(disabled, *samples, "Mic (input)", 16000));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "");
  }
  // An empty buffer never reaches a model.
  auto parakeet = engine_of(true, {"invented"});
  auto qwen = engine_of(false, {"invented"});
  for (auto* s : {&parakeet, &qwen}) {
    auto got = rt.run(transcribe_buffer(s->engine, none, "Mic (input)", 16000));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "");
    EXPECT_TRUE(s->model->calls.empty());
  }
  // The cloud engine's silence gate: no request is made to an endpoint nobody answers on.
  TranscriptionEngine cloud = DeepgramEngine{{"http://127.0.0.1:9/v1/listen", "k", "Token"}, {}, {}};
  for (const auto* samples : {&zeros, &none}) {
    auto got = rt.run(transcribe_buffer(cloud, *samples, "Mic (input)", 16000));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "");
  }
}

TEST(Dispatch, WhisperPromptCutAtCharacterBoundary) {
  // 1000 bytes of two-byte characters: the cut falls inside none of them.
  std::string word;
  for (int i = 0; i < 500; ++i) word += "é";
  const auto prompt = whisper_vocabulary_prompt(std::vector<VocabEntry>{{"a", std::nullopt}, {word, std::nullopt}});
  EXPECT_LE(prompt.size(), kWhisperPromptBytes);
  EXPECT_GE(prompt.size(), kWhisperPromptBytes - 1);
  EXPECT_TRUE(prompt.starts_with("a, é"));
  EXPECT_EQ(prompt.size() % 2, 1u);  // "a, " (3) + whole two-byte characters
  EXPECT_EQ(whisper_vocabulary_prompt(std::vector<VocabEntry>{{"one", std::nullopt}, {"two", "2"}}), "one, two");
}

}  // namespace
}  // namespace vistrel::audio
