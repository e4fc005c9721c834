// The test-built whisper model goes through whisper.cpp's real loader, state and decoder.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <whisper.h>

#include "vistrel/testing/temp_dir.hpp"

namespace {

std::filesystem::path tiny_model() {
  const char* p = std::getenv("VISTREL_TINY_WHISPER_MODEL");
  return p ? std::filesystem::path(p) : std::filesystem::path();
}

TEST(TinyWhisperModel, LoadsAndDecodesNoise) {
  const auto path = tiny_model();
  ASSERT_TRUE(std::filesystem::exists(path)) << "fixture tiny_whisper did not write " << path;
  auto cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(path.c_str(), cparams);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(whisper_n_vocab(ctx), 51865);
  EXPECT_TRUE(whisper_is_multilingual(ctx));
  whisper_state* state = whisper_init_state(ctx);
  ASSERT_NE(state, nullptr);

  std::mt19937 gen(3);
  std::normal_distribution<float> noise(0.0F, 0.1F);
  std::vector<float> second(16000);
  for (float& s : second) s = noise(gen);

  auto params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = 2;
  params.language = "auto";
  params.detect_language = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.print_special = false;
  params.max_len = 0;
  params.temperature_inc = 0.0F;  // one pass: random weights would only trigger the fall-backs
  ASSERT_EQ(whisper_full_with_state(ctx, state, params, second.data(), static_cast<int>(second.size())), 0);
  const int n = whisper_full_n_segments_from_state(state);
  for (int i = 0; i < n; ++i) EXPECT_NE(whisper_full_get_segment_text_from_state(state, i), nullptr);
  EXPECT_GE(whisper_full_lang_id_from_state(state), 0);

  whisper_free_state(state);
  whisper_free(ctx);
}

TEST(TinyWhisperModel, CutFileFailsToLoad) {
  const auto path = tiny_model();
  ASSERT_TRUE(std::filesystem::exists(path));
  vistrel::testing::TempDir dir;
  const auto cut = dir.path() / "cut-ggml.bin";
  std::filesystem::copy_file(path, cut, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::resize_file(cut, std::filesystem::file_size(path) / 2);
  auto cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  EXPECT_EQ(whisper_init_from_file_with_params_no_state(cut.c_str(), cparams), nullptr);
}

}  // namespace
