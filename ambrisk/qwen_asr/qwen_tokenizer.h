/* The model's token texts from vocab.json: token id to the bytes its byte-level text stands for. */
#ifndef QWEN_TOKENIZER_H
#define QWEN_TOKENIZER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Ids at or above this are skipped: one line must not size the tables at gigabytes. */
#define QWEN_TOKENIZER_ID_LIMIT 1048576

typedef struct {
  int count;      /* the largest id read plus 1 */
  char** pieces;  /* id -> its byte-level text as written, or none */
  char** decoded; /* id -> the NUL-terminated bytes it stands for, or none */
} qwen_tokenizer;

/* Reads path; none (after a line on stderr) when it cannot be opened, none when it is not a
 * JSON object or memory runs out. */
qwen_tokenizer* qwen_tokenizer_load(const char* path);
/* The same over len bytes of text in memory. */
qwen_tokenizer* qwen_tokenizer_parse(const char* text, size_t len);
/* The bytes of id, owned by the vocabulary; "" for none, an id out of range or without entry. */
const char* qwen_tokenizer_piece(const qwen_tokenizer* tok, int id);
/* Frees both tables and the vocabulary; none is a no-op. */
void qwen_tokenizer_release(qwen_tokenizer* tok);

#ifdef __cplusplus
}
#endif

#endif
