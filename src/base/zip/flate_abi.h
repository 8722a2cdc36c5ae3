/* The C interface of libtolvane-flate.so, the deflate streams and CRC-32 of the
   archive and document formats (over zlib). */
#ifndef TOLVANE_BASE_ZIP_FLATE_ABI_H
#define TOLVANE_BASE_ZIP_FLATE_ABI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum tolvane_flate_kind { TOLVANE_RAW_INFLATE, TOLVANE_ZLIB_INFLATE, TOLVANE_RAW_DEFLATE };
enum tolvane_flate_code { TOLVANE_FLATE_OK, TOLVANE_FLATE_END, TOLVANE_FLATE_NO_PROGRESS, TOLVANE_FLATE_ERROR };

struct tolvane_flate_v1 {
  void* (*open)(int kind); /* NULL: out of memory */
  /* Takes from `in` and writes to `out` what it can; `finish` ends a deflate
     stream. *message is the library's text of an error, or NULL. */
  int (*run)(void* stream, const unsigned char* in, size_t in_len, unsigned char* out, size_t out_len, int finish,
             size_t* read, size_t* written, const char** message);
  void (*close)(void* stream);
  /* The most a raw deflate stream of `len` bytes can take. */
  size_t (*bound)(size_t len);
  unsigned long (*crc32)(unsigned long crc, const unsigned char* data, size_t len);
};

const struct tolvane_flate_v1* tolvane_flate_module_v1(void);

#ifdef __cplusplus
}
#endif

#endif
