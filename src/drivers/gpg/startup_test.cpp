// The smart-card daemon mode from its arguments and scdaemon.conf to the
// conversation, over real file keyrings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/core/cli.h"
#include "drivers/gpg/gpg.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::StatusIs;

using tolvane::testing::IsOk;

namespace tolvane::drivers::gpg {
namespace {

// At namespace scope this is set up before the tests run and lasts until the program ends.
const tolvane::testing::ScopedHome kHome;

using tolvane::testing::TempDir;
using tolvane::testing::WriteText;

TEST(GnuPGHome, FromArguments) {
  // The variable is the fallback that shows through whenever the arguments give no home.
  tolvane::testing::ScopedEnv env("GNUPGHOME", "/default/gnupg");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Both spellings of the option work. The first one wins even when its value is empty, so
  // "--homedir=" gives "" and not "/b". A last "--homedir" with nothing after it is passed over,
  // and the environment decides.
  for (const Case& c : std::vector<Case>{
           {{"--multi-server", "--homedir", "D:\\gnupg"}, "D:\\gnupg"},
           {{"--homedir=D:\\gnupg"}, "D:\\gnupg"},
           {{"--homedir=", "--homedir", "/b"}, ""},
           {{"--multi-server"}, "/default/gnupg"},
           {{"--multi-server", "--homedir"}, "/default/gnupg"},
       }) {
    EXPECT_EQ(HomedirFromArgs(c.args), c.want) << base::JoinStrings(c.args, " ");
  }
  EXPECT_EQ(GnupgHome(), "/default/gnupg");
}

TEST(SCDConfFile, KeyringsAndHome) {
  TempDir dir;
  // Three entries should come out of these lines. The comment, the key without a value and the
  // longer key "tolvane-keyringx" give none. CRLF endings, upper case and indentation do no harm,
  // the space inside "second one" belongs to the name, and the last line counts without a newline.
  WriteText(dir.File("scdaemon.conf"),
            "# tolvane-keyring commented\r\n"
            "Tolvane-Keyring first\r\n"
            "tolvane-keyring\n"
            "   tolvane-keyring    second one  \n"
            "tolvane-keyringx third\n"
            "tolvane-home /h/one\n"
            "tolvane-home /h/two\n"
            "tolvane-keyring last");
  SCDConf c = ReadSCDConfAll(dir.path());
  EXPECT_EQ(c.Keyrings, (std::vector<std::string>{"first", "second one", "last"}));
  // Keyrings add up, but for the home the first line wins.
  EXPECT_EQ(c.ConfigHome, "/h/one");
  EXPECT_EQ(configKey("  # x"), "");
  EXPECT_EQ(configKey("SCDaemon-Program /x"), "scdaemon-program");
  // A missing file reads as an empty configuration, which the daemon then reports as having no
  // keyring.
  EXPECT_TRUE(ReadSCDConfAll(dir.File("missing")).Keyrings.empty());
  // A line of 64 KiB ends reading: nothing is read from such a file.
  WriteText(dir.File("scdaemon.conf"), "tolvane-keyring a\n" + std::string(64 * 1024, 'x') + "\n");
  EXPECT_TRUE(ReadSCDConfAll(dir.path()).Keyrings.empty());
}

// A configuration home with a file keyring "b" holding one RSA key.
struct Fixture {
  // Three separate folders: gnupg holds scdaemon.conf, home is what tolvane-home points to, and
  // keys is the folder named in the keyring's JSON.
  TempDir gnupg, home, keys;
  Fixture() {
    EXPECT_TRUE(base::MkdirAll(home.File("keyrings"), 0700));
    WriteText(home.File("keyrings/b.json"), "{\"name\":\"b\",\"type\":\"file\",\"path\":\"" + keys.path() + "\"}",
              0600);
    // No key size is given, so openssl uses its default of 2048 bits. The rsa2048 expected in the
    // conversation below rests on that.
    auto r = tolvane::testing::Run({"openssl", "genpkey", "-algorithm", "RSA", "-out", keys.File("signer.pem")});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  }
  void conf(const std::string& text) { WriteText(gnupg.File("scdaemon.conf"), text); }
  std::vector<std::string> args() const { return {"--multi-server", "--homedir", gnupg.path()}; }
};

// Runs the daemon from start to end over memory: input is what the client sends, the return value
// is what the daemon wrote, and its final status goes to st.
std::string converse(const std::vector<std::string>& args, const std::string& input, base::Status* st) {
  size_t pos = 0;
  std::string out;
  *st = runSCDaemon(
      args,
      [&](std::span<uint8_t> buf) -> base::Result<size_t> {
        // pos never passes input.size(), so the subtraction cannot wrap. Once the input is used up
        // n is 0, which tells the daemon that the input has ended.
        size_t n = std::min(buf.size(), input.size() - pos);
        std::memcpy(buf.data(), input.data() + pos, n);
        pos += n;
        return n;
      },
      [&](base::ByteSpan b) -> base::Status {
        out.append(base::AsText(b));
        return {};
      });
  return out;
}

TEST(SCDaemonStartup, ServesTheKeyringsThatOpen) {
  Fixture s;
  // Keyring a has no file in this home. It is skipped and b is still served.
  s.conf("tolvane-keyring a\ntolvane-keyring b\ntolvane-home " + s.home.path() + "\n");
  base::Status st;
  std::string out = converse(s.args(), "SERIALNO\nGETATTR KEY-ATTR\nBYE\n", &st);
  ASSERT_THAT(st, IsOk());
  // The serial is computed from b alone, so a keyring that failed to load does not change the
  // card's identity. The single RSA key is reported for both slot 1 and slot 2.
  EXPECT_EQ(out, "OK tolvane scdaemon ready\nS SERIALNO " + cardSerial({"b"}) +
                     "\nOK\nS KEY-ATTR 1 1 rsa2048\nS KEY-ATTR 2 1 rsa2048\nOK\nOK closing connection\n");
}

TEST(SCDaemonStartup, Refusals) {
  Fixture s;
  base::Status st;
  // No scdaemon.conf has been written yet, so this is the missing-file case.
  std::string out = converse(s.args(), "", &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "scdaemon: no keyring configured (missing tolvane-keyring in scdaemon.conf)");
  EXPECT_EQ(out, "");  // nothing before a greeting

  // Neither name has a file in the home. Both are skipped, and with no entry left the daemon
  // refuses before it is built.
  s.conf("tolvane-keyring a\ntolvane-keyring c\ntolvane-home " + s.home.path() + "\n");
  out = converse(s.args(), "", &st);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "scdaemon: no keyrings could be opened");
  EXPECT_EQ(out, "");

  // Keyring b would load, so the refusal can only come from the folder, which is now writable by
  // everyone.
  ASSERT_EQ(::chmod(s.home.path().c_str(), 0777), 0);
  s.conf("tolvane-keyring b\ntolvane-home " + s.home.path() + "\n");
  out = converse(s.args(), "", &st);
  ::chmod(s.home.path().c_str(), 0700);
  ASSERT_FALSE(st);
  EXPECT_THAT(st, StatusIs(::testing::_, ::testing::StartsWith("scdaemon: ")));
  // The usage code must survive the "scdaemon: " prefix, so it is looked up in the error and not
  // in its text.
  const cli::CodedError* coded = cli::asCoded(st.error());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->Code, cli::kCodeUsage);
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace tolvane::drivers::gpg
