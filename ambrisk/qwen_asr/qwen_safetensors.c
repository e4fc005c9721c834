/* safetensors files: the header is parsed with jansson, and every tensor's range and size are
 * checked against the file at open, since the offsets and shapes come from outside. */
#include "qwen_safetensors.h"

#include <dirent.h>
#include <fcntl.h>
#include <jansson.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static safetensors_dtype dtype_of(const char* s) {
  static const char* const names[] = {"F32", "F16", "BF16", "I32", "I64", "BOOL"};
  for (int i = 0; i < 6; i++) {
    if (strcmp(s, names[i]) == 0) return (safetensors_dtype)i;
  }
  return DTYPE_UNKNOWN;
}

static uint64_t dtype_size(safetensors_dtype t) {
  switch (t) {
    case DTYPE_F32:
    case DTYPE_I32:
      return 4;
    case DTYPE_F16:
    case DTYPE_BF16:
      return 2;
    case DTYPE_I64:
      return 8;
    case DTYPE_BOOL:
      return 1;
    default:
      return 0;
  }
}

/* A non-negative integer member of an array. */
static int uint_at(const json_t* array, size_t i, uint64_t* out) {
  const json_t* v = json_array_get(array, i);
  if (!json_is_integer(v) || json_integer_value(v) < 0) return -1;
  *out = (uint64_t)json_integer_value(v);
  return 0;
}

/* One tensor's description into t; -1 for a malformed or inconsistent one. */
static int parse_tensor(const char* name, const json_t* desc, uint64_t data_len, tensor_entry* t) {
  if (!json_is_object(desc)) return -1;
  memset(t, 0, sizeof *t);
  size_t name_len = strlen(name);
  if (name_len > SAFETENSORS_MAX_NAME) name_len = SAFETENSORS_MAX_NAME;
  memcpy(t->name, name, name_len);
  t->dtype = DTYPE_UNKNOWN;

  const json_t* dtype = json_object_get(desc, "dtype");
  if (json_is_string(dtype)) t->dtype = dtype_of(json_string_value(dtype));

  const json_t* shape = json_object_get(desc, "shape");
  if (shape) {
    if (!json_is_array(shape) || json_array_size(shape) > SAFETENSORS_MAX_DIMS) return -1;
    t->ndim = (int)json_array_size(shape);
    for (int d = 0; d < t->ndim; d++) {
      uint64_t v;
      if (uint_at(shape, (size_t)d, &v) != 0) return -1;
      t->shape[d] = (int64_t)v;
    }
  }

  uint64_t begin = 0, end = 0;
  const json_t* offsets = json_object_get(desc, "data_offsets");
  if (offsets) {
    if (!json_is_array(offsets) || json_array_size(offsets) != 2) return -1;
    if (uint_at(offsets, 0, &begin) != 0 || uint_at(offsets, 1, &end) != 0) return -1;
  }
  if (begin > end || end > data_len) return -1;
  t->data_offset = begin;
  t->data_size = end - begin;

  /* The element count must be a number, and the data hold exactly the shape for the types whose
   * element size is known. */
  uint64_t count = 1;
  for (int d = 0; d < t->ndim; d++) {
    if (__builtin_mul_overflow(count, (uint64_t)t->shape[d], &count)) return -1;
  }
  if (count > (uint64_t)INT64_MAX) return -1;
  uint64_t size = dtype_size(t->dtype);
  if (size && (__builtin_mul_overflow(count, size, &size) || size != t->data_size)) return -1;
  return 0;
}

int safetensors_parse_header(const char* json, size_t len, uint64_t data_len, tensor_entry* out, int* count) {
  *count = 0;
  json_error_t error;
  /* The header ends at its closing brace: real files pad it, and what follows is not read. */
  json_t* root = json_loadb(json, len, JSON_REJECT_DUPLICATES | JSON_DISABLE_EOF_CHECK, &error);
  if (!root) return -1;
  int rc = json_is_object(root) ? 0 : -1;
  const char* name;
  json_t* desc;
  json_object_foreach(root, name, desc) {
    if (rc != 0 || *count >= SAFETENSORS_MAX_TENSORS) break;
    if (strcmp(name, "__metadata__") == 0) continue;
    if (parse_tensor(name, desc, data_len, &out[*count]) != 0) {
      rc = -1;
      break;
    }
    (*count)++;
  }
  json_decref(root);
  if (rc != 0) *count = 0;
  return rc;
}

void safetensors_file_close(safetensors_file* file) {
  if (!file) return;
  if (file->map) munmap((void*)file->map, file->map_len);
  free(file->tensors);
  free(file->header);
  free(file->path);
  free(file);
}

