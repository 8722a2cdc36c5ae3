/*
 * Checks the keyring and key helpers by calling them with hand-built objects and option values,
 * then runs keyring add as a wizard. The helper tests compare exact texts, default names and usage
 * flags, mostly from tables of cases. The wizard test goes through Execute with its menu, dialogs
 * and program loop replaced by hooks in the run, and reads the saved keyring back from the default
 * store. Option values live in the run and the git record hooks are set outside it, so tests set
 * or clear such state before they depend on it.
 */
#include "cmd/tolvane/cli/commands/keyringcmds.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/screenhooks.h"
#include "support/pki.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;

namespace tolvane::cli {
namespace {

using keyring::CryptokiObject;
using ::testing::HasSubstr;
using ::testing::Not;

// Ownership of the X509 moves from the issued test certificate to the returned pointer: release()
// gives it up there, and X509_free becomes the deleter here, so it is freed once.
keyring::CertificatePtr cert(const std::string& cn) {
  testing::IssueOptions o;
  o.cn = cn;
  auto kc = testing::IssueCert(o);
  return keyring::CertificatePtr(kc.cert.release(), X509_free);
}

// The fixed ID "id-1" and label "lbl" differ so that a text built from one can't pass for the
// other.
CryptokiObject object(std::string type, bool withCert, bool signing) {
  CryptokiObject o;
  o.ID = "id-1";
  o.Label = "lbl";
  o.Type = std::move(type);
  o.Usage.Signing = signing;
  if (withCert) o.Certificate = cert("Unit Signer");
  return o;
}

TEST(KeyObjectTexts, OnlyObjectsWithAPrivateKeyAreCalledKeys) {
  struct Case {
    std::string type;
    bool cert, signing;
    std::string label, longText;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"keypair", true, true, "key+cert", "Public Key, Private Key, Certificate"},
           {"keypair", false, false, "key", "Public Key, Private Key"},
           // A certificate or a public key that may sign holds no private key.
           {"certificate", true, true, "cert", "Certificate"},
           {"publickey", false, true, "pubkey", "publickey"},
           {"secretkey", false, false, "secretkey", "secretkey"},
       }) {
    // The signing flag goes in as well, so the publickey row, which may sign but has no
    // certificate, shows that the type decides the label and that the long text falls back to the
    // type itself.
    CryptokiObject o = object(c.type, c.cert, c.signing);
    EXPECT_EQ(objectTypeLabel(o), c.label) << c.type;
    EXPECT_EQ(objectTypeLong(o), c.longText) << c.type;
  }
}

TEST(KeyObjectTexts, DetailsAndTheFingerprintFallback) {
  CryptokiObject o = object("keypair", true, true);
  o.Usage.Encipherment = true;
  o.Exportable = true;
  // The date is matched by shape because it comes from the freshly issued certificate. The regex
  // must match the whole text, so the order of the parts is fixed too.
  EXPECT_THAT(objectDetails(o), ::testing::MatchesRegex("CN=Unit Signer, expires=[0-9]{4}-[0-9]{2}-[0-9]{2}, sign, "
                                                         "encrypt, exportable"));
  // With no certificate, usage or export flag there are no details to show, which leads to the
  // fingerprint. Its 20 characters are cut to the first 16 plus "...", while one of exactly 16
  // stays whole.
  CryptokiObject bare = object("publickey", false, false);
  bare.Fingerprint = "0123456789abcdef0123";
  EXPECT_EQ(objectDetails(bare), "0123456789abcdef...");
  bare.Fingerprint = "0123456789abcdef";
  EXPECT_EQ(objectDetails(bare), "0123456789abcdef");
}

TEST(KeyObjectTexts, DetailNamesAnUnlabelledKeyByItsIDAndOnlySignersGetExamples) {
  CryptokiObject o = object("keypair", true, true);
  o.Label.clear();
  EXPECT_EQ(keyLabelOf(o), "id-1");
  std::string text = formatObjectDetail(o, {"ring"});
  EXPECT_THAT(text, HasSubstr("Subject:         CN=Unit Signer\n"));
  EXPECT_THAT(text, HasSubstr("tolvane sign --keyring ring --key \"id-1\" <file>"));
  EXPECT_THAT(text, Not(HasSubstr("--key \"\"")));
  o.Usage.Signing = false;
  EXPECT_THAT(formatObjectDetail(o, {"ring"}), Not(HasSubstr("Example Command Line Usage")));
  o.Usage.Signing = true;
  // The example command needs a keyring name, so an empty list leaves the example out even for a
  // signing key.
  EXPECT_THAT(formatObjectDetail(o, {}), Not(HasSubstr("Example Command Line Usage")));
}

