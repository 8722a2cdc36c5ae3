// Configuration-line edits, the safe tool lookup and the listing readers of
// the GnuPG setup.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "drivers/gpg/gpg.h"
#include "support/support.h"

namespace tolvane::drivers::gpg {
namespace {

using tolvane::testing::ReadText;
using tolvane::testing::TempDir;
using tolvane::testing::WriteText;

// The file starts at 0644 with a commented-out line, a key in upper case and one CRLF ending, so a
// single edit shows four rules: comments are not taken for settings, keys match without regard to
// case, line endings become LF, and the rewritten file is narrowed to 0600.
TEST(ConfigLines, EditsKeepOtherLinesAndWriteMode0600) {
  TempDir d;
  std::string p = d.File("gpg-agent.conf");
  WriteText(p, "# scdaemon-program /x\r\nSCDAEMON-PROGRAM /other\nverbose\n", 0644);
  ASSERT_TRUE(setConfigLine(p, "scdaemon-program", "/opt/tolvane"));
  EXPECT_EQ(ReadText(p), "# scdaemon-program /x\nscdaemon-program /opt/tolvane\nverbose\n");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string s = d.File("scdaemon.conf");
  // Adding a twice must not list it twice: the sequence a, b, a reads back as a, b.
  ASSERT_TRUE(addConfigValue(s, "tolvane-keyring", "a"));
  ASSERT_TRUE(addConfigValue(s, "tolvane-keyring", "b"));
  ASSERT_TRUE(addConfigValue(s, "tolvane-keyring", "a"));
  // The hand-written lines test the reader: extra spaces before c are skipped, and a key without a
  // value adds no entry.
  WriteText(s, ReadText(s) + "tolvane-keyring   c\ntolvane-keyring\n", 0600);
  EXPECT_EQ(ReadKeyringsFromSCDConf(d.path()), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(removeConfigEntry(s, "tolvane-keyring", "c"));  // not the single-space form: stays
  ASSERT_TRUE(removeConfigEntry(s, "tolvane-keyring", "a"));
  EXPECT_EQ(ReadKeyringsFromSCDConf(d.path()), (std::vector<std::string>{"b", "c"}));
  EXPECT_FALSE(removeConfigLine(d.File("missing.conf"), "x"));
}

TEST(ConfigLines, RemoveProgramLinesKeepsOtherPrograms) {
  TempDir d;
  std::string p = d.File("gpg-agent.conf");
  // The line to remove names another folder than the path passed in, so a whole-path comparison
  // would miss it. The other scdaemon-program line must stay although its key is the same.
  WriteText(p, "scdaemon-program /opt/a/tolvane\nscdaemon-program /usr/lib/other/scd\npinentry-program /p\n", 0600);
  ASSERT_TRUE(removeProgramLines(p, "/usr/bin/tolvane"));
  EXPECT_EQ(ReadText(p), "scdaemon-program /usr/lib/other/scd\npinentry-program /p\n");
}

TEST(ToolLookup, PathEntriesThatMeanTheCurrentFolderAreNeverSearched) {
  // Empty entries, ".", "bin" and "./x" depend on the current folder and are dropped. The absolute
  // entries keep their order.
  EXPECT_EQ(safePathDirs("::.:bin:/usr/bin:./x:/opt/g"), (std::vector<std::string>{"/usr/bin", "/opt/g"}));
  TempDir d;
  WriteText(d.File("gpg"), "#!/bin/sh\n", 0755);
  EXPECT_EQ(findBinaryIn(d.path(), {"gpg"}), d.File("gpg"));
  EXPECT_EQ(findBinaryIn("relative", {"gpg"}), "");
  // The file exists under the right name, so only its missing execute bit can rule it out.
  WriteText(d.File("gpgsm"), "not executable", 0644);
  EXPECT_EQ(findBinaryIn(d.path(), {"gpgsm"}), "");
}

TEST(WindowsHelpers, DecodeAndPathForms) {
  struct Case {
    std::string_view in, want;
  };
  // "%3A" becomes a colon, but "+" stays a plus, unlike in form decoding. An escape with non-hex
  // digits or cut short by the end of the text is kept as written.
  for (const Case& c : std::initializer_list<Case>{{"C%3A\\Users\\me", "C:\\Users\\me"}, {"a+b", "a+b"},
                                                   {"bad%zz", "bad%zz"}, {"end%4", "end%4"}}) {
    EXPECT_EQ(gpgconfDecode(c.in), c.want) << c.in;
  }
  // A single letter between slashes becomes a drive, so "/c/Users" turns into "C:\Users". "/1/x"
  // has a digit there and only gets its slashes turned.
  for (const Case& c : std::initializer_list<Case>{{"/c/Users/me/.gnupg", "C:\\Users\\me\\.gnupg"},
                                                   {"/home/me/.gnupg", "\\home\\me\\.gnupg"},
                                                   {"/1/x", "\\1\\x"},
                                                   {"", ""}}) {
    EXPECT_EQ(cygpathToWindows(c.in), c.want) << c.in;
  }
  // The environment is passed in as a function, so the Windows rules can be tested on other
  // platforms.
  auto env = [](std::string_view k) -> std::optional<std::string> {
    if (k == "LOCALAPPDATA") return std::string("L");
    return std::nullopt;
  };
  // The order matters here: the folder under LOCALAPPDATA comes before the one under the home
  // directory.
  EXPECT_EQ(gpgHomeDirsWindows(env, std::string("H")), (std::vector<std::string>{"L\\gnupg", "H\\.gnupg"}));
}

TEST(CardListing, OnlyKeysWhoseStubsNameOurSerial) {
  const std::string serial = "D2760001240102000000000000000000";
  // In GnuPG's colon listing, field 15 of a key record holds the card's serial number, or "+" for
  // a secret key kept on disk. The fpr record that follows gives that key's fingerprint in field
  // 10.
  const std::string listing =
      "sec:u:255:22:AAAA:0:::u:::scESC:::+:::23::0:\n"
      "fpr:::::::::OWNFPR:\n"
      "sec:u:2048:1:BBBB:0:::u:::scESC:::" + serial + ":::23::0:\n"
      "fpr:::::::::CARDFPR:\n"
      "ssb:u:2048:1:CCCC:0::::::e:::" + serial + ":::23:\n"
      "fpr:::::::::SUBFPR:\n"
      "sec:u:2048:1:DDDD:0:::u:::scESC:::D2760001240102000000000000000099:::23::0:\n"
      "fpr:::::::::OTHERCARD:\n";
  // SUBFPR is left out although its record carries our serial, because it belongs to a subkey
  // (ssb) and not to a primary key (sec).
  EXPECT_EQ(cardKeyFingerprints(listing, serial), (std::vector<std::string>{"CARDFPR"}));
  EXPECT_TRUE(cardKeyFingerprints(listing, "").empty());
  // The status line has the serial in lower case. It comes back in upper case, the form in which
  // the key listing above writes it.
  EXPECT_EQ(cardSerialFromStatus("Reader:Tolvane:AID:d2760001240102000000000000000000:openpgp-card\n"),
            "D2760001240102000000000000000000");
  EXPECT_EQ(cardSerialFromStatus("no card\n"), "");
}

// A GnuPG tool that is not installed is a missing file by what the error is,
// in the words it always had.
TEST(RunToolCmd, AMissingToolIsNotFound) {
  auto r = runToolCmd(ToolCmd{"tolvane-no-such-tool", {}, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "tolvane-no-such-tool: executable file not found in $PATH");
  EXPECT_TRUE(r.error().Is(base::ErrNotExist));
}

}  // namespace
}  // namespace tolvane::drivers::gpg
