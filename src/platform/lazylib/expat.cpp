// The expat functions the property-list reader calls, loaded on first call: only
// Apple signing and verification read XML with it.

#include <expat.h>

#include "platform/lazylib/forward.h"

namespace {
constexpr auto kExpat = ::tolvane::platform::lazylib::Library::Expat;
}  // namespace

extern "C" {

// The fallbacks keep a caller's usual error path working without the library. XML_ParserCreate
// gives null, XML_Parse reports an error, XML_GetErrorCode gives a code that is not "no error",
// and XML_ErrorString ignores that code and returns the load problem. The message shown therefore
// says what is wrong with the library, not that memory ran out, as XML_ERROR_NO_MEMORY alone would
// suggest. The setters do nothing.
TOLVANE_LAZY(kExpat, XML_Parser, XML_ParserCreate, (const XML_Char* encoding), (encoding), nullptr)
TOLVANE_LAZY_VOID(kExpat, XML_ParserFree, (XML_Parser parser), (parser))
TOLVANE_LAZY_VOID(kExpat, XML_SetUserData, (XML_Parser parser, void* userData), (parser, userData))
TOLVANE_LAZY_VOID(kExpat, XML_SetElementHandler,
                  (XML_Parser parser, XML_StartElementHandler start, XML_EndElementHandler end), (parser, start, end))
TOLVANE_LAZY_VOID(kExpat, XML_SetCharacterDataHandler, (XML_Parser parser, XML_CharacterDataHandler handler),
                  (parser, handler))
TOLVANE_LAZY(kExpat, int, XML_SetParamEntityParsing, (XML_Parser parser, enum XML_ParamEntityParsing parsing),
             (parser, parsing), 0)
TOLVANE_LAZY(kExpat, enum XML_Status, XML_Parse, (XML_Parser parser, const char* s, int len, int isFinal),
             (parser, s, len, isFinal), XML_STATUS_ERROR)
TOLVANE_LAZY(kExpat, enum XML_Error, XML_GetErrorCode, (XML_Parser parser), (parser), XML_ERROR_NO_MEMORY)
TOLVANE_LAZY(kExpat, const XML_LChar*, XML_ErrorString, (enum XML_Error code), (code),
             ::tolvane::platform::lazylib::missingText(kExpat))
TOLVANE_LAZY(kExpat, XML_Size, XML_GetCurrentLineNumber, (XML_Parser parser), (parser), 0)

}  // extern "C"
