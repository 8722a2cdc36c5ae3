/*
 * Checks which certificate bytes an export picks, how file names and text are formed, how a file
 * is replaced on disk, and how the interactive screens lead to a save. The first tests call the
 * export functions directly. The interactive ones put lambdas in place of the list, the detail
 * view, the dialog and the program loop; these take their answers from queues in the fixture and
 * log the screens in order. A test fills the queues before it calls the code, then compares the
 * log, the last options or text shown, and the files in a temporary folder.
 */
#include "cmd/tolvane/cli/commands/export.h"

#include <sys/stat.h>

#include <deque>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "cmd/tolvane/cli/forms.h"
#include "cmd/tolvane/cli/screenhooks.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;
using tolvane::testing::StatusIs;

namespace tolvane::cli {
namespace {

namespace objexport = keyring::objexport;
using tolvane::testing::ReadText;
using tolvane::testing::ScopedEnv;
using tolvane::testing::TempDir;

// Index is stored apart from the item's place in a vector. threeChain keeps the two equal, so the
// tests cannot tell a lookup by one from a lookup by the other.
objexport::CertExport item(int index, std::string role, std::string pem, std::vector<objexport::Property> props = {},
                           bool parseable = true) {
  objexport::CertExport c;
  c.Index = index;
  c.Role = std::move(role);
  c.PEM = std::move(pem);
  c.Properties = std::move(props);
  c.Parseable = parseable;
  return c;
}

// Each item has its own short text as PEM, so the order of a concatenation can be read straight
// from the bytes. The root is marked unparseable and carries a Note but no Subject, which
// exercises the list's "unparseable certificate" text.
std::vector<objexport::CertExport> threeChain() {
  return {item(0, "leaf", "LEAF\n", {{"Subject", "CN=Leaf"}}),
          item(1, "intermediate", "INTER\n", {{"Issuer", "CN=Root"}, {"Subject", "CN=Inter"}}),
          item(2, "root", "ROOT\n", {{"Note", "certificate could not be parsed; PEM below is the raw DER"}}, false)};
}

// A run of its own: the export flags at their defaults, text output.
struct ExportState {
  CliRun run;
  // This refers into run, so run must stay declared above it: members are initialised in
  // declaration order. A write to opts is therefore seen by code that is handed only run.
  ExportOptions& opts = exportOpts(run);
};

// Directory iteration has no fixed order, so the names are sorted to be comparable. Entries are
// not filtered, so a stray temporary file would show up too.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// An index of -1 stands for none given, and only then does the chain flag matter. A given index
// wins: {0, true} yields just "LEAF\n", and {5, true} is an error instead of the whole chain. With
// neither, the first certificate is taken.
TEST(SelectCertData, IndexThenChainThenLeaf) {
  ExportState state;
  struct Case {
    int64_t index;
    bool chain;
    std::string bytes, title, err;
  };
  for (const Case& c : std::initializer_list<Case>{
           {-1, true, "LEAF\nINTER\nROOT\n", "Certificate chain", ""},
           {-1, false, "LEAF\n", "Certificate", ""},
           {0, true, "LEAF\n", "Certificate [0] (leaf)", ""},
           {2, false, "ROOT\n", "Certificate [2] (root)", ""},
           {3, false, "", "", "chain index 3 out of range (3 certificates)"},
           {5, true, "", "", "chain index 5 out of range (3 certificates)"},
       }) {
    // One ExportState serves all the rows, so both options are set each time; otherwise a row
    // would inherit the choice of the one before it.
    state.opts.exportIndex = c.index;
    state.opts.exportChain = c.chain;
    auto got = selectCertData(state.opts, threeChain());
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.index;
      EXPECT_EQ(got.error().Message(), c.err);
      EXPECT_EQ(classify(got.error()), "ERROR");
      continue;
    }
    ASSERT_THAT(got, IsOk()) << c.index;
    EXPECT_EQ(got->bytes, c.bytes) << c.index;
    EXPECT_EQ(got->title, c.title) << c.index;
  }
}

// The label is preferred, then the ID, then the word "key". Characters are replaced, not bytes:
// the é in "clé_v1.0" takes two bytes in UTF-8 but leaves one hyphen, while the underscore, dot
// and digits stay.
TEST(DefaultName, UnsafeCharactersBecomeOneHyphenEach) {
  struct Case {
    std::string label, id, suffix, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"release key/2024", "", "pubkey.pem", "release-key-2024-pubkey.pem"},
           {"", "a1:b2", "gpg.asc", "a1-b2-gpg.asc"},
           {"", "", "chain.pem", "key-chain.pem"},
           {"clé_v1.0", "id", "cert-2.pem", "cl-_v1.0-cert-2.pem"},
           {"..", "", "pubkey.pem", "..-pubkey.pem"},
       }) {
    keyring::CryptokiObject o;
    o.Label = c.label;
    o.ID = c.id;
    EXPECT_EQ(defaultName(c.suffix, o), c.want) << c.label << "/" << c.id;
  }
}

