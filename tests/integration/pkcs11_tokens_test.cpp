// What a host learns from the module about tokens, handles and its own calls:
// two keyrings are two tokens that p11tool tells apart and signs with by the
// URL it prints; a key handle held across a change of the keyring either fails
// or signs with the key it named; and the small answers of the session,
// slot and library calls are PKCS#11's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include "pkcs11_module_fixtures.h"
#include "pkcs11_module_host.h"

namespace tolvane::testing {
namespace {

using ::testing::HasSubstr;

// An EC P-256 key and its certificate as one PEM file, and its public key.
void writeECKey(ModuleInstall& in, const std::string& dir, const std::string& name, const std::string& pubOut) {
  auto r = testing::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                         "-keyout", in.dir.File("k.pem"), "-out", in.dir.File("c.pem"), "-subj", "/CN=" + name, "-days",
                         "30"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  WriteText(dir + "/" + name + ".pem", ReadText(in.dir.File("k.pem")) + ReadText(in.dir.File("c.pem")), 0600);
  ASSERT_EQ(testing::Run({"openssl", "x509", "-in", in.dir.File("c.pem"), "-pubkey", "-noout", "-out", pubOut}).ExitCode,
            0);
}

RunResult tolvaneRun(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BuiltProgram("src/cmd/tolvane/tolvane")};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::Run(argv);
}

TEST(ModuleTokens, TwoKeyringsAreTwoTokensAndP11toolSignsByTheURLItPrints) {
  if (RequireProgram("p11tool", "gnutls-bin").empty() || RequireProgram("openssl", "openssl").empty()) GTEST_SKIP();
  ModuleInstall in;
  in.AddFileKeyring();
  std::string second = in.dir.File("keys2");
  ASSERT_EQ(::mkdir(second.c_str(), 0700), 0);
  writeECKey(in, second, "other", in.dir.File("other.pub"));
  WriteText(in.home + "/keyrings/second.json", "{\"name\":\"second\",\"type\":\"file\",\"path\":\"" + second + "\"}",
            0600);

  auto tokens = testing::Run({"p11tool", "--provider", in.module, "--list-tokens"});
  ASSERT_EQ(tokens.ExitCode, 0) << tokens.Stderr;
  std::regex url("URL: (pkcs11:[^\n]*serial=([0-9a-f]+)[^\n]*)");
  std::vector<std::string> urls;
  std::set<std::string> serials;
  for (std::sregex_iterator it(tokens.Stdout.begin(), tokens.Stdout.end(), url), end; it != end; ++it) {
    urls.push_back((*it)[1]);
    serials.insert((*it)[2]);
  }
  ASSERT_EQ(urls.size(), 2u) << tokens.Stdout;
  EXPECT_EQ(serials.size(), 2u) << tokens.Stdout;

  // The second token holds the second keyring's key only.
  auto keys = testing::Run({"p11tool", "--provider", in.module, "--list-privkeys", urls[1]});
  ASSERT_EQ(keys.ExitCode, 0) << keys.Stderr;
  EXPECT_THAT(keys.Stdout, HasSubstr("Label: other"));
  EXPECT_THAT(keys.Stdout, ::testing::Not(HasSubstr("Label: rsa")));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(keys.Stdout, m, std::regex("URL: (pkcs11:[^\n]*type=private)"))) << keys.Stdout;
  auto sign = testing::Run({"p11tool", "--provider", in.module, "--test-sign", m[1]});
  EXPECT_EQ(sign.ExitCode, 0) << sign.Stdout << sign.Stderr;
  EXPECT_THAT(sign.Stdout + sign.Stderr, HasSubstr("Verifying against public key in the token... ok"));
}

