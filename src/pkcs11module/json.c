/* Scanners for the daemon's replies, escaping for the module's requests, and
 * base64. The daemon writes compact JSON (no blank before a colon, unique keys
 * within an object), so a key is found as its quoted name and a colon. */
#include <stdlib.h>
#include <string.h>

#include "pkcs11module/module.h"

/* Scans a reply in place without building a tree: a lookup finds the text just after a key, and
   the typed readers parse from there. Strings go through one decoder that can measure or store,
   numbers through one saturating digit reader. A missing key gives -1, NULL or 0 depending on the
   reader, and a NULL reply counts as a missing key. In the other direction, json_escape makes text
   fit for a JSON string, and the base64 pair converts between bytes and text. No state is kept
   between calls, and the caller frees what is allocated. */
const char *json_find(const char *text, const char *name) {
  char key[256];
  size_t n = strlen(name);
  /* The 4 extra bytes are two quotes, the colon and the terminator, so a name may have up to 252
     characters; a longer one counts as not found. */
  if (text == NULL || n + 4 > sizeof(key)) return NULL;
  key[0] = '"';
  memcpy(key + 1, name, n);
  key[n + 1] = '"';
  key[n + 2] = ':';
  key[n + 3] = '\0';
  /* A quote inside a JSON string value is written with a backslash, so text that looks like a key
     within a value does not match. */
  const char *p = strstr(text, key);
  if (p == NULL) return NULL;
  p += n + 3;
  while (*p == ' ') p++;
  return p;
}

/* Stores the value only when all four digits are valid. The terminator is no hex digit, so an
   escape cut short by the end of the text fails before anything behind it is read. */
