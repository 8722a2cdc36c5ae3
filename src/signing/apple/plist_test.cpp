/*
 * Pins down what the property list reader accepts, the exact wording of its refusals, and the
 * escaping of text. Small documents are wrapped in a full XML prologue and handed to the parser in
 * memory. The last test goes through an app directory on disk instead, to show that a nesting
 * error survives the layers above the parser with both its identity and its message.
 */
#include "signing/apple/plist.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "signing/apple/macho.h"
#include "signing/signing.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;
using tolvane::testing::StatusIs;

namespace tolvane::signing::apple {
namespace {

// The body lands directly inside <plist>, so an empty body gives a root without a value, and
// trailing elements after the first value can be tried as well.
std::string doc(std::string_view body) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">)") + std::string(body) + "</plist>";
}

TEST(Plist, ReadsValuesOfEveryKind) {
  auto v = parsePlist(base::AsBytes(doc(R"(<dict>
  <key>CFBundleExecutable</key> <string> App </string>
  <key>n</key><integer>42</integer>
  <key>yes</key><true/>
  <key>list</key><array><string>a</string><false/><real>1.5</real></array>
  <key>blob</key><data>
    aGVs
    bG8=
  </data>
  <key>n</key><string>last wins</string>
</dict>)")));
  ASSERT_THAT(v, IsOk());
  const PlistMap& m = *v->Map();
  // The parser keeps the blanks; trimming belongs to infoPlistString, whose test expects "App" for
  // the same text.
  EXPECT_EQ(*m.at("CFBundleExecutable").Text(), " App ");
  // The key "n" occurs twice in the document, first as an integer.
  EXPECT_EQ(*m.at("n").Text(), "last wins");
  EXPECT_TRUE(std::get<bool>(m.at("yes").V));
  const auto& list = std::get<PlistList>(m.at("list").V);
  // Has to stop the test on a mismatch, since the lines below index the list.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_FALSE(std::get<bool>(list[1].V));
  EXPECT_EQ(*list[2].Text(), "1.5");
  EXPECT_EQ(std::get<base::Bytes>(m.at("blob").V), base::ToBytes("hello"));
}

TEST(Plist, Refusals) {
  struct Case {
    std::string in;
    std::string want;
  };
  std::string deep = doc(std::string(200, '\0'));
  deep = doc([] {
    std::string s;
    // Well past the limit of 128: the reader gives up at the 129th <array>.
    for (int i = 0; i < 200; ++i) s += "<array>";
    for (int i = 0; i < 200; ++i) s += "</array>";
    return s;
  }());
  for (const Case& c : std::initializer_list<Case>{
           {"bplist00\x01\x02", "binary property lists are not supported"},
           {"<dict></dict>", "property list: root element is <dict>"},
           {doc(""), "property list: end of input"},
           {"", "property list: XML syntax error on line 1: no element found"},
           {doc("<dict><key>k</key></dict>"), "property list: value of \"k\": end of input"},
           {doc("<array><dict><key>k</key></dict></array>"), "property list: value of \"k\": end of input"},
           {doc("<dict><string>x</string></dict>"), "property list: dict entry without a <key>"},
           {doc("<array><uid>1</uid></array>"), "property list: unknown element <uid>"},
           {deep, "property list: nesting deeper than 128 elements"},
       }) {
    auto v = parsePlist(base::AsBytes(c.in));
    ASSERT_FALSE(v) << c.want;
    // Compares whole messages, so the order of the wrapping is checked too, innermost cause last.
    EXPECT_EQ(v.error().Message(), c.want);
  }
  // What follows the first value is not read, even when it is broken.
  EXPECT_TRUE(parsePlist(base::AsBytes(doc("<string>a</string><bogus>"))));
}

TEST(Plist, InfoPlistStringAndEscaping) {
  std::string info = doc("<dict><key>CFBundleExecutable</key><string> App </string><key>V</key><integer>7</integer>"
                         "<key>L</key><array/></dict>");
  EXPECT_EQ(infoPlistString(base::AsBytes(info), "CFBundleExecutable"), "App");
  EXPECT_EQ(infoPlistString(base::AsBytes(info), "V"), "7");
  // The key exists but holds a list, which gives the same empty answer as an absent key.
  EXPECT_EQ(infoPlistString(base::AsBytes(info), "L"), "");
  EXPECT_EQ(infoPlistString(base::AsBytes(info), "missing"), "");
  EXPECT_EQ(infoPlistString(base::AsBytes(std::string_view("bplist00")), "CFBundleExecutable"), "");

  EXPECT_EQ(xmlEscape("a&b\"c/$"), "a&amp;b&#34;c/$");
  EXPECT_EQ(xmlEscape("<'>\t\n\r"), "&lt;&#39;&gt;&#x9;&#xA;&#xD;");
  // Both replacements are covered: 0x01 decodes but is not allowed in XML, 0xFF does not decode at
  // all.
  EXPECT_EQ(xmlEscape(std::string("x\x01y\xFFz", 5)), "x\uFFFDy\uFFFDz");
  EXPECT_EQ(xmlEscape("été"), "été");
}

TEST(Plist, AppWhoseInfoPlistIsTooDeepSaysSo) {
  testing::TempDir dir;
  const std::string app = dir.File("Deep.app");
  ASSERT_TRUE(base::MkdirAll(app + "/Contents/MacOS", 0755));
  std::string nest = "<dict><key>CFBundleExecutable</key><string>Deep</string><key>x</key>";
  // The dict is depth 1 and the first array depth 2, so the 128th array reaches depth 129 and is
  // refused.
  for (int i = 0; i < 129; ++i) nest += "<array>";
  for (int i = 0; i < 129; ++i) nest += "</array>";
  nest += "</dict>";
  ASSERT_TRUE(base::WriteFile(app + "/Contents/Info.plist", doc(nest)));
  auto r = ResolveAppBundle(app);
  ASSERT_FALSE(r);
  // The error wraps both kinds, so a caller can ask for the specific cause or for unsupported
  // input in general.
  EXPECT_THAT(r, StatusIs(ErrPlistTooDeep));
  EXPECT_THAT(r, StatusIs(signing::ErrUnsupportedInput));
  EXPECT_EQ(r.error().Message(),
            "not a valid .app bundle: input not supported: Info.plist: property list: value of \"x\": nesting deeper "
            "than 128 elements");
}

}  // namespace
}  // namespace tolvane::signing::apple
