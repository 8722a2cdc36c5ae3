// What the command line says when something fails, and the files it leaves:
// each error names a layer once, hints only say what would help, nothing but
// the error reaches standard error, and a detached signature is a file to ship.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "base/file.h"
#include "cli_keyring_fixtures.h"
#include "support/support.h"
#include "support/tsa.h"

namespace tolvane::clitest {
namespace {

// A port on 127.0.0.1 that refuses connections for as long as this lives: the
// socket holds the port bound but never listens.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A layer's name said twice in a row ("cms: timestamp: timestamp: ").
bool repeatsAPrefix(const std::string& text) {
  static const std::regex twice(R"(\b([a-z][a-z0-9]*): (?:[^:\n]+: )?\1: )");
  return std::regex_search(text, twice);
}

class CliMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(h.Run({"keyring", "add", "--type", "file", "--path", h.File("keys"), "ring"}).ExitCode, 0);
    ASSERT_EQ(h.Run({"generate", "--algorithm", "ECDSA P-256", "--label", "k"}).ExitCode, 0);
  }
  Home h;
};

TEST_F(CliMessages, MissingValuesGetNoHintThatYesWouldHelp) {
  ASSERT_TRUE(base::WriteFile(h.File("s.ps1"), std::string("Write-Host hi\r\n")));
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"sign"}, "missing required flag(s): File, Key (run in a terminal, or pass them as flags)"},
           {{"sign", h.File("s.ps1")}, "missing required flag(s): Key (run in a terminal"},
           {{"sign", h.File("s.ps1"), "--yes"}, "missing required flag(s): Key\n"},
       }) {
    RunResult r = h.Run(c.args);
    EXPECT_EQ(r.ExitCode, 2) << r.Stderr;
    EXPECT_TRUE(contains(r.Stderr, c.message)) << r.Stderr;
    EXPECT_FALSE(contains(r.Stderr, "--yes\n")) << r.Stderr;
  }
  // --json never prompts, at a terminal or not: no "run in a terminal".
  RunResult r;
  base::Json env = h.RunJSON({"sign", h.File("s.ps1")}, &r);
  EXPECT_EQ(r.ExitCode, 2) << r.Stderr;
  EXPECT_EQ(env["error"]["message"], "missing required flag(s): Key (--json never prompts: pass them as flags)")
      << env.dump();

  // The trust notice concerns TLS: a command that makes no connection is quiet.
  r = h.Run({"keyring"}, "", {{"SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"}});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_FALSE(contains(r.Stderr, "SSL_CERT_FILE")) << r.Stderr;

  // Where --yes is what is missing, the hint stays.
  r = h.Run({"keyring", "rm", "ring"});
  EXPECT_EQ(r.ExitCode, 8) << r.Stderr;
  EXPECT_TRUE(contains(r.Stderr, "tolvane keyring rm ... --yes")) << r.Stderr;
}

TEST_F(CliMessages, EachLayerIsNamedOnceAndOnlyTheErrorReachesStandardError) {
  tolvane::testing::TimestampAuthority tsa{h.File("tsa")};
  RefusingPort refusing;
  ASSERT_TRUE(base::WriteFile(h.File("s.ps1"), std::string("Write-Host hi\r\n")));
  ASSERT_EQ(h.Run({"keyring", "add", "--type", "zolhsm", "--host", refusing.HostPort(), "--auth-method", "apikey",
                   "--token", "k-1", "remote"})
                .ExitCode,
            0);
  struct Case {
    std::vector<std::string> args;
    std::string want;  // the error's text, from its first layer on
    bool checkRepeats;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"sign", h.File("s.ps1"), "--key", "k", "--keyring", "ring", "--timestamp", tsa.URL("error")},
            "powershell: build CMS: cms: timestamp: TSA returned status 500", true},
           {{"sign", h.File("s.ps1"), "--key", "k", "--keyring", "ring", "--timestamp",
             "http://" + refusing.HostPort() + "/"},
            "powershell: build CMS: cms: timestamp: TSA request: POST", true},
           // The provider's error keeps its own form; what matters here is
           // that no log record comes before it.
           {{"keys", "--keyring", "remote"}, "zolhsm: listObjects: ", false},
       }) {
    RunResult r = h.Run(c.args);
    EXPECT_NE(r.ExitCode, 0) << r.Stderr;
    EXPECT_TRUE(contains(r.Stderr, "Error: " + c.want)) << r.Stderr;
    if (c.checkRepeats) {
      EXPECT_FALSE(repeatsAPrefix(r.Stderr)) << r.Stderr;
    }
    EXPECT_FALSE(contains(r.Stderr, "level=")) << r.Stderr;
  }
}

TEST_F(CliMessages, DetachedSignatureIsReadableByAll) {
  ASSERT_TRUE(base::WriteFile(h.File("notes.txt"), std::string("release notes\n")));
  RunResult r = h.Run({"sign", h.File("notes.txt"), "--key", "k", "--format", "openpgp"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  struct stat st {};
  ASSERT_EQ(::stat(h.File("notes.txt.sig").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace tolvane::clitest
