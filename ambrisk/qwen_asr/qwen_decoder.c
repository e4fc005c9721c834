/* The Qwen3 text decoder: grouped-query attention with per-head norms and rotary positions,
 * a SwiGLU MLP through one fused gate/up matrix per layer, a key/value cache in the context, and
 * greedy arg-max against the embedding matrix. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qwen_kernels.h"
#include "qwen_model.h"

#define WHO "decoder"
#define KV_HEADROOM 1024
#define ROPE_FIRST_CAPACITY 1024
#define PREFILL_FIRST_ROWS 64

static const uint16_t* view(const safetensors_set* w, const char* name, int64_t rows, int64_t cols) {
  const int64_t dims[2] = {rows, cols};
  return qwen_weight_bf16(w, WHO, name, 2, dims);
}

static float* vec(const safetensors_set* w, const char* name, int64_t n) {
  return qwen_weight_f32(w, WHO, name, 1, &n);
}

int text_decoder_load(qwen_decoder* dec, const safetensors_set* weights, const qwen_config* cfg) {
  const int64_t h = cfg->dec_hidden, hd = cfg->dec_head_dim, I = cfg->dec_intermediate;
  const int64_t qw = (int64_t)cfg->dec_heads * hd, kvw = (int64_t)cfg->dec_kv_heads * hd;
  char name[320];
  dec->embed = view(weights, "thinker.model.embed_tokens.weight", cfg->vocab_size, h);
  if (!dec->embed) return 0;
  for (int i = 0; i < cfg->dec_layers; i++) {
    qwen_decoder_layer* L = &dec->layers[i];
#define LAYER(suffix) (snprintf(name, sizeof name, "thinker.model.layers.%d.%s", i, suffix), name)
    L->wq = view(weights, LAYER("self_attn.q_proj.weight"), qw, h);
    L->wk = view(weights, LAYER("self_attn.k_proj.weight"), kvw, h);
    L->wv = view(weights, LAYER("self_attn.v_proj.weight"), kvw, h);
    L->wo = view(weights, LAYER("self_attn.o_proj.weight"), h, qw);
    L->q_norm = vec(weights, LAYER("self_attn.q_norm.weight"), hd);
    L->k_norm = vec(weights, LAYER("self_attn.k_norm.weight"), hd);
    L->input_norm = vec(weights, LAYER("input_layernorm.weight"), h);
    L->post_attn_norm = vec(weights, LAYER("post_attention_layernorm.weight"), h);
    const uint16_t* gate = view(weights, LAYER("mlp.gate_proj.weight"), I, h);
    const uint16_t* up = view(weights, LAYER("mlp.up_proj.weight"), I, h);
    L->down = view(weights, LAYER("mlp.down_proj.weight"), h, I);
#undef LAYER
    if (!L->wq || !L->wk || !L->wv || !L->wo || !L->q_norm || !L->k_norm || !L->input_norm || !L->post_attn_norm ||
        !gate || !up || !L->down) {
      fprintf(stderr, "decoder: failed to load layer %d\n", i);
      return 0;
    }
    L->gate_up = malloc((size_t)2 * I * h * sizeof(uint16_t));
    if (!L->gate_up) return 0;
    for (int64_t j = 0; j < I; j++) {
      memcpy(L->gate_up + (size_t)(2 * j) * h, gate + (size_t)j * h, (size_t)h * sizeof(uint16_t));
      memcpy(L->gate_up + (size_t)(2 * j + 1) * h, up + (size_t)j * h, (size_t)h * sizeof(uint16_t));
    }
  }
  dec->norm = vec(weights, "thinker.model.norm.weight", h);
  return dec->norm != NULL;
}

static void buffers_free(qwen_decoder_buffers* b) {
  free(b->x);
  free(b->normed);
  free(b->q);
  free(b->k);
  free(b->v);
  free(b->attn);
  free(b->proj);
  free(b->mlp);
  free(b->gate_up);
  free(b->act);
  memset(b, 0, sizeof(*b));
}

static int buffers_alloc(qwen_decoder_buffers* b, const qwen_config* cfg, int rows) {
  const size_t h = cfg->dec_hidden, qw = (size_t)cfg->dec_heads * cfg->dec_head_dim;
  const size_t kvw = (size_t)cfg->dec_kv_heads * cfg->dec_head_dim, I = cfg->dec_intermediate, r = rows;
  qwen_decoder_buffers n = {
      .x = malloc(r * h * sizeof(float)),
      .normed = malloc(r * h * sizeof(float)),
      .q = malloc(r * qw * sizeof(float)),
      .k = malloc(r * kvw * sizeof(float)),
      .v = malloc(r * kvw * sizeof(float)),
      .attn = malloc(r * qw * sizeof(float)),
      .proj = malloc(r * h * sizeof(float)),
      .mlp = malloc(r * h * sizeof(float)),
      .gate_up = malloc(r * 2 * I * sizeof(float)),
      .act = malloc(r * I * sizeof(float)),
  };
  if (!n.x || !n.normed || !n.q || !n.k || !n.v || !n.attn || !n.proj || !n.mlp || !n.gate_up || !n.act) {
    buffers_free(&n);
    return 0;
  }
  buffers_free(b);
  *b = n;
  return 1;
}

void text_decoder_free(qwen_engine* ctx) {
  for (int i = 0; i < ctx->config.dec_layers && i < QWEN_MAX_LAYERS; i++) {
    qwen_decoder_layer* L = &ctx->decoder.layers[i];
    free(L->q_norm);
    free(L->k_norm);
    free(L->input_norm);
    free(L->post_attn_norm);
    free(L->gate_up);
  }
  free(ctx->decoder.norm);
  memset(&ctx->decoder, 0, sizeof(ctx->decoder));
  free(ctx->k_cache);
  free(ctx->v_cache);
  free(ctx->rope_inv);
  free(ctx->rope_cos);
  free(ctx->rope_sin);
  buffers_free(&ctx->step);
  buffers_free(&ctx->prefill);
  ctx->k_cache = ctx->v_cache = ctx->rope_inv = ctx->rope_cos = ctx->rope_sin = NULL;
  ctx->kv_len = ctx->kv_capacity = ctx->rope_capacity = ctx->step_ready = ctx->prefill_rows = 0;
}

static size_t kv_width(const qwen_config* cfg) { return (size_t)cfg->dec_kv_heads * cfg->dec_head_dim; }

int kv_cache_grow(qwen_engine* ctx, int needed) {
  if (ctx->kv_capacity >= needed) return 1;
  const qwen_config* cfg = &ctx->config;
  const size_t kvw = kv_width(cfg);
  int cap = ctx->kv_capacity > 0 ? ctx->kv_capacity : needed;
  while (cap < needed) {
    if (cap > (1 << 29)) return 0;
    cap *= 2;
  }
  const size_t total = (size_t)cfg->dec_layers * cap * kvw;
  float* k = calloc(total, sizeof(float));
  float* v = calloc(total, sizeof(float));
  if (!k || !v) {
    free(k);
    free(v);
    return 0;
  }
  for (int l = 0; ctx->k_cache && l < cfg->dec_layers; l++) {
    const size_t len = (size_t)ctx->kv_len * kvw;
    memcpy(k + (size_t)l * cap * kvw, ctx->k_cache + (size_t)l * ctx->kv_capacity * kvw, len * sizeof(float));
    memcpy(v + (size_t)l * cap * kvw, ctx->v_cache + (size_t)l * ctx->kv_capacity * kvw, len * sizeof(float));
  }
  free(ctx->k_cache);
  free(ctx->v_cache);
  ctx->k_cache = k;
  ctx->v_cache = v;
  ctx->kv_capacity = cap;
  return 1;
}

int rope_tables_ensure(qwen_engine* ctx, int needed) {
  const int hd = ctx->config.dec_head_dim, half = hd / 2;
  if (!ctx->rope_inv) {
    ctx->rope_inv = malloc((size_t)half * sizeof(float));
    if (!ctx->rope_inv) return 0;
    for (int i = 0; i < half; i++) {
      ctx->rope_inv[i] = 1.0f / powf(ctx->config.rope_theta, (float)(2 * i) / (float)hd);
    }
  }
  if (ctx->rope_capacity >= needed) return 1;
  int cap = ctx->rope_capacity > 0 ? ctx->rope_capacity : ROPE_FIRST_CAPACITY;
  while (cap < needed) {
    if (cap > (1 << 29)) return 0;
    cap *= 2;
  }
  float* c = realloc(ctx->rope_cos, (size_t)cap * hd * sizeof(float));
  if (!c) return 0;
  ctx->rope_cos = c;
  float* s = realloc(ctx->rope_sin, (size_t)cap * hd * sizeof(float));
  if (!s) return 0;
  ctx->rope_sin = s;
  for (int p = ctx->rope_capacity; p < cap; p++) {
    for (int i = 0; i < half; i++) {
      const float angle = (float)p * ctx->rope_inv[i];
      c[(size_t)p * hd + i] = c[(size_t)p * hd + half + i] = cosf(angle);
      s[(size_t)p * hd + i] = s[(size_t)p * hd + half + i] = sinf(angle);
    }
  }
  ctx->rope_capacity = cap;
  return 1;
}

void text_decoder_embed(const qwen_engine* ctx, int token, float* out) {
  const int h = ctx->config.dec_hidden;
  bf16_to_f32_array(out, ctx->decoder.embed + (size_t)token * h, (size_t)h);
}

/* One pass of every layer over n rows at positions start..start + n - 1 (the cache is large
 * enough and the rotary tables cover them). */