TEST(RenderExport, AlignedLabelsAnEmptyLineAndOneLineEnd) {
  ScopedEnv env("NO_COLOR", "1");
  // Values start in one column set by the longest label. "Algorithm:" has ten characters and
  // "Size:" five, so the latter gets five spaces of padding before the common one.
  EXPECT_EQ(renderExport({{"Algorithm", "RSA"}, {"Size", "2048 bits"}}, "PEM\n"),
            "  Algorithm: RSA\n  Size:      2048 bits\n\nPEM\n");
  // Without properties there is no empty line ahead of the data. "ARMOR" lacks a line end and gets
  // one; "PEM\n" above already has its own and gets no second.
  EXPECT_EQ(renderExport({}, "ARMOR"), "ARMOR\n");
}

TEST(SaveExport, ReplacesByRenameWithMode0644AndNamesTheFullPath) {
  ExportState state;
  TempDir dir;
  std::string target = dir.File("out.pem");
  // The old file starts at 0600, so the 0644 found below must come from the save and cannot be
  // left over from the replaced file.
  tolvane::testing::WriteText(target, "old", 0600);
  ASSERT_TRUE(saveExport(state.run, target, "new\n", "Public key"));
  EXPECT_EQ(ReadText(target), "new\n");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"out.pem"}) << "no temporary file left behind";

  // The parent folder does not exist. Only the start of the message is compared, as the rest is
  // the cause's own text; the start must name the requested path, not that of a temporary file.
  base::Status bad = saveExport(state.run, dir.File("missing/out.pem"), "x", "Certificate");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad, StatusIs(::testing::_, ::testing::StartsWith("write " + dir.File("missing/out.pem") + ": ")));
  EXPECT_EQ(classify(bad.error()), "NOT_FOUND");
}

// ---------------------------------------------------------------------------
// The interactive routes, with scripted screens.

struct SaveDialog : formDialog {
  // The runProgram hook types its answer through these pointers, into the string the field refers
  // to.
  std::vector<fieldPtr> fields;
  // Stays false unless the runProgram hook has a file name to give, so a dialog counts as closed
  // without submitting by default.
  bool submit = false;
  tui::Cmd Update(const tui::Msg&) override { return {}; }
  std::string View() override { return ""; }
  void setSubmitCheck(std::function<std::string()>) override {}
  void setInitialFocus() override {}
  bool submitted() const override { return submit; }
};

