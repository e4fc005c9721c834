/* The engine's numeric layer: the process-wide worker pool, the BF16 matrix-vector kernels of
 * generation, the per-context BF16-to-F32 weight cache for many-row products, and the F32
 * building blocks of the encoder and decoder. Arrays are row-major; matrices are [out][in]. */
#ifndef QWEN_KERNELS_H
#define QWEN_KERNELS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- worker pool ---- */

#define QWEN_MAX_THREADS 16

/* One part of a parallel section: part index 0..parts-1. */
typedef void (*qwen_task_fn)(int part, int parts, void* arg);

/* Restarts the pool with n threads clamped to 1..16 (the old workers are joined first) and gives
 * OpenBLAS the same count. Must not run while a section is in progress. */
void qwen_configure_threads(int n);
/* The processors this process may run on, at least 1. */
int qwen_cpu_count(void);
/* Runs task on every part, the caller's thread taking part 0; returns when all are done. One
 * section at a time per process. */
void parallel_run(qwen_task_fn task, void* arg);
/* The pool's thread count (1 when there are no workers). */
int qwen_pool_threads(void);
/* Worker threads alive now, for the tests of configuration. */
int qwen_pool_live_workers(void);
/* The items [*begin, *end) of part `part` of `parts` over `total` items: chunks of
 * ceil(total / parts), the last ones short or empty. */
void qwen_part_range(int total, int part, int parts, int* begin, int* end);

/* ---- BF16 ---- */

/* A BF16 value is the upper half of an F32. */
static inline float bf16_to_f32(uint16_t v) {
  uint32_t bits = (uint32_t)v << 16;
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}
void bf16_to_f32_array(float* dst, const uint16_t* src, size_t n);

/* The per-context cache of BF16 matrices widened to F32 (limit QWEN_BF16_CACHE_MB MiB, read on
 * its first use) with the scratch buffer for what does not fit. Its entries belong to the
 * context that made it and go with qwen_bf16_cache_free, so a copy never stands for another
 * matrix later mapped at the same address. Not thread-safe: used by the transcribing thread. */
typedef struct qwen_bf16_cache qwen_bf16_cache;
qwen_bf16_cache* qwen_bf16_cache_new(void);
/* Frees the entries and the scratch buffer; none is a no-op. */
void qwen_bf16_cache_free(qwen_bf16_cache* cache);
size_t qwen_bf16_cache_entries(const qwen_bf16_cache* cache);
size_t qwen_bf16_cache_used_bytes(const qwen_bf16_cache* cache);
size_t qwen_bf16_cache_limit_bytes(const qwen_bf16_cache* cache);
/* F32 values of count BF16 values at data, read-only for the caller: a cached copy, or the
 * scratch buffer that the next call overwrites. None when memory runs out. */
const float* bf16_weight_as_f32(qwen_bf16_cache* cache, const uint16_t* data, size_t count);

/* out[j] = bias[j] (when given) + sum_i x[i] * W[j][i] for rows j in [row_begin, row_end). */
void matvec_bf16(float* out, const float* x, const uint16_t* W, const float* bias, int in, int row_begin, int row_end);
/* Y[r] = W x X[r] for `rows` rows of `in` values, W [out][in], no bias: one row on the pool,
 * more through the F32 copy of W and the matrix product. Returns 0, or -1 when memory runs out. */
int linear_bf16(qwen_bf16_cache* cache, float* Y, const float* X, const uint16_t* W, int rows, int in, int out);
/* q = Wq x, k = Wk x, v = Wv x in one pool pass; Wq [q_out][in], Wk and Wv [kv_out][in]. */
void matvec_bf16_qkv(float* q, float* k, float* v, const float* x, const uint16_t* Wq, const uint16_t* Wk,
                     const uint16_t* Wv, int in, int q_out, int kv_out);
