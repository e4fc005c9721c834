/* The engine context: the variant table, model loading with its shape checks, and unloading. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qwen_kernels.h"
#include "qwen_model.h"
#include "qwen_safetensors.h"

/* Qwen3-ASR-0.6B and Qwen3-ASR-1.7B. */
static const qwen_sizes kVariants[2] = {
    [QWEN_VARIANT_0_6B] = {.enc_d_model = 896,
                           .enc_layers = 18,
                           .enc_heads = 14,
                           .enc_head_dim = 64,
                           .enc_ffn_dim = 3584,
                           .enc_output_dim = 1024,
                           .enc_conv_channels = 480,
                           .dec_hidden = 1024,
                           .dec_layers = 28,
                           .dec_heads = 16,
                           .dec_kv_heads = 8,
                           .dec_head_dim = 128,
                           .dec_intermediate = 3072},
    [QWEN_VARIANT_1_7B] = {.enc_d_model = 1024,
                           .enc_layers = 24,
                           .enc_heads = 16,
                           .enc_head_dim = 64,
                           .enc_ffn_dim = 4096,
                           .enc_output_dim = 2048,
                           .enc_conv_channels = 480,
                           .dec_hidden = 2048,
                           .dec_layers = 28,
                           .dec_heads = 16,
                           .dec_kv_heads = 8,
                           .dec_head_dim = 128,
                           .dec_intermediate = 6144},
};

#ifdef QWEN_ASR_TEST_HOOKS
static int g_test_sizes_set;
static qwen_sizes g_test_sizes;

void qwen_test_set_config(const qwen_sizes* sizes) {
  g_test_sizes_set = sizes != NULL;
  if (sizes) g_test_sizes = *sizes;
}

qwen_sizes qwen_test_tiny_sizes(void) {
  qwen_sizes s = {.enc_d_model = 32,
                  .enc_layers = 2,
                  .enc_heads = 2,
                  .enc_head_dim = 16,
                  .enc_ffn_dim = 64,
                  .enc_output_dim = 64,
                  .enc_conv_channels = 8,
                  .dec_hidden = 64,
                  .dec_layers = 2,
                  .dec_heads = 4,
                  .dec_kv_heads = 2,
                  .dec_head_dim = 16,
                  .dec_intermediate = 64};
  return s;
}

qwen_sizes qwen_test_variant_sizes(int variant) { return kVariants[variant == QWEN_VARIANT_1_7B]; }
#endif

qwen_config qwen_config_for(qwen_variant variant) {
  const qwen_sizes* s = &kVariants[variant];
#ifdef QWEN_ASR_TEST_HOOKS
  if (g_test_sizes_set) s = &g_test_sizes;
#endif
  qwen_config c = {.enc_d_model = s->enc_d_model,
                   .enc_layers = s->enc_layers,
                   .enc_heads = s->enc_heads,
                   .enc_head_dim = s->enc_head_dim,
                   .enc_ffn_dim = s->enc_ffn_dim,
                   .enc_output_dim = s->enc_output_dim,
                   .enc_conv_channels = s->enc_conv_channels,
                   .enc_chunk = QWEN_ENC_CHUNK,
                   .enc_window = QWEN_ENC_WINDOW,
                   .dec_hidden = s->dec_hidden,
                   .dec_layers = s->dec_layers,
                   .dec_heads = s->dec_heads,
                   .dec_kv_heads = s->dec_kv_heads,
                   .dec_head_dim = s->dec_head_dim,
                   .dec_intermediate = s->dec_intermediate,
                   .vocab_size = QWEN_VOCAB_SIZE,
                   .rms_eps = 1e-6f,
                   .rope_theta = 1000000.0f};
  return c;
}

