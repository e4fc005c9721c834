/* The audio encoder: three stride-2 convolutions per one-second chunk, a projection with
 * per-chunk sinusoidal positions, a transformer attending inside fixed windows, and a two-layer
 * output projection to the decoder's width. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qwen_kernels.h"
#include "qwen_model.h"

#define WHO "encoder"

typedef struct {
  const safetensors_set* weights;
  char name[320];
  int missing; /* a required tensor absent or unusable */
} loader;

static const char* tensor_name(loader* l, const char* prefix, int layer, const char* suffix) {
  if (layer >= 0) {
    snprintf(l->name, sizeof l->name, "thinker.audio_tower.layers.%d.%s", layer, suffix);
  } else {
    snprintf(l->name, sizeof l->name, "thinker.audio_tower.%s%s", prefix, suffix);
  }
  return l->name;
}

/* F32 or BF16 stored. A missing optional tensor stays NULL (zero); a present one of the wrong
 * shape or type fails like a missing required one. */
static float* load_any(loader* l, const char* name, int required, int ndim, int64_t d0, int64_t d1, int64_t d2,
                       int64_t d3) {
  const int64_t dims[4] = {d0, d1, d2, d3};
  const int exists = qwen_weight_exists(l->weights, name);
  float* w = qwen_weight_f32(l->weights, WHO, name, ndim, dims);
  if (!w && (required || exists)) l->missing = 1;
  return w;
}

/* BF16 stored only, widened to F32. */
static float* load_bf16(loader* l, const char* name, int64_t rows, int64_t cols) {
  const int64_t dims[2] = {rows, cols};
  float* w = qwen_weight_bf16_as_f32(l->weights, WHO, name, 2, dims);
  if (!w) l->missing = 1;
  return w;
}

int audio_encoder_load(qwen_encoder* enc, const safetensors_set* weights, const qwen_config* cfg) {
  loader l = {.weights = weights};
  const int64_t c = cfg->enc_conv_channels, d = cfg->enc_d_model, f = cfg->enc_ffn_dim, o = cfg->enc_output_dim;
  enc->conv1_w = load_any(&l, tensor_name(&l, "conv2d1", -1, ".weight"), 1, 4, c, 1, 3, 3);
  enc->conv1_b = load_any(&l, tensor_name(&l, "conv2d1", -1, ".bias"), 0, 1, c, 0, 0, 0);
  enc->conv2_w = load_any(&l, tensor_name(&l, "conv2d2", -1, ".weight"), 1, 4, c, c, 3, 3);
  enc->conv2_b = load_any(&l, tensor_name(&l, "conv2d2", -1, ".bias"), 0, 1, c, 0, 0, 0);
  enc->conv3_w = load_any(&l, tensor_name(&l, "conv2d3", -1, ".weight"), 1, 4, c, c, 3, 3);
  enc->conv3_b = load_any(&l, tensor_name(&l, "conv2d3", -1, ".bias"), 0, 1, c, 0, 0, 0);
  enc->conv_out_w = load_bf16(&l, tensor_name(&l, "conv_out", -1, ".weight"), d, c * QWEN_ENC_FREQ_ROWS);
  if (l.missing) return 0;

  for (int i = 0; i < cfg->enc_layers; i++) {
    qwen_encoder_layer* L = &enc->layers[i];
    L->wq = load_bf16(&l, tensor_name(&l, NULL, i, "self_attn.q_proj.weight"), d, d);
    L->bq = load_any(&l, tensor_name(&l, NULL, i, "self_attn.q_proj.bias"), 0, 1, d, 0, 0, 0);
    L->wk = load_bf16(&l, tensor_name(&l, NULL, i, "self_attn.k_proj.weight"), d, d);
    L->bk = load_any(&l, tensor_name(&l, NULL, i, "self_attn.k_proj.bias"), 0, 1, d, 0, 0, 0);
    L->wv = load_bf16(&l, tensor_name(&l, NULL, i, "self_attn.v_proj.weight"), d, d);
    L->bv = load_any(&l, tensor_name(&l, NULL, i, "self_attn.v_proj.bias"), 0, 1, d, 0, 0, 0);
    L->wo = load_bf16(&l, tensor_name(&l, NULL, i, "self_attn.out_proj.weight"), d, d);
    L->bo = load_any(&l, tensor_name(&l, NULL, i, "self_attn.out_proj.bias"), 0, 1, d, 0, 0, 0);
    L->attn_norm_w = load_any(&l, tensor_name(&l, NULL, i, "self_attn_layer_norm.weight"), 1, 1, d, 0, 0, 0);
    L->attn_norm_b = load_any(&l, tensor_name(&l, NULL, i, "self_attn_layer_norm.bias"), 1, 1, d, 0, 0, 0);
    L->fc1_w = load_bf16(&l, tensor_name(&l, NULL, i, "fc1.weight"), f, d);
    L->fc1_b = load_any(&l, tensor_name(&l, NULL, i, "fc1.bias"), 0, 1, f, 0, 0, 0);
    L->fc2_w = load_bf16(&l, tensor_name(&l, NULL, i, "fc2.weight"), d, f);
    L->fc2_b = load_any(&l, tensor_name(&l, NULL, i, "fc2.bias"), 0, 1, d, 0, 0, 0);
    L->ffn_norm_w = load_any(&l, tensor_name(&l, NULL, i, "final_layer_norm.weight"), 1, 1, d, 0, 0, 0);
    L->ffn_norm_b = load_any(&l, tensor_name(&l, NULL, i, "final_layer_norm.bias"), 1, 1, d, 0, 0, 0);
    if (l.missing) {
      fprintf(stderr, "encoder: failed to load layer %d weights\n", i);
      return 0;
    }
  }

  enc->ln_post_w = load_any(&l, tensor_name(&l, "ln_post", -1, ".weight"), 1, 1, d, 0, 0, 0);
  enc->ln_post_b = load_any(&l, tensor_name(&l, "ln_post", -1, ".bias"), 1, 1, d, 0, 0, 0);
  enc->proj1_w = load_bf16(&l, tensor_name(&l, "proj1", -1, ".weight"), d, d);
  enc->proj1_b = load_any(&l, tensor_name(&l, "proj1", -1, ".bias"), 0, 1, d, 0, 0, 0);
  enc->proj2_w = load_bf16(&l, tensor_name(&l, "proj2", -1, ".weight"), o, d);
  enc->proj2_b = load_any(&l, tensor_name(&l, "proj2", -1, ".bias"), 0, 1, o, 0, 0, 0);
  return !l.missing;
}