/* The row j of E [rows][in] with the largest x . E[j]; ties go to the lowest row. */
int argmax_logits_bf16(const float* x, const uint16_t* E, int rows, int in);
/* The same over rows [row_begin, row_end): *best_row and *best_score, starting from -1e30 with
 * the range's first row and replaced only by a strictly larger score. */
void argmax_rows_bf16(const float* x, const uint16_t* E, int in, int row_begin, int row_end, int* best_row,
                      float* best_score);

/* ---- F32 ---- */

/* Y [rows][out] = X [rows][in] x W^T (W [out][in]) + b (b may be none). */
void linear_f32(float* Y, const float* X, const float* W, const float* b, int rows, int in, int out);
void linear_f32_nobias(float* Y, const float* X, const float* W, int rows, int in, int out);
/* A 2-D convolution of an in_ch x h x w image with W [out_ch][in_ch][kh][kw], stride s, zero
 * border p, plus bias per output channel (may be none), into out_ch x out_h x out_w with
 * out_h = (h + 2p - kh) / s + 1 (out_w likewise). Returns 0, or -1 when memory runs out. */
int conv2d_f32(float* out, const float* in, const float* W, const float* bias, int in_ch, int out_ch, int h, int w,
               int kh, int kw, int s, int p);
/* y = (x - mean) / sqrt(var + eps) * w + b per row of dim values; y may be x. */
void layer_norm_rows(float* y, const float* x, const float* w, const float* b, int rows, int dim, float eps);
/* y = x * w / sqrt(mean(x^2) + eps) per row; y may be x. */
void rms_norm_rows(float* y, const float* x, const float* w, int rows, int dim, float eps);
/* The same over each head_dim slice of each row of heads * head_dim values, in place, one weight
 * vector for every head. */
void rms_norm_heads(float* x, const float* w, int rows, int heads, int head_dim, float eps);
/* x * 0.5 * (1 + tanh(0.7978846 * (x + 0.044715 x^3))), in place. */
void gelu_tanh(float* x, size_t n);
/* out[r][j] = SiLU(in[r][2j]) * in[r][2j + 1] for j < width; out may be in. */
void swiglu_pairs(float* out, const float* in, int rows, int width);
/* Bidirectional attention inside windows [0, window), [window, 2 window), ... of the n rows:
 * q, k, v and out are [n][heads * head_dim], head g at columns g * head_dim. */
void window_attention(float* out, const float* q, const float* k, const float* v, int n, int heads, int head_dim,
                      int window, float scale);
/* Causal grouped-query attention: query row r (position start + r) of head hq against positions
 * 0..start + r of kv head hq / (q_heads / kv_heads). q and out are [rows][q_heads * head_dim];
 * k_cache and v_cache hold [positions][kv_heads * head_dim] from position 0. */
void gqa_causal_attention(float* out, const float* q, const float* k_cache, const float* v_cache, int rows, int start,
                          int q_heads, int kv_heads, int head_dim, float scale);
/* Rotates the two halves of every head of rows [rows][heads * head_dim]; row r takes table row
 * pos0 + r of cos_tab and sin_tab, [positions][head_dim] each. */
void rope_rotate_halves(float* x, const float* cos_tab, const float* sin_tab, int rows, int heads, int head_dim,
                        int pos0);
/* out [n][d]: row p, column j < d/2 holds sin(p * exp(-j * ln(10000) / (d/2 - 1))), column
 * d/2 + j the cosine of the same angle. */
void sinusoidal_positions(float* out, int n, int d);

void add_in_place(float* y, const float* x, size_t n);           /* y += x */
float dot_f32(const float* x, const float* y, size_t n);         /* x . y */
void scale_f32(float* y, float a, size_t n);                     /* y *= a */
void axpy_f32(float* y, float a, const float* x, size_t n);      /* y += a x */
void scale_add_f32(float* y, float a, const float* x, size_t n); /* y = a y + x */

#ifdef __cplusplus
}
#endif

#endif
