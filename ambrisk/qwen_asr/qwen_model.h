#ifndef QWEN_MODEL_H
#define QWEN_MODEL_H
/* The engine context and its parts: configuration, encoder and decoder weights, the decoder's
 * run-time state, and the steps the transcription driver runs. Internal to the engine (and its
 * tests). */
#include <stddef.h>
#include <stdint.h>

#include "qwen_asr.h"
#include "qwen_kernels.h"
#include "qwen_safetensors.h"
#include "qwen_tokenizer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QWEN_VOCAB_SIZE 151936
#define QWEN_MEL_BINS 128
#define QWEN_ENC_CHUNK 100
#define QWEN_ENC_WINDOW 800
#define QWEN_ENC_FREQ_ROWS 16 /* 128 mel bins after three stride-2 convolutions */
#define QWEN_MAX_LAYERS 28
#define QWEN_PATH_MAX 4096

#define QWEN_TOKEN_END_OF_TEXT 151643
#define QWEN_TOKEN_TURN_START 151644
#define QWEN_TOKEN_TURN_END 151645
#define QWEN_TOKEN_AUDIO_START 151669
#define QWEN_TOKEN_AUDIO_END 151670
#define QWEN_TOKEN_ASR_TEXT 151704
#define QWEN_MAX_TOKENS 2048

typedef enum { QWEN_VARIANT_0_6B = 0, QWEN_VARIANT_1_7B = 1 } qwen_variant;

typedef struct qwen_config {
  int enc_d_model;
  int enc_layers;
  int enc_heads;
  int enc_head_dim;
  int enc_ffn_dim;
  int enc_output_dim;
  int enc_conv_channels;
  int enc_chunk;  /* mel frames per convolution chunk */
  int enc_window; /* mel frames per attention window */
  int dec_hidden;
  int dec_layers;
  int dec_heads;
  int dec_kv_heads;
  int dec_head_dim;
  int dec_intermediate;
  int vocab_size;
  float rms_eps;
  float rope_theta;
} qwen_config;

typedef struct {
  float *wq, *bq, *wk, *bk, *wv, *bv, *wo, *bo;
  float *attn_norm_w, *attn_norm_b;
  float *fc1_w, *fc1_b, *fc2_w, *fc2_b;
  float *ffn_norm_w, *ffn_norm_b;
} qwen_encoder_layer;

typedef struct {
  float *conv1_w, *conv1_b, *conv2_w, *conv2_b, *conv3_w, *conv3_b;
  float* conv_out_w;
  qwen_encoder_layer layers[QWEN_MAX_LAYERS];
  float *ln_post_w, *ln_post_b;
  float *proj1_w, *proj1_b, *proj2_w, *proj2_b;
} qwen_encoder;

typedef struct {
  const uint16_t *wq, *wk, *wv, *wo; /* BF16 views into the mapping */
  float *q_norm, *k_norm;
  float *input_norm, *post_attn_norm;
  uint16_t* gate_up; /* owned: row 2j gate row j, row 2j + 1 up row j */
  const uint16_t* down;
} qwen_decoder_layer;

typedef struct {
  const uint16_t* embed; /* [vocab][hidden], BF16 in the mapping; also the output projection */
  qwen_decoder_layer layers[QWEN_MAX_LAYERS];
  float* norm;
} qwen_decoder;

/* One set of single-row or many-row work buffers of the decoder. */
typedef struct {
  float *x, *normed, *q, *k, *v, *attn, *proj, *mlp, *gate_up, *act;
} qwen_decoder_buffers;

struct qwen_engine {
  qwen_config config;
  qwen_variant variant;
  char* model_dir; /* owned copy, whole */
  safetensors_set* weights;
  qwen_bf16_cache* bf16; /* F32 copies of this context's BF16 matrices */
  qwen_encoder encoder;
  qwen_decoder decoder;

  float *k_cache, *v_cache; /* layers x capacity x kv width */
  int kv_len;
  int kv_capacity;
  float* rope_inv;            /* head_dim / 2 inverse frequencies */
  float *rope_cos, *rope_sin; /* rope_capacity x head_dim */
  int rope_capacity;
  qwen_decoder_buffers step;
  int step_ready;
  qwen_decoder_buffers prefill;
  int prefill_rows;
};

/* The sizes of a variant (or those the test hook set). */
qwen_config qwen_config_for(qwen_variant variant);

int audio_encoder_load(qwen_encoder* enc, const safetensors_set* weights, const qwen_config* cfg);
void audio_encoder_free(qwen_encoder* enc, const qwen_config* cfg);
/* n_frames mel frames, bin-major, into *n_out rows of enc_output_dim floats (caller frees), or NULL. */
float* audio_encoder_run(qwen_engine* ctx, const float* mel, int n_frames, int* n_out);
/* The number of embeddings for n_frames mel frames. */
int audio_encoder_output_len(const qwen_config* cfg, int n_frames);

int text_decoder_load(qwen_decoder* dec, const safetensors_set* weights, const qwen_config* cfg);
void text_decoder_free(qwen_engine* ctx);
/* Appends n positions at the cache's length; 0 on success, -1 when memory runs out. */
int text_decoder_prefill(qwen_engine* ctx, const float* rows, int n);
/* The next token for one input row, or -1 when the cache or the rotary tables cannot grow. */
int text_decoder_step(qwen_engine* ctx, const float* row);
int kv_cache_grow(qwen_engine* ctx, int needed);
int rope_tables_ensure(qwen_engine* ctx, int needed);
/* The token's embedding row, widened to F32. */
void text_decoder_embed(const qwen_engine* ctx, int token, float* out);

/* Weights by name, each checked against its expected shape (ndim dimensions). An absent tensor
 * prints "<who>: weight not found: <name>"; one of another shape or type is unusable without a
 * message. All give NULL. */
float* qwen_weight_f32(const safetensors_set* weights, const char* who, const char* name, int ndim,
                       const int64_t* dims);
float* qwen_weight_bf16_as_f32(const safetensors_set* weights, const char* who, const char* name, int ndim,
                               const int64_t* dims);
const uint16_t* qwen_weight_bf16(const safetensors_set* weights, const char* who, const char* name, int ndim,
                                 const int64_t* dims);
/* Whether the tensor exists at all (no message). */
int qwen_weight_exists(const safetensors_set* weights, const char* name);

char* transcribe_segment(qwen_engine* ctx, const float* samples, int n_samples, const qwen_tokenizer* vocab);

#ifdef __cplusplus
}
#endif

#endif
