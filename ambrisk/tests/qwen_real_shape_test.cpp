// The variant table and the weight tables at real sizes, on an all-zero sparse model file.
#include <gtest/gtest.h>

#include "vistrel/ambrisk/testing/qwen_test_models.hpp"
#include "vistrel/testing/temp_dir.hpp"

#include "qwen_model.h"

namespace vistrel::ambrisk {
namespace {

using namespace testing;

TEST(QwenRealShape, TheZeroModelOfRealShapesLoadsAs06BAndALayer18TensorMakesIt17B) {
  qwen_test_set_config(nullptr);  // the real table
  vistrel::testing::TempDir dir;
  auto tensors = qwen_model_tensors(qwen_test_variant_sizes(0));
  write_safetensors(dir.path() / "model.safetensors", tensors);

  qwen_engine* ctx = qwen_load(dir.path().c_str());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->variant, QWEN_VARIANT_0_6B);
  const qwen_config& c = ctx->config;
  EXPECT_EQ(c.enc_d_model, 896);
  EXPECT_EQ(c.enc_layers, 18);
  EXPECT_EQ(c.enc_heads, 14);
  EXPECT_EQ(c.enc_ffn_dim, 3584);
  EXPECT_EQ(c.enc_output_dim, 1024);
  EXPECT_EQ(c.dec_hidden, 1024);
  EXPECT_EQ(c.dec_layers, 28);
  EXPECT_EQ(c.dec_intermediate, 3072);
  EXPECT_EQ(c.vocab_size, 151936);
  qwen_unload(ctx);

  // An encoder layer 18 names the 1.7B model, whose tables these shapes do not meet.
  tensors.push_back(
      SafetensorsTensor{.name = "thinker.audio_tower.layers.18.self_attn.q_proj.weight", .shape = {896, 896}});
  write_safetensors(dir.path() / "model.safetensors", tensors);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qwen_load(dir.path().c_str()), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "qwen_load: failed to load encoder\n");

  const auto big = qwen_test_variant_sizes(1);
  EXPECT_EQ(big.enc_d_model, 1024);
  EXPECT_EQ(big.enc_layers, 24);
  EXPECT_EQ(big.dec_hidden, 2048);
  EXPECT_EQ(big.dec_intermediate, 6144);
}

}  // namespace
}  // namespace vistrel::ambrisk
