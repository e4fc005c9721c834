// The Qwen3-ASR engine's loading, encoder, decoder and driver on tiny models (the size hook).
#include "qwen_model.h"

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vistrel/ambrisk/testing/qwen_test_models.hpp"
#include "vistrel/testing/temp_dir.hpp"

namespace vistrel::ambrisk {
namespace {

namespace fs = std::filesystem;
using namespace testing;

constexpr int kEnd = QWEN_TOKEN_END_OF_TEXT;
constexpr int kTurnEnd = QWEN_TOKEN_TURN_END;
constexpr int kAsrText = QWEN_TOKEN_ASR_TEXT;

struct EngineFree {
  void operator()(qwen_engine* e) const { qwen_unload(e); }
};
using Engine = std::unique_ptr<qwen_engine, EngineFree>;

// The transcript or "<null>".
std::string transcribe(qwen_engine* ctx, const std::vector<float>& samples) {
  char* text = qwen_transcribe_audio(ctx, samples.data(), static_cast<int>(samples.size()));
  if (text == nullptr) return "<null>";
  std::string out = text;
  std::free(text);
  return out;
}

class QwenModel : public ::testing::Test {
 protected:
  ScopedTinySizes tiny_;

  Engine load(const fs::path& dir) { return Engine(qwen_load(dir.c_str())); }
  Engine random_model(std::uint32_t seed = 7) {
    const auto dir = tmp_.path() / fmt::format("random{}", seed);
    write_random_model(dir, seed);
    return load(dir);
  }
  Engine scripted(std::string_view name, const std::vector<int>& tokens,
                  const std::vector<std::pair<std::string, int>>& vocab) {
    const auto dir = tmp_.path() / std::string(name);
    write_scripted_model(dir, tokens, vocab);
    return load(dir);
  }

