/* A model file's header is outside input: any bytes must parse or fail without a crash, a leak
 * or undefined behaviour, and every tensor accepted must lie inside the data and hold its shape. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qwen_safetensors.h"

static tensor_entry entries[SAFETENSORS_MAX_TENSORS];

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  /* The first 8 bytes choose the data section's length, the rest is the header. */
  if (size < 8) return 0;
  uint64_t data_len = 0;
  for (int i = 7; i >= 0; i--) data_len = (data_len << 8) | data[i];
  data_len %= 1u << 20;
  char* header = malloc(size - 8 + 1);
  if (!header) return 0;
  memcpy(header, data + 8, size - 8);
  header[size - 8] = 0;
  int count = -1;
  int rc = safetensors_parse_header(header, size - 8, data_len, entries, &count);
  if (rc != 0 && count != 0) abort();
  if (count < 0 || count > SAFETENSORS_MAX_TENSORS) abort();
  for (int i = 0; i < count; i++) {
    const tensor_entry* t = &entries[i];
    if (t->data_offset > data_len || t->data_size > data_len - t->data_offset) abort();
    if (t->ndim < 0 || t->ndim > SAFETENSORS_MAX_DIMS || strlen(t->name) > SAFETENSORS_MAX_NAME) abort();
    int64_t n = tensor_numel(t);
    if (n < 0) abort();
    if (t->dtype == DTYPE_F32 && (uint64_t)n * 4 != t->data_size) abort();
    if (t->dtype == DTYPE_BF16 && (uint64_t)n * 2 != t->data_size) abort();
  }
  free(header);
  return 0;
}
