/* libtolvane-xmltokens.so: XML tokens over expat. */

#include <expat.h>
#include <limits.h>
#include <stdio.h>

#include "platform/modules/abi.h"

#define EXPORT __attribute__((visibility("default")))

struct sink {
  void* user;
  void (*start)(void* user, const char* name);
  void (*end)(void* user);
  void (*chars)(void* user, const char* s, size_t len);
};

static void on_start(void* ud, const XML_Char* name, const XML_Char** attrs) {
  (void)attrs;
  struct sink* k = ud;
  k->start(k->user, name);
}

static void on_end(void* ud, const XML_Char* name) {
  (void)name;
  struct sink* k = ud;
  k->end(k->user);
}

/* `s` is not zero-terminated; `len` is its only bound. */
static void on_chars(void* ud, const XML_Char* s, int len) {
  struct sink* k = ud;
  k->chars(k->user, s, (size_t)len);
}

static int tokenize(const char* data, size_t len, void* user, void (*start)(void* user, const char* name),
                    void (*end)(void* user), void (*chars)(void* user, const char* s, size_t len), unsigned long* line,
                    char* error, size_t error_size) {
  /* XML_Parse takes an int length. This refusal leaves `*line` as the caller set it and returns 1,
     the code for a bad document, not the -1 of a failed parser creation. */
  if (len > INT_MAX) {
    snprintf(error, error_size, "document too large");
    return 1;
  }
  /* A null encoding lets the document's own declaration decide. This constructor does no namespace
     processing, so names reach on_start with their prefix. */
  XML_Parser p = XML_ParserCreate(NULL);
  if (!p) {
    snprintf(error, error_size, "out of memory");
    return -1;
  }
  /* `k` can live on the stack because the handlers run only inside the XML_Parse call below. */
  struct sink k = {user, start, end, chars};
  XML_SetUserData(p, &k);
  XML_SetElementHandler(p, on_start, on_end);
  XML_SetCharacterDataHandler(p, on_chars);
  /* No external entities: the DOCTYPE of a property list names a URL that must never be fetched. */
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  int rc = 0;
  /* XML_TRUE marks this buffer as the last, so a document that stops half-way is an error. Line
     and error code are read before the parser is freed. */
  if (XML_Parse(p, data, (int)len, XML_TRUE) != XML_STATUS_OK) {
    *line = (unsigned long)XML_GetCurrentLineNumber(p);
    snprintf(error, error_size, "%s", XML_ErrorString(XML_GetErrorCode(p)));
    rc = 1;
  }
  XML_ParserFree(p);
  return rc;
}

EXPORT const struct tolvane_xmltokens_v1* tolvane_xmltokens_module_v1(void) {
  static const struct tolvane_xmltokens_v1 table = {tokenize};
  return &table;
}
