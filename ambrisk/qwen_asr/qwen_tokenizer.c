/* vocab.json: a JSON object from each token's byte-level text to its id. */
#include "qwen_tokenizer.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define PIECE_MAX 4095

typedef struct {
  const char *p, *end;
} cursor;

static void skip_ws(cursor* c) {
  while (c->p < c->end && (*c->p == ' ' || *c->p == '\t' || *c->p == '\n' || *c->p == '\r')) c->p++;
}

static int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

/* Appends the bytes of one character unless they would pass the cut. */
static void put_bytes(char* out, int* len, const char* bytes, int n) {
  if (*len + n > PIECE_MAX) return;
  memcpy(out + *len, bytes, (size_t)n);
  *len += n;
}

/* A string into out (PIECE_MAX + 1 bytes), NUL-terminated; 0, or -1 when there is no string or
 * no closing quote. */
static int json_string_read(cursor* c, char* out, int* out_len) {
  skip_ws(c);
  if (c->p >= c->end || *c->p != '"') return -1;
  c->p++;
  int len = 0;
  while (c->p < c->end && *c->p != '"') {
    const char* at = c->p++;
    unsigned char ch = (unsigned char)*at;
    if (ch != '\\') {
      /* A character of several bytes is kept or dropped whole at the cut. */
      int n = ch >= 0xF0 ? 4 : ch >= 0xE0 ? 3 : ch >= 0xC0 ? 2 : 1;
      int have = 1;
      while (have < n && c->p < c->end && ((unsigned char)*c->p & 0xC0) == 0x80) {
        c->p++;
        have++;
      }
      put_bytes(out, &len, at, have);
      continue;
    }
    if (c->p >= c->end) return -1;
    char e = *c->p++;
    if (e == 'n') {
      put_bytes(out, &len, "\n", 1);
    } else if (e == 't') {
      put_bytes(out, &len, "\t", 1);
    } else if (e == 'u' && c->end - c->p >= 4 && hex_digit(c->p[0]) >= 0 && hex_digit(c->p[1]) >= 0 &&
               hex_digit(c->p[2]) >= 0 && hex_digit(c->p[3]) >= 0) {
      unsigned cp = 0;
      for (int i = 0; i < 4; i++) cp = cp * 16 + (unsigned)hex_digit(c->p[i]);
      c->p += 4;
      char b[3];
      if (cp < 0x80) {
        b[0] = (char)cp;
        put_bytes(out, &len, b, 1);
      } else if (cp < 0x800) {
        b[0] = (char)(0xC0 | (cp >> 6));
        b[1] = (char)(0x80 | (cp & 0x3F));
        put_bytes(out, &len, b, 2);
      } else {
        b[0] = (char)(0xE0 | (cp >> 12));
        b[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        b[2] = (char)(0x80 | (cp & 0x3F));
        put_bytes(out, &len, b, 3);
      }
    } else {
      put_bytes(out, &len, &e, 1);
    }
  }
  if (c->p >= c->end) return -1;
  c->p++;
  out[len] = 0;
  *out_len = len;
  return 0;
}

/* An optionally negative decimal integer; no digits reads as 0. Saturates instead of
 * overflowing: any id that large is skipped anyway. */
static long long read_int(cursor* c) {
  skip_ws(c);
  int neg = 0;
  if (c->p < c->end && *c->p == '-') {
    neg = 1;
    c->p++;
  }
  long long v = 0;
  while (c->p < c->end && *c->p >= '0' && *c->p <= '9') {
    if (v < INT64_MAX / 16) v = v * 10 + (*c->p - '0');
    c->p++;
  }
  return neg ? -v : v;
}

/* The byte each code point below 512 stands for (-1: none maps to it). */
static void byte_alphabet(int to_byte[512]) {
  for (int i = 0; i < 512; i++) to_byte[i] = -1;
  int next = 256;
  for (int b = 0; b < 256; b++) {
    if ((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255)) {
      to_byte[b] = b;
    } else {
      to_byte[next++] = b;
    }
  }
}

static char* byte_level_decode(const char* s, int len, const int to_byte[512]) {
  char* out = malloc((size_t)len + 1);
  if (!out) return 0;
  const unsigned char *p = (const unsigned char*)s, *end = p + len;
  int n = 0;
  while (p < end) {
    unsigned cp = *p;
    int take = 1;
    if (cp >= 0xC0 && cp < 0xE0 && end - p >= 2 && (p[1] & 0xC0) == 0x80) {
      cp = ((cp & 0x1Fu) << 6) | (p[1] & 0x3Fu);
      take = 2;
    } else if (cp >= 0xE0 && cp < 0xF0 && end - p >= 3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
      cp = ((cp & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
      take = 3;
    } else if (cp >= 0xF0 && cp < 0xF8 && end - p >= 4 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 &&
               (p[3] & 0xC0) == 0x80) {
      cp = ((cp & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
      take = 4;
    }
    p += take;
    if (cp < 512) {
      out[n++] = (char)(to_byte[cp] < 0 ? 0xFF : to_byte[cp]);
    } else {
      out[n++] = '?';
    }
  }
  out[n] = 0;
  return out;
}

/* One member: key into key, id into *id. 0, or -1 when the key does not parse or has no colon. */
static int read_member(cursor* c, char* key, int* key_len, long long* id) {
  if (json_string_read(c, key, key_len) != 0) return -1;
  skip_ws(c);
  if (c->p >= c->end || *c->p != ':') return -1;
  c->p++;
  *id = read_int(c);
  skip_ws(c);
  if (c->p < c->end && *c->p == ',') c->p++;
  return 0;
}

void qwen_tokenizer_release(qwen_tokenizer* tok) {
  if (!tok) return;
  for (int i = 0; i < tok->count; i++) {
    if (tok->pieces) free(tok->pieces[i]);
    if (tok->decoded) free(tok->decoded[i]);
  }
  free(tok->pieces);
  free(tok->decoded);
  free(tok);
}

qwen_tokenizer* qwen_tokenizer_parse(const char* text, size_t len) {
  cursor start = {text, text + len};
  skip_ws(&start);
  if (start.p >= start.end || *start.p != '{') return 0;
  start.p++;
  char key[PIECE_MAX + 1];
  int key_len;
  long long id, max_id = -1;

  /* First pass: the table size. */
  cursor c = start;
  for (;;) {
    skip_ws(&c);
    if (c.p >= c.end || *c.p == '}') break;
    if (read_member(&c, key, &key_len, &id) != 0) break;
    if (id < QWEN_TOKENIZER_ID_LIMIT && id > max_id) max_id = id;
  }

  qwen_tokenizer* tok = calloc(1, sizeof *tok);
  if (!tok) return 0;
  tok->count = (int)(max_id < 0 ? 0 : max_id) + 1;
  tok->pieces = calloc((size_t)tok->count, sizeof *tok->pieces);
  tok->decoded = calloc((size_t)tok->count, sizeof *tok->decoded);
  if (!tok->pieces || !tok->decoded) {
    qwen_tokenizer_release(tok);
    return 0;
  }
  int to_byte[512];
  byte_alphabet(to_byte);

  /* Second pass: the entries; what was read before a bad member stays. */
  c = start;
  for (;;) {
    skip_ws(&c);
    if (c.p >= c.end || *c.p == '}') break;
    if (read_member(&c, key, &key_len, &id) != 0) break;
    if (id < 0 || id >= tok->count) continue;
    char* piece = malloc((size_t)key_len + 1);
    char* bytes = byte_level_decode(key, key_len, to_byte);
    if (!piece || !bytes) {
      free(piece);
      free(bytes);
      qwen_tokenizer_release(tok);
      return 0;
    }
    memcpy(piece, key, (size_t)key_len + 1);
    free(tok->pieces[id]);
    free(tok->decoded[id]);
    tok->pieces[id] = piece;
    tok->decoded[id] = bytes;
  }
  return tok;
}

qwen_tokenizer* qwen_tokenizer_load(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    fprintf(stderr, "qwen_tokenizer_load: cannot open %s\n", path);
    return 0;
  }
  char* text = 0;
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (size >= 0 && fseek(f, 0, SEEK_SET) == 0) text = malloc((size_t)size + 1);
  qwen_tokenizer* tok = 0;
  if (text && fread(text, 1, (size_t)size, f) == (size_t)size) tok = qwen_tokenizer_parse(text, (size_t)size);
  free(text);
  fclose(f);
  return tok;
}

const char* qwen_tokenizer_piece(const qwen_tokenizer* tok, int id) {
  if (!tok || id < 0 || id >= tok->count || !tok->decoded[id]) return "";
  return tok->decoded[id];
}
