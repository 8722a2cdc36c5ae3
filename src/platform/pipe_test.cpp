/*
 * Exercises the pipe code against real sockets, folders and processes. Tests that go through pipe
 * names use PipeHome, which points XDG_RUNTIME_DIR at a temporary folder, so they neither meet a
 * running daemon nor each other. Waiting is tested with a second thread and measured times, whose
 * lower bounds show that a call did wait. Tests that need a second uid skip themselves unless run
 * as root.
 */
#include "platform/pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;
using tolvane::testing::StatusIs;

namespace tolvane::platform {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using tolvane::testing::ScopedEnv;
using tolvane::testing::TempDir;

// A pipe folder of our own for each test.
struct PipeHome {
  // `tmp` has to come before `env`, whose initialiser reads tmp.path(); members are initialised in
  // order of declaration.
  TempDir tmp;
  ScopedEnv env{"XDG_RUNTIME_DIR", tmp.path()};
};

// Bypasses PipeListener, so no lock file is taken and closing the descriptor leaves the socket
// file behind, as a dead server would.
int rawSocket(const std::string& path, bool bindIt, int backlog = SOMAXCONN) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (bindIt) {
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd, backlog), 0);
  }
  return fd;
}

TEST(PipeFileName, StripsPrefixAndRefusesBadNames) {
  struct Case {
    std::string in, want;  // want empty: refused
  };
  for (const Case& c : std::initializer_list<Case>{
           {"\\\\.\\pipe\\tolvane-ksp-S-1-22-1-1000", "tolvane-ksp-S-1-22-1-1000"},
           {"tolvane-pkcs11-S-1-22-1-0-0123456789abcdef", "tolvane-pkcs11-S-1-22-1-0-0123456789abcdef"},
           {"\\\\.\\pipe\\", ""},
           {"", ""},
           {".", ""},
           {"..", ""},
           {"\\\\.\\pipe\\..", ""},
           {"a/b", ""},
           {"../x", ""},
           {std::string("a\0b", 3), ""},
           {std::string(65, 'x'), ""},
       }) {
    // The last case is 65 characters, one over the limit. The NUL case is built with an explicit
    // length, since a plain literal would end at "a".
    auto got = PipeFileName(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      ASSERT_THAT(got, IsOk()) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(PipeDirPath, RuntimeDirElseTmpPerUser) {
  {
    ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/1234");
    EXPECT_EQ(PipeDirPath(), "/run/user/1234/tolvane");
  }
  // nullopt stands for the variable being unset, which sends PipeDirPath to its /tmp branch.
  ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(PipeDirPath(), "/tmp/tolvane-" + std::to_string(geteuid()));
}

TEST(CheckPipeDir, OnlyOwnFolderWithoutGroupOrOtherAccess) {
  TempDir tmp;
  struct Case {
    mode_t mode;
    bool ok;
  };
  for (const Case& c : std::initializer_list<Case>{
           {0700, true}, {0777, false}, {0770, false}, {0707, false}, {0750, false}, {0701, false}}) {
    // to_string writes the mode in decimal, so 0700 gives the folder "d448", which the symbolic
    // link further down points to.
    std::string d = tmp.File("d" + std::to_string(c.mode));
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask, so chmod sets the exact bits under test.
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    auto st = CheckPipeDir(d);
    EXPECT_EQ(st.has_value(), c.ok) << std::oct << c.mode;
    if (!c.ok && !st) {
      EXPECT_TRUE(st.error().Is(ErrUnsafePipeDir));
      EXPECT_THAT(st, StatusIs(::testing::_, ::testing::HasSubstr("chmod 700")));
    }
  }
  // A symbolic link to a good folder and a plain file are refused too.
  ASSERT_EQ(::symlink(tmp.File("d448").c_str(), tmp.File("link").c_str()), 0);
  // The target passes the check on its own, so this failure can only come from the link.
  EXPECT_TRUE(CheckPipeDir(tmp.File("link")).error().Is(ErrUnsafePipeDir));
  tolvane::testing::WriteText(tmp.File("file"), "x", 0600);
  EXPECT_TRUE(CheckPipeDir(tmp.File("file")).error().Is(ErrUnsafePipeDir));
  EXPECT_FALSE(CheckPipeDir(tmp.File("missing")).has_value());
}

TEST(CheckPipeDir, RefusesFolderOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir tmp;
  std::string d = tmp.File("theirs");
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  // The mode stays 0700, so the owner test alone has to refuse the folder.
  ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  auto st = CheckPipeDir(d);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrUnsafePipeDir));
  EXPECT_THAT(st, StatusIs(::testing::_, ::testing::HasSubstr("owned by uid 65534")));
}

TEST(PipeDir, CreatedPrivateAndRefusedWhenOpened) {
  PipeHome home;
  auto dir = PipeDir();
  ASSERT_THAT(dir, IsOk());
  EXPECT_EQ(*dir, home.tmp.File("tolvane"));
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Opens up a folder that was good a moment ago: Listen and DialPipe have to check it again and
  // not rely on the earlier result.
  ASSERT_EQ(::chmod(dir->c_str(), 0777), 0);
  auto l = PipeListener::Listen("p");
  ASSERT_FALSE(l.has_value());
  EXPECT_THAT(l, StatusIs(ErrUnsafePipeDir));
  auto c = DialPipe("p", 0ms);
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c, StatusIs(ErrUnsafePipeDir));
}