TEST(KeyUsageRules, FollowTheAlgorithm) {
  CliRun run;
  KeyringOptions& opts = keyringOpts(run);
  struct Case {
    std::string algo;
    bool enc, der;
  };
  for (const Case& c : std::initializer_list<Case>{{"RSA 2048", true, false},
                                                   {"  rsa 4096", true, false},
                                                   {"ECDSA P-256", false, true},
                                                   {"Brainpool P-384r1", false, true},
                                                   {"ed25519", false, false},
                                                   {"ML-DSA65", false, false}}) {
    EXPECT_EQ(algoSupportsEncipherment(c.algo), c.enc) << c.algo;
    EXPECT_EQ(algoSupportsDerivation(c.algo), c.der) << c.algo;
    opts.genAlgo = c.algo;
    // Every usage is switched on again for each case, because coercing only drops usages: one
    // cleared for the previous algorithm would otherwise stay off. For "  rsa 4096", encipherment
    // stays and derivation goes, despite the lower case and leading spaces.
    opts.genSign = opts.genEncipher = opts.genDerive = true;
    coerceUsageForAlgo(opts);
    EXPECT_TRUE(opts.genSign);
    EXPECT_EQ(opts.genEncipher, c.enc) << c.algo;
    EXPECT_EQ(opts.genDerive, c.der) << c.algo;
  }
}

TEST(KeyringAdd, DefaultNames) {
  CliRun run;
  KeyringOptions& opts = keyringOpts(run);
  struct Case {
    std::string type, path, library, host, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"file", "", "", "", "local"},
           {"file", "/home/u/release.keys", "", "", "release"},
           {"pkcs11", "", "", "", "pkcs11"},
           {"pkcs11", "", "/x/libsofthsm2.so", "", "softhsm2"},
           {"pkcs11", "", "C:\\t\\lib.dll", "", ""},
           {"pkcs11", "", "/x/opensc-pkcs11.so", "", "opensc-pkcs11"},
           {"zolhsm", "", "", "https://hsm.example.com:8443", "hsm"},
           {"zolhsm", "", "", "api.sablewick.cloud", "Sablecloud"},
           {"zolhsm", "", "", "http://api.sablewick.cloud:443", "Sablecloud"},
           {"keychain", "", "", "", "system-keychain"},
           {"other", "", "", "", "keyring"},
       }) {
    // All four inputs are assigned for every case since the options object is shared, and a path
    // or host left from an earlier row could change the name. For example, "/x/libsofthsm2.so"
    // loses its folder, "lib" and ".so" to give "softhsm2".
    opts.addType = c.type, opts.addPath = c.path, opts.addLibrary = c.library, opts.addHost = c.host;
    EXPECT_EQ(defaultKeyringName(opts), c.want) << c.type << " " << c.path << c.library << c.host;
  }
}

TEST(KeyringAdd, ServiceAccountKeyFilesStayInTheHome) {
  EXPECT_EQ(serviceAccountKeyFileName("svc-1"), "svc-1.pem");
  // Separators turn into dashes and the leading dots and dashes go, so "../../etc/x" gives
  // "etc-x.pem", a plain name that can't climb out of its folder.
  EXPECT_EQ(serviceAccountKeyFileName("../../etc/x"), "etc-x.pem");
  EXPECT_EQ(serviceAccountKeyFileName("a/b\\c"), "a-b-c.pem");
  EXPECT_EQ(serviceAccountKeyFileName(" .. "), "");
}

TEST(KeyRemoval, DropsOnlyTheGitRecordsThatNamedTheKey) {
  CliRun run;
  std::vector<gitSigningRecord> records(4);
  records[0].Repo = "/r/one", records[0].Keyring = "ring", records[0].Key = "k";
  records[1].Global = true, records[1].Keyring = "ring", records[1].Key = "k";
  records[2].Repo = "/r/two", records[2].Keyring = "ring", records[2].Key = "file-1";  // the same key by ID
  records[3].Repo = "/r/three", records[3].Keyring = "other", records[3].Key = "k";
  std::vector<std::string> removed;
  // The hooks capture `records` and `removed` by reference, so they have to be cleared before this
  // test returns.
  setGitRecordHooks([&]() -> base::Result<std::vector<gitSigningRecord>> { return records; },
                    [&](const gitSigningRecord& r) -> base::Status {
                      removed.push_back(r.Global ? "global" : r.Repo);
                      return {};
                    });
  cleanupIntegrationsForKey(run, "ring", "k");
  // Keyring and key text must both match: "file-1" in the same ring and "k" in another ring are
  // left alone.
  EXPECT_EQ(removed, (std::vector<std::string>{"/r/one", "global"}));
  setGitRecordHooks({}, {});
  cleanupIntegrationsForKey(run, "ring", "k");  // no integration: nothing to do
}

}  // namespace
}  // namespace tolvane::cli

