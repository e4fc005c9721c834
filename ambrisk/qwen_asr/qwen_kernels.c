/* The compute kernels. Plain C loops written so the compiler vectorises them; the hot ones get
 * an AVX2+FMA clone picked at load time, so the same binary runs on any x86-64. */
#include "qwen_kernels.h"

#include <math.h>
#include <stdlib.h>

#include "qwen_platform.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QWEN_CLONES __attribute__((target_clones("arch=haswell", "default")))
#else
#define QWEN_CLONES
#endif

/* Lanes of the blocked loops: two 8-wide vectors per accumulator set; the mat-vec kernels take
 * four per row so that enough loads are in flight to stream the weights. */
#define LANES 16
#define MV_LANES 32

void bf16_to_f32_array(float* dst, const uint16_t* src, size_t n) {
  for (size_t i = 0; i < n; i++) {
    uint32_t bits = (uint32_t)src[i] << 16;
    memcpy(&dst[i], &bits, sizeof bits);
  }
}

/* ---- BF16 matrix-vector ---- */

/* Two rows at a time so that each block of x is loaded once for both. */
QWEN_CLONES
void matvec_bf16(float* out, const float* x, const uint16_t* W, const float* bias, int in, int row_begin, int row_end) {
  int j = row_begin;
  for (; j + 1 < row_end; j += 2) {
    const uint16_t *w0 = W + (size_t)j * in, *w1 = w0 + in;
    float a0[MV_LANES] = {0}, a1[MV_LANES] = {0};
    int i = 0;
    for (; i + MV_LANES <= in; i += MV_LANES) {
      for (int l = 0; l < MV_LANES; l++) {
        uint32_t b0 = (uint32_t)w0[i + l] << 16, b1 = (uint32_t)w1[i + l] << 16;
        float f0, f1;
        memcpy(&f0, &b0, 4);
        memcpy(&f1, &b1, 4);
        a0[l] += x[i + l] * f0;
        a1[l] += x[i + l] * f1;
      }
    }
    float s0 = 0, s1 = 0;
    for (int l = 0; l < MV_LANES; l++) {
      s0 += a0[l];
      s1 += a1[l];
    }
    for (; i < in; i++) {
      s0 += x[i] * bf16_to_f32(w0[i]);
      s1 += x[i] * bf16_to_f32(w1[i]);
    }
    out[j] = s0 + (bias ? bias[j] : 0.0f);
    out[j + 1] = s1 + (bias ? bias[j + 1] : 0.0f);
  }
  if (j < row_end) {
    const uint16_t* w0 = W + (size_t)j * in;
    float a0[MV_LANES] = {0};
    int i = 0;
    for (; i + MV_LANES <= in; i += MV_LANES) {
      for (int l = 0; l < MV_LANES; l++) {
        uint32_t b0 = (uint32_t)w0[i + l] << 16;
        float f0;
        memcpy(&f0, &b0, 4);
        a0[l] += x[i + l] * f0;
      }
    }
    float s0 = 0;
    for (int l = 0; l < MV_LANES; l++) s0 += a0[l];
    for (; i < in; i++) s0 += x[i] * bf16_to_f32(w0[i]);
    out[j] = s0 + (bias ? bias[j] : 0.0f);
  }
}

typedef struct {
  float* out;
  const float* x;
  const uint16_t* W;
  int in, rows;
} matvec_task;

static void matvec_part(int part, int parts, void* p) {
  matvec_task* t = p;
  int b, e;
  qwen_part_range(t->rows, part, parts, &b, &e);
  if (b < e) matvec_bf16(t->out, t->x, t->W, 0, t->in, b, e);
}

int linear_bf16(qwen_bf16_cache* cache, float* Y, const float* X, const uint16_t* W, int rows, int in, int out) {
  if (rows == 1) {
    matvec_task t = {Y, X, W, in, out};
    parallel_run(matvec_part, &t);
    return 0;
  }
  const float* Wf = bf16_weight_as_f32(cache, W, (size_t)out * in);
  if (!Wf) return -1;
  linear_f32_nobias(Y, X, Wf, rows, in, out);
  return 0;
}

