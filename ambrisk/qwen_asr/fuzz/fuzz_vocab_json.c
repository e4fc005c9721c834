/* vocab.json comes with a downloaded model: any bytes must read or fail without a crash, a leak
 * or undefined behaviour, within the id bound, and every id must give a text. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qwen_tokenizer.h"

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qwen_tokenizer* tok = qwen_tokenizer_parse((const char*)data, size);
  if (!tok) return 0;
  if (tok->count < 1 || tok->count > QWEN_TOKENIZER_ID_LIMIT) abort();
  /* The first ids and the last ones, so a huge table costs no more than a small one. */
  for (int id = -1; id <= tok->count; id = id == 4096 && tok->count > 8192 ? tok->count - 4096 : id + 1) {
    const char* piece = qwen_tokenizer_piece(tok, id);
    if (!piece || strlen(piece) > 4095) abort();
    if (id >= 0 && id < tok->count && tok->pieces[id] && strlen(tok->pieces[id]) > 4095) abort();
  }
  qwen_tokenizer_release(tok);
  return 0;
}