/* The tensor when it exists and has exactly the expected dimensions. */
static const tensor_entry* find_shaped(const safetensors_set* weights, const char* who, const char* name, int ndim,
                                       const int64_t* dims, const safetensors_file** file) {
  const tensor_entry* t = multi_safetensors_lookup(weights, name, file);
  if (!t) {
    fprintf(stderr, "%s: weight not found: %s\n", who, name);
    return NULL;
  }
  if (t->ndim != ndim) return NULL;
  for (int i = 0; i < ndim; i++) {
    if (t->shape[i] != dims[i]) return NULL;
  }
  return t;
}

int qwen_weight_exists(const safetensors_set* weights, const char* name) {
  const safetensors_file* file = NULL;
  return multi_safetensors_lookup(weights, name, &file) != NULL;
}

float* qwen_weight_f32(const safetensors_set* weights, const char* who, const char* name, int ndim,
                       const int64_t* dims) {
  const safetensors_file* file = NULL;
  const tensor_entry* t = find_shaped(weights, who, name, ndim, dims, &file);
  return t ? tensor_to_f32(file, t) : NULL;
}

const uint16_t* qwen_weight_bf16(const safetensors_set* weights, const char* who, const char* name, int ndim,
                                 const int64_t* dims) {
  const safetensors_file* file = NULL;
  const tensor_entry* t = find_shaped(weights, who, name, ndim, dims, &file);
  return t ? tensor_bf16_view(file, t) : NULL;
}

float* qwen_weight_bf16_as_f32(const safetensors_set* weights, const char* who, const char* name, int ndim,
                               const int64_t* dims) {
  const uint16_t* bf = qwen_weight_bf16(weights, who, name, ndim, dims);
  if (!bf) return NULL;
  size_t count = 1;
  for (int i = 0; i < ndim; i++) count *= (size_t)dims[i];
  float* out = malloc(count * sizeof(float));
  if (!out) return NULL;
  bf16_to_f32_array(out, bf, count);
  return out;
}

qwen_engine* qwen_load(const char* model_dir) {
  if (!model_dir) return NULL;
  qwen_engine* ctx = calloc(1, sizeof(*ctx));
  if (!ctx) return NULL;
  ctx->model_dir = strdup(model_dir);
  ctx->bf16 = qwen_bf16_cache_new();
  if (!ctx->model_dir || !ctx->bf16) {
    qwen_unload(ctx);
    return NULL;
  }
  ctx->weights = multi_safetensors_open(model_dir);
  if (!ctx->weights) {
    fprintf(stderr, "qwen_load: cannot open safetensors in %s\n", model_dir);
    qwen_unload(ctx);
    return NULL;
  }
  /* An encoder of 18 layers has no layer 18. */
  ctx->variant = qwen_weight_exists(ctx->weights, "thinker.audio_tower.layers.18.self_attn.q_proj.weight")
                     ? QWEN_VARIANT_1_7B
                     : QWEN_VARIANT_0_6B;
  ctx->config = qwen_config_for(ctx->variant);
  if (ctx->config.enc_layers > QWEN_MAX_LAYERS || ctx->config.dec_layers > QWEN_MAX_LAYERS) {
    qwen_unload(ctx);
    return NULL;
  }
  if (!audio_encoder_load(&ctx->encoder, ctx->weights, &ctx->config)) {
    fprintf(stderr, "qwen_load: failed to load encoder\n");
    qwen_unload(ctx);
    return NULL;
  }
  if (!text_decoder_load(&ctx->decoder, ctx->weights, &ctx->config)) {
    fprintf(stderr, "qwen_load: failed to load decoder\n");
    qwen_unload(ctx);
    return NULL;
  }
  return ctx;
}

void qwen_unload(qwen_engine* ctx) {
  if (!ctx) return;
  audio_encoder_free(&ctx->encoder, &ctx->config);
  text_decoder_free(ctx);
  multi_safetensors_release(ctx->weights);
  qwen_bf16_cache_free(ctx->bf16);
  free(ctx->model_dir);
  free(ctx);
}
