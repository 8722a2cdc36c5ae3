/*
 * Pins the exact bytes the encoder writes, the error texts callers see and the limits of the
 * parser. The encoding tests compare whole strings, so a change in spacing, order or escaping
 * fails them. The reading tests go through ParseJSON first, which makes them depend on how the
 * parser stores numbers as well as on the getters. One test covers the object container itself, at
 * a size where it uses its index.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include "support/status_matchers.h"

using tolvane::testing::StatusIs;

using tolvane::testing::IsOk;

namespace tolvane::base {
namespace {

TEST(EncodeJSON, OrderIndentAndEscapes) {
  Json rec = Json::object();
  rec["name"] = "a<b>&c";
  rec["count"] = 3;
  rec["list"] = Json::array();
  rec["empty"] = Json::object();
  // Given as zeta, alpha but expected as alpha, zeta: the map sorts its keys, while `rec` around
  // it keeps the order of assignment.
  rec["map"] = SortedObject(std::map<std::string, int>{{"zeta", 1}, {"alpha", 2}});
  EXPECT_EQ(EncodeJSON(rec),
            "{\n  \"name\": \"a\\u003cb\\u003e\\u0026c\",\n  \"count\": 3,\n  \"list\": [],\n  \"empty\": {},\n"
            "  \"map\": {\n    \"alpha\": 2,\n    \"zeta\": 1\n  }\n}");
  EXPECT_EQ(EncodeJSON(rec, {.Indent = false, .EscapeHTML = false}),
            "{\"name\":\"a<b>&c\",\"count\":3,\"list\":[],\"empty\":{},\"map\":{\"alpha\":2,\"zeta\":1}}");
}

TEST(EncodeJSON, StringEscaping) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"q\"\\", "\"q\\\"\\\\\""},
           {"\n\t\r", "\"\\n\\t\\r\""},
           {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
           {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
           {"bad\xff", "\"bad\\ufffd\""},
           {"ünï", "\"ünï\""},
       }) {
    EXPECT_EQ(EncodeJSON(Json(c.in)), c.want) << c.in;
  }
}

TEST(JsonRead, CaseInsensitiveAndKindErrors) {
  auto j = ParseJSON(R"({"Name": "x", "COUNT": 4, "neg": -1, "frac": 1.5, "num": 5, "flag": true, "list": ["a"]})");
  ASSERT_THAT(j, IsOk());
  std::string name;
  uint64_t count = 0;
  EXPECT_TRUE(GetString(*j, "name", name));
  EXPECT_EQ(name, "x");
  EXPECT_TRUE(GetUint64(*j, "count", count));
  EXPECT_EQ(count, 4u);

  struct Bad {
    std::string key, want;
  };
  // A number of the wrong range or form is quoted in the error; for another kind only the kind is
  // named.
  for (const Bad& b : std::initializer_list<Bad>{
           {"neg", "json: cannot unmarshal number -1 into field \"neg\" of type uint64"},
           {"frac", "json: cannot unmarshal number 1.5 into field \"frac\" of type uint64"},
           {"flag", "json: cannot unmarshal bool into field \"flag\" of type uint64"},
       }) {
    uint64_t v = 0;
    auto st = GetUint64(*j, b.key, v);
    ASSERT_FALSE(st) << b.key;
    EXPECT_EQ(st.error().Message(), b.want);
  }
  std::string s;
  auto st = GetString(*j, "num", s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: cannot unmarshal number into field \"num\" of type string");
  std::vector<std::string> list;
  EXPECT_TRUE(GetStringList(*j, "LIST", list));
  EXPECT_EQ(list, std::vector<std::string>{"a"});
  // A preset value shows that a missing member succeeds without touching the output.
  std::string missing = "keep";
  EXPECT_TRUE(GetString(*j, "absent", missing));
  EXPECT_EQ(missing, "keep");
}

TEST(ParseJSON, RefusesDeepNestingAndGarbage) {
  // Far past the default limit of 256. The brackets are balanced, so only the depth can be at
  // fault.
  std::string deep(1000, '[');
  deep += std::string(1000, ']');
  EXPECT_FALSE(ParseJSON(deep));
  EXPECT_FALSE(ParseJSON("{\"a\":1} x"));
  EXPECT_FALSE(ParseJSON(""));
}

TEST(ParseJSON, ErrorsDoNotQuoteTheInput) {
  // A raw line break inside a string, a string that never ends and a bare word: each makes the
  // parser stop in or right after the token holding the value.
  for (std::string_view text : {"{\"password\": \"s3cret\nx\"}", "{\"d\": \"s3cret, }", "{\"pin\": s3cret}"}) {
    auto r = ParseJSON(text);
    ASSERT_FALSE(r) << text;
    EXPECT_THAT(r, StatusIs(::testing::_, ::testing::StartsWith("json: parse error at line ")));
    EXPECT_THAT(r, StatusIs(::testing::_, ::testing::Not(::testing::HasSubstr("s3cret"))));
  }
}

TEST(IndexedObjects, LargeObjectsKeepOrderAndFindEveryMember) {
  // Past the size where an index is built: order, lookups, duplicates (the
  // last wins), erase and copies behave as for a small object.
  std::string text = "{";
  // Key k(1999 - i) holds i, so k1999 comes first with 0, k999 holds 1000 and k0 holds 1999. The
  // k5 added afterwards replaces 1994, which leaves 2000 members from 2001 keys.
  for (int i = 0; i < 2000; ++i) text += "\"k" + std::to_string(1999 - i) + "\":" + std::to_string(i) + ",";
  text += "\"k5\":\"again\"}";
  auto j = ParseJSON(text);
  ASSERT_TRUE(j);
  ASSERT_EQ(j->size(), 2000u);
  EXPECT_EQ(j->begin().key(), "k1999");
  EXPECT_EQ((*j)["k5"], "again");
  EXPECT_EQ((*j)["k0"], 1999);
  // Changes to the copy must not reach the original, which is asked for k1000 again after the
  // erase.
  Json copy = *j;
  EXPECT_EQ(copy.erase("k1000"), 1u);
  EXPECT_FALSE(copy.contains("k1000"));
  EXPECT_EQ(copy["k999"], 1000);
  EXPECT_EQ(copy.size(), 1999u);
  EXPECT_TRUE(j->contains("k1000"));
  copy["new"] = true;
  EXPECT_EQ((--copy.end()).key(), "new");
  copy.clear();
  EXPECT_FALSE(copy.contains("k7"));
}

TEST(ParseJSON, MemberCapCountsEachObjectOnItsOwn) {
  // Seven keys in all, but no object has more than three, so a count over the whole text would
  // wrongly refuse this.
  EXPECT_TRUE(ParseJSON(R"({"a":1,"b":{"c":1,"d":2},"e":[{"f":1,"g":2}]})", 64, 3));
  auto many = ParseJSON(R"({"a":1,"b":2,"c":3,"d":4})", 64, 3);
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "json: an object with more than 3 members");
  // The outer object has one member; the four inside the array's object are what exceed the cap.
  EXPECT_FALSE(ParseJSON(R"({"a":[{"a":1,"b":2,"c":3,"d":4}]})", 64, 3));
}

}  // namespace
}  // namespace tolvane::base