typedef struct {
  float *q, *k, *v;
  const float* x;
  const uint16_t *Wq, *Wk, *Wv;
  int in, q_out, kv_out;
} qkv_task;

/* A part's slice [b, e) of the concatenated rows cut against one matrix's rows [lo, hi). */
static void qkv_slice(float* out, const float* x, const uint16_t* W, int in, int lo, int hi, int b, int e) {
  int s = b > lo ? b : lo, t = e < hi ? e : hi;
  if (s < t) matvec_bf16(out, x, W, 0, in, s - lo, t - lo);
}

static void qkv_part(int part, int parts, void* p) {
  qkv_task* t = p;
  int b, e;
  qwen_part_range(t->q_out + 2 * t->kv_out, part, parts, &b, &e);
  qkv_slice(t->q, t->x, t->Wq, t->in, 0, t->q_out, b, e);
  qkv_slice(t->k, t->x, t->Wk, t->in, t->q_out, t->q_out + t->kv_out, b, e);
  qkv_slice(t->v, t->x, t->Wv, t->in, t->q_out + t->kv_out, t->q_out + 2 * t->kv_out, b, e);
}

void matvec_bf16_qkv(float* q, float* k, float* v, const float* x, const uint16_t* Wq, const uint16_t* Wk,
                     const uint16_t* Wv, int in, int q_out, int kv_out) {
  qkv_task t = {q, k, v, x, Wq, Wk, Wv, in, q_out, kv_out};
  parallel_run(qkv_part, &t);
}

QWEN_CLONES
void argmax_rows_bf16(const float* x, const uint16_t* E, int in, int row_begin, int row_end, int* best_row,
                      float* best_score) {
  int best = row_begin;
  float score = -1e30f;
  float s[2];
  for (int j = row_begin; j < row_end; j += 2) {
    int pair = j + 1 < row_end ? 2 : 1;
    matvec_bf16(s, x, E + (size_t)j * in, 0, in, 0, pair);
    for (int r = 0; r < pair; r++) {
      if (s[r] > score) {
        score = s[r];
        best = j + r;
      }
    }
  }
  *best_row = best;
  *best_score = score;
}

typedef struct {
  const float* x;
  const uint16_t* E;
  int rows, in;
  int best[QWEN_MAX_THREADS];
  float score[QWEN_MAX_THREADS];
} argmax_task;

static void argmax_part(int part, int parts, void* p) {
  argmax_task* t = p;
  int b, e;
  qwen_part_range(t->rows, part, parts, &b, &e);
  t->best[part] = -1;
  if (b < e) argmax_rows_bf16(t->x, t->E, t->in, b, e, &t->best[part], &t->score[part]);
}

int argmax_logits_bf16(const float* x, const uint16_t* E, int rows, int in) {
  argmax_task t = {x, E, rows, in, {0}, {0}};
  for (int i = 0; i < QWEN_MAX_THREADS; i++) t.best[i] = -1;
  parallel_run(argmax_part, &t);
  /* In part order with the strict rule, so a tie across parts keeps the lower row. */
  int best = -1;
  float score = -1e30f;
  for (int i = 0; i < QWEN_MAX_THREADS; i++) {
    if (t.best[i] >= 0 && (best < 0 || t.score[i] > score)) {
      best = t.best[i];
      score = t.score[i];
    }
  }
  return best < 0 ? 0 : best;
}

/* ---- the BF16 weight cache ---- */

typedef struct {
  const uint16_t* data;
  size_t count;
  float* copy;
} cache_entry;

struct qwen_bf16_cache {
  int limit_read;
  size_t limit, used;
  cache_entry* entries;
  size_t num_entries, cap_entries;
  float* scratch;
  size_t scratch_cap;
};

qwen_bf16_cache* qwen_bf16_cache_new(void) { return calloc(1, sizeof(qwen_bf16_cache)); }

void qwen_bf16_cache_free(qwen_bf16_cache* c) {
  if (!c) return;
  for (size_t i = 0; i < c->num_entries; i++) free(c->entries[i].copy);
  free(c->entries);
  free(c->scratch);
  free(c);
}

size_t qwen_bf16_cache_entries(const qwen_bf16_cache* c) { return c ? c->num_entries : 0; }
size_t qwen_bf16_cache_used_bytes(const qwen_bf16_cache* c) { return c ? c->used : 0; }
size_t qwen_bf16_cache_limit_bytes(const qwen_bf16_cache* c) { return c ? c->limit : 0; }

