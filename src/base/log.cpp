/*
 * Formats a record as one line of key=value text for standard error; records below the level
 * return before any formatting.
 */
#include "base/log.h"

#include <cstdio>

#include "base/format.h"
#include "base/timeutil.h"

namespace tolvane::base {

void Logger::Log(LogLevel l, std::string_view msg, std::initializer_list<Field> fields) const {
  if (!Enabled(l)) return;
  static const char* names[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  std::string line = "time=" + FormatRFC3339Nano(Now()) + " level=" + names[static_cast<int>(l)] + " msg=" + Quote(msg);
  for (const auto& [k, v] : fields) {
    line += " ";
    line += k;
    line += "=";
    line += Quote(v);
  }
  line += "\n";
  // One lock shared by all loggers, so lines written from several threads cannot mix.
  static std::mutex mu;
  std::lock_guard<std::mutex> g(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tolvane::base