static int run_layers(qwen_engine* ctx, qwen_decoder_buffers* b, int n, int start) {
  const qwen_config* cfg = &ctx->config;
  const int h = cfg->dec_hidden, hd = cfg->dec_head_dim, I = cfg->dec_intermediate;
  const int qw = cfg->dec_heads * hd, kvw = (int)kv_width(cfg);
  const float scale = 1.0f / sqrtf((float)hd);
  for (int l = 0; l < cfg->dec_layers; l++) {
    const qwen_decoder_layer* L = &ctx->decoder.layers[l];
    float* kc = ctx->k_cache + (size_t)l * ctx->kv_capacity * kvw;
    float* vc = ctx->v_cache + (size_t)l * ctx->kv_capacity * kvw;
    rms_norm_rows(b->normed, b->x, L->input_norm, n, h, cfg->rms_eps);
    if (n == 1) {
      matvec_bf16_qkv(b->q, b->k, b->v, b->normed, L->wq, L->wk, L->wv, h, qw, kvw);
    } else {
      if (linear_bf16(ctx->bf16, b->q, b->normed, L->wq, n, h, qw) ||
          linear_bf16(ctx->bf16, b->k, b->normed, L->wk, n, h, kvw) ||
          linear_bf16(ctx->bf16, b->v, b->normed, L->wv, n, h, kvw)) {
        return -1;
      }
    }
    rms_norm_heads(b->q, L->q_norm, n, cfg->dec_heads, hd, cfg->rms_eps);
    rms_norm_heads(b->k, L->k_norm, n, cfg->dec_kv_heads, hd, cfg->rms_eps);
    rope_rotate_halves(b->q, ctx->rope_cos, ctx->rope_sin, n, cfg->dec_heads, hd, start);
    rope_rotate_halves(b->k, ctx->rope_cos, ctx->rope_sin, n, cfg->dec_kv_heads, hd, start);
    memcpy(kc + (size_t)start * kvw, b->k, (size_t)n * kvw * sizeof(float));
    memcpy(vc + (size_t)start * kvw, b->v, (size_t)n * kvw * sizeof(float));
    gqa_causal_attention(b->attn, b->q, kc, vc, n, start, cfg->dec_heads, cfg->dec_kv_heads, hd, scale);
    if (linear_bf16(ctx->bf16, b->proj, b->attn, L->wo, n, qw, h)) return -1;
    add_in_place(b->x, b->proj, (size_t)n * h);
    rms_norm_rows(b->normed, b->x, L->post_attn_norm, n, h, cfg->rms_eps);
    if (linear_bf16(ctx->bf16, b->gate_up, b->normed, L->gate_up, n, h, 2 * I)) return -1;
    swiglu_pairs(b->act, b->gate_up, n, I);
    if (linear_bf16(ctx->bf16, b->mlp, b->act, L->down, n, I, h)) return -1;
    add_in_place(b->x, b->mlp, (size_t)n * h);
  }
  return 0;
}