/* QWEN_BF16_CACHE_MB as MiB: unset, empty or not starting with a digit is 0; saturates. */
static size_t read_limit(void) {
  const char* s = getenv("QWEN_BF16_CACHE_MB");
  size_t mb = 0;
  if (!s) return 0;
  for (; *s >= '0' && *s <= '9'; s++) {
    if (mb > (SIZE_MAX >> 20) / 10) return SIZE_MAX >> 20 << 20;
    mb = mb * 10 + (size_t)(*s - '0');
  }
  if (mb > SIZE_MAX >> 20) return SIZE_MAX >> 20 << 20;
  return mb << 20;
}

const float* bf16_weight_as_f32(qwen_bf16_cache* c, const uint16_t* data, size_t count) {
  if (!c->limit_read) {
    c->limit = read_limit();
    c->limit_read = 1;
  }
  for (size_t i = 0; i < c->num_entries; i++) {
    if (c->entries[i].data == data && c->entries[i].count == count) return c->entries[i].copy;
  }
  size_t size = count * sizeof(float);
  if (c->limit > 0 && size <= c->limit && c->used + size <= c->limit) {
    if (c->num_entries == c->cap_entries) {
      size_t cap = c->cap_entries ? 2 * c->cap_entries : 256;
      cache_entry* grown = realloc(c->entries, cap * sizeof *grown);
      if (grown) {
        c->entries = grown;
        c->cap_entries = cap;
      }
    }
    float* copy = c->num_entries < c->cap_entries ? malloc(size) : 0;
    if (copy) {
      bf16_to_f32_array(copy, data, count);
      c->entries[c->num_entries++] = (cache_entry){data, count, copy};
      c->used += size;
      return copy;
    }
  }
  if (count > c->scratch_cap) {
    float* grown = malloc(size);
    if (!grown) return 0;
    free(c->scratch);
    c->scratch = grown;
    c->scratch_cap = count;
  }
  bf16_to_f32_array(c->scratch, data, count);
  return c->scratch;
}

/* ---- F32 ---- */

void linear_f32_nobias(float* Y, const float* X, const float* W, int rows, int in, int out) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, out, in, 1.0f, X, in, W, in, 0.0f, Y, out);
}

void linear_f32(float* Y, const float* X, const float* W, const float* b, int rows, int in, int out) {
  linear_f32_nobias(Y, X, W, rows, in, out);
  if (b) {
    for (int r = 0; r < rows; r++) add_in_place(Y + (size_t)r * out, b, (size_t)out);
  }
}

int conv2d_f32(float* out, const float* in, const float* W, const float* bias, int in_ch, int out_ch, int h, int w,
               int kh, int kw, int s, int p) {
  int oh = (h + 2 * p - kh) / s + 1, ow = (w + 2 * p - kw) / s + 1;
  size_t K = (size_t)in_ch * kh * kw, cols = (size_t)oh * ow;
  float* patch = malloc(sizeof(float) * K * cols);
  if (!patch) return -1;
  for (int c = 0; c < in_ch; c++) {
    for (int ky = 0; ky < kh; ky++) {
      for (int kx = 0; kx < kw; kx++) {
        float* row = patch + (((size_t)c * kh + ky) * kw + kx) * cols;
        for (int y = 0; y < oh; y++) {
          int iy = y * s - p + ky;
          for (int x = 0; x < ow; x++) {
            int ix = x * s - p + kx;
            row[(size_t)y * ow + x] = iy >= 0 && iy < h && ix >= 0 && ix < w ? in[((size_t)c * h + iy) * w + ix] : 0.0f;
          }
        }
      }
    }
  }
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, out_ch, (int)cols, (int)K, 1.0f, W, (int)K, patch, (int)cols,
              0.0f, out, (int)cols);
  free(patch);
  if (bias) {
    for (int o = 0; o < out_ch; o++) {
      float* row = out + (size_t)o * cols;
      for (size_t i = 0; i < cols; i++) row[i] += bias[o];
    }
  }
  return 0;
}