// Each queue scripts one kind of screen and is consumed from the front. An empty queue answers the
// way a user leaving would (aborted, back or closed), so a script that is too short offers a way
// out and does not repeat an answer.
class InteractiveExport : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("TOLVANE_INTERACTIVE", "1");
    env.Set("NO_COLOR", "1");
    // The input of a test run need not be a terminal; this answers yes so that the interactive
    // routes can be taken.
    formOpts(state.run).stdinIsTerminal = [] { return true; };
    screenHooks(state.run).listPickerScreen = [this](const std::string& title,
                              const std::vector<selOption>& opts) -> base::Result<pickResult> {
      screens.push_back("list " + title);
      lastOptions = opts;
      if (picks.empty()) return pickResult{"", pickAborted};
      pickResult r = picks.front();
      picks.pop_front();
      // "!fail" is a marker known only to this fixture. It makes the screen itself return an
      // error, whereas an abort is a successful result with its own outcome.
      if (r.value == "!fail") return base::Fail(std::string("screen broke"));
      return r;
    };
    screenHooks(state.run).detailViewScreen = [this](const std::string& title, const std::string& text,
                              const std::vector<selOption>& actions) -> base::Result<detailResult> {
      screens.push_back("detail " + title);
      lastText = text;
      lastActions = actions;
      if (details.empty()) return detailResult{"", pickBack};
      detailResult r = details.front();
      details.pop_front();
      return r;
    };
    formOpts(state.run).newDialogModel = [this](const std::string& title, const std::vector<fieldPtr>& fields, int) {
      auto d = std::make_unique<SaveDialog>();
      d->fields = fields;
      // Logged while the dialog is being made, before runProgram overwrites the field, so the
      // brackets show the suggested file name and not the one typed.
      screens.push_back("dialog " + title + " [" + *fields.at(0)->str + "]");
      return d;
    };
    // Ownership of the model comes in and goes back out with the result. The raw pointer d stays
    // valid in between because m still holds the dialog.
    formOpts(state.run).runProgram = [this](std::unique_ptr<tui::Model> m) -> base::Result<std::unique_ptr<tui::Model>> {
      auto* d = dynamic_cast<SaveDialog*>(m.get());
      if (!d) return base::Fail(std::string("not the save dialog"));
      if (saveAs.empty()) return m;  // closed without submitting
      *d->fields.at(0)->str = saveAs.front();
      saveAs.pop_front();
      d->submit = true;
      return m;
    };
  }
  void TearDown() override {
    // The lambdas capture this, so none may stay installed once the fixture is gone. Two hooks get
    // their default functions back and the other three are cleared.
    formOpts(state.run).stdinIsTerminal = stdinIsConsole;
    formOpts(state.run).runProgram = runProgramDefault;
    formOpts(state.run).newDialogModel = nullptr;
    screenHooks(state.run).listPickerScreen = nullptr;
    screenHooks(state.run).detailViewScreen = nullptr;
    state.run.usedInteractivePrompt = false;
  }

  ExportState state;
  ScopedEnv env;
  TempDir dir;
  std::deque<pickResult> picks;
  std::deque<detailResult> details;
  std::deque<std::string> saveAs;
  std::vector<std::string> screens;
  std::vector<selOption> lastOptions, lastActions;
  std::string lastText;
};

TEST_F(InteractiveExport, ChainBrowserSavesTheChainAndOneItem) {
  keyring::CryptokiObject obj;
  obj.Label = "release key";
  // Five answers make five "list" entries in the log. "chain" opens the save dialog at once and
  // "1" opens the detail view; "7" lies outside 0 to 2 and "x" is no number, so both lead back to
  // the list; pickBack ends the browser with success.
  picks = {{"chain", pickChosen}, {"1", pickChosen}, {"7", pickChosen}, {"x", pickChosen}, {"", pickBack}};
  // The detail view is shown again after its save, so it needs a second answer. pickDone there
  // returns to the list and does not leave the browser.
  details = {{"save", pickChosen}, {"", pickDone}};
  saveAs = {dir.File("chain.pem"), dir.File("inter.pem")};

  ASSERT_TRUE(interactiveCerts(state.run, threeChain(), obj));
  EXPECT_EQ(screens, (std::vector<std::string>{
                         "list Certificate chain",
                         "dialog Save Certificate chain [release-key-chain.pem]",
                         "list Certificate chain",
                         "detail Certificate [1] (intermediate)",
                         "dialog Save Certificate [1] (intermediate) [release-key-cert-1.pem]",
                         "detail Certificate [1] (intermediate)",
                         // Entries that name no item show the list again.
                         "list Certificate chain",
                         "list Certificate chain",
                         "list Certificate chain",
                     }));
  EXPECT_EQ(ReadText(dir.File("chain.pem")), "LEAF\nINTER\nROOT\n");
  EXPECT_EQ(ReadText(dir.File("inter.pem")), "INTER\n");
  // lastOptions is overwritten by each list, so this is the fifth one. The third column holds the
  // item's Subject when it could be parsed.
  EXPECT_EQ(lastOptions, (std::vector<selOption>{
                             {"Save full chain (concatenated PEM)", "chain", "3 certificate(s)"},
                             {"[0] leaf", "0", "CN=Leaf"},
                             {"[1] intermediate", "1", "CN=Inter"},
                             {"[2] root", "2", "unparseable certificate"},
                         }));
  EXPECT_EQ(lastText, "  Issuer:  CN=Root\n  Subject: CN=Inter\n\nINTER\n");
  EXPECT_EQ(lastActions, (std::vector<selOption>{{"Save to file", "save", "Write the PEM to a file"}}));
}

