// Signing in place as a user meets it: a signal in the middle of a large
// signing, links and modes of the target, and several signings of one file at
// once. The built program runs in a temporary home with a file keyring; pdfsig
// counts the signatures.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <dirent.h>
#include <gtest/gtest.h>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "pe_fixtures.h"
#include "support/pki.h"
#include "support/support.h"
#include "support/testkeys.h"

// start() copies the caller's environment from here; POSIX leaves this declaration to the program.
extern char** environ;

namespace tolvane {
namespace {

using testing::RunResult;

std::string program() { return testing::BuiltProgram("src/cmd/tolvane/tolvane"); }

// Sorted, since readdir promises no order and the tests compare with exact lists. Names with a
// leading dot are kept, because the signer's temporary file has one. A folder that cannot be
// opened gives an empty list.
std::vector<std::string> folderNames(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

class CliSignReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.File("home");
    keys = tmp.File("keys");
    // Kept apart from home and keys, so a listing of this folder shows only what signing left
    // there.
    work = tmp.File("work");
    ASSERT_TRUE(base::MkdirAll(home + "/keyrings", 0700));
    ASSERT_TRUE(base::MkdirAll(keys, 0700));
    ASSERT_TRUE(base::MkdirAll(work, 0755));
    testing::WriteText(home + "/keyrings/k.json",
                       "{\n  \"name\": \"k\",\n  \"type\": \"file\",\n  \"path\": \"" + keys + "\"\n}", 0600);
    testing::IssueOptions ro;
    ro.cn = "Replace Test Root";
    ro.ca = true;
    ca = testing::IssueCert(ro);
    testing::IssueOptions o;
    o.cn = "Replace Test Signer";
    o.eku = "codeSigning";
    o.keyKind = "P-256";
    auto kc = testing::IssueCert(o, &ca);
    testing::WriteText(keys + "/ec.pem",
                       testing::KeyPEM(kc.key.get()) + testing::CertPEM(kc.cert.get()) + testing::CertPEM(ca.cert.get()),
                       0600);
  }

  // Shared by tolvane() and start(), so waited and unwaited runs see the same settings. An entry
  // without a value means that the variable must be absent, not empty.
  std::map<std::string, std::optional<std::string>> env() {
    std::map<std::string, std::optional<std::string>> e;
    e["TOLVANE_HOME"] = home;
    e["HOME"] = tmp.path();
    e["XDG_CONFIG_HOME"] = tmp.File("xdg");
    e["TOLVANE_REGISTRY_HKCU"] = tmp.File("hkcu.json");
    e["NO_COLOR"] = "1";
    for (const char* v : {"TOLVANE_KEYRING", "TOLVANE_INTERACTIVE", "HTTPS_PROXY", "https_proxy"}) e[v] = std::nullopt;
    return e;
  }

  RunResult tolvane(std::vector<std::string> args) {
    args.insert(args.begin(), program());
    testing::RunOptions o;
    o.Timeout = std::chrono::seconds(120);
    o.Env = env();
    return testing::Run(args, o);
  }

  // Starts tolvane without waiting; standard streams go to /dev/null.
  pid_t start(std::vector<std::string> args) {
    args.insert(args.begin(), program());
    std::vector<std::string> envs;
    // Inherited variables that want names are left out first, then those with a value are added.
    // No name from want can occur twice this way, and one without a value disappears: an inherited
    // HTTPS_PROXY is skipped here and not put back below.
    auto want = env();
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string k = kv.substr(0, kv.find('='));
      if (!want.count(k)) envs.push_back(kv);
    }
    for (const auto& [k, v] : want) {
      if (v) envs.push_back(k + "=" + *v);
    }
    // These arrays point into the strings of args and envs, so both vectors must be complete by
    // now; a later push_back could move the strings and leave the pointers dangling. A null
    // pointer ends each array.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] has to be a path. It returns an error number,
    // with 0 for success.
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The caller has to pass the pid to waitExit(), which reaps the child.
    return pid;
  }

