/* libtolvane-xml.so: XML documents and their canonical form over libxml2. */

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/modules/abi.h"

#define EXPORT __attribute__((visibility("default")))

static void silence(void* ctx, const xmlError* e) {
  (void)ctx, (void)e;
}
static void silence_generic(void* ctx, const char* msg, ...) {
  (void)ctx, (void)msg;
}

/* Per thread: libxml2 would print parse and canonicalisation errors. */
static void quiet(void) {
  /* The structured handler takes libxml2's own error records, the generic one its printed
     messages. Both parse and canonicalize call this, since a thread that only canonicalises has
     never been through parse. */
  xmlSetStructuredErrorFunc(NULL, (xmlStructuredErrorFunc)silence);
  xmlSetGenericErrorFunc(NULL, silence_generic);
}

/* No network access, no entity expansion; the parser's own depth limit bounds nesting. */
static void* parse(const char* data, size_t len, char* error, size_t error_size) {
  quiet();
  if (error_size) error[0] = 0;
  /* xmlReadMemory takes an int length, so a larger size must be refused before the cast below. */
  if (len > (size_t)INT32_MAX) {
    snprintf(error, error_size, "too large");
    return NULL;
  }
  xmlDoc* doc = xmlReadMemory(data, (int)len, NULL, NULL, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) {
    /* The message belongs to libxml2's error state and is overwritten by later errors, so it is
       copied out. Without one, `error` keeps the empty string set above. */
    const xmlError* e = xmlGetLastError();
    if (e && e->message) snprintf(error, error_size, "%s", e->message);
  }
  return doc;
}

static void free_doc(void* doc) { xmlFreeDoc(doc); }
static int has_dtd(void* doc) { return ((xmlDoc*)doc)->intSubset || ((xmlDoc*)doc)->extSubset; }
static const void* root(void* doc) { return xmlDocGetRootElement(doc); }
static const void* first_child(const void* n) { return n ? ((const xmlNode*)n)->children : NULL; }
/* Siblings of any type come back, text and comments included, so a walk over elements has to test
   each with is_element. */
static const void* next(const void* n) { return n ? ((const xmlNode*)n)->next : NULL; }
static int is_element(const void* n) { return n && ((const xmlNode*)n)->type == XML_ELEMENT_NODE; }

/* Borrowed from the tree, not copied: the pointer is good until free_doc and must not be passed to
   free_text. The same holds for namespace_uri. */
static const char* name(const void* n) {
  const xmlNode* x = n;
  return x && x->name ? (const char*)x->name : "";
}

static const char* namespace_uri(const void* n) {
  const xmlNode* x = n;
  return x && x->ns && x->ns->href ? (const char*)x->ns->href : "";
}

/* xmlGetNoNsProp returns a fresh copy, or null when the attribute is absent. The caller owns it
   and gives it back through free_text. */
static char* attribute(const void* n, const char* attr) {
  return (char*)xmlGetNoNsProp(n, (const xmlChar*)attr);
}

static char* content(const void* n) { return (char*)xmlNodeGetContent(n); }
static void free_text(char* t) { xmlFree(t); }

/* Nodes of the subtree at `apex`, namespace and attribute nodes going by their element. */
static int in_subtree(void* apex, xmlNodePtr node, xmlNodePtr parent) {
  /* A namespace node is an xmlNs, which has no parent pointer to climb, so the walk starts at the
     element passed as `parent`. With a holding b holding c and `apex` at b, c climbs to b and
     gives 1, while a climbs past the document node and gives 0. */
  const xmlNode* n = node;
  if (!n || n->type == XML_NAMESPACE_DECL || n->type == XML_ATTRIBUTE_NODE) n = parent;
  for (; n; n = n->parent) {
    if (n == apex) return 1;
  }
  return 0;
}

static long canonicalize(void* doc, const void* apex, int mode, int with_comments, char** out) {
  *out = NULL;
  int m = XML_C14N_1_0;
  switch (mode) {
    case TOLVANE_C14N_1_0: m = XML_C14N_1_0; break;
    case TOLVANE_C14N_EXCLUSIVE_1_0: m = XML_C14N_EXCLUSIVE_1_0; break;
    case TOLVANE_C14N_1_1: m = XML_C14N_1_1; break;
    default: return -1;
  }
  quiet();
  xmlOutputBufferPtr buf = xmlAllocOutputBuffer(NULL);
  if (!buf) return -1;
  /* A null callback makes each node visible, which yields the whole document. */
  int rc = xmlC14NExecute(doc, apex ? in_subtree : NULL, (void*)apex, m, NULL, with_comments ? 1 : 0, buf);
  long len = -1;
  if (rc >= 0) {
    /* `p` points into `buf`, so the bytes are copied before the buffer is closed. The extra byte
       is a terminating zero outside the returned length: 10 bytes of output allocate 11 and return
       10. */
    const xmlChar* p = xmlOutputBufferGetContent(buf);
    size_t n = xmlOutputBufferGetSize(buf);
    *out = xmlMalloc(n + 1);
    if (*out) {
      if (n) memcpy(*out, p, n);
      (*out)[n] = 0;
      len = (long)n;
    }
  }
  xmlOutputBufferClose(buf);
  return len;
}

/* The entries are positional, so their order has to follow the fields of tolvane_xml_v1. */
EXPORT const struct tolvane_xml_v1* tolvane_xml_module_v1(void) {
  static const struct tolvane_xml_v1 table = {parse,         free_doc,  has_dtd, root,    first_child, next,
                                              is_element,    name,      namespace_uri,    attribute,   content,
                                              free_text,     canonicalize};
  /* The loader calls this once, under its lock. */
  xmlInitParser();
  return &table;
}
