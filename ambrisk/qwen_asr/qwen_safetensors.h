/* Reading safetensors model files: an 8-byte little-endian header length N, N bytes of JSON
 * header, then the data. A file is mapped read-only for the life of its handle, so BF16 tensors
 * are used in place. Every tensor's range and size are checked at open, so lookups and views
 * never reach outside the mapping. */
#ifndef QWEN_SAFETENSORS_H
#define QWEN_SAFETENSORS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SAFETENSORS_MAX_TENSORS 1024
#define SAFETENSORS_MAX_NAME 255
#define SAFETENSORS_MAX_DIMS 8
#define SAFETENSORS_MAX_FILES 8

typedef enum {
  DTYPE_F32,
  DTYPE_F16,
  DTYPE_BF16,
  DTYPE_I32,
  DTYPE_I64,
  DTYPE_BOOL,
  DTYPE_UNKNOWN,
} safetensors_dtype;

typedef struct {
  char name[SAFETENSORS_MAX_NAME + 1];
  safetensors_dtype dtype;
  int ndim;
  int64_t shape[SAFETENSORS_MAX_DIMS];
  uint64_t data_offset; /* from the start of the data section */
  uint64_t data_size;   /* bytes */
} tensor_entry;

typedef struct {
  char* path;
  const uint8_t* map; /* the whole file */
  size_t map_len;
  uint64_t header_len; /* N */
  char* header;        /* NUL-terminated copy of the JSON header */
  int num_tensors;
  tensor_entry* tensors; /* header order */
} safetensors_file;

typedef struct {
  safetensors_file* files[SAFETENSORS_MAX_FILES];
  int num_files;
} safetensors_set;

/* Opens and maps path; none for a file of 8 bytes or fewer, N beyond the file, a malformed
 * header, or a tensor whose range is reversed, leaves the file, or does not hold its shape. */
safetensors_file* safetensors_file_open(const char* path);
void safetensors_file_close(safetensors_file* file);
/* Parses a header of len bytes for a data section of data_len bytes into out (room for
 * SAFETENSORS_MAX_TENSORS entries) and *count. Returns 0, or -1 for what safetensors_file_open
 * refuses. */
int safetensors_parse_header(const char* json, size_t len, uint64_t data_len, tensor_entry* out, int* count);

/* dir/model.safetensors alone when it opens, else the first 8 "model-*.safetensors*" shards met
 * in the directory, in byte order of name. None (after a line on stderr) when there is nothing
 * to open or a shard fails. */
safetensors_set* multi_safetensors_open(const char* dir);
/* The first tensor called name in the set's files in order, each in header order; *file (when
 * file is given) is the file holding it. */
const tensor_entry* multi_safetensors_lookup(const safetensors_set* set, const char* name,
                                             const safetensors_file** file);
/* Unmaps and frees every file, then the set; none is a no-op. */
void multi_safetensors_release(safetensors_set* set);

/* Elements of the tensor: the product of its dimensions, 1 for none. */
int64_t tensor_numel(const tensor_entry* t);
/* An owned F32 copy of an F32 or BF16 tensor (BF16 widened); none for other types, no elements,
 * or no memory. The caller frees it. */
float* tensor_to_f32(const safetensors_file* file, const tensor_entry* t);
/* The tensor's data in the mapping when it is BF16, none otherwise. */
const uint16_t* tensor_bf16_view(const safetensors_file* file, const tensor_entry* t);

#ifdef __cplusplus
}
#endif

#endif
