/* The C interface between the program and its modules: each module exports one
   function, named after it, that returns its table of entry points. Only C
   types cross, so a module needs no C++ runtime of the program's. */
#ifndef TOLVANE_PLATFORM_MODULES_ABI_H
#define TOLVANE_PLATFORM_MODULES_ABI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TOLVANE_MODULE_ERROR_SIZE 256

/* libtolvane-http.so: one HTTP exchange and the URL parser of the transport. */

enum tolvane_url_part {
  TOLVANE_URL_SCHEME,
  TOLVANE_URL_HOST,
  TOLVANE_URL_PORT,
  TOLVANE_URL_PATH,
  TOLVANE_URL_USER,
  TOLVANE_URL_PASSWORD
};

struct tolvane_http_request {
  const char* url;
  const char* custom_method; /* NULL: GET, or POST when `post` */
  int head;                  /* ask for the headers alone */
  int post;                  /* send post_data (post_size bytes) */
  const char* post_data;
  long long post_size;
  const char* proxy; /* "" for none; the environment's are never read */
  int tunnel;        /* through the proxy with CONNECT */
  long timeout_ms;
  const char* const* headers; /* "Name: value" lines */
  size_t header_count;
  void* user;
  /* Each returns the bytes taken; fewer ends the transfer. */
  size_t (*on_body)(void* user, const char* data, size_t len);
  size_t (*on_header)(void* user, const char* data, size_t len);
  /* Nonzero cancels the transfer. */
  int (*on_progress)(void* user);
  /* Each new TLS context allows tls_min_version (0x0303: TLS 1.2) and up,
     after before_tls (nonzero fails the handshake). The server's chain is
     decided by verify_chain alone (an X509_STORE_CTX*; 1 accepts). */
  int tls_min_version;
  int (*before_tls)(void* user);
  int (*verify_chain)(void* user, void* x509_store_ctx);
};

struct tolvane_http_outcome {
  int code;          /* 0, or the transport's failure code */
  int timed_out;     /* the time limit ran out */
  int write_stopped; /* on_body took fewer bytes than offered */
  long status;       /* the HTTP status of the last response */
  char error[TOLVANE_MODULE_ERROR_SIZE];
};

struct tolvane_http_v1 {
  /* 0 when `url` parses; calls `part` for each part it has. */
  int (*parse_url)(const char* url, int any_scheme, void* user, void (*part)(void* user, int which, const char* value),
                   char* error, size_t error_size);
  void (*perform)(const struct tolvane_http_request* req, struct tolvane_http_outcome* out);
};

const struct tolvane_http_v1* tolvane_http_module_v1(void);

/* libtolvane-secret.so: items of the desktop's secret store, found by their
   "target" attribute. Each returns 0 on success (lookup: 1 when no item) and
   otherwise fills `error`. */

struct tolvane_secret_v1 {
  int (*lookup)(const char* target, void* user, void (*found)(void* user, const char* secret, size_t len), char* error,
                size_t error_size);
  int (*store)(const char* target, const char* account, const char* label, const char* secret, size_t len,
               char* error, size_t error_size);
  int (*clear)(const char* target, char* error, size_t error_size);
};

const struct tolvane_secret_v1* tolvane_secret_module_v1(void);

/* libtolvane-xml.so: a parsed document's tree, read through its nodes, and
   its canonical form. Texts handed out live as long as the document. */

enum tolvane_xml_c14n { TOLVANE_C14N_1_0, TOLVANE_C14N_EXCLUSIVE_1_0, TOLVANE_C14N_1_1 };

struct tolvane_xml_v1 {
  /* NULL with `error` filled when the bytes are no well-formed document; no
     network access, no entity expansion beyond the document's own. */
  void* (*parse)(const char* data, size_t len, char* error, size_t error_size);
  void (*free_doc)(void* doc);
  int (*has_dtd)(void* doc);
  const void* (*root)(void* doc);
  const void* (*first_child)(const void* node);
  const void* (*next)(const void* node);
  int (*is_element)(const void* node);
  const char* (*name)(const void* node);      /* local name, or "" */
  const char* (*namespace_uri)(const void* node); /* or "" */
  /* The attribute without namespace, or NULL; freed with free_text. */
  char* (*attribute)(const void* node, const char* name);
  char* (*content)(const void* node);
  void (*free_text)(char* text);
  /* The canonical form of the document, or of the subtree under `apex` when
     not NULL; fills *out (freed with free_text) and returns its length, or -1. */
  long (*canonicalize)(void* doc, const void* apex, int mode, int with_comments, char** out);
};

const struct tolvane_xml_v1* tolvane_xml_module_v1(void);

/* libtolvane-xmltokens.so: the element starts (the name as written), ends and
   character data of a document, in order, without external entities. Returns
   0; 1 at a syntax error (`line` and `error` tell), -1 out of memory. */

struct tolvane_xmltokens_v1 {
  int (*tokenize)(const char* data, size_t len, void* user, void (*start)(void* user, const char* name),
                  void (*end)(void* user), void (*chars)(void* user, const char* s, size_t len), unsigned long* line,
                  char* error, size_t error_size);
};

const struct tolvane_xmltokens_v1* tolvane_xmltokens_module_v1(void);

#ifdef __cplusplus
}
#endif

#endif
