// A small leveled logger with key/value fields. It writes one line per record to
// standard error and is off unless a level is set.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane::base {

enum class LogLevel { Debug = 0, Info = 1, Warn = 2, Error = 3, Off = 4 };

class Logger {
 public:
  using Field = std::pair<std::string_view, std::string>;

  // A logger that writes nothing.
  Logger() = default;
  explicit Logger(LogLevel min) : min_(min) {}

  void SetLevel(LogLevel l) { min_ = l; }
  bool Enabled(LogLevel l) const { return l >= min_ && min_ != LogLevel::Off; }

  void Log(LogLevel l, std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Field> f = {}) const { Log(LogLevel::Debug, msg, f); }
  void Info(std::string_view msg, std::initializer_list<Field> f = {}) const { Log(LogLevel::Info, msg, f); }
  void Warn(std::string_view msg, std::initializer_list<Field> f = {}) const { Log(LogLevel::Warn, msg, f); }
  void Error(std::string_view msg, std::initializer_list<Field> f = {}) const { Log(LogLevel::Error, msg, f); }

 private:
  LogLevel min_ = LogLevel::Off;
};

}  // namespace tolvane::base