QWEN_CLONES
void layer_norm_rows(float* y, const float* x, const float* w, const float* b, int rows, int dim, float eps) {
  for (int r = 0; r < rows; r++) {
    const float* xr = x + (size_t)r * dim;
    float* yr = y + (size_t)r * dim;
    float mean = 0;
    for (int i = 0; i < dim; i++) mean += xr[i];
    mean /= (float)dim;
    float var = 0;
    for (int i = 0; i < dim; i++) var += (xr[i] - mean) * (xr[i] - mean);
    var /= (float)dim;
    float inv = 1.0f / sqrtf(var + eps);
    for (int i = 0; i < dim; i++) yr[i] = (xr[i] - mean) * inv * w[i] + b[i];
  }
}

QWEN_CLONES
void rms_norm_rows(float* y, const float* x, const float* w, int rows, int dim, float eps) {
  for (int r = 0; r < rows; r++) {
    const float* xr = x + (size_t)r * dim;
    float* yr = y + (size_t)r * dim;
    float ss = 0;
    for (int i = 0; i < dim; i++) ss += xr[i] * xr[i];
    float inv = 1.0f / sqrtf(ss / (float)dim + eps);
    for (int i = 0; i < dim; i++) yr[i] = xr[i] * inv * w[i];
  }
}

void rms_norm_heads(float* x, const float* w, int rows, int heads, int head_dim, float eps) {
  rms_norm_rows(x, x, w, rows * heads, head_dim, eps);
}

void gelu_tanh(float* x, size_t n) {
  for (size_t i = 0; i < n; i++) {
    float v = x[i];
    x[i] = v * 0.5f * (1.0f + tanhf(0.7978846f * (v + 0.044715f * v * v * v)));
  }
}

/* One row; with separate buffers the exponentials go through the vector exponential first. */
static void swiglu_row(float* out, const float* in, int width) {
  if (out == in) {
    for (int j = 0; j < width; j++) {
      float g = in[2 * j];
      out[j] = g / (1.0f + expf(-g)) * in[2 * j + 1];
    }
    return;
  }
  for (int j = 0; j < width; j++) out[j] = -in[2 * j];
  qwen_vexpf(out, out, width);
  for (int j = 0; j < width; j++) out[j] = in[2 * j] / (1.0f + out[j]) * in[2 * j + 1];
}

typedef struct {
  float* out;
  const float* in;
  int rows, width;
} swiglu_task;

static void swiglu_part(int part, int parts, void* p) {
  swiglu_task* t = p;
  int b, e;
  qwen_part_range(t->rows, part, parts, &b, &e);
  for (int r = b; r < e; r++) swiglu_row(t->out + (size_t)r * t->width, t->in + (size_t)r * 2 * t->width, t->width);
}

void swiglu_pairs(float* out, const float* in, int rows, int width) {
  swiglu_task t = {out, in, rows, width};
  /* In place, row r's output overlaps the inputs of earlier rows: only one thread may go. */
  if (rows >= 2 && width >= 256 && qwen_pool_threads() >= 2 && out != in) {
    parallel_run(swiglu_part, &t);
  } else {
    swiglu_part(0, 1, &t);
  }
}

/* The streaming softmax of one query over keys [0, n) at stride `stride`. */
static void attend(float* out, const float* q, const float* k, const float* v, int n, size_t stride, int head_dim,
                   float scale) {
  float m = -1e30f, s = 0;
  memset(out, 0, sizeof(float) * (size_t)head_dim);
  for (int j = 0; j < n; j++) {
    float score = scale * dot_f32(q, k + (size_t)j * stride, (size_t)head_dim);
    if (score > m) {
      float c = expf(m - score);
      scale_add_f32(out, c, v + (size_t)j * stride, (size_t)head_dim);
      s = c * s + 1;
      m = score;
    } else {
      float c = expf(score - m);
      axpy_f32(out, c, v + (size_t)j * stride, (size_t)head_dim);
      s += c;
    }
  }
  if (s > 0) scale_f32(out, 1.0f / s, (size_t)head_dim);
}