  // Reports death by a signal as 128 plus its number, as shells do. A program killed by SIGINT (2)
  // gives 130, which cannot be mistaken for one that caught the signal and exited with its own
  // code.
  static int waitExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string writePE(const std::string& path, off_t extendTo = 0) {
    testing::PELayout l;
    l.length = 0x1000;
    EXPECT_TRUE(base::WriteFile(path, testing::MakePE(l)));
    // truncate lengthens the file with zeros that need no disk blocks where the file system
    // supports holes. With extendTo at 0 the file stays as MakePE built it.
    if (extendTo > 0) {
      EXPECT_EQ(::truncate(path.c_str(), extendTo), 0);
    }
    return path;
  }

  std::string writePDF(const std::string& path) {
    std::string gs = testing::RequireProgram("gs", "ghostscript");
    auto r = testing::Run({gs, "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-sOutputFile=" + path, "-c",
                           "/Helvetica findfont 20 scalefont setfont 72 720 moveto (One page) show showpage"});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    return path;
  }

  // Asks the program's own inspect command. The answer is also false when the output is not JSON,
  // so tests that expect false check other things about the file as well.
  bool signedPE(const std::string& path) {
    auto r = tolvane({"inspect", path, "--json"});
    auto j = base::ParseJSON(r.Stdout);
    return j && (*j)["data"]["signed"] == true;
  }

  testing::TempDir tmp;
  std::string home, keys, work;
  testing::KeyCert ca;
};

TEST_F(CliSignReplace, SignalDuringSignLeavesNoTemporaryAndEndsCancelled) {
  // With --json a thread stands ready to print the envelope; without, the
  // handler itself removes the temporary.
  for (const bool json : {true, false}) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string(strsignal(sig)) + (json ? ", --json" : ""));
      // A folder for each of the six runs, such as sig2j for SIGINT with --json and sig2 without,
      // so a listing cannot show leftovers of another run.
      const std::string dir = work + "/sig" + std::to_string(sig) + (json ? "j" : "");
      ASSERT_TRUE(base::MkdirAll(dir, 0755));
      // Sparse, so the disk holds little while the signer still reads 2 GiB.
      const std::string big = writePE(dir + "/big.exe", off_t(2) << 30);
      // The baseline for the checks after the signal: replacing the file would change its inode,
      // and writing into it would change its size or modification time.
      struct stat before {};
      ASSERT_EQ(::stat(big.c_str(), &before), 0);
      std::vector<std::string> args = {"sign", big, "--keyring", "k", "--key", "ec"};
      if (json) args.push_back("--json");
      // tolvane() would wait for the end; the signal has to arrive while the program runs.
      pid_t pid = start(args);
      ASSERT_GT(pid, 0);
      // The event: the temporary file beside the target.
      bool seen = false;
      // Yields instead of sleeping, so the signal goes out soon after the temporary file appears
      // and while the large input is still being worked on. The deadline keeps a run without such
      // a file from looping forever.
      for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
           !seen && std::chrono::steady_clock::now() < until;) {
        for (const std::string& n : folderNames(dir)) seen = seen || n.starts_with(".big.exe.tmp");
        if (!seen) std::this_thread::yield();
      }
      ASSERT_TRUE(seen) << "no temporary file appeared";
      // The pid still belongs to this child even if it has ended, because it is not reaped until
      // waitExit(). A signing that finished first would show as exit code 0 below.
      ASSERT_EQ(::kill(pid, sig), 0);
      // 7 is CANCELLED in the exit codes that the schema command lists. A program that died of the
      // signal would give 130, 143 or 129 here.
      EXPECT_EQ(waitExit(pid), 7);
      EXPECT_EQ(folderNames(dir), std::vector<std::string>{"big.exe"});
      struct stat after {};
      ASSERT_EQ(::stat(big.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_size, before.st_size);
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      // Removes the 2 GiB file before the next run makes its own.
      ASSERT_EQ(::unlink(big.c_str()), 0);
    }
  }
}

