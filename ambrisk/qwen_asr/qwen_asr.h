#ifndef QWEN_ASR_H
#define QWEN_ASR_H
/* The Qwen3-ASR CPU engine: load a model folder (safetensors weights and vocab.json), turn
 * 16 kHz mono float samples into text, release it. Failures return NULL after one line on
 * standard error naming the step. Nothing here is thread-safe: every context shares one worker
 * pool, so the caller serialises all calls, across contexts too. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qwen_engine qwen_engine;

/* A new context for the model folder, or NULL. */
qwen_engine* qwen_load(const char* model_dir);
/* Frees everything the context owns; NULL is a no-op. */
void qwen_unload(qwen_engine* ctx);
/* The transcript as a new NUL-terminated UTF-8 text, freed by the caller with free(), or NULL.
 * The samples must already be at 16 kHz. */
char* qwen_transcribe_audio(qwen_engine* ctx, const float* samples, int n_samples);
/* Restarts the process-wide worker pool with n threads, clamped to 1..16. */
void qwen_configure_threads(int n);
/* The CPUs this process may run on, at least 1. */
int qwen_cpu_count(void);

/* The sizes of a model: a row of the variant table. */
typedef struct qwen_sizes {
  int enc_d_model;
  int enc_layers;
  int enc_heads;
  int enc_head_dim;
  int enc_ffn_dim;
  int enc_output_dim;
  int enc_conv_channels;
  int dec_hidden;
  int dec_layers;
  int dec_heads;
  int dec_kv_heads;
  int dec_head_dim;
  int dec_intermediate;
} qwen_sizes;

#ifdef QWEN_ASR_TEST_HOOKS
/* Tests only: later loads take these sizes whatever variant the tensors name; NULL restores the
 * real table. The vocabulary stays 151936 rows, since the prompt's ids are fixed. */
void qwen_test_set_config(const qwen_sizes* sizes);
/* The sizes the test hook uses for tiny models. */
qwen_sizes qwen_test_tiny_sizes(void);
/* The real table's row: 0 for Qwen3-ASR-0.6B, 1 for Qwen3-ASR-1.7B. */
qwen_sizes qwen_test_variant_sizes(int variant);
#endif

#ifdef __cplusplus
}
#endif

#endif