void window_attention(float* out, const float* q, const float* k, const float* v, int n, int heads, int head_dim,
                      int window, float scale) {
  size_t stride = (size_t)heads * head_dim;
  for (int w0 = 0; w0 < n; w0 += window) {
    int len = n - w0 < window ? n - w0 : window;
    for (int h = 0; h < heads; h++) {
      size_t col = (size_t)h * head_dim;
      for (int i = w0; i < w0 + len; i++) {
        attend(out + i * stride + col, q + i * stride + col, k + w0 * stride + col, v + w0 * stride + col, len, stride,
               head_dim, scale);
      }
    }
  }
}

typedef struct {
  float* out;
  const float *q, *k, *v;
  int rows, start, q_heads, kv_heads, head_dim;
  float scale;
} gqa_task;

static void gqa_part(int part, int parts, void* p) {
  gqa_task* t = p;
  int b, e;
  qwen_part_range(t->q_heads, part, parts, &b, &e);
  size_t q_stride = (size_t)t->q_heads * t->head_dim, kv_stride = (size_t)t->kv_heads * t->head_dim;
  int group = t->q_heads / t->kv_heads;
  for (int h = b; h < e; h++) {
    size_t kv_col = (size_t)(h / group) * t->head_dim;
    for (int r = 0; r < t->rows; r++) {
      size_t at = (size_t)r * q_stride + (size_t)h * t->head_dim;
      attend(t->out + at, t->q + at, t->k + kv_col, t->v + kv_col, t->start + r + 1, kv_stride, t->head_dim, t->scale);
    }
  }
}

void gqa_causal_attention(float* out, const float* q, const float* k_cache, const float* v_cache, int rows, int start,
                          int q_heads, int kv_heads, int head_dim, float scale) {
  gqa_task t = {out, q, k_cache, v_cache, rows, start, q_heads, kv_heads, head_dim, scale};
  if (q_heads < 2 || qwen_pool_threads() < 2 || (rows == 1 && start + 1 < 128)) {
    gqa_part(0, 1, &t);
  } else {
    parallel_run(gqa_part, &t);
  }
}

void rope_rotate_halves(float* x, const float* cos_tab, const float* sin_tab, int rows, int heads, int head_dim,
                        int pos0) {
  int half = head_dim / 2;
  for (int r = 0; r < rows; r++) {
    const float *c = cos_tab + (size_t)(pos0 + r) * head_dim, *s = sin_tab + (size_t)(pos0 + r) * head_dim;
    for (int h = 0; h < heads; h++) {
      float *a = x + ((size_t)r * heads + h) * head_dim, *b = a + half;
      for (int i = 0; i < half; i++) {
        float av = a[i], bv = b[i];
        a[i] = av * c[i] - bv * s[i];
        b[i] = bv * c[half + i] + av * s[half + i];
      }
    }
  }
}

void sinusoidal_positions(float* out, int n, int d) {
  int half = d / 2;
  for (int p = 0; p < n; p++) {
    for (int j = 0; j < half; j++) {
      float angle = (float)p * expf(-(float)j * 9.2103405f / (float)(half - 1));
      out[(size_t)p * d + j] = sinf(angle);
      out[(size_t)p * d + half + j] = cosf(angle);
    }
  }
}

QWEN_CLONES
void add_in_place(float* y, const float* x, size_t n) {
  for (size_t i = 0; i < n; i++) y[i] += x[i];
}

QWEN_CLONES
float dot_f32(const float* x, const float* y, size_t n) {
  float a[LANES] = {0};
  size_t i = 0;
  for (; i + LANES <= n; i += LANES) {
    for (int l = 0; l < LANES; l++) a[l] += x[i + l] * y[i + l];
  }
  float s = 0;
  for (int l = 0; l < LANES; l++) s += a[l];
  for (; i < n; i++) s += x[i] * y[i];
  return s;
}

QWEN_CLONES
void scale_f32(float* y, float a, size_t n) {
  for (size_t i = 0; i < n; i++) y[i] *= a;
}

QWEN_CLONES
void axpy_f32(float* y, float a, const float* x, size_t n) {
  for (size_t i = 0; i < n; i++) y[i] += a * x[i];
}

QWEN_CLONES
void scale_add_f32(float* y, float a, const float* x, size_t n) {
  for (size_t i = 0; i < n; i++) y[i] = a * y[i] + x[i];
}