void audio_encoder_free(qwen_encoder* enc, const qwen_config* cfg) {
  free(enc->conv1_w);
  free(enc->conv1_b);
  free(enc->conv2_w);
  free(enc->conv2_b);
  free(enc->conv3_w);
  free(enc->conv3_b);
  free(enc->conv_out_w);
  for (int i = 0; i < cfg->enc_layers && i < QWEN_MAX_LAYERS; i++) {
    float** p = (float**)&enc->layers[i];
    for (size_t k = 0; k < sizeof(qwen_encoder_layer) / sizeof(float*); k++) free(p[k]);
  }
  free(enc->ln_post_w);
  free(enc->ln_post_b);
  free(enc->proj1_w);
  free(enc->proj1_b);
  free(enc->proj2_w);
  free(enc->proj2_b);
  memset(enc, 0, sizeof(*enc));
}

static int conv_out_len(int n) { return (n - 1) / 2 + 1; }

static int chunk_embeddings(int frames) { return conv_out_len(conv_out_len(conv_out_len(frames))); }

int audio_encoder_output_len(const qwen_config* cfg, int n_frames) {
  int n = 0;
  for (int start = 0; start < n_frames; start += cfg->enc_chunk) {
    const int u = n_frames - start < cfg->enc_chunk ? n_frames - start : cfg->enc_chunk;
    n += chunk_embeddings(u);
  }
  return n;
}

