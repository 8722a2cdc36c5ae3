/* libtolvane-flate.so: deflate streams and CRC-32 over zlib. */

#include <limits.h>
#include <stdlib.h>
#include <zlib.h>

#include "base/zip/flate_abi.h"

/* Implements the flate function table over zlib. open_stream allocates a stream and starts it for
   inflating or deflating, run advances it by one zlib call and reports the bytes taken and
   produced, and close_stream ends and frees it; bound and crc need no open stream. */
#define EXPORT __attribute__((visibility("default")))

struct stream {
  z_stream z;
  int deflating;
};

static void* open_stream(int kind) {
  /* Zeroed memory makes zlib use its default allocator and gives inflate an empty first input. */
  struct stream* s = calloc(1, sizeof *s);
  if (!s) return NULL;
  int rc = Z_STREAM_ERROR;
  switch (kind) {
    /* Negative window bits select raw deflate data, without the zlib header and checksum. */
    case TOLVANE_RAW_INFLATE: rc = inflateInit2(&s->z, -MAX_WBITS); break;
    case TOLVANE_ZLIB_INFLATE: rc = inflateInit(&s->z); break;
    case TOLVANE_RAW_DEFLATE:
      rc = deflateInit2(&s->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      s->deflating = 1;
      break;
    default: break;
  }
  if (rc != Z_OK) {
    free(s);
    return NULL;
  }
  return s;
}

static int run(void* stream, const unsigned char* in, size_t in_len, unsigned char* out, size_t out_len, int finish,
               size_t* read, size_t* written, const char** message) {
  struct stream* s = stream;
  s->z.next_in = (Bytef*)in;
  /* zlib counts in uInt, so larger spans are cut; the caller sees the shorter count in *read and
     passes the rest again. */
  s->z.avail_in = in_len > UINT_MAX ? UINT_MAX : (uInt)in_len;
  s->z.next_out = out;
  s->z.avail_out = out_len > UINT_MAX ? UINT_MAX : (uInt)out_len;
  const uInt in0 = s->z.avail_in, out0 = s->z.avail_out;
  int rc = s->deflating ? deflate(&s->z, finish ? Z_FINISH : Z_NO_FLUSH) : inflate(&s->z, Z_NO_FLUSH);
  *read = in0 - s->z.avail_in;
  *written = out0 - s->z.avail_out;
  *message = s->z.msg;
  switch (rc) {
    case Z_OK: return TOLVANE_FLATE_OK;
    case Z_STREAM_END: return TOLVANE_FLATE_END;
    /* Not fatal in zlib: the stream can go on with more input or output space. */
    case Z_BUF_ERROR: return TOLVANE_FLATE_NO_PROGRESS;
    default: return TOLVANE_FLATE_ERROR;
  }
}

static void close_stream(void* stream) {
  struct stream* s = stream;
  if (!s) return;
  if (s->deflating) {
    deflateEnd(&s->z);
  } else {
    inflateEnd(&s->z);
  }
  free(s);
}

static size_t bound(size_t len) {
  z_stream z = {0};
  /* The settings must match those in open_stream, since deflateBound depends on them. */
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  size_t n = deflateBound(&z, (uLong)len);
  deflateEnd(&z);
  return n;
}

static unsigned long crc(unsigned long c, const unsigned char* data, size_t len) { return crc32_z(c, data, len); }

EXPORT const struct tolvane_flate_v1* tolvane_flate_module_v1(void) {
  /* The initializers are positional and must follow the field order of the struct. */
  static const struct tolvane_flate_v1 table = {open_stream, run, close_stream, bound, crc};
  return &table;
}
