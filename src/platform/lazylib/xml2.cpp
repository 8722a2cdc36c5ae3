// The libxml2 functions OpenDocument verification calls, loaded on first call:
// libxml2 brings ICU (a 30 MB data library) and liblzma, which no other command
// needs at start-up.

#include <cstdlib>

#include <libxml/c14n.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>

#include "platform/lazylib/forward.h"

namespace {

using ::tolvane::platform::lazylib::Library;
using ::tolvane::platform::lazylib::lookup;
constexpr auto kXML2 = Library::XML2;

// What the library hands out is freed with its own hook; with the library
// missing it handed out nothing, and free is what the hook defaults to.
void forwardFree(void* p) {
  static xmlFreeFunc* const real = lookup<xmlFreeFunc*>(kXML2, "xmlFree");
  if (real && *real) {
    (*real)(p);
  } else {
    std::free(p);
  }
}

}  // namespace

extern "C" {

TOLVANE_LAZY_VOID(kXML2, xmlInitParser, (void), ())
TOLVANE_LAZY_VOID(kXML2, xmlSetStructuredErrorFunc, (void* ctx, xmlStructuredErrorFunc handler), (ctx, handler))
TOLVANE_LAZY_VOID(kXML2, xmlSetGenericErrorFunc, (void* ctx, xmlGenericErrorFunc handler), (ctx, handler))
TOLVANE_LAZY(kXML2, xmlDocPtr, xmlReadMemory,
             (const char* buffer, int size, const char* URL, const char* encoding, int options),
             (buffer, size, URL, encoding, options), nullptr)
TOLVANE_LAZY(kXML2, xmlErrorPtr, xmlGetLastError, (void), (), nullptr)
TOLVANE_LAZY_VOID(kXML2, xmlFreeDoc, (xmlDocPtr doc), (doc))
TOLVANE_LAZY(kXML2, xmlNodePtr, xmlDocGetRootElement, (const xmlDoc* doc), (doc), nullptr)
TOLVANE_LAZY(kXML2, xmlChar*, xmlGetNoNsProp, (const xmlNode* node, const xmlChar* name), (node, name), nullptr)
TOLVANE_LAZY(kXML2, xmlChar*, xmlNodeGetContent, (const xmlNode* cur), (cur), nullptr)
TOLVANE_LAZY(kXML2, xmlOutputBufferPtr, xmlAllocOutputBuffer, (xmlCharEncodingHandlerPtr encoder), (encoder), nullptr)
TOLVANE_LAZY(kXML2, int, xmlC14NExecute,
             (xmlDocPtr doc, xmlC14NIsVisibleCallback visible, void* userData, int mode, xmlChar** prefixes,
              int withComments, xmlOutputBufferPtr buf),
             (doc, visible, userData, mode, prefixes, withComments, buf), -1)
TOLVANE_LAZY(kXML2, const xmlChar*, xmlOutputBufferGetContent, (xmlOutputBufferPtr out), (out), nullptr)
TOLVANE_LAZY(kXML2, size_t, xmlOutputBufferGetSize, (xmlOutputBufferPtr out), (out), 0)
TOLVANE_LAZY(kXML2, int, xmlOutputBufferClose, (xmlOutputBufferPtr out), (out), -1)
// A variable in the library, not a function.
xmlFreeFunc xmlFree = forwardFree;

}  // extern "C"