namespace tolvane::cli {
namespace {

// A dialog that fills its empty text fields with `fill` and submits.
class FillingDialog : public formDialog {
 public:
  // `fill` is the same for every dialog built with it; which field receives it depends on what is
  // still empty.
  FillingDialog(std::vector<fieldPtr> fields, std::string fill) : fields_(std::move(fields)), fill_(std::move(fill)) {}
  tui::Cmd Update(const tui::Msg&) override { return {}; }
  std::string View() override { return ""; }
  void setSubmitCheck(std::function<std::string()>) override {}
  // Filling happens here because the replaced program loop calls this method once the dialog's
  // fields exist.
  void setInitialFocus() override {
    for (const fieldPtr& f : fields_) {
      // Fields without a string target and password fields are skipped, and text already present
      // is kept, so a pre-filled name survives.
      if (f->str && f->str->empty() && f->kind != fieldPassword) *f->str = fill_;
    }
  }
  bool submitted() const override { return true; }

 private:
  std::vector<fieldPtr> fields_;
  std::string fill_;
};

TEST(KeyringAddWizard, TypeMenuThenTheFolderDialogThenTheSave) {
  testing::ScopedHome home;
  testing::TempDir keys;
  testing::ScopedEnv env("TOLVANE_INTERACTIVE", "1");
  CliRun run;
  // Together with the environment variable above, this lets the command ask questions although the
  // test has no terminal.
  formOpts(run).stdinIsTerminal = [] { return true; };
  std::vector<std::string> titles;
  std::string menuTitle;
  screenHooks(run).listPickerScreen = [&](const std::string& title, const std::vector<selOption>& opts) -> base::Result<pickResult> {
    menuTitle = title;
    EXPECT_EQ(opts.size(), 3u);
    pickResult r;
    r.value = "file";
    r.action = pickChosen;
    return r;
  };
  formOpts(run).newDialogModel = [&](const std::string& title, const std::vector<fieldPtr>& fields, int) {
    titles.push_back(title);
    return std::make_unique<FillingDialog>(fields, keys.path());
  };
  // Stands in for the event loop: the dialog is initialised, filled and handed back at once, and
  // since submitted() is true it counts as confirmed.
  formOpts(run).runProgram = [](std::unique_ptr<tui::Model> m) -> base::Result<std::unique_ptr<tui::Model>> {
    m->Init();
    if (auto* d = dynamic_cast<formDialog*>(m.get())) d->setInitialFocus();
    return m;
  };
  keyringOpts(run).addName.clear(), keyringOpts(run).addType.clear(), keyringOpts(run).addPath.clear();
  auto st = Execute(run, {"keyring", "add"});
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(menuTitle, "Add keyring — choose a type");
  EXPECT_EQ(titles, (std::vector<std::string>{"Add local folder keyring", "Name this keyring"}));
  // The name dialog came pre-filled with the folder's name.
  auto saved = config::DefaultStore().LoadKeyring(config::DefaultNameFromPath(keys.path()));
  ASSERT_THAT(saved, IsOk());
  EXPECT_EQ(saved->Path, keys.path());

  // Leaving the menu is CANCELLED, and nothing is asked after it.
  screenHooks(run).listPickerScreen = [](const std::string&, const std::vector<selOption>&) -> base::Result<pickResult> {
    pickResult r;
    r.action = pickBack;
    return r;
  };
  titles.clear();
  // The first add used the same run, so its name, type and path are cleared to make the wizard
  // start from the menu again.
  keyringOpts(run).addName.clear(), keyringOpts(run).addType.clear(), keyringOpts(run).addPath.clear();
  st = Execute(run, {"keyring", "add"});
  ASSERT_FALSE(st);
  EXPECT_EQ(classify(st.error()), kCodeCancelled);
  EXPECT_TRUE(titles.empty());
  screenHooks(run).listPickerScreen = {};
  // `run` was declared before `titles` and outlives it, so the hook holding a reference to it is
  // dropped here.
  formOpts(run).newDialogModel = {};
  formOpts(run).runProgram = runProgramDefault;
  formOpts(run).stdinIsTerminal = stdinIsConsole;
}

}  // namespace
}  // namespace tolvane::cli