  vistrel::testing::TempDir tmp_;
};

std::vector<float> random_mel(int frames, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> mel(static_cast<std::size_t>(QWEN_MEL_BINS) * frames);
  for (auto& v : mel) v = unit(rng);
  return mel;
}

// Frames [from, from + count) of a bin-major spectrogram of `frames` frames.
std::vector<float> mel_frames(const std::vector<float>& mel, int frames, int from, int count) {
  std::vector<float> out(static_cast<std::size_t>(QWEN_MEL_BINS) * count);
  for (int b = 0; b < QWEN_MEL_BINS; ++b) {
    std::copy_n(mel.begin() + static_cast<std::ptrdiff_t>(b) * frames + from, count,
                out.begin() + static_cast<std::ptrdiff_t>(b) * count);
  }
  return out;
}

std::vector<float> encode(qwen_engine* ctx, const std::vector<float>& mel, int frames, int* n) {
  float* out = audio_encoder_run(ctx, mel.data(), frames, n);
  if (out == nullptr) return {};
  std::vector<float> v(out, out + static_cast<std::size_t>(*n) * ctx->config.enc_output_dim);
  std::free(out);
  return v;
}

void expect_rows_near(const float* a, const float* b, int rows, int width, const char* what) {
  for (int i = 0; i < rows * width; ++i) {
    ASSERT_NEAR(a[i], b[i], 1e-4f * (1.0f + std::fabs(b[i]))) << what << " row " << i / width;
  }
}

TEST_F(QwenModel, EncoderGivesThirteenEmbeddingsPerChunkAndAttendsOnlyInsideItsWindow) {
  auto ctx = random_model();
  ASSERT_TRUE(ctx);
  const int width = ctx->config.enc_output_dim;
  struct Case {
    int frames;
    int n;
  };
  for (const Case c : {Case{100, 13}, Case{101, 14}, Case{1, 1}, Case{250, 13 + 13 + 7}}) {
    int n = 0;
    EXPECT_EQ(encode(ctx.get(), random_mel(c.frames, 3), c.frames, &n).size(), static_cast<std::size_t>(c.n) * width)
        << c.frames;
    EXPECT_EQ(n, c.n) << c.frames;
    EXPECT_EQ(audio_encoder_output_len(&ctx->config, c.frames), c.n);
  }

  // 801 frames: 105 embeddings, windows [0, 104) and [104, 105).
  const auto mel = random_mel(801, 5);
  int n = 0, n_first = 0, n_last = 0;
  const auto all = encode(ctx.get(), mel, 801, &n);
  ASSERT_EQ(n, 105);
  const auto first = encode(ctx.get(), mel_frames(mel, 801, 0, 800), 800, &n_first);
  ASSERT_EQ(n_first, 104);
  expect_rows_near(all.data(), first.data(), 104, width, "first window");
  // The one-frame chunk alone, at position 0 of its chunk, attending only to itself.
  const auto last = encode(ctx.get(), mel_frames(mel, 801, 800, 1), 1, &n_last);
  ASSERT_EQ(n_last, 1);
  expect_rows_near(all.data() + 104 * width, last.data(), 1, width, "last window");

  // Inside a window attention goes both ways: the window's last chunk changes its first embedding.
  auto changed = mel;
  const auto other_chunk = random_mel(801, 6);
  for (int b = 0; b < QWEN_MEL_BINS; ++b) {
    for (int t = 700; t < 800; ++t) changed[static_cast<std::size_t>(b) * 801 + t] = 3 * other_chunk[b * 801 + t];
  }
  const auto other = encode(ctx.get(), changed, 801, &n);
  float diff = 0;
  for (int i = 0; i < width; ++i) diff = std::max(diff, std::fabs(other[i] - all[i]));
  EXPECT_GT(diff, 1e-4f);
}

TEST_F(QwenModel, ScriptedGenerationFollowsTheStopAndEmitRules) {
  const std::vector<std::pair<std::string, int>> vocab = {{"he", 300}, {"llo", 301},     {"\\u0120wor", 302},
                                                          {"ld", 303}, {"\\u0120", 304}, {"\\u0120", 305}};
  struct Case {
    const char* name;
    std::vector<int> tokens;
    std::string text;
  };
  const Case cases[] = {
      {"turn_end", {kAsrText, 300, 301, kTurnEnd}, "hello"},
      {"end_of_text", {kAsrText, 300, kEnd, 301}, "he"},
      {"before_marker", {300, kAsrText, 301, kTurnEnd}, "llo"},
      {"no_marker", {300, 301, kTurnEnd}, ""},
      {"inner_space_kept", {kAsrText, 304, 300, 302, 303, 305, kTurnEnd}, "he world"},
      {"no_vocab_entry", {kAsrText, 300, 5000, 301, kTurnEnd}, "hello"},
  };
  const auto audio = samples_for_frames(100);
  for (const auto& c : cases) {
    auto ctx = scripted(c.name, c.tokens, vocab);
    ASSERT_TRUE(ctx) << c.name;
    EXPECT_EQ(transcribe(ctx.get(), audio), c.text) << c.name;
  }
}

TEST_F(QwenModel, GenerationStopsAfter2048ExaminedTokensAndKeepsTheText) {
  // 151704, then a and b for ever; the cache (27 + 1024 rows) and the rotary tables grow on the way.
  auto ctx = scripted("cycle", {kAsrText, 300, 301}, {{"a", 300}, {"b", 301}});
  ASSERT_TRUE(ctx);
  const auto text = transcribe(ctx.get(), samples_for_frames(100));
  std::string want;
  for (int i = 0; i < 2047; ++i) want += i % 2 == 0 ? "a" : "b";
  EXPECT_EQ(text, want);
  EXPECT_EQ(ctx->kv_capacity, 2102);
  EXPECT_EQ(ctx->rope_capacity, 4096);
}

TEST_F(QwenModel, A415RowPromptSizesTheCacheAndTheRotaryTablesGrowAtPosition1024) {
  auto scripted_ctx = scripted("hi", {kAsrText, 300, kTurnEnd}, {{"hi", 300}});
  ASSERT_TRUE(scripted_ctx);
  // 3080 frames: 30 full chunks of 13 and one of 80 frames giving 10, so 400 audio rows.
  EXPECT_EQ(transcribe(scripted_ctx.get(), samples_for_frames(3080)), "hi");
  EXPECT_EQ(scripted_ctx->kv_capacity, 414 + 1024);
  EXPECT_EQ(scripted_ctx->rope_capacity, 1024);

  auto ctx = random_model();
  ASSERT_TRUE(ctx);
  const int h = ctx->config.dec_hidden;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<float> rows(static_cast<std::size_t>(1500) * h);
  for (auto& v : rows) v = unit(rng);
  ASSERT_EQ(text_decoder_prefill(ctx.get(), rows.data(), 414), 0);
  EXPECT_EQ(ctx->kv_capacity, 1438);
  EXPECT_EQ(ctx->rope_capacity, 1024);
  std::vector<float> row(h);
  int token = 0;
  while (ctx->kv_len < 1024) {
    text_decoder_embed(ctx.get(), token, row.data());
    token = text_decoder_step(ctx.get(), row.data());
    ASSERT_GE(token, 0);
  }
  EXPECT_EQ(ctx->rope_capacity, 1024);
  text_decoder_embed(ctx.get(), token, row.data());
  ASSERT_GE(text_decoder_step(ctx.get(), row.data()), 0);  // position 1024
  EXPECT_EQ(ctx->rope_capacity, 2048);
  EXPECT_EQ(ctx->kv_capacity, 1438);

  // A later prompt that does not fit doubles the old capacity until it holds prompt + 1024.
  ctx->kv_len = 0;
  ASSERT_EQ(text_decoder_prefill(ctx.get(), rows.data(), 1500), 0);
  EXPECT_EQ(ctx->kv_capacity, 2876);
  EXPECT_EQ(ctx->kv_len, 1500);
}

// The first `count` tokens after a prompt, on the context's current cache.
std::vector<int> generate(qwen_engine* ctx, const std::vector<float>& prompt, int count) {
  const int h = ctx->config.dec_hidden;
  const int rows = static_cast<int>(prompt.size()) / h;
  std::vector<int> out;
  if (text_decoder_prefill(ctx, prompt.data(), rows - 1) != 0) return out;
  int token = text_decoder_step(ctx, prompt.data() + static_cast<std::size_t>(rows - 1) * h);
  std::vector<float> row(h);
  while (token >= 0 && static_cast<int>(out.size()) < count) {
    out.push_back(token);
    text_decoder_embed(ctx, token, row.data());
    token = text_decoder_step(ctx, row.data());
  }
  return out;
}

TEST_F(QwenModel, TwoCallsOnOneContextAreEqual) {
  auto ctx = random_model(9);
  ASSERT_TRUE(ctx);
  const int h = ctx->config.dec_hidden;
  std::vector<float> prompt(static_cast<std::size_t>(40) * h);
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (auto& v : prompt) v = unit(rng);
  ctx->kv_len = 0;
  const auto first = generate(ctx.get(), prompt, 12);
  ASSERT_EQ(first.size(), 12u);
  // The driver resets the cache's length per segment: the same prompt gives the same tokens.
  ctx->kv_len = 0;
  EXPECT_EQ(generate(ctx.get(), prompt, 12), first);
  // What a stale cache would do to them.
  EXPECT_NE(generate(ctx.get(), prompt, 12), first);

  // Through the driver: same text, and the cache holds one call's positions, not two.
  auto scripted_ctx = scripted("twice", {kAsrText, 300, 301, kTurnEnd}, {{"he", 300}, {"llo", 301}});
  ASSERT_TRUE(scripted_ctx);
  const auto audio = samples_for_frames(120);
  ASSERT_EQ(transcribe(scripted_ctx.get(), audio), "hello");
  const int len = scripted_ctx->kv_len;
  EXPECT_EQ(transcribe(scripted_ctx.get(), samples_for_frames(500, 4)), "hello");
  EXPECT_EQ(transcribe(scripted_ctx.get(), audio), "hello");
  EXPECT_EQ(scripted_ctx->kv_len, len);
}

TEST_F(QwenModel, ACacheThatCannotGrowFailsTheStep) {
  auto ctx = random_model();
  ASSERT_TRUE(ctx);
  std::vector<float> row(ctx->config.dec_hidden, 0.5f);
  ASSERT_GE(text_decoder_step(ctx.get(), row.data()), 0);
  // Past any size the cache may double to.
  const int saved_len = ctx->kv_len, saved_cap = ctx->kv_capacity;
  ctx->kv_len = ctx->kv_capacity = (1 << 29) + 1;
  EXPECT_EQ(text_decoder_step(ctx.get(), row.data()), -1);
  ctx->kv_len = saved_len;
  ctx->kv_capacity = saved_cap;
}

TEST_F(QwenModel, ShortAudioAndLoadFailuresSayWhy) {
  auto ctx = scripted("short", {kAsrText, 300, kTurnEnd}, {{"ok", 300}});
  ASSERT_TRUE(ctx);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(transcribe(ctx.get(), std::vector<float>(159, 0.1f)), "<null>");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "qwen_mel_spectrogram: audio too short (159 samples)\n");
  EXPECT_EQ(transcribe(ctx.get(), std::vector<float>(160, 0.1f)), "ok");  // one frame, one embedding

