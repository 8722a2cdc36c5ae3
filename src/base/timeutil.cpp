/*
 * Converts between nanosecond instants, Unix seconds, broken-down UTC times and their texts, using
 * calendar arithmetic alone and no time-zone data. Parsed texts and std::tm values become a day
 * number in daysFromCivil and then pass through FromUnix, which keeps them in the 64-bit range;
 * output goes the other way through civilFromDays. Durations are plain nanosecond counts with a
 * reader and a writer of their own. A single clock function behind a mutex lets a ScopedClock
 * stand in for the system clock that Now reads.
 */
#include "base/timeutil.h"

#include <charconv>
#include <cmath>
#include <mutex>

#include "base/format.h"

namespace tolvane::base {

namespace {

std::mutex& clockMu() {
  static std::mutex m;
  return m;
}

// Guarded by clockMu. An empty function means the system clock.
std::function<Time()>& clockFn() {
  static std::function<Time()> fn;
  return fn;
}

// Days from civil date, proleptic Gregorian (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the year's end. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to get the floor; yoe then
  // stays within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March as 0, so 10 and 11 are January and February, which the next line
  // moves into the following civil year.
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

std::string formatWith(Time t, bool nanos) {
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Borrow a second so that the fraction is never negative: -1 ns becomes second -1 with 999999999
  // ns, and the day borrow below then gives 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t y;
  unsigned mo, d;
  civilFromDays(days, y, mo, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), mo, d,
                static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60));
  std::string out = buf;
  if (nanos && frac) {
    char fb[16];
    // The padding to nine digits keeps leading zeros: 5 ms is "005000000", trimmed to "005".
    std::snprintf(fb, sizeof fb, "%09lld", static_cast<long long>(frac));
    std::string f = fb;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  // Checking the length here lets callers pass positions past the end. Signs and spaces are
  // refused, and out may hold a partial value on failure.
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The fraction of v/10^prec as "." and its digits without trailing zeros (""
// when they are all zero); v is left holding the whole part.
std::string frac(uint64_t& v, int prec) {
  std::string out;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    // Digits come off the right end, so zeros are skipped until the first other digit and kept
    // after it: 1500000 with prec 6 gives ".5" and leaves v at 1.
    if (print) out.insert(out.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(out.begin(), '.');
  return out;
}

}  // namespace

Time Now() {
  std::lock_guard<std::mutex> l(clockMu());
  // The function runs with the mutex held, so it must not call Now or create or destroy a
  // ScopedClock itself.
  if (clockFn()) return clockFn()();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(Clock::now());
}

ScopedClock::ScopedClock(std::function<Time()> now) {
  std::lock_guard<std::mutex> l(clockMu());
  // Saving the previous function lets guards nest, provided they are destroyed in reverse order of
  // creation.
  prev_ = std::move(clockFn());
  clockFn() = std::move(now);
}

ScopedClock::~ScopedClock() {
  std::lock_guard<std::mutex> l(clockMu());
  clockFn() = std::move(prev_);
}

std::string FormatRFC3339Nano(Time t) { return formatWith(t, true); }
std::string FormatRFC3339(Time t) { return formatWith(t, false); }

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Errorf("parsing time %q: not RFC 3339", std::string(s)); };
  int y, mo, d, h, mi, se;
  // The size test comes before the fixed indexes that follow; 20 is the length of the shortest
  // accepted text, such as "2006-01-02T15:04:05Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return bad();
  }
  // Second 60 is let through for leap seconds and counts on into the next minute, so 23:59:60 is
  // the same instant as the following midnight.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  // A day past the month's end would otherwise roll over into the next month.
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kMonthDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The first digit is worth 100000000 ns, so ".5" adds 500000000. Digits past the ninth are
      // read but dropped, not rounded.
      if (n < 9) nanos += (s[i] - '0') * scale, scale /= 10;
      ++i, ++n;
    }
    if (n == 0) return bad();
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om)) return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // The offset is how far local time is ahead of UTC, hence the subtraction: 12:00:00+02:00 is
  // 10:00:00Z.
  int64_t secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  return FromUnix(secs, nanos);
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating as unsigned gives the right magnitude even for the smallest int64_t, whose negation
  // does not fit in the signed type.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    std::string unit;
    int prec;
    if (u < 1000) {
      prec = 0, unit = "ns";
    } else if (u < 1000000) {
      prec = 3, unit = "\xc2\xb5s";
    } else {
      prec = 6, unit = "ms";
    }
    // frac must run before to_string, as it reduces u to the whole part.
    std::string f = frac(u, prec);
    out = std::to_string(u) + f + unit;
  } else {
    // Built from the right: 3723.5 s leaves u at 3723 and gives "3.5s", then "2m3.5s", then
    // "1h2m3.5s". Hours are not split into days.
    std::string f = frac(u, 9);
    out = std::to_string(u % 60) + f + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Time FromUnix(int64_t seconds, int64_t nanos) {
  // Instants past the 64-bit nanosecond range (years before 1678 or after 2262,
  // which RFC 3339 text and outside numbers can name) saturate, not overflow.
  int64_t ns = 0;
  if (__builtin_mul_overflow(seconds, int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, nanos, &ns)) {
    return (seconds < 0 || (seconds == 0 && nanos < 0)) ? Time::min() : Time::max();
  }
  return Time(std::chrono::nanoseconds(ns));
}

Time FromUTC(const std::tm& tm) {
  // Floor division for the year carry: tm_mon 12 carries 1 and becomes January, while -1 carries
  // -1 and becomes December of the year before.
  const int64_t carry = tm.tm_mon >= 0 ? tm.tm_mon / 12 : (tm.tm_mon - 11) / 12;
  const int64_t year = int64_t{tm.tm_year} + 1900 + carry;
  const auto month = static_cast<unsigned>(tm.tm_mon - carry * 12 + 1);
  // Days past the month's end count on, as the day formula is linear in them.
  const int64_t days = daysFromCivil(year, month, 1) + tm.tm_mday - 1;
  return FromUnix(days * 86400 + int64_t{tm.tm_hour} * 3600 + int64_t{tm.tm_min} * 60 + tm.tm_sec);
}

int64_t ToUnix(Time t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t s = ns / 1000000000;
  // Rounds toward the past, so -1 ns is second -1, not 0.
  if (ns % 1000000000 < 0) --s;
  return s;
}

Result<Duration> ParseDuration(std::string_view text) {
  auto bad = [&] { return Errorf("time: invalid duration %q", text); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  struct Unit {
    std::string_view name;
    double nanos;
  };
  static constexpr Unit kUnits[] = {{"ns", 1},          {"us", 1e3},          {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
                                    {"ms", 1e6},        {"s", 1e9},           {"m", 60e9},        {"h", 3600e9}};
  double total = 0;
  while (!s.empty()) {
    size_t n = 0;
    while (n < s.size() && ((s[n] >= '0' && s[n] <= '9') || s[n] == '.')) ++n;
    if (n == 0 || s.substr(0, n) == ".") return bad();
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + n, v);
    // A number such as "1.2.3" stops the parse early and is refused.
    if (ec != std::errc() || p != s.data() + n) return bad();
    s.remove_prefix(n);
    size_t u = 0;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) ++u;
    std::string_view unit = s.substr(0, u);
    const Unit* found = nullptr;
    for (const Unit& k : kUnits) {
      // The whole run up to the next digit or dot must match, so "ms" is never taken for "m".
      if (k.name == unit) found = &k;
    }
    if (!found) {
      if (unit.empty()) return Errorf("time: missing unit in duration %q", text);
      return Errorf("time: unknown unit %q in duration %q", unit, text);
    }
    s.remove_prefix(u);
    // Terms simply add up, in any order: "1h30m" is 3.6e12 + 1.8e12 = 5.4e12 ns.
    total += v * found->nanos;
  }
  // The limit lies just under 2^63, about 9.223e18, so neither llround nor the negation below can
  // overflow.
  if (total > 9.2e18) return bad();
  auto d = Duration(static_cast<int64_t>(std::llround(total)));
  return neg ? -d : d;
}

}  // namespace tolvane::base