// A host holds the private key handle of "ec"; then the keyring changes.
// Its next signature with that handle is refused or made by the key the
// handle was found for, never by another.
TEST(ModuleTokens, AHeldHandleFailsOrSignsWithTheKeyItNamed) {
  if (RequireProgram("openssl", "openssl").empty()) GTEST_SKIP();
  struct Row {
    const char* name;
    std::function<void(ModuleInstall&)> change;
    bool newKeyUnderLabel;
  };
  auto replace = [](ModuleInstall& in) {
    writeECKey(in, in.dir.File("spare"), "ec", in.dir.File("new.pub"));
    auto r = tolvaneRun({"keyring", "import", "--keyring", "files", "--file", in.dir.File("spare/ec.pem"), "--label",
                         "ec", "--yes"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  };
  auto remove = [](ModuleInstall&) {
    auto r = tolvaneRun({"remove", "--keyring", "files", "--key", "ec", "--yes"});
    ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
  };
  const Row rows[] = {
      {"the key file deleted", [](ModuleInstall& in) { ::unlink((in.keys + "/ec.pem").c_str()); }, false},
      {"the key file replaced by another key",
       [](ModuleInstall& in) { writeECKey(in, in.keys, "ec", in.dir.File("new.pub")); }, true},
      {"remove", remove, false},
      {"remove, then import another key under the label",
       [&](ModuleInstall& in) {
         remove(in);
         replace(in);
       },
       true},
      {"remove, then generate under the label",
       [&](ModuleInstall& in) {
         remove(in);
         auto r = tolvaneRun({"generate", "--keyring", "files", "--label", "ec", "-a", "ECDSA P-256", "--yes"});
         ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
       },
       true},
      {"keyring rm",
       [](ModuleInstall&) {
         auto r = tolvaneRun({"keyring", "rm", "files", "--yes"});
         ASSERT_EQ(r.ExitCode, 0) << r.Stdout << r.Stderr;
       },
       false},
      {"the daemon killed", [](ModuleInstall& in) { in.StopDaemon(); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ModuleInstall in;
    in.AddFileKeyring();
    ASSERT_EQ(::mkdir(in.dir.File("spare").c_str(), 0700), 0);
    WriteText(in.dir.File("msg"), "signed with a held handle\n");
    ModuleHost host(in.module);
    ASSERT_NE(host.f, nullptr);
    auto slots = host.Slots();
    ASSERT_EQ(slots.size(), 1u);
    CK_SESSION_HANDLE s = host.Open(slots[0]);
    CK_OBJECT_HANDLE held = host.Find(s, CKO_PRIVATE_KEY, "ec");
    ASSERT_NE(held, 0u);
    row.change(in);

    CK_MECHANISM m{CKM_ECDSA_SHA256, nullptr, 0};
    std::string sig;
    CK_RV rv = host.f->C_SignInit(s, &m, held);
    if (rv == CKR_OK) rv = host.Sign(s, ReadText(in.dir.File("msg")), sig);
    if (rv == CKR_OK) {
      // Only the key the handle was found for may have made it.
      WriteText(in.dir.File("sig"), ECDSARawToDER(sig));
      auto v = testing::Run({"openssl", "dgst", "-sha256", "-verify", in.dir.File("ec.pub"), "-signature",
                             in.dir.File("sig"), in.dir.File("msg")});
      EXPECT_EQ(v.ExitCode, 0) << "a signature by another key: " << v.Stdout;
      EXPECT_FALSE(row.newKeyUnderLabel) << "signed although the handle's key is gone";
    } else {
      EXPECT_THAT(rv, ::testing::AnyOf(CKR_KEY_HANDLE_INVALID, CKR_SESSION_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID))
          << std::hex << rv;
    }
    if (row.newKeyUnderLabel) {
      // A new search finds the new key under another handle, and it signs.
      CK_SESSION_HANDLE s2 = host.Open(slots[0]);
      CK_OBJECT_HANDLE now = host.Find(s2, CKO_PRIVATE_KEY, "ec");
      ASSERT_NE(now, 0u);
      EXPECT_NE(now, held);
      ASSERT_EQ(host.f->C_SignInit(s2, &m, now), CKR_OK);
      EXPECT_EQ(host.Sign(s2, "x", sig), CKR_OK);
    }
  }
}

TEST(ModuleTokens, SmallAnswers) {
  ModuleInstall in;
  in.AddFileKeyring();
  ModuleHost host(in.module);
  ASSERT_NE(host.f, nullptr);
  CK_FUNCTION_LIST_PTR f = host.f;
  auto slots = host.Slots();
  ASSERT_EQ(slots.size(), 1u);
  CK_SESSION_HANDLE s = host.Open(slots[0]);
  CK_OBJECT_HANDLE rsa = host.Find(s, CKO_PRIVATE_KEY, "rsa");
  ASSERT_NE(rsa, 0u);
  CK_SESSION_INFO si{};
  CK_SLOT_INFO sl{};
  CK_TOKEN_INFO ti{};
  CK_MECHANISM_TYPE mechs[64];
  CK_ULONG n = 64;
  CK_SESSION_HANDLE other = 0;
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  CK_MECHANISM sha{CKM_SHA256_RSA_PKCS, nullptr, 0};
  std::string sig;
  struct Row {
    const char* name;
    std::function<CK_RV()> call;
    CK_RV want;
  };
  const Row rows[] = {
      {"C_GetSessionInfo of an unknown session", [&] { return f->C_GetSessionInfo(s + 1000, &si); },
       CKR_SESSION_HANDLE_INVALID},
      {"C_GetSessionInfo names the slot", [&] {
         CK_RV rv = f->C_GetSessionInfo(s, &si);
         return rv == CKR_OK && si.slotID == slots[0] && si.state == CKS_RO_USER_FUNCTIONS ? CKR_OK : CKR_GENERAL_ERROR;
       }, CKR_OK},
      {"C_GetSlotInfo of slot 999", [&] { return f->C_GetSlotInfo(999, &sl); }, CKR_SLOT_ID_INVALID},
      {"C_GetTokenInfo of slot 999", [&] { return f->C_GetTokenInfo(999, &ti); }, CKR_SLOT_ID_INVALID},
      {"C_GetMechanismList of slot 999", [&] { return f->C_GetMechanismList(999, mechs, &n); }, CKR_SLOT_ID_INVALID},
      {"C_OpenSession on slot 999",
       [&] { return f->C_OpenSession(999, CKF_SERIAL_SESSION, nullptr, nullptr, &other); }, CKR_SLOT_ID_INVALID},
      {"C_OpenSession without CKF_SERIAL_SESSION",
       [&] { return f->C_OpenSession(slots[0], 0, nullptr, nullptr, &other); }, CKR_SESSION_PARALLEL_NOT_SUPPORTED},
      {"a second C_Sign after a complete one", [&] {
         if (f->C_SignInit(s, &sha, rsa) != CKR_OK || host.Sign(s, "data", sig) != CKR_OK) return CKR_GENERAL_ERROR;
         return host.Sign(s, "data", sig);
       }, CKR_OPERATION_NOT_INITIALIZED},
      {"RSA PKCS#1 data over k-11 bytes", [&] {
         if (f->C_SignInit(s, &pkcs, rsa) != CKR_OK) return CKR_GENERAL_ERROR;
         return host.Sign(s, std::string(256 - 10, 'x'), sig);
       }, CKR_DATA_LEN_RANGE},
      {"RSA PKCS#1 data of k-11 bytes", [&] {
         if (f->C_SignInit(s, &pkcs, rsa) != CKR_OK) return CKR_GENERAL_ERROR;
         return host.Sign(s, std::string(256 - 11, 'x'), sig);
       }, CKR_OK},
      {"a search template of 257 attributes", [&] {
         std::vector<CK_ATTRIBUTE> many(257, CK_ATTRIBUTE{CKA_LABEL, nullptr, 0});
         return f->C_FindObjectsInit(s, many.data(), many.size());
       }, CKR_ARGUMENTS_BAD},
      {"C_Finalize with a non-NULL argument", [&] { return f->C_Finalize(&sig); }, CKR_ARGUMENTS_BAD},
  };
  for (const Row& r : rows) EXPECT_EQ(r.call(), r.want) << r.name << ": 0x" << std::hex << r.call();

  // A forked child holds its parent's session numbers but none of its signatures.
  CK_ULONG len = 0;
  std::string data = "cached";
  ASSERT_EQ(f->C_SignInit(s, &sha, rsa), CKR_OK);
  ASSERT_EQ(f->C_Sign(s, reinterpret_cast<CK_BYTE_PTR>(data.data()), data.size(), nullptr, &len), CKR_OK);
  pid_t child = ::fork();
  if (child == 0) {
    CK_BYTE out[512];
    CK_ULONG outLen = sizeof(out);
    CK_RV rv = f->C_Sign(s, reinterpret_cast<CK_BYTE_PTR>(data.data()), data.size(), out, &outLen);
    ::_exit(rv == CKR_OK ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child got its parent's signature";

  // Finalized: every call says so, a second C_Finalize too.
  ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(f->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_GetSessionInfo(s, &si), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(f->C_SignInit(s, &sha, rsa), CKR_CRYPTOKI_NOT_INITIALIZED);
  host.f = nullptr;  // finalized already
}

}  // namespace
}  // namespace tolvane::testing

namespace tolvane::testing {
namespace {

// One file keyring with one EC key `label` in the configuration folder `cfg`.
void folderWithKey(ModuleInstall& in, const std::string& cfg, const std::string& label) {
  std::string keys = cfg + "/k";
  for (const std::string& d : {cfg, cfg + "/keyrings", keys}) ::mkdir(d.c_str(), 0700);
  writeECKey(in, keys, label, in.dir.File(label + ".pub"));
  WriteText(cfg + "/keyrings/" + label + ".json", "{\"name\":\"" + label + "\",\"type\":\"file\",\"path\":\"" + keys + "\"}",
            0600);
}

// Hosts of one configuration folder, however it is spelt or chosen, share its
// daemon and see its keys; hosts of another folder never do.
TEST(ModuleTokens, EachConfigurationFolderItsOwnDaemon) {
  if (RequireProgram("pkcs11-tool", "opensc").empty() || RequireProgram("openssl", "openssl").empty()) GTEST_SKIP();
  ModuleInstall in;
  std::string a = in.dir.File("A"), b = in.dir.File("B");
  folderWithKey(in, a, "keyA");
  folderWithKey(in, b, "keyB");
  std::string x1 = in.dir.File("x1"), x2 = in.dir.File("x2"), h1 = in.dir.File("h1"), h2 = in.dir.File("h2");
  for (const std::string& d : {x1, x2, h1, h2, h1 + "/.config", h2 + "/.config"}) ::mkdir(d.c_str(), 0700);
  folderWithKey(in, x1 + "/tolvane", "keyX1");
  folderWithKey(in, x2 + "/tolvane", "keyX2");
  folderWithKey(in, h1 + "/.config/tolvane", "keyH1");
  folderWithKey(in, h2 + "/.config/tolvane", "keyH2");
  ASSERT_EQ(::symlink(a.c_str(), in.dir.File("linkA").c_str()), 0);
  using Env = std::map<std::string, std::optional<std::string>>;
  auto objects = [&](const Env& env) {
    RunOptions o;
    o.Env = env;
    auto r = testing::Run({"pkcs11-tool", "--module", in.module, "-O", "--type", "privkey"}, o);
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    return r.Stdout;
  };
  struct Row {
    const char* name;
    Env env;
    std::string sees, never;
  };
  const std::string nx = "";
  const Row rows[] = {
      {"TOLVANE_HOME", {{"TOLVANE_HOME", a}}, "keyA", "keyB"},
      {"TOLVANE_HOME with a trailing slash", {{"TOLVANE_HOME", a + "/"}}, "keyA", "keyB"},
      {"TOLVANE_HOME through a symbolic link", {{"TOLVANE_HOME", in.dir.File("linkA")}}, "keyA", "keyB"},
      {"another TOLVANE_HOME", {{"TOLVANE_HOME", b}}, "keyB", "keyA"},
      {"XDG_CONFIG_HOME", {{"TOLVANE_HOME", std::nullopt}, {"XDG_CONFIG_HOME", x1}}, "keyX1", "keyX2"},
      {"another XDG_CONFIG_HOME", {{"TOLVANE_HOME", std::nullopt}, {"XDG_CONFIG_HOME", x2}}, "keyX2", "keyX1"},
      {"HOME", {{"TOLVANE_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", h1}}, "keyH1", "keyH2"},
      {"another HOME", {{"TOLVANE_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", h2}}, "keyH2",
       "keyH1"},
  };
  for (const Row& r : rows) {
    std::string listed = objects(r.env);
    EXPECT_THAT(listed, HasSubstr("label:      " + r.sees)) << r.name << "\n" << listed;
    EXPECT_THAT(listed, ::testing::Not(HasSubstr(r.never))) << r.name << "\n" << listed;
  }
  // Three spellings of folder A, one daemon: its pipe is the one the fixture's home would have.
  std::string sockDir = in.run + "/tolvane";
  size_t daemons = 0;
  for (const auto& e : std::filesystem::directory_iterator(sockDir)) {
    if (e.is_socket()) ++daemons;
  }
  EXPECT_EQ(daemons, 6u) << "one pipe per folder: A, B, x1, x2, h1, h2";
  // Stop them all: each folder's own `pkcs11` daemon pipe.
  for (const auto& e : std::filesystem::directory_iterator(sockDir)) {
    if (!e.is_socket()) continue;
    pid_t pid = SocketServerPid(e.path().string());
    if (pid > 0) ::kill(pid, SIGTERM);
  }
}

}  // namespace
}  // namespace tolvane::testing

namespace tolvane::testing {
namespace {

// Hosts that send half a request line and wait hold a descriptor each and no
// worker: with more of them than the daemon has workers, another host lists
// the slots and signs as fast as alone.
TEST(ModuleTokens, HalfLinesHoldNoWorker) {
  if (RequireProgram("pkcs11-tool", "opensc").empty() || RequireProgram("openssl", "openssl").empty()) GTEST_SKIP();
  ModuleInstall in;
  in.AddFileKeyring();
  ASSERT_EQ(in.Tool({"-L"}).ExitCode, 0);  // the daemon runs
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", in.Socket().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << i;
    std::string half = "{\"op\":\"init\",\"vers";
    ASSERT_EQ(::send(fd, half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    held.push_back(fd);
  }
  auto start = std::chrono::steady_clock::now();
  auto list = in.Tool({"-L"});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(list.ExitCode, 0) << list.Stderr;
  EXPECT_THAT(list.Stdout, HasSubstr("token label        : file"));
  WriteText(in.dir.File("m"), "signed beside 64 half lines\n");
  auto objs = in.Tool({"-O"});
  std::string ecID = PrivateKeyID(objs.Stdout, "ec");
  ASSERT_FALSE(ecID.empty()) << objs.Stdout;
  auto sign = in.Tool({"--sign", "--id", ecID, "-m", "ECDSA-SHA256", "--signature-format", "openssl", "-i",
                       in.dir.File("m"), "-o", in.dir.File("s")});
  ASSERT_EQ(sign.ExitCode, 0) << sign.Stderr;
  auto v = testing::Run({"openssl", "dgst", "-sha256", "-verify", in.dir.File("ec.pub"), "-signature", in.dir.File("s"),
                         in.dir.File("m")});
  EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
  // Alone it takes milliseconds; held behind the half lines it took their 60 seconds.
  EXPECT_LT(took, std::chrono::seconds(10));
  std::printf("pkcs11-tool -L beside 64 half lines: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace tolvane::testing

namespace tolvane::testing {
namespace {

// A token whose folder goes away and comes back while the daemon runs is
// served again: the next search after it returned opens the keyring anew.
TEST(ModuleTokens, ATokenTakenAwayAndPutBackIsServedAgain) {
  if (RequireProgram("pkcs11-tool", "opensc").empty() || SoftHSMModule().empty()) GTEST_SKIP();
  ModuleInstall in;
  in.AddTokenKeyring("1234");
  // While the token is away a search finds nothing or fails; either way no key.
  auto count = [&] {
    auto r = in.Tool({"-O", "--type", "privkey"});
    if (r.ExitCode != 0) return size_t{0};
    size_t n = 0;
    for (size_t at = r.Stdout.find("Private Key Object"); at != std::string::npos;
         at = r.Stdout.find("Private Key Object", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_EQ(count(), 1u);
  std::string tokens = in.hsm->Dir() + "/tokens";
  ASSERT_EQ(::rename(tokens.c_str(), (tokens + ".away").c_str()), 0);
  ASSERT_EQ(::mkdir(tokens.c_str(), 0700), 0);
  EXPECT_EQ(count(), 0u);
  ASSERT_EQ(::rmdir(tokens.c_str()), 0);
  ASSERT_EQ(::rename((tokens + ".away").c_str(), tokens.c_str()), 0);
  // The daemon opens a keyring anew at most every couple of seconds.
  size_t back = 0;
  for (int i = 0; i < 40 && back == 0; ++i) {
    back = count();
    if (back == 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(back, 1u);
  pid_t before = in.DaemonPid();
  EXPECT_GT(before, 0);
}

}  // namespace
}  // namespace tolvane::testing
