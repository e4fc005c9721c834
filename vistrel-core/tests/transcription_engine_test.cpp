#include "vistrel/core/transcription_engine.hpp"

#include <gtest/gtest.h>

#include "vistrel/testing/matchers.hpp"

using vistrel::testing::IsOk;

using namespace vistrel::core;
using E = AudioTranscriptionEngine;

TEST(TranscriptionEngineParse, AcceptedNames) {
  const std::pair<const char*, E> cases[] = {
      {"deepgram", E::Deepgram},
      {"vistrel-cloud", E::Deepgram},
      {"whisper-tiny", E::WhisperTiny},
      {"whisper-tiny-quantized", E::WhisperTinyQuantized},
      {"whisper-large-v3-turbo", E::WhisperLargeV3Turbo},
      {"whisper-large-v3-turbo-quantized", E::WhisperLargeV3TurboQuantized},
      {"whisper-large", E::WhisperLargeV3},
      {"whisper-large-quantized", E::WhisperLargeV3Quantized},
      {"openai-compatible", E::OpenAICompatible},
      {"qwen3-asr", E::Qwen3Asr},
      {"parakeet", E::Parakeet},
      {"parakeet-tdt-0.6b-v2", E::Parakeet},
      {"parakeet-mlx", E::ParakeetMlx},
      {"disabled", E::Disabled},
  };
  for (const auto& [name, engine] : cases) {
    auto got = parse_transcription_engine(name);
    ASSERT_THAT(got, IsOk()) << name;
    EXPECT_EQ(*got, engine) << name;
  }
}

TEST(TranscriptionEngineParse, RejectsEverythingElse) {
  for (const char* name : {"Deepgram", "deepgram ", "whisper-large-v3", "Parakeet", "", "whisper"}) {
    auto got = parse_transcription_engine(name);
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().message, std::string("unknown audio engine: ") + name);
    EXPECT_EQ(got.error().name, name);
  }
}

TEST(TranscriptionEngineParse, DisplayTextIsTheVariantName) {
  EXPECT_EQ(display_name(E::Deepgram), "Deepgram");
  EXPECT_EQ(display_name(E::WhisperLargeV3TurboQuantized), "WhisperLargeV3TurboQuantized");
  EXPECT_EQ(display_name(E::WhisperLargeV3), "WhisperLargeV3");
  EXPECT_EQ(display_name(E::OpenAICompatible), "OpenAICompatible");
  EXPECT_EQ(display_name(E::Qwen3Asr), "Qwen3Asr");
  EXPECT_EQ(display_name(E::ParakeetMlx), "ParakeetMlx");
  EXPECT_EQ(display_name(E::Disabled), "Disabled");
  EXPECT_EQ(static_cast<int>(E::Disabled), 11);
}
