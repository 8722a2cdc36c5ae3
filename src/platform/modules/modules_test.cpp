/*
 * Drives the modules through their C++ interfaces, first with the real HTTP and XML libraries,
 * then with file names that do not exist. A loaded module stays loaded for later checks in the
 * same process, so tests about loading need a fresh one. The secret store is called only in the
 * missing-module test, so no desktop session is needed. Most failure checks ask for a text beside
 * the failure, since callers show it.
 */
#include "base/module.h"

#include <unistd.h>

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/modules/http.h"
#include "platform/modules/secret.h"
#include "platform/modules/xml.h"
#include "support/status_matchers.h"

namespace tolvane::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tolvane::testing::IsOk;
using tolvane::testing::StatusIs;

TEST(Modules, NothingIsLoadedBeforeTheFirstCall) {
  // Each test runs in its own process under ctest, so this sees a fresh one.
  EXPECT_FALSE(base::ModuleLoaded(base::Module::HTTP));
  EXPECT_FALSE(base::ModuleLoaded(base::Module::Secret));
  EXPECT_FALSE(base::ModuleLoaded(base::Module::XML));
}

TEST(Modules, TheHTTPTransportParsesAndSends) {
  auto u = http::ParseURL("https://user:pw@example.test:8443/a/b?q=1");
  ASSERT_THAT(u, IsOk());
  // Parsing alone loads the module; no request is needed.
  EXPECT_TRUE(base::ModuleLoaded(base::Module::HTTP));
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->Host, "example.test");
  EXPECT_EQ(u->Port, "8443");
  // The query is not part of the path, so "?q=1" is gone.
  EXPECT_EQ(u->Path, "/a/b");
  EXPECT_EQ(u->User, "user");
  EXPECT_EQ(u->Password, "pw");
  // Without user information the optional stays empty, rather than holding "".
  EXPECT_FALSE(http::ParseURL("https://example.test/")->User);
  EXPECT_THAT(http::ParseURL("not a url"), StatusIs(::testing::_, ::testing::Not(::testing::IsEmpty())));
  // The same URL fails here and parses in the next check, where anyScheme is true.
  EXPECT_THAT(http::ParseURL("x-other://host/"), StatusIs(::testing::_));
  EXPECT_THAT(http::ParseURL("x-other://host/", true), IsOk());

  http::Exchange ex;
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
  // without a network; the time limit bounds the wait.
  ex.URL = "http://127.0.0.1:1/";
  ex.TimeoutMs = 1500;
  auto out = http::Perform(ex);
  // A failed transfer is still a good result: the failure is in Code and Error, and Status stays 0
  // because no response came.
  ASSERT_THAT(out, IsOk());
  EXPECT_NE(out->Code, 0);
  EXPECT_FALSE(out->Error.empty());
  EXPECT_EQ(out->Status, 0);
}

TEST(Modules, TheXMLReaderWalksAndCanonicalizes) {
  // No white space stands between the tags: it would become text nodes, and FirstChild and Next
  // would return those instead of b and c.
  const std::string text = R"(<a xmlns="urn:x"><b Id="one">text<!-- c --></b><c/></a>)";
  auto doc = xml::Document::Parse(base::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ASSERT_THAT(doc, IsOk());
  EXPECT_TRUE(base::ModuleLoaded(base::Module::XML));
  EXPECT_FALSE(doc->HasDTD());
  xml::Node a = doc->Root();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(doc->Name(a), "a");
  EXPECT_EQ(doc->Namespace(a), "urn:x");
  xml::Node b = doc->FirstChild(a);
  ASSERT_TRUE(doc->IsElement(b));
  EXPECT_EQ(doc->Attribute(b, "Id"), "one");
  // Attribute names are case-sensitive, and a missing one is nullopt, not "".
  EXPECT_EQ(doc->Attribute(b, "id"), std::nullopt);
  // The comment inside b adds nothing to its content.
  EXPECT_EQ(doc->Content(b), "text");
  EXPECT_EQ(doc->Name(doc->Next(b)), "c");
  EXPECT_EQ(doc->Next(doc->Next(b)), nullptr);
  auto whole = doc->Canonicalize(nullptr, xml::C14N::V1_0, false);
  ASSERT_THAT(whole, IsOk());
  // Canonical form writes the empty `c` as a start and an end tag; the comment is gone because the
  // last argument was false.
  EXPECT_EQ(base::ToString(*whole), R"(<a xmlns="urn:x"><b Id="one">text</b><c></c></a>)");
  auto sub = doc->Canonicalize(b, xml::C14N::Exclusive1_0, true);
  ASSERT_THAT(sub, IsOk());
  // The namespace is declared on `a`, outside the subtree, but b uses it, so the exclusive form
  // writes it on b. Here the comment is kept.
  EXPECT_EQ(base::ToString(*sub), R"(<b xmlns="urn:x" Id="one">text<!-- c --></b>)");

  // The end tag does not match the open `b`, so this is not well-formed.
  const std::string bad = "<a><b></a>";
  EXPECT_THAT(xml::Document::Parse(base::ByteSpan(reinterpret_cast<const uint8_t*>(bad.data()), bad.size())),
              StatusIs(::testing::_, ::testing::Not(::testing::IsEmpty())));
}

// A missing module (or a library it needs: the loader's reason names it) is an
// error naming it from every call, never a crash.
TEST(Modules, AMissingModuleIsAClearErrorNotACrash) {
  // A fresh process, whatever the tests before loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, and its exit code tells what went wrong: 1 for an error of
  // the wrong kind or text, 2 to 6 for a call that succeeded, 7 for a module that counts as
  // loaded. Only 0 passes.
  EXPECT_EXIT(
      {
        base::setModuleFileForTest(base::Module::HTTP, "libtolvane-absent-http.so.9");
        base::setModuleFileForTest(base::Module::Secret, "libtolvane-absent-secret.so.9");
        base::setModuleFileForTest(base::Module::XML, "libtolvane-absent-xml.so.9");
        auto check = [](const char* what, const base::Error& e, const char* file) {
          // Both are needed: the kind, which callers test, and the file name with the words before
          // the loader's reason.
          if (!e.Is(base::ErrModuleUnavailable) || e.Message().find(std::string(file) + " could not be loaded: ") ==
                                            std::string::npos) {
            // The checks share exit code 1, so this line names the call that failed.
            std::fprintf(stderr, "%s: %s\n", what, e.Message().c_str());
            _exit(1);
          }
        };
        auto u = http::ParseURL("https://example.test/");
        if (u) _exit(2);
        check("ParseURL", u.error(), "libtolvane-absent-http.so.9");
        http::Exchange ex;
        ex.URL = "http://127.0.0.1:1/";
        auto p = http::Perform(ex);
        if (p) _exit(3);
        check("Perform", p.error(), "libtolvane-absent-http.so.9");
        auto s = secret::Lookup("tolvane:x");
        if (s) _exit(4);
        check("Lookup", s.error(), "libtolvane-absent-secret.so.9");
        auto st = secret::Store("tolvane:x", "x", "tolvane:x", "secret");
        if (st) _exit(5);
        check("Store", st.error(), "libtolvane-absent-secret.so.9");
        auto x = xml::Document::Parse(base::ByteSpan());
        if (x) _exit(6);
        check("Parse", x.error(), "libtolvane-absent-xml.so.9");
        if (base::ModuleLoaded(base::Module::HTTP) || base::ModuleLoaded(base::Module::Secret) || base::ModuleLoaded(base::Module::XML)) _exit(7);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tolvane::platform
