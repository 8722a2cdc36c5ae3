// Installing the key storage provider as root, on temporary machine folders (the
// test build of the program, tolvane-machine-seam, takes them from
// TOLVANE_TEST_MACHINE_ROOT): the machine hive read as JSON, the library
// root-owned, the keyring's certificates bound in the file store, the self-test's
// signature verified by openssl, a sync after a key change, the library's users
// as fuser sees them, and a removal that leaves nothing. As another account the
// installation fails at once and writes nothing.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "drivers/ksp/ksp.h"
#include "platform/machine.h"
#include "platform/pipe.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
namespace ksp = tolvane::drivers::ksp;
namespace base = tolvane::base;
namespace platform = tolvane::platform;
using tolvane::testing::ReadText;
using tolvane::testing::RunResult;
using tolvane::testing::WriteText;

// Runs the built program through install, status, validate, sync and remove as a child process and
// judges it by what it leaves behind: the registry hive and the certificate stores as JSON, the
// copied library, and the answers of openssl and fuser. The suite set-up makes a small certificate
// hierarchy and a keyring K, and points this process and its children at the same temporary
// folders. The tests share those folders, so a test that installs also removes before it ends.
// With this variable set, the executable is instead a helper that keeps a library loaded.
constexpr const char* kDlopenVar = "TOLVANE_TEST_DLOPEN";

// Helper mode: load the library, say so, and wait to be killed.
[[maybe_unused]] const bool dlopenMode = [] {
  const char* path = std::getenv(kDlopenVar);
  if (!path) return false;
  void* h = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  // Either outcome is one line, so the parent's fgets gets an answer in both cases and can compare
  // it.
  std::printf("%s\n", h ? "loaded" : ::dlerror());
  // stdout is a pipe here and so is buffered; without the flush the helper would sleep with its
  // line unsent and the parent would wait for it without end.
  std::fflush(stdout);
  if (h) ::pause();
  std::_Exit(h ? 0 : 1);
}();

std::string selfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  // readlink writes no terminating zero, so the string is built from the returned length. A
  // failure gives an empty path.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

void mustOpenssl(std::vector<std::string> args) {
  // With the program's name put in front, args[1] is the openssl subcommand, which the failure
  // message names. The ASSERT ends this helper but not its caller.
  args.insert(args.begin(), "openssl");
  RunResult r = tolvane::testing::Run(args);
  ASSERT_EQ(r.ExitCode, 0) << args[1] << ": " << r.Stderr;
}

