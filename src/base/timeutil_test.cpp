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
    ASSERT_TRUE(d.has_value()) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

TEST(ParseDuration, RefusesWhatItCannotRead) {
  for (const char* text : {"", "5", "soon", "1x", ".s", "-", "1e3s", "99999999999h"}) {
    EXPECT_FALSE(ParseDuration(text).has_value()) << text;
  }
  EXPECT_EQ(ParseDuration("5").error().Message(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(ParseDuration("1x").error().Message(), "time: unknown unit \"x\" in duration \"1x\"");
}

}  // namespace
}  // namespace tolvane::base