TEST(Pipe, RoundTripWithPeerCredentials) {
  PipeHome home;
  // Listens with the Windows prefix and dials without it below; both have to reach the same socket
  // file.
  auto l = PipeListener::Listen("\\\\.\\pipe\\tolvane-test");
  ASSERT_THAT(l, IsOk());
  EXPECT_EQ(l->Path(), home.tmp.File("tolvane/tolvane-test"));
  struct stat st {};
  ASSERT_EQ(::stat(l->Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto server = std::async(std::launch::async, [&]() -> std::string {
    auto c = l->Accept(5000ms);
    if (!c) return "accept: " + c.error().Message();
    // Client and server are threads of one process, so each end sees this process as its peer.
    if (c->PeerPid() != getpid() || c->PeerUid() != geteuid()) return "wrong peer";
    auto line = c->ReadLine(1024);
    if (!line) return "readline: " + line.error().Message();
    if (auto w = c->Write("pong:" + *line + "\n"); !w) return "write";
    return "ok";
  });
  auto c = DialPipe("tolvane-test", 2000ms);
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(c->PeerPid(), getpid());
  EXPECT_EQ(c->PeerUid(), geteuid());
  ASSERT_TRUE(c->Write("{\"op\":\"ping\"}\n").has_value());
  auto reply = c->ReadLine(1024);
  ASSERT_THAT(reply, IsOk());
  EXPECT_EQ(*reply, "pong:{\"op\":\"ping\"}");
  // get() waits until the server lambda has returned and its connection is closed, so the next
  // ReadLine finds a clean end with nothing pending.
  EXPECT_EQ(server.get(), "ok");
  EXPECT_TRUE(c->ReadLine(1024).error().Is(ErrPipeEOF));
}

TEST(Pipe, OneServerPerNameAndStaleSocketReplaced) {
  PipeHome home;
  std::string path;
  {
    auto first = PipeListener::Listen("one");
    ASSERT_THAT(first, IsOk());
    path = first->Path();
    // Comes from the same process as `first`, so the lock has to exclude a second holder within
    // one process too; a lock owned by the process as a whole would let this through.
    auto second = PipeListener::Listen("one");
    ASSERT_FALSE(second.has_value());
    EXPECT_THAT(second, StatusIs(ErrPipeInUse));
  }
  // `first` has gone out of scope, and its destructor has to have removed the file.
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "socket left behind";

  // A server that died without removing its socket.
  ::close(rawSocket(path, true));
  ASSERT_EQ(::access(path.c_str(), F_OK), 0);
  auto again = PipeListener::Listen("one");
  ASSERT_THAT(again, IsOk());
  // Connects without an Accept: the kernel completes the connection once it is in the listen
  // queue.
  auto c = DialPipe("one", 1000ms);
  EXPECT_TRUE(c.has_value());
}

TEST(DialPipe, WaitsUntilTheServerAppears) {
  PipeHome home;
  auto start = SteadyClock::now();
  // Starts before the server exists, so its first attempts fail as not found and are retried every
  // 20 ms.
  auto client = std::async(std::launch::async, [] { return DialPipe("late", 5000ms); });
  std::this_thread::sleep_for(200ms);
  auto l = PipeListener::Listen("late");
  ASSERT_THAT(l, IsOk());
  auto s = l->Accept(5000ms);
  ASSERT_THAT(s, IsOk());
  auto c = client.get();
  ASSERT_THAT(c, IsOk());
  EXPECT_GE(SteadyClock::now() - start, 200ms);
}

TEST(DialPipe, GivesUpWithNotFound) {
  PipeHome home;
  auto start = SteadyClock::now();
  auto c = DialPipe("nobody-home", 150ms);
  auto took = SteadyClock::now() - start;
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c, StatusIs(ErrPipeNotFound));
  // The lower bound shows that the full timeout was used; the upper one is generous, to allow for
  // a slow machine.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2000ms);
}

TEST(DialPath, WaitsWhileThePipeIsBusy) {
  TempDir tmp;
  std::string path = tmp.File("busy");
  // A server with no free slot: a backlog of one, already taken.
  int srv = rawSocket(path, true, 0);
  std::vector<int> queued;
  // Fills the queue until connect answers EAGAIN rather than counting on an exact capacity. The
  // sockets are non-blocking, as a blocking connect would hang on the full queue.
  for (int i = 0; i < 8; i++) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_FALSE(queued.empty());

  // A refused attempt leaves nothing in the queue, so the count in `queued` still holds for the
  // acceptor.
  auto quick = DialPath(path, 100ms);
  ASSERT_FALSE(quick.has_value());
  EXPECT_THAT(quick, StatusIs(ErrPipeBusy));

  auto start = SteadyClock::now();
  auto acceptor = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(300ms);
    std::vector<int> accepted;
    // One accept more than `queued` holds: the waiting connections come first, then the one
    // DialPath makes once a slot is free.
    for (size_t i = 0; i <= queued.size(); i++) accepted.push_back(::accept(srv, nullptr, nullptr));
    return accepted;
  });
  auto c = DialPath(path, 5000ms);
  ASSERT_THAT(c, IsOk());
  // The acceptor sleeps 300 ms before freeing a slot; 250 leaves some slack for timing.
  EXPECT_GE(SteadyClock::now() - start, 250ms);
  for (int fd : acceptor.get()) ::close(fd);
  for (int fd : queued) ::close(fd);
  ::close(srv);
}

