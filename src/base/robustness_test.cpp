// The text readers of outside input over damaged and hostile text: each call
// returns a value or an error.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/timeutil.h"
#include "support/mutate.h"

namespace tolvane::base {
namespace {

using tolvane::testing::ForEachMutation;
using tolvane::testing::Mutation;
using tolvane::testing::RobustnessIterations;

std::string_view text(const Bytes& b) { return AsText(b); }

TEST(BaseRobustness, MutatedJSONParsesOrFails) {
  const std::string seed =
      R"({"name":"r\u00e4ksm\u00f6rg\u00e5s \ud83d\ude00","n":-12.5e+3,"big":18446744073709551615,)"
      R"("list":[1,true,false,null,{"a":[[],{}]}],"esc":"\"\\\/\b\f\n\r\t","nested":{"k":{"k":{"k":"v"}}}})";
  ASSERT_TRUE(ParseJSON(seed).has_value());
  // Most mutants may well be rejected, which passes. Only a mutant that still parses goes on to
  // the round trip.
  ForEachMutation(ToBytes(seed), 0x150, RobustnessIterations(3000), [](const Mutation& m) {
    SCOPED_TRACE(m.what);
    auto j = ParseJSON(text(m.data), 8);
    if (!j) return;
    // What parsed encodes again and reads back the same.
    std::string again = EncodeJSON(*j);
    auto back = ParseJSON(again);
    ASSERT_TRUE(back.has_value()) << again;
    // Compares the two encodings rather than the mutated input, whose spacing and escapes may
    // legitimately differ from what the encoder writes.
    EXPECT_EQ(EncodeJSON(*back), again);
    // The getters' results are dropped because a mutation may have removed a key or changed its
    // type; the calls only have to return.
    if (j->is_object()) {
      std::string s;
      (void)GetString(*j, "name", s);
      uint64_t u = 0;
      (void)GetUint64(*j, "big", u);
      std::vector<std::string> list;
      (void)GetStringList(*j, "list", list);
    }
  }, /*der=*/false);
}

// Nesting must be refused by a limit and not by running out of stack.
TEST(BaseRobustness, DeepJSONIsRefused) {
  for (const std::string& open : {std::string("["), std::string("{\"a\":"), std::string("[{\"\":")}) {
    std::string deep;
    // The third opener adds an array and an object per round, so 200000 rounds nest 400000 levels.
    for (int i = 0; i < 200000; ++i) deep += open;
    auto j = ParseJSON(deep);
    EXPECT_FALSE(j.has_value());
    EXPECT_FALSE(ParseJSON(deep, 8).has_value());
  }
  // The texts above are never closed and so are invalid anyway. This one is balanced, which leaves
  // its depth as the only ground for refusing it.
  std::string closed(100000, '[');
  closed += std::string(100000, ']');
  EXPECT_FALSE(ParseJSON(closed).has_value());
  // Guards the other side: 256 balanced levels must still parse with the default arguments.
  std::string limit(256, '[');
  limit += std::string(256, ']');
  EXPECT_TRUE(ParseJSON(limit).has_value());
}

TEST(BaseRobustness, EncodingsDecodeOrFail) {
  std::mt19937_64 rng(0xE4C);
  int n = RobustnessIterations(3000);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_=%\n \x80\xff";
  for (int i = 0; i < n; ++i) {
    // Lengths from 0 to 47 cover the empty input and every remainder modulo 3, so full and partial
    // base64 groups both occur.
    Bytes raw(rng() % 48);
    for (auto& x : raw) x = static_cast<uint8_t>(rng());
    // Round trips are exact.
    for (auto a : {Base64Alphabet::Standard, Base64Alphabet::URL}) {
      for (bool pad : {true, false}) {
        // The decoder is told the alphabet but not whether padding was written, so it has to
        // accept both forms.
        auto back = Base64Decode(Base64Encode(raw, a, pad), a);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, raw);
      }
    }
    auto hexBack = HexDecode(HexEncodeUpper(raw));
    ASSERT_TRUE(hexBack.has_value());
    EXPECT_EQ(*hexBack, raw);
    // Text from near the alphabets decodes to no more than it can hold.
    std::string s(rng() % 64, '\0');
    // The - 1 leaves out the literal's terminating NUL, which sizeof counts.
    for (auto& c : s) c = kAlphabet[rng() % (sizeof(kAlphabet) - 1)];
    for (auto a : {Base64Alphabet::Standard, Base64Alphabet::URL}) {
      auto d = Base64Decode(s, a);
      if (d) {
        // Four characters carry three bytes, and the + 1 allows for rounding: 6 characters give a
        // bound of 5, though they hold at most 4 bytes.
        EXPECT_LE(d->size(), s.size() * 3 / 4 + 1);
      }
    }
    auto h = HexDecode(s);
    if (h) {
      // Holds only if each character of accepted text is a hex digit of a pair, so skipped white
      // space or a dropped odd digit would fail here.
      EXPECT_EQ(h->size() * 2, s.size());
    }
  }
  // Mutations of valid text.
  const std::string b64 = Base64Encode(ToBytes("mutations of a valid base64 text, padded!"));
  ForEachMutation(ToBytes(b64), 0xB64, n, [](const Mutation& m) {
    SCOPED_TRACE(m.what);
    (void)Base64Decode(text(m.data));
    (void)Base64URLDecode(text(m.data));
    (void)HexDecode(text(m.data));
  }, /*der=*/false);
}

