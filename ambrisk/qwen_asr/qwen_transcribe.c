/* The transcription driver: one buffer as one segment through the log-mel front, the encoder and
 * the decoder under the fixed chat prompt, greedy decoding until a stop token or the cap. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qwen_mel.h"
#include "qwen_model.h"
#include "qwen_tokenizer.h"

/* The prompt around the audio embeddings: system turn, user turn holding the audio, assistant. */
static const int kPromptHead[] = {QWEN_TOKEN_TURN_START, 8948, 198, QWEN_TOKEN_TURN_END,   198,
                                  QWEN_TOKEN_TURN_START, 872,  198, QWEN_TOKEN_AUDIO_START};
static const int kPromptTail[] = {QWEN_TOKEN_AUDIO_END, QWEN_TOKEN_TURN_END, 198, QWEN_TOKEN_TURN_START, 77091, 198};
#define HEAD_ROWS ((int)(sizeof kPromptHead / sizeof kPromptHead[0]))
#define TAIL_ROWS ((int)(sizeof kPromptTail / sizeof kPromptTail[0]))

typedef struct {
  char* data;
  size_t len;
  size_t cap;
} text_buffer;

static int append(text_buffer* t, const char* piece) {
  const size_t n = strlen(piece);
  if (t->len + n + 1 > t->cap) {
    size_t cap = t->cap;
    while (t->len + n + 1 > cap) cap *= 2;
    char* grown = realloc(t->data, cap);
    if (!grown) return 0;
    t->data = grown;
    t->cap = cap;
  }
  memcpy(t->data + t->len, piece, n + 1);
  t->len += n;
  return 1;
}

static int is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

static void trim(text_buffer* t) {
  while (t->len > 0 && is_space(t->data[t->len - 1])) t->data[--t->len] = '\0';
  size_t lead = 0;
  while (lead < t->len && is_space(t->data[lead])) lead++;
  memmove(t->data, t->data + lead, t->len - lead + 1);
  t->len -= lead;
}

char* transcribe_segment(qwen_engine* ctx, const float* samples, int n_samples, const qwen_tokenizer* vocab) {
  const int h = ctx->config.dec_hidden;
  int frames = 0;
  float* mel = qwen_mel_spectrogram(samples, n_samples, &frames);
  if (!mel) return NULL;
  int n_audio = 0;
  float* audio = audio_encoder_run(ctx, mel, frames, &n_audio);
  free(mel);
  if (!audio) return NULL;

  const int rows = HEAD_ROWS + n_audio + TAIL_ROWS;
  float* seq = malloc((size_t)rows * h * sizeof(float));
  float* token_row = malloc((size_t)h * sizeof(float));
  text_buffer out = {.data = malloc(4096), .len = 0, .cap = 4096};
  if (!seq || !token_row || !out.data) {
    free(audio);
    free(seq);
    free(token_row);
    free(out.data);
    return NULL;
  }
  out.data[0] = '\0';
  for (int i = 0; i < HEAD_ROWS; i++) text_decoder_embed(ctx, kPromptHead[i], seq + (size_t)i * h);
  memcpy(seq + (size_t)HEAD_ROWS * h, audio, (size_t)n_audio * h * sizeof(float));
  for (int i = 0; i < TAIL_ROWS; i++)
    text_decoder_embed(ctx, kPromptTail[i], seq + (size_t)(HEAD_ROWS + n_audio + i) * h);
  free(audio);

  /* Nothing of an earlier transcription is attended to. */
  ctx->kv_len = 0;
  int token = -1;
  if (text_decoder_prefill(ctx, seq, rows - 1) == 0) token = text_decoder_step(ctx, seq + (size_t)(rows - 1) * h);
  free(seq);

  int emitting = 0;
  int ok = token >= 0;
  for (int examined = 1; ok; examined++) {
    if (token == QWEN_TOKEN_END_OF_TEXT || token == QWEN_TOKEN_TURN_END) break;
    if (token == QWEN_TOKEN_ASR_TEXT) {
      emitting = 1;
    } else if (emitting && !append(&out, qwen_tokenizer_piece(vocab, token))) {
      ok = 0;
      break;
    }
    if (examined == QWEN_MAX_TOKENS) break;
    text_decoder_embed(ctx, token, token_row);
    token = text_decoder_step(ctx, token_row);
    /* A cache or table that cannot grow fails the segment rather than cutting the text short. */
    if (token < 0) ok = 0;
  }
  free(token_row);
  if (!ok) {
    free(out.data);
    return NULL;
  }
  trim(&out);
  return out.data;
}

char* qwen_transcribe_audio(qwen_engine* ctx, const float* samples, int n_samples) {
  if (!ctx) return NULL;
  size_t len = strlen(ctx->model_dir) + sizeof "/vocab.json";
  char* path = malloc(len);
  if (!path) return NULL;
  snprintf(path, len, "%s/vocab.json", ctx->model_dir);
  qwen_tokenizer* vocab = qwen_tokenizer_load(path);
  free(path);
  if (!vocab) return NULL;
  char* text = transcribe_segment(ctx, samples, n_samples, vocab);
  qwen_tokenizer_release(vocab);
  return text;
}