TEST(PipeListener, RefusesClientOfAnotherUid) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);  // let the other uid reach the socket
  auto l = PipeListener::ListenAt(tmp.File("s"));
  ASSERT_THAT(l, IsOk());
  // ListenAt set the file to 0600, and connecting needs write permission on it. Opening it lets
  // the client get as far as Accept's uid check.
  ASSERT_EQ(::chmod(l->Path().c_str(), 0777), 0);
  std::string path = l->Path();
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: after setuid the process may no longer change it. The exit codes tell
    // the failures apart: 2 for the ids, 3 for connect, 4 for a read that was not a plain end of
    // stream.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) ::_exit(3);
    char b;
    // The server must hang up without a word.
    ::_exit(::read(fd, &b, 1) == 0 ? 0 : 4);
  }
  auto c = l->Accept(5000ms);
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c, StatusIs(ErrPipeClientRefused));
  EXPECT_THAT(c, StatusIs(::testing::_, ::testing::HasSubstr("uid 65534")));
  // The child exits with 0 only if its read returned 0, which shows that the server closed without
  // sending anything.
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PipeListener, ShutdownAndTimeoutEndAccept) {
  PipeHome home;
  auto l = PipeListener::Listen("quiet");
  ASSERT_THAT(l, IsOk());
  // An expired wait does not close the listener; the same one is used again below.
  auto t = l->Accept(50ms);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().Is(ErrPipeTimeout));

  auto waiting = std::async(std::launch::async, [&] { return l->Accept(); });
  // Gives the thread time to enter poll. Should it be slower, Accept finds the flag at its start
  // and the result is the same.
  std::this_thread::sleep_for(50ms);
  l->Shutdown();
  auto r = waiting.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrPipeClosed));
}