/* Convolutions, flattening and projection of every chunk into x (N x d), positions added. */
static int encode_chunks(const qwen_encoder* enc, const qwen_config* cfg, const float* mel, int n_frames, float* x) {
  const int c = cfg->enc_conv_channels, d = cfg->enc_d_model, chunk = cfg->enc_chunk;
  const int h1 = conv_out_len(QWEN_MEL_BINS), h2 = conv_out_len(h1), h3 = conv_out_len(h2);
  const int w1max = conv_out_len(chunk), w2max = conv_out_len(w1max), w3max = conv_out_len(w2max);
  const int feat = c * h3;
  float* image = malloc((size_t)QWEN_MEL_BINS * chunk * sizeof(float));
  float* a1 = malloc((size_t)c * h1 * w1max * sizeof(float));
  float* a2 = malloc((size_t)c * h2 * w2max * sizeof(float));
  float* a3 = malloc((size_t)c * h3 * w3max * sizeof(float));
  float* flat = malloc((size_t)w3max * feat * sizeof(float));
  float* pos = malloc((size_t)w3max * d * sizeof(float));
  int ok = image && a1 && a2 && a3 && flat && pos;
  if (ok) sinusoidal_positions(pos, w3max, d);
  int row = 0;
  for (int start = 0; ok && start < n_frames; start += chunk) {
    const int u = n_frames - start < chunk ? n_frames - start : chunk;
    for (int b = 0; b < QWEN_MEL_BINS; b++)
      memcpy(image + (size_t)b * u, mel + (size_t)b * n_frames + start, u * sizeof(float));
    const int u1 = conv_out_len(u), u2 = conv_out_len(u1), n = conv_out_len(u2);
    if (conv2d_f32(a1, image, enc->conv1_w, enc->conv1_b, 1, c, QWEN_MEL_BINS, u, 3, 3, 2, 1)) ok = 0;
    gelu_tanh(a1, (size_t)c * h1 * u1);
    if (ok && conv2d_f32(a2, a1, enc->conv2_w, enc->conv2_b, c, c, h1, u1, 3, 3, 2, 1)) ok = 0;
    gelu_tanh(a2, (size_t)c * h2 * u2);
    if (ok && conv2d_f32(a3, a2, enc->conv3_w, enc->conv3_b, c, c, h2, u2, 3, 3, 2, 1)) ok = 0;
    if (!ok) break;
    gelu_tanh(a3, (size_t)c * h3 * n);
    for (int t = 0; t < n; t++) {
      for (int ch = 0; ch < c; ch++) {
        for (int f = 0; f < h3; f++) flat[(size_t)t * feat + ch * h3 + f] = a3[((size_t)ch * h3 + f) * n + t];
      }
    }
    float* out = x + (size_t)row * d;
    linear_f32_nobias(out, flat, enc->conv_out_w, n, feat, d);
    add_in_place(out, pos, (size_t)n * d);
    row += n;
  }
  free(image);
  free(a1);
  free(a2);
  free(a3);
  free(flat);
  free(pos);
  return ok;
}

float* audio_encoder_run(qwen_engine* ctx, const float* mel, int n_frames, int* n_out) {
  const qwen_config* cfg = &ctx->config;
  const qwen_encoder* enc = &ctx->encoder;
  const int d = cfg->enc_d_model, f = cfg->enc_ffn_dim, o = cfg->enc_output_dim;
  const int n = audio_encoder_output_len(cfg, n_frames);
  const int window = (cfg->enc_window / cfg->enc_chunk) * chunk_embeddings(cfg->enc_chunk);
  const size_t nd = (size_t)n * d;
  float* x = malloc(nd * sizeof(float));
  float* h = malloc(nd * sizeof(float));
  float* q = malloc(nd * sizeof(float));
  float* k = malloc(nd * sizeof(float));
  float* v = malloc(nd * sizeof(float));
  float* attn = malloc(nd * sizeof(float));
  float* ffn = malloc((size_t)n * (f > d ? f : d) * sizeof(float));
  float* out = NULL;
  if (n <= 0 || !x || !h || !q || !k || !v || !attn || !ffn || !encode_chunks(enc, cfg, mel, n_frames, x)) goto done;

  for (int i = 0; i < cfg->enc_layers; i++) {
    const qwen_encoder_layer* L = &enc->layers[i];
    layer_norm_rows(h, x, L->attn_norm_w, L->attn_norm_b, n, d, 1e-5f);
    linear_f32(q, h, L->wq, L->bq, n, d, d);
    linear_f32(k, h, L->wk, L->bk, n, d, d);
    linear_f32(v, h, L->wv, L->bv, n, d, d);
    window_attention(attn, q, k, v, n, cfg->enc_heads, cfg->enc_head_dim, window,
                     1.0f / sqrtf((float)cfg->enc_head_dim));
    linear_f32(h, attn, L->wo, L->bo, n, d, d);
    add_in_place(x, h, nd);
    layer_norm_rows(h, x, L->ffn_norm_w, L->ffn_norm_b, n, d, 1e-5f);
    linear_f32(ffn, h, L->fc1_w, L->fc1_b, n, d, f);
    gelu_tanh(ffn, (size_t)n * f);
    linear_f32(h, ffn, L->fc2_w, L->fc2_b, n, f, d);
    add_in_place(x, h, nd);
  }
  layer_norm_rows(h, x, enc->ln_post_w, enc->ln_post_b, n, d, 1e-5f);
  linear_f32(x, h, enc->proj1_w, enc->proj1_b, n, d, d);
  gelu_tanh(x, nd);
  out = malloc((size_t)n * o * sizeof(float));
  if (out) {
    linear_f32(out, x, enc->proj2_w, enc->proj2_b, n, d, o);
    *n_out = n;
  }
done:
  free(x);
  free(h);
  free(q);
  free(k);
  free(v);
  free(attn);
  free(ffn);
  return out;
}
