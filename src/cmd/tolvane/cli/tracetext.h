// The text form of one trace log entry, as the trace command lists entries
// and the trace viewer leaves the chosen one on the terminal; and the pieces
// the viewer shares with it: the display order of argument and result keys,
// the test for a value holding JSON text, and JSON re-indenting.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timeutil.h"
#include "trace/trace.h"

namespace tolvane::cli {

// Writes the entry's text to standard output (styled as standard output allows).
void printTraceEntry(const trace::Entry& e);
// Writes one argument ("→") or result ("←") line, or block for JSON text.
void printTraceKV(std::string_view arrow, const std::string& key, const base::Json& val);

// The same texts, styled when `color`.
std::string traceEntryText(const trace::Entry& e, bool color);
std::string traceKVText(std::string_view arrow, const std::string& key, const base::Json& val, bool color);

// The keys of an argument or result object in display order: "method" and
// "status" first, then "host" and "path", then the others, "body" last; keys of
// one rank in byte order. Empty for anything but a non-empty object.
std::vector<std::string> sortedMapKeys(const base::Json& m);

// The text of `v` when it is a string of at least two bytes that begins with
// "{" or "[" and is one well-formed JSON value (trailing blanks allowed).
std::optional<std::string> isJSONString(const base::Json& v);

// The default text form of a value read from the log: texts as they are,
// true/false, "<nil>", numbers in their shortest form (exponent form from
// 1e+06 up and below 1e-04), lists as "[a b]", objects as "map[k:v k2:v2]".
std::string traceValueText(const base::Json& v);

// JSON text laid out one element a line, `indent` per nesting level, every line
// after the first beginning with `prefix`; members, numbers and string escapes
// stay as the text has them, and empty objects and lists stay "{}" and "[]".
// Nothing when `s` is not one well-formed JSON value.
std::optional<std::string> indentJSON(std::string_view s, std::string_view prefix, std::string_view indent);

// `s` with the control characters that would steer a terminal (escape
// sequences, carriage returns, C1 controls) written out as "\x1b" or "\u009b";
// line ends and tabs stay unless `oneLine`. The log holds texts of other
// programs and services, and its entries are printed on the user's terminal.
std::string safeText(std::string_view s, bool oneLine = false);

// `t` in the local time zone as "15:04:05.000", "15:04:05" or
// "2006-01-02 15:04:05.000" (milliseconds cut, not rounded).
std::string clockMillis(base::Time t);
std::string clockSeconds(base::Time t);
std::string dateTimeMillis(base::Time t);

}  // namespace tolvane::cli