// A connected pair of PipeConns.
std::pair<PipeConn, PipeConn> connPair() {
  // Both ends belong to this process and need no path, listener or pipe folder.
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {std::move(*PipeConn::FromSocket(base::File(sv[0]))), std::move(*PipeConn::FromSocket(base::File(sv[1])))};
}

TEST(PipeConn, ReadLineSplitsCapsAndSeesEOF) {
  auto [a, b] = connPair();
  ASSERT_TRUE(a.Write("one\ntwo\nthree-is-long\npart").has_value());
  ASSERT_TRUE(a.CloseWrite().has_value());
  EXPECT_EQ(*b.ReadLine(8), "one");
  EXPECT_EQ(*b.ReadLine(8), "two");
  // With a limit of 8 the first read takes the 9 bytes "one", "two", their newlines and "t". This
  // call starts with "t" pending, reads 8 more and holds "three-is-", 9 bytes without a newline.
  auto big = b.ReadLine(8);
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().Is(ErrPipeLineTooLong));

  auto [e, f] = connPair();
  ASSERT_TRUE(e.Write("no cap\n").has_value());
  // The largest possible limit checks that the read size does not wrap to 0, which would look like
  // an end of stream.
  EXPECT_EQ(*f.ReadLine(SIZE_MAX), "no cap");

  auto [c, d] = connPair();
  ASSERT_TRUE(c.Write("part").has_value());
  ASSERT_TRUE(c.CloseWrite().has_value());
  auto partial = d.ReadLine(100);
  ASSERT_FALSE(partial.has_value());
  // A line cut off by the close still matches ErrPipeEOF; the word "unexpected" sets it apart from
  // a clean end.
  EXPECT_TRUE(partial.error().Is(ErrPipeEOF));
  EXPECT_NE(partial.error().Message().find("unexpected"), std::string::npos);
}

TEST(PipeConn, ReadFillsTheBufferAfterALine) {
  auto [a, b] = connPair();
  ASSERT_TRUE(a.Write("hdr\nABCDEFGH").has_value());
  // The 12 bytes fit one read of up to 17, so the eight letters are already pending when Read is
  // called and it must take them from there.
  EXPECT_EQ(*b.ReadLine(16), "hdr");
  uint8_t buf[8];
  ASSERT_TRUE(b.Read(buf).has_value());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 8), "ABCDEFGH");
  ASSERT_TRUE(a.Write("xy").has_value());
  ASSERT_TRUE(a.CloseWrite().has_value());
  // Two of eight bytes arrive before the close, so this is the part-way error. They are used up by
  // it, and the next Read meets the end at its first byte.
  auto short_ = b.Read(buf);
  ASSERT_FALSE(short_.has_value());
  EXPECT_TRUE(short_.error().Is(ErrPipeEOF));
  EXPECT_TRUE(b.Read(buf).error().Is(ErrPipeEOF));
}

TEST(PipeConn, ReadTimeout) {
  // `a` has to stay open although nothing uses it: once closed, `b` would see an end of stream
  // instead of a time-out.
  auto [a, b] = connPair();
  ASSERT_TRUE(b.SetTimeout(50ms).has_value());
  auto r = b.ReadLine(10);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, StatusIs(ErrPipeTimeout));
}

}  // namespace
}  // namespace tolvane::platform