TEST(BaseRobustness, MutatedTimesParseOrFail) {
  int n = RobustnessIterations(3000);
  uint64_t rng = 0x3339;
  // The seeds sit near the edges of the format: nine fraction digits, large offsets of both signs,
  // a month's last day and a seconds field of 60.
  for (const char* seed : {"2026-12-27T13:45:59.123456789+14:00", "1999-02-28T00:00:00Z", "9999-12-31T23:59:60-23:59"}) {
    ForEachMutation(ToBytes(seed), ++rng, n, [](const Mutation& m) {
      SCOPED_TRACE(m.what);
      auto t = ParseRFC3339(text(m.data));
      if (t) {
        // What parsed and formats readably reads back the same instant.
        auto back = ParseRFC3339(FormatRFC3339Nano(*t));
        // A second parse that fails is let pass; only a different instant counts as an error.
        if (back) {
          EXPECT_EQ(*back, *t) << FormatRFC3339Nano(*t);
        }
      }
    }, /*der=*/false, /*words=*/false, /*step=*/1);
  }
  // In turn: a year of twenty digits, a signed year, a day February never has, a point without
  // digits and an offset without minutes.
  for (std::string_view s : {"99999999999999999999-01-01T00:00:00Z", "-001-01-01T00:00:00Z", "2026-02-30T00:00:00Z",
                             "2026-12-27T13:45:59.", "2026-12-27T13:45:59+01"}) {
    EXPECT_FALSE(ParseRFC3339(s).has_value()) << s;
  }
  // Found by the mutations: days past the month's end rolled over into the next month.
  for (std::string_view s : {"2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2026-04-31T00:00:00Z"}) {
    auto t = ParseRFC3339(s);
    // The streamed *t is evaluated only when the assertion fails, which is when t holds a value.
    ASSERT_FALSE(t.has_value()) << s << " read as " << FormatRFC3339(*t);
    EXPECT_EQ(t.error().Message(), "parsing time \"" + std::string(s) + "\": not RFC 3339");
  }
  // Found by the mutations: years past the 64-bit nanosecond range overflowed.
  EXPECT_EQ(ParseRFC3339("9999-12-31T23:59:59Z"), Time::max());
  // The largest 64-bit nanosecond count falls on 2262-04-11 at 23:47:16, so this date is clamped,
  // while the start of 04-11 two lines down still fits and must stay exact.
  EXPECT_EQ(ParseRFC3339("2262-04-12T00:00:00.5+00:00"), Time::max());
  EXPECT_EQ(ParseRFC3339("0000-01-01T00:00:00Z"), Time::min());
  EXPECT_EQ(ParseRFC3339("2262-04-11T00:00:00.5Z"), FromUnix(9223286400, 500000000));
  EXPECT_EQ(FromUnix(INT64_MAX), Time::max());
  EXPECT_EQ(FromUnix(INT64_MIN, -1), Time::min());
  // Exactly the limit: 9223372036 seconds and 854775807 nanoseconds make 9223372036854775807. The
  // next line does the same for the minimum.
  EXPECT_EQ(FromUnix(9223372036, 854775807), Time::max());
  EXPECT_EQ(FromUnix(-9223372036, -854775808), Time::min());
  EXPECT_EQ(ParseRFC3339("2024-02-29T00:00:00Z"), FromUnix(1709164800));
  // 2000 is a leap year because 400 divides it, unlike 1900 above.
  EXPECT_EQ(ParseRFC3339("2000-02-29T23:59:59Z"), FromUnix(951868799));
  EXPECT_EQ(ParseRFC3339("2026-12-31T00:00:00Z"), FromUnix(1798675200));
}

}  // namespace
}  // namespace tolvane::base