  fs::remove(tmp_.path() / "short" / "vocab.json");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(transcribe(ctx.get(), std::vector<float>(1600, 0.1f)), "<null>");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            fmt::format("qwen_tokenizer_load: cannot open {}/vocab.json\n", (tmp_.path() / "short").string()));

  struct Case {
    const char* name;
    std::function<void(std::vector<SafetensorsTensor>&)> change;
    std::string stderr_text;
  };
  const auto set_dtype = [](std::string name, std::string dtype) {
    return [=](std::vector<SafetensorsTensor>& ts) {
      for (auto& t : ts) {
        if (t.name == name) t.dtype = dtype;
      }
    };
  };
  const auto drop = [](std::string name) {
    return
        [=](std::vector<SafetensorsTensor>& ts) { std::erase_if(ts, [&](const auto& t) { return t.name == name; }); };
  };
  const auto reshape = [](std::string name, std::vector<std::int64_t> shape) {
    return [=](std::vector<SafetensorsTensor>& ts) {
      for (auto& t : ts) {
        if (t.name == name) t.shape = shape;
      }
    };
  };
  const Case cases[] = {
      {"fc1_f32", set_dtype("thinker.audio_tower.layers.1.fc1.weight", "F32"),
       "encoder: failed to load layer 1 weights\nqwen_load: failed to load encoder\n"},
      {"no_k_norm", drop("thinker.model.layers.0.self_attn.k_norm.weight"),
       "decoder: weight not found: thinker.model.layers.0.self_attn.k_norm.weight\ndecoder: failed to load layer 0\n"
       "qwen_load: failed to load decoder\n"},
      {"q_proj_shape", reshape("thinker.model.layers.1.self_attn.q_proj.weight", {32, 64}),
       "decoder: failed to load layer 1\nqwen_load: failed to load decoder\n"},
      {"encoder_bias_shape", reshape("thinker.audio_tower.layers.0.fc2.bias", {31}),
       "encoder: failed to load layer 0 weights\nqwen_load: failed to load encoder\n"},
      {"no_ln_post", drop("thinker.audio_tower.ln_post.bias"),
       "encoder: weight not found: thinker.audio_tower.ln_post.bias\nqwen_load: failed to load encoder\n"},
      {"embed_f16", set_dtype("thinker.model.embed_tokens.weight", "F16"), "qwen_load: failed to load decoder\n"},
  };
  for (const auto& c : cases) {
    auto tensors = qwen_model_tensors(qwen_test_tiny_sizes());
    c.change(tensors);
    const auto dir = tmp_.path() / c.name;
    fs::create_directories(dir);
    write_safetensors(dir / "model.safetensors", tensors);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(load(dir)) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderr_text) << c.name;
  }

  const auto empty = tmp_.path() / "empty";
  fs::create_directories(empty);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(load(empty));
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      fmt::format("multi_safetensors_open: no safetensors files in {0}\nqwen_load: cannot open safetensors in {0}\n",
                  empty.string()));
  qwen_unload(nullptr);
}

TEST_F(QwenModel, APathLongerThan511BytesIsKeptWhole) {
  auto dir = tmp_.path();
  while (dir.string().size() <= 600) dir /= std::string(60, 'd');
  write_scripted_model(dir, {kAsrText, 300, kTurnEnd}, {{"deep", 300}});
  auto ctx = load(dir);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(std::string(ctx->model_dir), dir.string());
  EXPECT_EQ(transcribe(ctx.get(), samples_for_frames(100)), "deep");  // vocab.json read from the whole path
}

}  // namespace
}  // namespace vistrel::ambrisk