int text_decoder_prefill(qwen_engine* ctx, const float* rows, int n) {
  const int start = ctx->kv_len;
  if (!ctx->k_cache) {
    if (!kv_cache_grow(ctx, n + KV_HEADROOM)) return -1;
  } else if (start + n > ctx->kv_capacity && !kv_cache_grow(ctx, start + n + KV_HEADROOM)) {
    return -1;
  }
  if (n > ctx->prefill_rows) {
    int cap = ctx->prefill_rows > 0 ? ctx->prefill_rows : PREFILL_FIRST_ROWS;
    while (cap < n) cap *= 2;
    if (!buffers_alloc(&ctx->prefill, &ctx->config, cap)) return -1;
    ctx->prefill_rows = cap;
  }
  if (!rope_tables_ensure(ctx, start + n)) return -1;
  memcpy(ctx->prefill.x, rows, (size_t)n * ctx->config.dec_hidden * sizeof(float));
  if (run_layers(ctx, &ctx->prefill, n, start)) return -1;
  ctx->kv_len = start + n;
  return 0;
}

int text_decoder_step(qwen_engine* ctx, const float* row) {
  const qwen_config* cfg = &ctx->config;
  const int p = ctx->kv_len;
  if (!ctx->step_ready) {
    if (!buffers_alloc(&ctx->step, cfg, 1)) return -1;
    ctx->step_ready = 1;
  }
  if (p >= ctx->kv_capacity && !kv_cache_grow(ctx, p + KV_HEADROOM)) return -1;
  if (!rope_tables_ensure(ctx, p + 1)) return -1;
  memcpy(ctx->step.x, row, (size_t)cfg->dec_hidden * sizeof(float));
  if (run_layers(ctx, &ctx->step, 1, p)) return -1;
  ctx->kv_len = p + 1;
  rms_norm_rows(ctx->step.normed, ctx->step.x, ctx->decoder.norm, 1, cfg->dec_hidden, cfg->rms_eps);
  return argmax_logits_bf16(ctx->step.normed, ctx->decoder.embed, cfg->vocab_size, cfg->dec_hidden);
}
