/*
 * Checks the duration reader on accepted and refused texts, including the exact messages for a
 * missing and an unknown unit, and compares FromUTC with the C library's timegm over a table of
 * dates.
 */
#include "base/timeutil.h"

#include <gtest/gtest.h>

namespace tolvane::base {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, ReadsSignsFractionsAndEveryUnit) {
  struct Case {
    const char* text;
    Duration want;
  };
  const Case cases[] = {
      {"0", 0ns},          {"5m", 5min},   {"+90s", 90s},       {"-1.5h", -90min},
      {"1h30m", 90min},    {"250ms", 250ms}, {"7us", 7us},        {"7\xC2\xB5s", 7us},
      {"3ns", 3ns},        {".5s", 500ms},
  };
  for (const Case& c : cases) {
    auto d = ParseDuration(c.text);
    // Stops the test before a failed result is dereferenced below.
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

TEST(ParseDuration, RefusesWhatItCannotRead) {
  // "1e3s" fails on the unit "e", and "99999999999h" is about 3.6e23 ns, past the accepted range.
  for (const char* text : {"", "5", "soon", "1x", ".s", "-", "1e3s", "99999999999h"}) {
    EXPECT_FALSE(ParseDuration(text).has_value()) << text;
  }
  EXPECT_EQ(ParseDuration("5").error().Message(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(ParseDuration("1x").error().Message(), "time: unknown unit \"x\" in duration \"1x\"");
}

TEST(FromUTC, AgreesWithTimegmAndSaturatesPastTheRange) {
  struct Case {
    int year, mon, mday, hour, min, sec;
  };
  // Certificate dates near the epoch, leap days, the UTCTime/GeneralizedTime
  // switch, and fields out of range that timegm carries over.
  const Case cases[] = {
      {1970, 0, 1, 0, 0, 0},   {1969, 11, 31, 23, 59, 59}, {1950, 0, 1, 0, 0, 0},  {2000, 1, 29, 12, 0, 0},
      {2100, 1, 28, 0, 0, 0},  {2049, 11, 31, 23, 59, 59}, {2050, 0, 1, 0, 0, 0},  {2024, 12, 1, 0, 0, 0},
      {2024, -1, 1, 0, 0, 0},  {2023, 1, 31, 0, 0, 0},     {2023, 5, 0, 0, 0, 0},  {2026, 11, 28, 25, 61, 60},
      {1678, 0, 1, 0, 0, 0},   {2262, 3, 11, 23, 47, 16},
  };
  // Among the carried cases, February 31 of 2023 is March 3, June 0 is May 31, and 25:61:60 on
  // December 28 is 02:02:00 on the 29th.
  for (const Case& c : cases) {
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.mon;
    tm.tm_mday = c.mday;
    tm.tm_hour = c.hour;
    tm.tm_min = c.min;
    tm.tm_sec = c.sec;
    // timegm normalizes the struct it is given, so it gets a copy and tm stays as the table has
    // it.
    std::tm copy = tm;
    EXPECT_EQ(ToUnix(FromUTC(tm)), static_cast<int64_t>(timegm(&copy))) << c.year << "-" << c.mon << "-" << c.mday;
  }
  std::tm end{};
  end.tm_year = 9999 - 1900;
  end.tm_mon = 11;
  end.tm_mday = 31;
  // Year 9999 does not fit in 64-bit nanoseconds, which end in April 2262.
  EXPECT_EQ(FromUTC(end), Time::max());
}

}  // namespace
}  // namespace tolvane::base
