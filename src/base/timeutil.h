// RFC 3339 texts in UTC, duration texts ("1h2m3.5s", "250ms", "7µs", "0s"),
// and a clock that tests can set.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::base {

using Clock = std::chrono::system_clock;
using Time = std::chrono::time_point<Clock, std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// The current time: the system clock, or the one a test set.
Time Now();

// Replaces the clock until the returned guard is destroyed.
class ScopedClock {
 public:
  explicit ScopedClock(std::function<Time()> now);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  std::function<Time()> prev_;
};

// "2006-01-02T15:04:05.123456789Z" with trailing zeros of the fraction trimmed
// (and no fraction at all when it is zero).
std::string FormatRFC3339Nano(Time t);
// "2006-01-02T15:04:05Z".
std::string FormatRFC3339(Time t);
// Reads RFC 3339 with "Z" or a numeric offset and an optional fraction.
Result<Time> ParseRFC3339(std::string_view s);

// A duration as the largest units that fit, hours down to nanoseconds, the
// smallest with a fraction without trailing zeros: "0s", "1ns", "7µs", "1.5ms",
// "3s", "2m0s", "1h2m3.5s".
std::string FormatDuration(Duration d);
// Reads a duration such as "300ms", "1.5h" or "2h45m" (units ns, us, µs, ms,
// s, m, h; an optional sign; "0" alone needs no unit).
[[nodiscard]] Result<Duration> ParseDuration(std::string_view text);

Time FromUnix(int64_t seconds, int64_t nanos = 0);
int64_t ToUnix(Time t);
// A broken-down UTC time as timegm reads it, fields out of range carried over,
// but by arithmetic alone: timegm loads the local time-zone file on first use.
Time FromUTC(const std::tm& tm);

}  // namespace tolvane::base