// Text that does not parse is recorded as a failure together with the text itself, and an empty
// value is returned so that the caller can go on.
base::Json parse(const std::string& text) {
  auto j = base::ParseJSON(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : base::Json();
}

class KspInstall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One missing program is enough to leave s null, and SetUp then skips the tests of this
    // fixture.
    for (auto [prog, pkg] : {std::pair{"openssl", "openssl"}, {"fuser", "psmisc"}, {"setpriv", "util-linux"}}) {
      if (tolvane::testing::RequireProgram(prog, pkg).empty()) return;
    }
    s = new Suite;
    // The recorded program must be one no other account can change: the build
    // tree when it is root's, else a copy in a folder of root's.
    std::string built = tolvane::testing::BuiltProgram("tests/integration/tolvane-machine-seam");
    s->program = built;
    // The copy keeps the test usable from a checkout that another account owns, where the program
    // would otherwise be rejected as the one to record. mkdtemp makes the folder with mode 0700,
    // hence the chmod after it.
    if (!ksp::checkRootOwnedPath(built)) {
      std::string tmpl = "/var/lib/tolvane-ksp-XXXXXX";
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      ::chmod(tmpl.c_str(), 0755);
      s->copyDir = tmpl;
      s->program = tmpl + "/tolvane";
      auto bytes = base::ReadFile(built);
      ASSERT_TRUE(bytes.has_value());
      ASSERT_TRUE(base::WriteFile(s->program, *bytes, 0755));
    }
    s->stub = tolvane::testing::BuiltProgram("tests/tlksp-stub/libtlksp.so");
    s->machine = s->work.File("machine");
    ::mkdir(s->machine.c_str(), 0755);
    // This process is given its machine folders here, and the program gets them from
    // TOLVANE_TEST_MACHINE_ROOT below. Both add "/etc" and "/lib" to the same root and must stay
    // in step, or the test would look in folders the program never wrote to.
    platform::SetMachineDirsForTest(s->machine + "/etc", s->machine + "/lib");
    for (const char* d : {"home", "cfg", "run", "ring", "pki"}) ::mkdir(s->work.File(d).c_str(), 0700);
    // Set in this process's own environment, so that the programs it runs inherit them and so does
    // a daemon they start.
    s->env.Set("TOLVANE_HOME", s->work.File("home"));
    s->env.Set("XDG_CONFIG_HOME", s->work.File("cfg"));
    s->env.Set("XDG_RUNTIME_DIR", s->work.File("run"));
    s->env.Set("TOLVANE_TEST_MACHINE_ROOT", s->machine);

    // A root, an intermediate and an RSA leaf with its chain; a self-signed P-256 key.
    std::string pki = s->work.File("pki");
    mustOpenssl({"req", "-x509", "-nodes", "-newkey", "rsa:2048", "-keyout", pki + "/root.key", "-out",
                 pki + "/root.pem", "-subj", "/CN=KSP Test Root", "-days", "30", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    // openssl x509 -req does not take over extensions from a request by default, so they are
    // supplied from files when the certificates are signed.
    WriteText(pki + "/ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    WriteText(pki + "/leaf.ext", "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n");
    mustOpenssl({"req", "-new", "-nodes", "-newkey", "rsa:2048", "-keyout", pki + "/inter.key", "-out",
                 pki + "/inter.csr", "-subj", "/CN=KSP Test Intermediate"});
    mustOpenssl({"x509", "-req", "-in", pki + "/inter.csr", "-CA", pki + "/root.pem", "-CAkey", pki + "/root.key",
                 "-CAcreateserial", "-out", pki + "/inter.pem", "-days", "30", "-extfile", pki + "/ca.ext"});
    mustOpenssl({"req", "-new", "-nodes", "-newkey", "rsa:2048", "-keyout", pki + "/rsa.key", "-out",
                 pki + "/rsa.csr", "-subj", "/CN=ksp-rsa"});
    mustOpenssl({"x509", "-req", "-in", pki + "/rsa.csr", "-CA", pki + "/inter.pem", "-CAkey", pki + "/inter.key",
                 "-CAcreateserial", "-out", pki + "/rsa.pem", "-days", "30", "-extfile", pki + "/leaf.ext"});
    mustOpenssl({"pkey", "-in", pki + "/rsa.key", "-pubout", "-out", pki + "/rsa.pub"});
    // The file holds the key, then its certificate, then the issuers up to the root. The installer
    // finds its issuers in this chain: the intermediate for the CA store and the root for the Root
    // store.
    WriteText(s->work.File("ring/rsa.pem"),
              ReadText(pki + "/rsa.key") + ReadText(pki + "/rsa.pem") + ReadText(pki + "/inter.pem") +
                  ReadText(pki + "/root.pem"),
              0600);
    // This certificate is self-signed and brings no issuer, so the keyring gives two certificates
    // to bind and two issuers to install.
    makeECKey("ec1");
    WriteText(s->work.File("home/keyrings.tmp"), "");
    ::mkdir(s->work.File("home/keyrings").c_str(), 0700);
    WriteText(s->work.File("home/keyrings/K.json"),
              "{\"name\":\"K\",\"type\":\"file\",\"path\":\"" + s->work.File("ring") + "\"}", 0600);
  }

  // The key and certificate are also kept under pki, so a certificate can still be compared after
  // its file has been taken out of the keyring.
  static void makeECKey(const std::string& name) {
    std::string pki = s->work.File("pki");
    mustOpenssl({"req", "-x509", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout",
                 pki + "/" + name + ".key", "-out", pki + "/" + name + ".pem", "-subj", "/CN=ksp-" + name, "-days",
                 "30"});
    WriteText(s->work.File("ring/" + name + ".pem"),
              ReadText(pki + "/" + name + ".key") + ReadText(pki + "/" + name + ".pem"), 0600);
  }

  static void TearDownTestSuite() {
    if (!s) return;
    // Stopped while the environment is still redirected, since the pipe is looked up through it.
    stopDaemon();
    platform::SetMachineDirsForTest("", "");
    // The copy lies outside the work folder, so nothing else removes it. The name is empty when
    // the build tree's program was used directly.
    if (!s->copyDir.empty()) (void)base::RemoveAll(s->copyDir);
    delete s;
    s = nullptr;
  }

  void SetUp() override {
    if (!s) GTEST_SKIP() << "a peer is missing";
  }

  static void stopDaemon() {
    auto c = platform::DialPipe(ksp::pipeName(), 0ms);
    // The pid must be above 0, because kill with 0 would signal this test's whole process group.
    // Nothing waits for the process to be gone.
    if (c && c->PeerPid() > 0) ::kill(c->PeerPid(), SIGKILL);
  }

  // The arguments are taken by value because the program's path is put in front of them.
  static RunResult tolvane(std::vector<std::string> args, tolvane::testing::RunOptions o = {}) {
    args.insert(args.begin(), s->program);
    return tolvane::testing::Run(args, o);
  }

  // The envelope's data of a --json run (one value, or the list of several).
  static base::Json data(const RunResult& r) {
    base::Json env = parse(r.Stdout);
    // A reply without data gives a null value here, not a failure.
    return env.contains("data") ? env["data"] : base::Json();
  }

  static base::Json hive() {
    std::string path = s->machine + "/etc/registry/HKLM.json";
    // No hive file counts as an empty hive, so the same comparison works before the first
    // installation.
    if (!base::PathExists(path)) return base::Json::object();
    return parse(ReadText(path))["keys"];
  }

  static std::vector<base::Json> store(const std::string& name) {
    std::string path = s->work.File("cfg/tolvane/certstores/" + name + ".json");
    // A store without a file counts as an empty one, so callers need not tell the two apart.
    if (!base::PathExists(path)) return {};
    auto j = parse(ReadText(path));
    return std::vector<base::Json>(j["certificates"].begin(), j["certificates"].end());
  }

  static std::string certDERBase64(const std::string& pemPath) {
    // The same temporary file is overwritten on each call; the result is a copy in base64, the
    // form in which the stores keep their "der" field.
    std::string der = s->work.File("tmp.der");
    RunResult r = tolvane::testing::Run({"openssl", "x509", "-in", pemPath, "-outform", "DER", "-out", der});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    auto b = base::ReadFile(der);
    return b ? base::Base64Encode(*b) : "";
  }

  struct Suite {
    tolvane::testing::TempDir work;
    // Declared after the work folder and so destroyed before it: the environment is restored while
    // the folder still exists.
    tolvane::testing::ScopedEnv env;
    std::string program, copyDir, stub, machine;
  };
  static Suite* s;
};

KspInstall::Suite* KspInstall::s = nullptr;

TEST_F(KspInstall, InstallStatusTestSyncUsersAndRemove) {
  const std::string providerKey = std::string(ksp::kProviderRegistryKey);

  // install: registration, library, bindings, issuers (roots only with --yes).
  RunResult in = tolvane({"--json", "--yes", "ksp", "install", "--keyring", "K", "--dll", s->stub});
  ASSERT_EQ(in.ExitCode, 0) << in.Stdout << in.Stderr;
  base::Json d = data(in);
  EXPECT_EQ(d["keyring"], "K");
  EXPECT_EQ(d["alreadyRegistered"], false);
  EXPECT_EQ(d["exposed"].size(), 2u);
  // The intermediate and the root. The root is among them because --yes was given.
  EXPECT_EQ(d["issuersInstalled"], 2);
  EXPECT_EQ(in.Stdout.find("Windows tools"), std::string::npos) << "nothing but the envelope under --json";

  base::Json keys = hive();
  // The keys are stored under their full path as one name, with backslashes inside it, so a subkey
  // is reached by adding to the string and not by going down a level.
  EXPECT_EQ(keys[providerKey]["TlDaemonExe"]["data"], s->program);
  EXPECT_EQ(keys[providerKey + "\\UM"]["Image"]["data"], "libtlksp.so");
  EXPECT_EQ(keys[providerKey + "\\UM\\00010001"]["Functions"]["data"], base::Json::parse(R"(["KEY_STORAGE"])"));
  EXPECT_EQ(keys[std::string(ksp::kProviderIndexKey)]["Providers"]["data"],
            base::Json::parse(R"(["Tolvane Key Storage Provider"])"));
  EXPECT_EQ(keys[std::string(ksp::kCSPRegistryKey)]["Image Path"]["data"], s->machine + "/lib/libtlksp.so");
  EXPECT_EQ(keys[std::string(ksp::kCSPRegistryKey)]["Type"]["data"], 24);
  std::string installed = s->machine + "/lib/libtlksp.so";
  struct stat st {};
  ASSERT_EQ(::stat(installed.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The mask drops the file type and keeps the set-id and sticky bits along with the permissions,
  // so a stray set-id bit would also fail here.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadText(installed), ReadText(s->stub));

  auto mine = store("MY");
  ASSERT_EQ(mine.size(), 2u);
  std::set<std::string> ders;
  for (const auto& c : mine) {
    EXPECT_EQ(c["keyProvInfo"]["provName"], "Tolvane Key Storage Provider");
    EXPECT_EQ(c["keyProvInfo"]["keySpec"], 4294967295u);
    // The container name is the daemon's encoded key name. That is how a certificate in the store
    // leads back to a key in a keyring.
    auto kn = ksp::DecodeKeyName(c["keyProvInfo"]["containerName"].get<std::string>());
    ASSERT_TRUE(kn.has_value());
    EXPECT_EQ(kn->Keyring, "K");
    ders.insert(c["der"].get<std::string>());
  }
  EXPECT_TRUE(ders.count(certDERBase64(s->work.File("pki/rsa.pem"))));
  // Exactly one in each store: the self-signed EC certificate must not be taken for an issuer or a
  // root.
  ASSERT_EQ(store("CA").size(), 1u);
  EXPECT_EQ(store("CA")[0]["der"], certDERBase64(s->work.File("pki/inter.pem")));
  EXPECT_EQ(store("CA")[0]["friendlyName"], "tolvane KSP chain");
  ASSERT_EQ(store("Root").size(), 1u);
  EXPECT_EQ(store("Root")[0]["der"], certDERBase64(s->work.File("pki/root.pem")));

  // Again: current, no registration.
  RunResult again = tolvane({"ksp", "install", "--keyring", "K", "--dll", s->stub});
  ASSERT_EQ(again.ExitCode, 0) << again.Stderr;
  // This run has no --json, so it is the wording for people that is checked, including the line
  // that had to be absent from the first run.
  EXPECT_NE(again.Stdout.find("Provider \"Tolvane Key Storage Provider\" is already registered"), std::string::npos)
      << again.Stdout;
  EXPECT_NE(again.Stdout.find("Windows tools can now sign with these certificates"), std::string::npos);

  // status
  RunResult status = tolvane({"--json", "ksp", "status"});
  ASSERT_EQ(status.ExitCode, 0) << status.Stderr;
  d = data(status);
  EXPECT_EQ(d["registered"], true);
  EXPECT_EQ(d["image"], "libtlksp.so");
  EXPECT_EQ(d["visibleToCNG"], true);
  EXPECT_EQ(d["cspRegistered"], true);
  ASSERT_EQ(d["exposed"].size(), 2u);
  EXPECT_EQ(d["exposed"][0]["keyring"], "K");

  // validate --test: the daemon starts from the recorded program; openssl judges the RSA signature.
  RunResult test = tolvane({"--json", "ksp", "validate", "--test"});
  ASSERT_EQ(test.ExitCode, 0) << test.Stdout << test.Stderr;
  d = data(test);
  // The command prints two values, so data is a list: first the state as it was found, then the
  // self-test. No daemon runs in the first, which shows that installing did not start one.
  ASSERT_TRUE(d.is_array() && d.size() == 2) << test.Stdout;
  EXPECT_EQ(d[0]["daemonRunning"], false);
  EXPECT_EQ(d[1]["failed"], 0);
  EXPECT_EQ(d[1]["total"], 2);
  std::string rsaSig;
  for (const auto& k : d[1]["keys"]) {
    for (const auto& c : k["checks"]) {
      // The ring has one RSA key, so one signature is picked out. It is the RSA one because pki
      // holds a public key file for it.
      if (k["keyType"] == "RSA" && c["check"] == "sign") rsaSig = c["signature"].get<std::string>();
    }
  }
  ASSERT_FALSE(rsaSig.empty()) << test.Stdout;
  auto sig = base::Base64Decode(rsaSig);
  ASSERT_TRUE(sig.has_value());
  ASSERT_TRUE(base::WriteFile(s->work.File("sig.bin"), *sig));
  // These have to be the exact bytes the self-test signs, with no newline at the end. openssl
  // hashes them itself, so a wrong digest in the program would show as well.
  WriteText(s->work.File("msg.txt"), "tolvane ksp self-test");
  RunResult v = tolvane::testing::Run({"openssl", "dgst", "-sha256", "-verify", s->work.File("pki/rsa.pub"),
                                       "-signature", s->work.File("sig.bin"), s->work.File("msg.txt")});
  EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
  EXPECT_NE(v.Stdout.find("Verified OK"), std::string::npos) << v.Stdout;
  // The daemon outlives the command that started it.
  EXPECT_TRUE(ksp::DaemonReachable());
  stopDaemon();

  // A key replaced in the keyring: sync binds the new one and drops the old binding.
  std::string oldEC = certDERBase64(s->work.File("pki/ec1.pem"));
  // Removes the keyring's file only; the copy under pki stays, and the old certificate's encoding
  // was read from it just before.
  ASSERT_TRUE(base::RemoveIfExists(s->work.File("ring/ec1.pem")));
  makeECKey("ec2");
  RunResult sync = tolvane({"--json", "ksp", "sync", "--keyring", "K"});
  ASSERT_EQ(sync.ExitCode, 0) << sync.Stderr;
  d = data(sync);
  EXPECT_EQ(d["keyrings"][0]["staleRemoved"], 1);
  ders.clear();
  for (const auto& c : store("MY")) ders.insert(c["der"].get<std::string>());
  // Two again: the RSA certificate, which was left alone, and the new EC one.
  EXPECT_EQ(ders.size(), 2u);
  EXPECT_FALSE(ders.count(oldEC));
  EXPECT_TRUE(ders.count(certDERBase64(s->work.File("pki/ec2.pem"))));

  // A process that loaded the installed library: the scan and fuser agree.
  tolvane::testing::ScopedEnv helperEnv(kDlopenVar, installed);
  // exec replaces the shell that popen starts, so the helper is the direct child that pclose waits
  // for. It takes the library's path from the variable set just before.
  FILE* helper = ::popen(("exec '" + selfExe() + "'").c_str(), "r");
  ASSERT_NE(helper, nullptr);
  char line[256] = {};
  // This read is also the synchronisation: it returns once the helper has reported, so the library
  // is mapped before anything scans for its users.
  ASSERT_NE(std::fgets(line, sizeof(line), helper), nullptr);
  EXPECT_STREQ(line, "loaded\n");
  // Taken out once the helper has started, so that programs run later do not inherit it.
  helperEnv.Set(kDlopenVar, std::nullopt);
  RunResult fuser = tolvane::testing::Run({"fuser", installed});
  std::set<int64_t> fuserPids;
  // fuser writes the pids to stdout and the file name with the access letters to stderr, so stdout
  // can be read as plain numbers.
  std::istringstream fp(fuser.Stdout);
  for (int64_t pid; fp >> pid;) fuserPids.insert(pid);
  status = tolvane({"--json", "ksp", "status"});
  std::set<int64_t> ours;
  base::Json users = data(status)["libraryUsers"];
  for (const auto& u : users) ours.insert(u["pid"].get<int64_t>());
  // Guards the comparison below, which two empty sets would also pass.
  EXPECT_FALSE(fuserPids.empty()) << fuser.Stderr;
  EXPECT_EQ(ours, fuserPids) << status.Stdout << status.Stderr;
  RunResult text = tolvane({"ksp", "status"});
  EXPECT_NE(text.Stdout.find("Provider DLL in use by:"), std::string::npos) << text.Stdout;

  // remove: refused under --json without --yes, then done with it.
  RunResult refused = tolvane({"--json", "ksp", "remove"});
  // Under --json there is no prompt, so without --yes the command declines, and the two checks
  // after the error code show that the store and the library are untouched.
  EXPECT_EQ(refused.ExitCode, 8) << refused.Stdout;
  EXPECT_EQ(parse(refused.Stdout)["error"]["code"], "NOTHING_DONE");
  EXPECT_EQ(store("MY").size(), 2u);
  EXPECT_TRUE(base::PathExists(installed));

  RunResult removed = tolvane({"--json", "--yes", "ksp", "remove"});
  ASSERT_EQ(removed.ExitCode, 0) << removed.Stdout << removed.Stderr;
  d = data(removed);
  EXPECT_EQ(d["exposedRemoved"], 2);
  EXPECT_EQ(d["issuersRemoved"], 2);
  EXPECT_EQ(d["unregistered"], true);
  // A library in use is reported but does not stop the removal. The warning goes to stderr, so
  // stdout holds nothing but the envelope.
  EXPECT_NE(removed.Stderr.find("The provider DLL is in use by:"), std::string::npos) << removed.Stderr;
  // The helper sleeps until it is killed, and pclose waits for it to end, so this has to come
  // first or the test would hang.
  for (const auto& pid : fuserPids) ::kill(static_cast<pid_t>(pid), SIGKILL);
  ::pclose(helper);

  EXPECT_FALSE(base::PathExists(installed));
  // The whole hive is searched as text, which covers key names, value names and data at once.
  std::string rest = hive().dump();
  EXPECT_EQ(rest.find("Tolvane"), std::string::npos) << rest;
  EXPECT_TRUE(store("MY").empty());
  EXPECT_TRUE(store("CA").empty());
  EXPECT_TRUE(store("Root").empty());

  // Nothing left to remove.
  RunResult none = tolvane({"--yes", "ksp", "remove"});
  EXPECT_EQ(none.ExitCode, 0);
  EXPECT_NE(none.Stdout.find("\"Tolvane Key Storage Provider\" is not registered; nothing to unregister"),
            std::string::npos)
      << none.Stdout;
}

// Every folder and file under `dir`, with the files' contents.
std::map<std::string, std::string> folderSnapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  // With an error code the iterator does not throw: a folder that does not exist gives an empty
  // map, which compares like any other state.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().string().substr(dir.size());
    // Folders are entered too, so an empty folder left behind shows up as a difference.
    out[rel] = it->is_directory() ? "<dir>" : ReadText(it->path().string());
  }
  return out;
}

TEST_F(KspInstall, InstallTestAndRemoveLeaveTheMachineFoldersAsTheyWere) {
  std::string certstores = s->work.File("cfg/tolvane/certstores");
  // Taken after the earlier tests, so the removal is measured against the state found now, which
  // need not be an empty folder.
  auto machineBefore = folderSnapshot(s->machine);
  auto storesBefore = folderSnapshot(certstores);
  RunResult in = tolvane({"--yes", "ksp", "install", "--keyring", "K", "--dll", s->stub});
  ASSERT_EQ(in.ExitCode, 0) << in.Stdout << in.Stderr;
  RunResult val = tolvane({"ksp", "validate", "--test"});
  EXPECT_EQ(val.ExitCode, 0) << val.Stdout << val.Stderr;
  auto daemon = platform::DialPipe(ksp::pipeName(), 0ms);
  ASSERT_TRUE(daemon) << "validate --test starts the key storage daemon";
  pid_t pid = daemon->PeerPid();
  // Closed once the pid is known, so this test holds no connection to the daemon while the removal
  // has to end it.
  daemon->Close();

  RunResult removed = tolvane({"--yes", "ksp", "remove"});
  ASSERT_EQ(removed.ExitCode, 0) << removed.Stdout << removed.Stderr;
  auto machineAfter = folderSnapshot(s->machine);
  EXPECT_EQ(machineAfter, machineBefore);
  for (const auto& [path, content] : machineAfter) {
    // The comparison above prints both maps whole; this names just the paths that were added.
    if (!machineBefore.count(path)) ADD_FAILURE() << "left behind: " << path << "\n" << content;
  }
  EXPECT_EQ(folderSnapshot(certstores), storesBefore);
  // Its daemon no longer serves.
  auto after = platform::DialPipe(ksp::pipeName(), 0ms);
  // Passes when nothing answers, and also when another process does: what matters is that this
  // daemon is gone.
  EXPECT_TRUE(!after || after->PeerPid() != pid) << "the daemon (pid " << pid << ") still serves";
}

TEST_F(KspInstall, RootsAreAddedOnlyWhenAccepted) {
  // Not a console, no --yes: the root is named in a warning and left out; the intermediate goes in.
  RunResult in = tolvane({"ksp", "install", "--keyring", "K", "--dll", s->stub});
  ASSERT_EQ(in.ExitCode, 0) << in.Stderr;
  EXPECT_NE(in.Stderr.find("Not adding 1 root certificate(s) to your trusted roots: \"KSP Test Root\""),
            std::string::npos)
      << in.Stderr;
  // An empty root store also relies on the tests before this one having removed their root.
  EXPECT_TRUE(store("Root").empty());
  EXPECT_EQ(store("CA").size(), 1u);
  RunResult removed = tolvane({"--yes", "ksp", "remove"});
  EXPECT_EQ(removed.ExitCode, 0) << removed.Stderr;
  EXPECT_TRUE(store("CA").empty());
}

TEST_F(KspInstall, LegacyBindingsEmptyKeyringsAndTheTestAlias) {
  RunResult legacy = tolvane({"--yes", "ksp", "install", "--keyring", "K", "--dll", s->stub, "--legacy-csp"});
  ASSERT_EQ(legacy.ExitCode, 0) << legacy.Stderr;
  EXPECT_NE(legacy.Stdout.find("Exposed \"rsa\" to the certificate store (CryptoAPI CSP)"), std::string::npos)
      << legacy.Stdout;
  EXPECT_NE(legacy.Stderr.find("is not RSA — the CryptoAPI CSP is RSA-only; leaving it on the CNG KSP"),
            std::string::npos)
      << legacy.Stderr;
  std::set<std::string> providers;
  for (const auto& c : store("MY")) providers.insert(c["keyProvInfo"]["provName"].get<std::string>());
  // One binding of each kind: the RSA key goes to the legacy provider, while the EC key stays with
  // the key storage provider.
  EXPECT_EQ(providers, (std::set<std::string>{"Tolvane Cryptographic Provider", "Tolvane Key Storage Provider"}));
  // sync binds every key to the key storage provider again.
  ASSERT_EQ(tolvane({"ksp", "sync"}).ExitCode, 0);
  // Emptied first, or the legacy name collected above would still be in the set and hide whether
  // sync changed the binding.
  providers.clear();
  for (const auto& c : store("MY")) providers.insert(c["keyProvInfo"]["provName"].get<std::string>());
  EXPECT_EQ(providers, std::set<std::string>{"Tolvane Key Storage Provider"});

  // A keyring without signing certificates binds nothing and says so.
  ::mkdir(s->work.File("empty").c_str(), 0700);
  // Keyring E stays in the shared home after this test; the later installations name their keyring
  // and do not touch it.
  WriteText(s->work.File("home/keyrings/E.json"),
            "{\"name\":\"E\",\"type\":\"file\",\"path\":\"" + s->work.File("empty") + "\"}", 0600);
  RunResult empty = tolvane({"ksp", "install", "--keyring", "E", "--dll", s->stub});
  // Finding nothing to bind is a warning and not an error, so the exit code is 0 and just the
  // closing success line is missing.
  EXPECT_EQ(empty.ExitCode, 0) << empty.Stderr;
  EXPECT_NE(empty.Stderr.find("No signing certificates found in keyring E"), std::string::npos) << empty.Stderr;
  EXPECT_NE(empty.Stderr.find("No certificate was bound"), std::string::npos) << empty.Stderr;
  EXPECT_EQ(empty.Stdout.find("Windows tools can now sign"), std::string::npos) << empty.Stdout;

  // "test" is validate's alias, which has no --keyring.
  RunResult alias = tolvane({"ksp", "test", "--keyring", "K"});
  EXPECT_EQ(alias.ExitCode, 2) << alias.Stderr;
  EXPECT_EQ(tolvane({"--yes", "ksp", "remove"}).ExitCode, 0);
}

TEST_F(KspInstall, AnotherAccountGetsTheElevationErrorAndNothingIsWritten) {
  // A home, config and keyring of the account's own.
  std::string tmpl = "/tmp/tolvane-ksp-nobody-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::string dir = tmpl;
  // mkdir makes one level at a time, so "home" has to stand before "home/keyrings".
  for (const char* d : {"home", "home/keyrings", "cfg", "run", "ring"}) ::mkdir((dir + "/" + d).c_str(), 0700);
  WriteText(dir + "/ring/rsa.pem", ReadText(s->work.File("ring/rsa.pem")), 0600);
  WriteText(dir + "/home/keyrings/K.json", "{\"name\":\"K\",\"type\":\"file\",\"path\":\"" + dir + "/ring\"}", 0600);
  // Done before bin is made, so the programs copied there stay root's and the account can run but
  // not change them.
  ASSERT_EQ(tolvane::testing::Run({"chown", "-R", "65534:65534", dir}).ExitCode, 0);
  ::chmod(dir.c_str(), 0755);
  // The account may not reach the build tree (a checkout in a private folder):
  // it runs copies, in a folder of root's inside its own.
  std::string bin = dir + "/bin";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  for (auto [from, to] : {std::pair{s->program, bin + "/tolvane"}, std::pair{s->stub, bin + "/libtlksp.so"}}) {
    auto bytes = base::ReadFile(from);
    ASSERT_TRUE(bytes.has_value()) << from;
    ASSERT_TRUE(base::WriteFile(to, *bytes, 0755).has_value()) << to;
  }

  // The machine folders are still the suite's own, as their variable is inherited, so this hive is
  // the one the refused run would have written to.
  std::string hiveBefore = hive().dump();
  tolvane::testing::RunOptions o;
  o.Env = {{"TOLVANE_HOME", dir + "/home"}, {"XDG_CONFIG_HOME", dir + "/cfg"}, {"XDG_RUNTIME_DIR", dir + "/run"},
           {"HOME", dir + "/home"}};
  RunResult r = tolvane::testing::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", bin + "/tolvane",
                                       "--json", "--yes", "ksp", "install", "--keyring", "K", "--dll",
                                       bin + "/libtlksp.so"},
                                      o);
  // Looked up before the folder is removed, and the folder is removed before the checks, so a
  // failing check does not leave it behind in /tmp.
  bool bound = base::PathExists(dir + "/cfg/tolvane/certstores/MY.json");
  (void)base::RemoveAll(dir);
  EXPECT_FALSE(bound);
  EXPECT_EQ(r.ExitCode, 1) << r.Stdout << r.Stderr;
  base::Json env = parse(r.Stdout);
  EXPECT_EQ(env["error"]["message"],
            "elevation failed: elevation is not available: run this command as root (for example with sudo)")
      << r.Stdout;
  // Comparing the dumps catches a change anywhere in the hive, not just in the provider's own
  // keys.
  EXPECT_EQ(hive().dump(), hiveBefore);
  EXPECT_FALSE(base::PathExists(s->machine + "/lib/libtlksp.so"));
}

TEST_F(KspInstall, ALibraryOfAnotherReleaseIsRefusedBeforeAnythingChanges) {
  std::string other = tolvane::testing::BuiltProgram("tests/tlksp-stub/libtlksp-other.so");
  std::string hiveBefore = hive().dump();
  RunResult r = tolvane({"--json", "--yes", "ksp", "install", "--keyring", "K", "--dll", other});
  EXPECT_NE(r.ExitCode, 0) << r.Stdout << r.Stderr;
  base::Json env = parse(r.Stdout);
  // The message quotes the version found in the library. The checks after it show that this came
  // before the registration, the copy and the binding, since none of them left a trace.
  EXPECT_NE(env["error"]["message"].get<std::string>().find("carries version \"0.0.1-other\""), std::string::npos)
      << r.Stdout;
  EXPECT_EQ(hive().dump(), hiveBefore);
  EXPECT_FALSE(base::PathExists(s->machine + "/lib/libtlksp.so"));
  EXPECT_TRUE(store("MY").empty());
}

}  // namespace