TEST_F(CliSignReplace, SymlinkTargetIsSignedInItsOwnFolder) {
  ASSERT_TRUE(base::MkdirAll(work + "/real", 0755));
  ASSERT_TRUE(base::MkdirAll(work + "/links", 0755));
  const std::string real = writePE(work + "/real/app.exe");
  // A relative target is resolved from the link's folder, so this one leads from links to
  // real/app.exe.
  ASSERT_EQ(::symlink("../real/app.exe", (work + "/links/app.exe").c_str()), 0);
  auto r = tolvane({"sign", work + "/links/app.exe", "--keyring", "k", "--key", "ec"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report the file behind it.
  ASSERT_EQ(::lstat((work + "/links/app.exe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
  EXPECT_TRUE(signedPE(real));
  // Both folders are listed, since a temporary file could be left beside the link or beside the
  // real file.
  EXPECT_EQ(folderNames(work + "/links"), std::vector<std::string>{"app.exe"});
  EXPECT_EQ(folderNames(work + "/real"), std::vector<std::string>{"app.exe"});

  // --output onto a link writes the file it names, also one not there yet.
  const std::string src = writePE(work + "/src.exe");
  // real/out.exe does not exist yet, so the link dangles until the signing creates its target.
  ASSERT_EQ(::symlink("real/out.exe", (work + "/out.exe").c_str()), 0);
  r = tolvane({"sign", src, "--output", work + "/out.exe", "--keyring", "k", "--key", "ec"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  ASSERT_EQ(::lstat((work + "/out.exe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_TRUE(signedPE(work + "/real/out.exe"));
  EXPECT_FALSE(signedPE(src));
}

// Putting a new file in place of a.exe would leave b.exe with the old content and part the two
// names. The inode, the link count of 2 and the unsigned state show that nothing was replaced.
TEST_F(CliSignReplace, HardLinkedTargetIsRefusedAndKept) {
  const std::string a = writePE(work + "/a.exe");
  ASSERT_EQ(::link(a.c_str(), (work + "/b.exe").c_str()), 0);
  struct stat before {};
  ASSERT_EQ(::stat(a.c_str(), &before), 0);
  auto r = tolvane({"sign", a, "--keyring", "k", "--key", "ec"});
  EXPECT_NE(r.ExitCode, 0);
  // The exit code alone would also fit an unrelated failure, so the reason is checked too.
  EXPECT_NE(r.Stderr.find("more than one hard link"), std::string::npos) << r.Stderr;
  struct stat after {};
  ASSERT_EQ(::stat(a.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_FALSE(signedPE(a));
  EXPECT_EQ(folderNames(work), (std::vector<std::string>{"a.exe", "b.exe"}));
}

TEST_F(CliSignReplace, InPlaceKeepsModeAndNewOutputGetsTheFormatsMode) {
  for (mode_t mode : {mode_t(0600), mode_t(0755), mode_t(0640)}) {
    SCOPED_TRACE(mode);
    // The mode appears in decimal: 0600, 0755 and 0640 give m384.exe, m493.exe and m416.exe.
    const std::string p = writePE(work + "/m" + std::to_string(mode) + ".exe");
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    auto r = tolvane({"sign", p, "--keyring", "k", "--key", "ec"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with the setuid, setgid and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_TRUE(signedPE(p));
  }
  const std::string src = writePE(work + "/src.exe");
  // Differs from the 0644 expected of the output, so a mode copied from the source would be
  // noticed.
  ASSERT_EQ(::chmod(src.c_str(), 0600), 0);
  auto r = tolvane({"sign", src, "--output", work + "/new.exe", "--keyring", "k", "--key", "ec"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  struct stat st {};
  ASSERT_EQ(::stat((work + "/new.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(CliSignReplace, ConcurrentForcedSignsOfOnePDFAllLand) {
  std::string pdfsig = testing::RequireProgram("pdfsig", "poppler-utils");
  const std::string pdf = writePDF(work + "/doc.pdf");
  constexpr int kSigners = 8;
  std::vector<pid_t> pids;
  // All are started before the first wait, so they compete for the same file. One that signed an
  // outdated copy and then replaced the file would wipe out another's signature.
  for (int i = 0; i < kSigners; ++i) pids.push_back(start({"sign", pdf, "--keyring", "k", "--key", "ec", "--force"}));
  for (pid_t p : pids) EXPECT_EQ(waitExit(p), 0);
  auto r = testing::Run({pdfsig, pdf});
  size_t count = 0;
  for (const std::string& line : base::Split(r.Stdout, "\n")) {
    // pdfsig heads its report on a signature with such a line. Eight exit codes of 0 would not
    // reveal a lost signature; a count below eight does.
    if (line.starts_with("Signature #")) ++count;
  }
  EXPECT_EQ(count, static_cast<size_t>(kSigners)) << r.Stdout << r.Stderr;
  EXPECT_EQ(folderNames(work), std::vector<std::string>{"doc.pdf"});
}

}  // namespace
}  // namespace tolvane
