// The pipe server check across real accounts: a pipe server started under another
// uid (setpriv as nobody) is refused by VerifyServer, and that server in turn refuses
// our client; the same user's server is accepted. The server is this test program
// itself, run again in server mode.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/file.h"
#include "internal/pipesec/pipesec.h"
#include "platform/pipe.h"
#include "platform/proc.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;

namespace {

using namespace std::chrono_literals;
namespace pipesec = tolvane::internal::pipesec;
namespace platform = tolvane::platform;

constexpr const char* kServeVar = "TOLVANE_TEST_PIPE_SERVE";

// Server mode: listen at the socket path in $TOLVANE_TEST_PIPE_SERVE, take one client,
// say on stdout what became of it, and end.
[[maybe_unused]] const bool serverMode = [] {
  const char* path = std::getenv(kServeVar);
  if (!path) return false;
  auto l = platform::PipeListener::ListenAt(path);
  if (!l) {
    std::printf("listen failed: %s\n", l.error().Message().c_str());
    std::_Exit(1);
  }
  ::chmod(path, 0777);  // the socket must be reachable by the other account's client
  std::printf("listening as uid %u\n", static_cast<unsigned>(geteuid()));
  std::fflush(stdout);
  auto c = l->Accept(10000ms);
  if (!c) {
    std::printf("accept: %s\n", c.error().Message().c_str());
  } else {
    std::printf("accepted uid %u\n", static_cast<unsigned>(c->PeerUid()));
    (void)c->Write("hello\n");
  }
  std::fflush(stdout);
  std::_Exit(0);
}();

std::string selfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

struct Server {
  platform::Child child;
  tolvane::base::File out;  // the server's stdout
  std::string Output() {
    (void)child.Wait();
    auto text = out.ReadAll();
    return text ? std::string(text->begin(), text->end()) : "";
  }
};

// Starts this program in server mode, under `prefix` (e.g. setpriv ...).
std::optional<Server> startServer(std::vector<std::string> prefix, const std::string& program,
                                  const std::string& socketPath) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  tolvane::base::File r(p[0]), w(p[1]);
  prefix.push_back(program);
  platform::Command cmd;
  cmd.Path = prefix[0];
  cmd.Args = prefix;
  std::vector<std::string> env = {std::string(kServeVar) + "=" + socketPath, "PATH=/usr/bin:/bin"};
  cmd.Env = env;
  cmd.Stdout = w.fd();
  cmd.Stderr = w.fd();
  auto child = platform::Start(cmd);
  if (!child) {
    ADD_FAILURE() << child.error().Message();
    return std::nullopt;
  }
  return Server{std::move(*child), std::move(r)};
}

// A folder both accounts can reach (the pipe folder proper admits only its owner),
// with a copy of this program that the other account may run wherever the build is.
// It lives in /tmp rather than $TMPDIR, which may be private.
struct SharedDir {
  std::string path;
  SharedDir() {
    std::string tmpl = "/tmp/tolvane-pipesec-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path = tmpl;
    EXPECT_EQ(::chmod(path.c_str(), 0777), 0);
    auto self = tolvane::base::ReadFile(selfExe());
    EXPECT_TRUE(self.has_value());
    EXPECT_TRUE(tolvane::base::WriteFile(Program(), *self, 0755).has_value());
  }
  ~SharedDir() { (void)tolvane::base::RemoveAll(path); }
  std::string Socket() const { return path + "/tolvane-ksp-test"; }
  std::string Program() const { return path + "/pipe-server"; }
};

TEST(VerifyServer, RefusesServerOfAnotherUser) {
  std::string setpriv = tolvane::testing::RequireProgram("setpriv", "util-linux");
  ASSERT_EQ(geteuid(), 0u) << "running a server as nobody needs root";
  SharedDir dir;
  auto server = startServer({setpriv, "--reuid", "nobody", "--regid", "nogroup", "--clear-groups"}, dir.Program(),
                            dir.Socket());
  ASSERT_TRUE(server.has_value());
  auto conn = platform::DialPath(dir.Socket(), 5000ms);
  ASSERT_THAT(conn, IsOk()) << "\nserver: " << server->Output();

  auto sid = pipesec::ConnServerSID(*conn);
  ASSERT_THAT(sid, IsOk());
  EXPECT_EQ(*sid, "S-1-22-1-65534");
  auto st = pipesec::VerifyServer(*conn);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "pipesec: server SID S-1-22-1-65534 is not the current user S-1-22-1-0");

  // The other account's listener refuses us just as well.
  std::string out = server->Output();
  EXPECT_NE(out.find("listening as uid 65534"), std::string::npos) << out;
  EXPECT_NE(out.find("pipe client refused: uid 0"), std::string::npos) << out;
}

TEST(VerifyServer, AcceptsServerOfTheSameUser) {
  SharedDir dir;
  auto server = startServer({}, dir.Program(), dir.Socket());
  ASSERT_TRUE(server.has_value());
  auto conn = platform::DialPath(dir.Socket(), 5000ms);
  ASSERT_THAT(conn, IsOk()) << "\nserver: " << server->Output();
  auto st = pipesec::VerifyServer(*conn);
  EXPECT_THAT(st, IsOk());
  EXPECT_EQ(*pipesec::ConnServerSID(*conn), *pipesec::CurrentUserSID());
  EXPECT_NE(conn->PeerPid(), getpid());
  auto line = conn->ReadLine(100);
  ASSERT_THAT(line, IsOk());
  EXPECT_EQ(*line, "hello");
  std::string out = server->Output();
  EXPECT_NE(out.find("accepted uid " + std::to_string(geteuid())), std::string::npos) << out;
}

}  // namespace