safetensors_file* safetensors_file_open(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  safetensors_file* file = 0;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 8) goto fail;
  file = calloc(1, sizeof *file);
  if (!file) goto fail;
  file->map_len = (size_t)st.st_size;
  void* map = mmap(0, file->map_len, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) goto fail;
  file->map = map;
  close(fd);
  fd = -1;

  uint64_t n = 0;
  for (int i = 7; i >= 0; i--) n = (n << 8) | file->map[i];
  if (n > file->map_len - 8) goto fail;
  file->header_len = n;
  file->path = strdup(path);
  file->header = malloc((size_t)n + 1);
  file->tensors = malloc(sizeof(tensor_entry) * SAFETENSORS_MAX_TENSORS);
  if (!file->path || !file->header || !file->tensors) goto fail;
  memcpy(file->header, file->map + 8, (size_t)n);
  file->header[n] = 0;
  if (safetensors_parse_header(file->header, (size_t)n, file->map_len - 8 - n, file->tensors, &file->num_tensors) !=
      0) {
    goto fail;
  }
  return file;

fail:
  if (fd >= 0) close(fd);
  safetensors_file_close(file);
  return 0;
}

static int name_order(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

void multi_safetensors_release(safetensors_set* set) {
  if (!set) return;
  for (int i = 0; i < set->num_files; i++) safetensors_file_close(set->files[i]);
  free(set);
}

safetensors_set* multi_safetensors_open(const char* dir) {
  safetensors_set* set = calloc(1, sizeof *set);
  if (!set) return 0;
  size_t dir_len = strlen(dir);
  char* path = malloc(dir_len + 1 + 256 + 1);
  if (!path) {
    free(set);
    return 0;
  }
  sprintf(path, "%s/model.safetensors", dir);
  set->files[0] = safetensors_file_open(path);
  if (set->files[0]) {
    set->num_files = 1;
    free(path);
    return set;
  }

  char* names[SAFETENSORS_MAX_FILES];
  int count = 0;
  DIR* d = opendir(dir);
  if (d) {
    struct dirent* e;
    while (count < SAFETENSORS_MAX_FILES && (e = readdir(d)) != 0) {
      if (strncmp(e->d_name, "model-", 6) == 0 && strstr(e->d_name, ".safetensors")) {
        names[count] = strdup(e->d_name);
        if (names[count]) count++;
      }
    }
    closedir(d);
  }
  if (count == 0) {
    fprintf(stderr, "multi_safetensors_open: no safetensors files in %s\n", dir);
    free(path);
    free(set);
    return 0;
  }
  qsort(names, (size_t)count, sizeof names[0], name_order);
  int ok = 1;
  for (int i = 0; i < count; i++) {
    if (ok) {
      sprintf(path, "%s/%s", dir, names[i]);
      set->files[set->num_files] = safetensors_file_open(path);
      if (set->files[set->num_files]) {
        set->num_files++;
      } else {
        fprintf(stderr, "multi_safetensors_open: failed to open %s\n", path);
        ok = 0;
      }
    }
    free(names[i]);
  }
  free(path);
  if (!ok) {
    multi_safetensors_release(set);
    return 0;
  }
  return set;
}

const tensor_entry* multi_safetensors_lookup(const safetensors_set* set, const char* name,
                                             const safetensors_file** file) {
  if (!set) return 0;
  for (int f = 0; f < set->num_files; f++) {
    const safetensors_file* sf = set->files[f];
    for (int i = 0; i < sf->num_tensors; i++) {
      if (strcmp(sf->tensors[i].name, name) == 0) {
        if (file) *file = sf;
        return &sf->tensors[i];
      }
    }
  }
  return 0;
}

int64_t tensor_numel(const tensor_entry* t) {
  int64_t count = 1;
  for (int d = 0; d < t->ndim; d++) count *= t->shape[d];
  return count;
}

static const uint8_t* tensor_data(const safetensors_file* file, const tensor_entry* t) {
  return file->map + 8 + file->header_len + t->data_offset;
}

float* tensor_to_f32(const safetensors_file* file, const tensor_entry* t) {
  if (t->dtype != DTYPE_F32 && t->dtype != DTYPE_BF16) return 0;
  int64_t count = tensor_numel(t);
  if (count <= 0) return 0;
  float* out = malloc(sizeof(float) * (size_t)count);
  if (!out) return 0;
  const uint8_t* src = tensor_data(file, t);
  if (t->dtype == DTYPE_F32) {
    memcpy(out, src, sizeof(float) * (size_t)count);
  } else {
    for (int64_t i = 0; i < count; i++) {
      uint32_t bits = (uint32_t)(src[2 * i] | (src[2 * i + 1] << 8)) << 16;
      memcpy(&out[i], &bits, sizeof bits);
    }
  }
  return out;
}

const uint16_t* tensor_bf16_view(const safetensors_file* file, const tensor_entry* t) {
  return t->dtype == DTYPE_BF16 ? (const uint16_t*)tensor_data(file, t) : 0;
}