static int hex4(const char *p, unsigned *out) {
  unsigned v = 0;
  for (int i = 0; i < 4; i++) {
    char c = p[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= (unsigned)(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= (unsigned)(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= (unsigned)(c - 'A' + 10);
    } else {
      return -1;
    }
  }
  *out = v;
  return 0;
}

/* Writes up to four bytes to `o`. U+00E9 takes the two-byte form: 0xE9 >> 6 is 3 and gives 0xC3,
   and the low six bits, 0x29, give 0xA9. */
static size_t put_utf8(unsigned cp, char *o) {
  if (cp < 0x80) {
    o[0] = (char)cp;
    return 1;
  }
  if (cp < 0x800) {
    o[0] = (char)(0xC0 | (cp >> 6));
    o[1] = (char)(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    o[0] = (char)(0xE0 | (cp >> 12));
    o[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
    o[2] = (char)(0x80 | (cp & 0x3F));
    return 3;
  }
  o[0] = (char)(0xF0 | (cp >> 18));
  o[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
  o[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
  o[3] = (char)(0x80 | (cp & 0x3F));
  return 4;
}

/* Decodes the string starting at `p` (its opening quote) into `out` (NULL: only
 * measure), at most `cap` bytes. Returns the full decoded length, or -1 when the
 * value is not a complete string. */
static long decode_string(const char *p, char *out, size_t cap) {
  if (*p != '"') return -1;
  p++;
  size_t n = 0;
  for (;;) {
    char buf[4];
    size_t k = 0;
    char c = *p;
    if (c == '\0') return -1;
    if (c == '"') break;
    if (c != '\\') {
      buf[k++] = c;
      p++;
    } else {
      /* When the text ends right after the backslash, `e` is the terminator and the default case
         returns before `p`, by then past the end, is read. */
      char e = p[1];
      p += 2;
      switch (e) {
        case '"': buf[k++] = '"'; break;
        case '\\': buf[k++] = '\\'; break;
        case '/': buf[k++] = '/'; break;
        case 'b': buf[k++] = '\b'; break;
        case 'f': buf[k++] = '\f'; break;
        case 'n': buf[k++] = '\n'; break;
        case 'r': buf[k++] = '\r'; break;
        case 't': buf[k++] = '\t'; break;
        case 'u': {
          unsigned cp;
          if (hex4(p, &cp) != 0) return -1;
          p += 4;
          if (cp >= 0xD800 && cp < 0xDC00) {
            unsigned lo;
            if (p[0] == '\\' && p[1] == 'u' && hex4(p + 2, &lo) == 0 && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              p += 6;
            } else {
              /* `p` is not moved here, so whatever follows a lone high half is decoded on its own. */
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          k = put_utf8(cp, buf);
          break;
        }
        default:
          return -1;
      }
    }
    for (size_t i = 0; i < k; i++) {
      /* Counting goes on past `cap`, so the result is the full length even when only part of the
         text was stored. */
      if (out != NULL && n < cap) out[n] = buf[i];
      n++;
    }
  }
  return (long)n;
}

int json_str(const char *text, const char *name, char *buf, size_t size) {
  if (buf == NULL || size == 0) return -1;
  buf[0] = '\0';
  const char *p = json_find(text, name);
  if (p == NULL) return -1;
  long n = decode_string(p, buf, size - 1);
  if (n < 0) {
    /* The decoder may have stored part of the text before it met the error. */
    buf[0] = '\0';
    return -1;
  }
  buf[(size_t)n < size - 1 ? (size_t)n : size - 1] = '\0';
  return 0;
}

char *json_str_dup(const char *text, const char *name, size_t *len) {
  const char *p = json_find(text, name);
  if (p == NULL) return NULL;
  /* The first pass measures and the second fills a block of exactly that size, with one more byte
     for the terminator. */
  long n = decode_string(p, NULL, 0);
  if (n < 0) return NULL;
  char *out = malloc((size_t)n + 1);
  if (out == NULL) return NULL;
  decode_string(p, out, (size_t)n);
  out[n] = '\0';
  if (len != NULL) *len = (size_t)n;
  return out;
}

/* Reads an unsigned decimal at `*pp`; saturates at UINT64_MAX. */
static uint64_t read_u64(const char **pp) {
  const char *p = *pp;
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    unsigned d = (unsigned)(*p - '0');
    /* Tests before multiplying, as v * 10 + d would wrap. At v = 1844674407370955161 the digit 5
       still fits and gives UINT64_MAX exactly, while 6 saturates; further digits then leave the
       maximum in place. */
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    p++;
  }
  *pp = p;
  return v;
}

uint64_t json_uint(const char *text, const char *name) {
  const char *p = json_find(text, name);
  if (p == NULL) return 0;
  while (*p == ' ' || *p == '\t') p++;
  if (*p == '+') p++;
  if (*p == '-') return 0;
  return read_u64(&p);
}

int64_t json_int(const char *text, const char *name) {
  const char *p = json_find(text, name);
  if (p == NULL) return 0;
  while (*p == ' ' || *p == '\t') p++;
  int neg = 0;
  if (*p == '+' || *p == '-') {
    neg = *p == '-';
    p++;
  }
  uint64_t v = read_u64(&p);
  /* The magnitude 2^63 has no positive int64_t, so it is caught before the negation. */
  if (neg) return v >= (uint64_t)INT64_MAX + 1 ? INT64_MIN : -(int64_t)v;
  return v > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)v;
}

size_t json_int_array(const char *text, const char *name, uint64_t *out, size_t cap) {
  const char *p = json_find(text, name);
  if (p == NULL || *p != '[') return 0;
  p++;
  size_t n = 0;
  while (*p != '\0' && *p != ']' && n < cap) {
    while (*p == ' ' || *p == ',') p++;
    if (*p == ']' || *p == '\0') break;
    /* Anything but a digit ends the list with what was read so far. Without this test read_u64
       would not advance, and the loop would store zeros until `cap`. */
    if (*p < '0' || *p > '9') break;
    out[n++] = read_u64(&p);
  }
  return n;
}

/* Length of the valid UTF-8 sequence at `s` (1 to 4), or 0 when it is not one. */
static size_t utf8_len(const unsigned char *s) {
  unsigned char c = s[0];
  if (c < 0x80) return 1;
  /* 0xC0 and 0xC1 could only start overlong forms of ASCII. The terminator fails each continuation
     test, and the tests run left to right, so a sequence cut by the end of the string is refused
     without reading past it. */
  if (c >= 0xC2 && c <= 0xDF) return (s[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    /* After 0xE0 a lower second byte would be an overlong form; after 0xED a higher one would
       encode a surrogate. */
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (s[1] < lo || s[1] > hi || (s[2] & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    /* The same for four bytes: 0xF0 excludes overlong forms, 0xF4 anything above U+10FFFF. */
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (s[1] < lo || s[1] > hi || (s[2] & 0xC0) != 0x80 || (s[3] & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

size_t json_escape(const char *src, char *dst, size_t size) {
  static const char hex[] = "0123456789abcdef";
  size_t o = 0;
  if (dst == NULL || size == 0) return 0;
  const unsigned char *s = (const unsigned char *)src;
  while (*s != '\0') {
    char esc[8];
    size_t k = 0, used = 1;
    unsigned char c = *s;
    if (c == '"' || c == '\\') {
      esc[k++] = '\\';
      esc[k++] = (char)c;
    } else if (c < 0x20) {
      esc[k++] = '\\';
      esc[k++] = 'u';
      esc[k++] = '0';
      esc[k++] = '0';
      esc[k++] = hex[c >> 4];
      esc[k++] = hex[c & 15];
    } else if (c < 0x80) {
      esc[k++] = (char)c;
    } else {
      used = utf8_len(s);
      if (used == 0) {
        /* The daemon's JSON reader refuses text that is not UTF-8. */
        memcpy(esc, "\\ufffd", 6);
        k = 6;
        used = 1;
      } else {
        memcpy(esc, s, used);
        k = used;
      }
    }
    /* Stops at the first piece that does not fit with the terminator, so the output is always the
       escaped form of a prefix of `src`. */
    if (o + k + 1 > size) break;
    memcpy(dst + o, esc, k);
    o += k;
    s += used;
  }
  dst[o] = '\0';
  return o;
}

static const char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

char *base64_encode(const unsigned char *in, size_t len, size_t *out_len) {
  /* Keeps the size computed below, with its terminator, from wrapping around. */
  if (len > (SIZE_MAX - 1) / 4 * 3 - 3) return NULL;
  size_t n = (len + 2) / 3 * 4;
  char *out = malloc(n + 1);
  if (out == NULL) return NULL;
  size_t o = 0;
  for (size_t i = 0; i < len; i += 3) {
    /* Three bytes form 24 bits, read back as four 6-bit indexes. A single "a" gives 0x610000,
       indexes 24 and 16, so "YQ" and two padding signs. */
    uint32_t v = (uint32_t)in[i] << 16;
    if (i + 1 < len) v |= (uint32_t)in[i + 1] << 8;
    if (i + 2 < len) v |= in[i + 2];
    out[o++] = b64_alphabet[(v >> 18) & 63];
    out[o++] = b64_alphabet[(v >> 12) & 63];
    out[o++] = i + 1 < len ? b64_alphabet[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < len ? b64_alphabet[v & 63] : '=';
  }
  out[o] = '\0';
  if (out_len != NULL) *out_len = o;
  return out;
}

int b64_val(int c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

unsigned char *base64_decode(const char *text, size_t len, size_t *out_len) {
  size_t groups = len / 4;
  size_t n = groups * 3;
  /* Only the last whole group is checked for padding: "YWI=" starts at 3 bytes and drops to 2. */
  if (groups > 0 && text[groups * 4 - 1] == '=') {
    n--;
    if (text[groups * 4 - 2] == '=') n--;
  }
  /* malloc(0) may return NULL, so an empty result still gets one byte and NULL keeps meaning no
     memory. */
  unsigned char *out = malloc(n > 0 ? n : 1);
  if (out == NULL) return NULL;
  size_t o = 0;
  for (size_t g = 0; g < groups; g++) {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
      int d = b64_val((unsigned char)text[g * 4 + (size_t)i]);
      v = (v << 6) | (uint32_t)(d < 0 ? 0 : d);
    }
    /* Takes the high byte first and stops at `n`, which leaves out the bytes that padding stands
       for. */
    for (int i = 2; i >= 0 && o < n; i--) {
      out[o++] = (unsigned char)(v >> (8 * i));
    }
  }
  *out_len = n;
  return out;
}