TEST_F(InteractiveExport, ACancelledOrEmptySaveWritesNothingAndAScreenFailureEndsTheBrowser) {
  keyring::CryptokiObject obj;
  obj.ID = "k1";
  // The dialog closed: nothing written, the list comes back; then the screen fails.
  picks = {{"chain", pickChosen}, {"!fail", pickChosen}};
  // saveAs is empty, so the dialog comes back unsubmitted. That is no error: the second list is
  // reached, and its failure is passed on with the message unchanged.
  base::Status st = interactiveCerts(state.run, threeChain(), obj);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "screen broke");
  // The object has no label, so its ID forms the suggested name.
  EXPECT_EQ(screens.at(1), "dialog Save Certificate chain [k1-chain.pem]");

  // A submitted name of nothing but spaces counts as no name: the prompt succeeds without saving.
  saveAs = {"   "};
  ASSERT_TRUE(promptSave(state.run, "Public key", "k1-pubkey.pem", "PEM"));
  EXPECT_TRUE(namesIn(dir.path()).empty());
}

// A keyring with OpenPGP keys that has none for this object.
class NoGPGProvider : public keyring::Provider, public keyring::GPGKeyProvider {
 public:
  // Key operations fail with ErrUnsupported, so a route that strayed into one would surface as an
  // error and not pass unnoticed.
  keyring::Capabilities Capabilities() override { return {}; }
  base::Status Close() override { return {}; }
  base::Result<base::Bytes> Decrypt(const base::Context&, const keyring::CryptokiObjectRef&, base::ByteSpan,
                                    const keyring::DecryptOpts&) override {
    return base::Fail(keyring::ErrUnsupported);
  }
  base::Status DeleteObject(const base::Context&, const keyring::CryptokiObjectRef&) override {
    return base::Fail(keyring::ErrUnsupported);
  }
  base::Result<base::Bytes> DeriveKey(const base::Context&, const keyring::CryptokiObjectRef&,
                                      const crypto::PublicKey&, const keyring::DeriveOpts&) override {
    return base::Fail(keyring::ErrUnsupported);
  }
  base::Result<keyring::CryptokiObject> GenerateKey(const base::Context&, const keyring::GenerateKeyOpts&) override {
    return base::Fail(keyring::ErrUnsupported);
  }
  base::Result<keyring::CryptokiObject> GetObject(const base::Context&, const keyring::CryptokiObjectRef&) override {
    return base::Fail(keyring::ErrKeyNotFound);
  }
  base::Result<keyring::CryptokiObject> ImportKey(const base::Context&, const keyring::ImportKeyOpts&) override {
    return base::Fail(keyring::ErrUnsupported);
  }
  base::Result<std::vector<keyring::CryptokiObject>> ListObjects(const base::Context&) override {
    return std::vector<keyring::CryptokiObject>{};
  }
  std::string Name() override { return "nogpg"; }
  base::Result<base::Bytes> Sign(const base::Context&, const keyring::CryptokiObjectRef&, base::ByteSpan,
                                 const keyring::SignOpts&) override {
    return base::Fail(keyring::ErrUnsupported);
  }
  bool Supports(const keyring::Feature&) override { return false; }
  base::Status Verify(const base::Context&, const keyring::CryptokiObjectRef&, base::ByteSpan, base::ByteSpan,
                      const keyring::SignOpts&) override {
    return base::Fail(keyring::ErrUnsupported);
  }
  // Success with zero bytes means the object has no OpenPGP key, which keeps that case apart from
  // a lookup that failed.
  base::Result<base::Bytes> GPGPublicKey(const base::Context&, const keyring::CryptokiObjectRef&) override {
    return base::Bytes{};
  }
};

TEST_F(InteractiveExport, AnObjectWithoutAnOpenPGPKeyIsShownInteractivelyAndAnErrorOtherwise) {
  NoGPGProvider p;
  keyring::CryptokiObject obj;
  obj.Label = "enc";
  state.opts.exportKeyring = "ring";
  // No output file is set, so the absence is told on the detail screen. The empty details queue
  // answers pickBack, and the export ends with success.
  ASSERT_TRUE(exportGPG(state.run, p, obj));
  EXPECT_EQ(screens, std::vector<std::string>{"detail GPG public key"});
  EXPECT_EQ(lastText, "This object does not have a GPG public key.");

  // With an output file set, the same absence becomes an error, and the file must not be created,
  // not even empty.
  state.opts.exportOutput = dir.File("k.asc");
  base::Status st = exportGPG(state.run, p, obj);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "this object does not have a GPG public key");
  EXPECT_EQ(classify(st.error()), "ERROR");
  EXPECT_FALSE(base::PathExists(state.opts.exportOutput));
}

}  // namespace
}  // namespace tolvane::cli
