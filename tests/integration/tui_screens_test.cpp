// The screens on a real terminal (tmux): the form dialog of the sign command
// signing a file that osslsigncode then accepts, and, through a small program,
// the warning box, the key list with keyring switching and its actions menu,
// and the detail view. After every screen, also after ctrl+c, the terminal's
// modes are those from before (stty -g) and nothing drawn is left behind.

#include <gtest/gtest.h>

#include "base/file.h"
#include "integration/pe_fixtures.h"
#include "integration/tmux_fixtures.h"
#include "support/pki.h"
#include "support/support.h"

namespace tolvane {
namespace {

using testing::ScreenLines;
using testing::Tmux;

std::string screensProgram() { return testing::BuiltProgram("tests/integration/tui_screens"); }

// Around `cmd`: the terminal's modes before and after, and its exit code.
std::string around(const std::string& cmd) {
  return "stty -g > before\n" + cmd + "\necho \"EXIT $?\"\nstty -g > after";
}

// The script has ended: the modes match, no frame line is left, and the first
// thing on the screen is what the program printed after its screen.
void expectClean(Tmux& t, const std::string& firstLine) {
  ASSERT_TRUE(t.WaitDone()) << t.Capture();
  std::string before = testing::ReadText(t.dir().File("before"));
  std::string after = testing::ReadText(t.dir().File("after"));
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(after, before) << "terminal modes changed";
  std::string screen = t.Capture();
  for (const char* frame : {"╭", "╰", "│", "❯"}) EXPECT_EQ(screen.find(frame), std::string::npos) << screen;
  EXPECT_TRUE(screen.starts_with(firstLine)) << screen;
}

// The box's top border: its width in columns and how many there are.
int boxWidth(const std::string& screen, int* count = nullptr) {
  int n = 0, width = 0;
  for (const std::string& l : ScreenLines(screen)) {
    size_t at = l.find("╭");
    if (at == std::string::npos) continue;
    ++n;
    size_t end = l.find("╮", at);
    if (end == std::string::npos) continue;
    std::string_view top(l.data() + at, end + std::string_view("╮").size() - at);
    width = 0;
    for (size_t i = 0; i < top.size(); ++i) {
      if ((static_cast<unsigned char>(top[i]) & 0xC0) != 0x80) ++width;
    }
  }
  if (count) *count = n;
  return width;
}

TEST(TuiScreens, FormDialogAtTwoWidthsAndAfterAResize) {
  Tmux t(120, 30);
  ASSERT_EQ(mkdir(t.dir().File("home").c_str(), 0700), 0);
  testing::WriteText(t.dir().File("home/hello.exe"), "MZ");
  testing::WriteText(t.dir().File("home/notes.txt"), "x");
  t.Start(around("HOME=\"$PWD/home\" " + screensProgram() + " form"));
  ASSERT_TRUE(t.WaitFor("Sign file")) << t.Capture();
  std::string s = t.Capture();
  EXPECT_EQ(boxWidth(s), 98) << s;  // 120 less 8, and the two border columns
  EXPECT_NE(s.find("❯ File"), std::string::npos) << s;
  EXPECT_NE(s.find("OK      Cancel"), std::string::npos) << s;
  EXPECT_NE(s.find("enter browse · del clear · ↑/↓ move · q/esc cancel"), std::string::npos) << s;

  // The key picker over all keyrings, then scoped with ›.
  t.Keys({"Down", "Enter"});
  ASSERT_TRUE(t.WaitFor("Keyring:  ‹ All keyrings ›")) << t.Capture();
  s = t.Capture();
  EXPECT_NE(s.find("alpha · RSA 3072 · expires 2031-01-01"), std::string::npos) << s;
  EXPECT_NE(s.find("archive"), std::string::npos) << s;
  t.Keys({"Right", "Right"});
  ASSERT_TRUE(t.WaitFor("‹ beta ›")) << t.Capture();
  EXPECT_EQ(t.Capture().find("release"), std::string::npos);
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("beta / archive")) << t.Capture();

  // Narrower: one box, 80 less 8 wide, and nothing of the wide one left.
  t.Resize(80, 30);
  t.WaitUntil([](const std::string& screen) {  // redrawn
    int n = 0;
    return boxWidth(screen, &n) == 74 && n == 1;
  });
  int boxes = 0;
  s = t.Capture();
  EXPECT_EQ(boxWidth(s, &boxes), 74) << s;
  EXPECT_EQ(boxes, 1) << s;

  // A file from the browser, which opens in the home folder.
  t.Keys({"Up", "Up", "Enter"});
  ASSERT_TRUE(t.WaitFor("hello.exe")) << t.Capture();
  EXPECT_NE(t.Capture().find("→ open · ← up · enter select · q quit · esc cancel"), std::string::npos);
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("home/hello")) << t.Capture();  // cut with "…" at 80 columns

  // A password shows as bullets, never as typed.
  t.Keys({"Down", "Down", "Down", "Enter"});
  ASSERT_TRUE(t.WaitFor("enter accept · esc cancel")) << t.Capture();
  t.Type("s3cret");
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("••••••")) << t.Capture();
  EXPECT_EQ(t.Capture().find("s3cret"), std::string::npos);

  // Wider again, then OK.
  t.Resize(120, 30);
  t.WaitUntil([](const std::string& screen) {  // redrawn
    int n = 0;
    return boxWidth(screen, &n) == 98 && n == 1;
  });
  s = t.Capture();
  EXPECT_EQ(boxWidth(s, &boxes), 98) << s;
  EXPECT_EQ(boxes, 1) << s;
  t.Keys({"Down"});
  ASSERT_TRUE(t.WaitFor("enter confirm")) << t.Capture();
  t.Keys({"Enter"});
  expectClean(t, "SUBMITTED 1");
  s = t.Capture();
  EXPECT_NE(s.find("KEY=beta/archive"), std::string::npos) << s;
  EXPECT_NE(s.find("home/hello.exe"), std::string::npos) << s;
  EXPECT_NE(s.find("PASSWORD-LENGTH=6"), std::string::npos) << s;
  EXPECT_NE(s.find("EXIT 0"), std::string::npos) << s;
}

TEST(TuiScreens, CtrlCEndsTheDialogAndRestoresTheTerminal) {
  Tmux t(80, 24);
  t.Start(around(screensProgram() + " form"));
  ASSERT_TRUE(t.WaitFor("Sign file")) << t.Capture();
  t.Keys({"Down", "Enter"});
  ASSERT_TRUE(t.WaitFor("Keyring:")) << t.Capture();
  t.Keys({"C-c"});
  expectClean(t, "SUBMITTED 0");
}

TEST(TuiScreens, WarningBoxCancelAndContinue) {
  struct Case {
    std::vector<std::string> keys;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{"Enter"}, "CONTINUE no"},
           {{"Tab", "Enter"}, "CONTINUE yes"},
           {{"Right", "Escape"}, "CONTINUE no"},
           {{"Right", "C-c"}, "CONTINUE no"},
       }) {
    Tmux t(80, 24);
    t.Start(around(screensProgram() + " warn"));
    ASSERT_TRUE(t.WaitFor("Warning:")) << t.Capture();
    std::string s = t.Capture();
    EXPECT_NE(s.find("Cancel      Continue"), std::string::npos) << s;
    EXPECT_NE(s.find("←/→ move · enter select · esc cancel"), std::string::npos) << s;
    // The text is wrapped at 80 less 8 columns: its first and last words on different lines.
    for (const std::string& l : ScreenLines(s)) {
      if (l.find("Running the") != std::string::npos) {
        EXPECT_EQ(l.find("recovered"), std::string::npos) << l;
      }
    }
    EXPECT_NE(s.find("recovered."), std::string::npos) << s;
    t.Keys(c.keys);
    expectClean(t, c.want);
  }
}

TEST(TuiScreens, NarrowerWindowKeepsTheLinesAboveTheScreen) {
  Tmux t(120, 50);
  t.Start(around("echo BEFORE-1; echo BEFORE-2; " + screensProgram() + " warn"));
  ASSERT_TRUE(t.WaitFor("Warning:")) << t.Capture();
  EXPECT_EQ(boxWidth(t.Capture()), 90);  // 84 columns of text, padding and border
  // tmux re-wraps the wide lines and keeps the cursor's row, pushing what is
  // above into its history: the screen finds its first row all the same,
  // and the lines before it are not erased.
  t.Resize(80, 50);
  t.WaitUntil([](const std::string& screen) {  // redrawn
    int n = 0;
    return boxWidth(screen, &n) == 78 && n == 1;
  });
  int boxes = 0;
  std::string s = t.Capture();
  EXPECT_EQ(boxWidth(s, &boxes), 78) << s;
  EXPECT_EQ(boxes, 1) << s;
  EXPECT_TRUE(s.starts_with("\n╭")) << s;  // the box begins with an empty line
  EXPECT_TRUE(t.CaptureAll().starts_with("BEFORE-1\nBEFORE-2\n")) << t.CaptureAll();
  t.Keys({"Enter"});
  expectClean(t, "CONTINUE no");
}

TEST(TuiScreens, BannerStandsAboveTheWarningBox) {
  Tmux t(100, 30);
  t.Start(around(screensProgram() + " banner-warn"));
  ASSERT_TRUE(t.WaitFor("Warning:")) << t.Capture();
  std::vector<std::string> lines = ScreenLines(t.Capture());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("⚠ configuration home overridden")) << lines[0];
  t.Keys({"Enter"});
  expectClean(t, "CONTINUE no");
}

TEST(TuiScreens, KeyListSwitchesKeyringsAndOpensTheActionsMenu) {
  Tmux t(120, 30);
  t.Start(around(screensProgram() + " keys"));
  ASSERT_TRUE(t.WaitFor("Keyring:  ‹ alpha ›")) << t.Capture();
  std::string s = t.Capture();
  EXPECT_NE(s.find("release"), std::string::npos) << s;
  EXPECT_NE(s.find("‹/› keyring · a actions · enter choose · q back"), std::string::npos) << s;
  EXPECT_EQ(boxWidth(s), 98);
  t.Keys({"Right"});
  ASSERT_TRUE(t.WaitFor("‹ beta ›")) << t.Capture();
  EXPECT_NE(t.Capture().find("archive"), std::string::npos);
  t.Keys({"Left", "Left"});
  ASSERT_TRUE(t.WaitFor("‹ gamma ›")) << t.Capture();
  EXPECT_NE(t.Capture().find("No items."), std::string::npos) << t.Capture();
  t.Resize(80, 30);
  t.Keys({"Right"});
  ASSERT_TRUE(t.WaitFor("‹ alpha ›")) << t.Capture();
  t.WaitUntil([](const std::string& screen) {  // redrawn
    int n = 0;
    return boxWidth(screen, &n) == 74 && n == 1;
  });
  int boxes = 0;
  s = t.Capture();
  EXPECT_EQ(boxWidth(s, &boxes), 74) << s;
  EXPECT_EQ(boxes, 1) << s;
  // A filter: typed letters go to it, not to the picker.
  t.Keys({"/"});
  t.Type("nig");
  ASSERT_TRUE(t.WaitFor("Filter: nig")) << t.Capture();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitGone("release")) << t.Capture();
  t.Keys({"a"});
  ASSERT_TRUE(t.WaitFor("Actions")) << t.Capture();
  EXPECT_NE(t.Capture().find("deletes the key from the keyring"), std::string::npos) << t.Capture();
  t.Keys({"Down", "Enter"});
  expectClean(t, "PICK keyring=alpha value=nightly menu=export act=chosen");
}

TEST(TuiScreens, DetailViewScrollsAndChoosesFromItsMenu) {
  Tmux t(100, 30);
  t.Start(around(screensProgram() + " detail"));
  ASSERT_TRUE(t.WaitFor("Key: release")) << t.Capture();
  std::string s = t.Capture();
  EXPECT_NE(s.find("Line 1 of"), std::string::npos) << s;
  EXPECT_EQ(s.find("Line 30 of"), std::string::npos) << s;
  EXPECT_NE(s.find("Back      Done      Actions ▾"), std::string::npos) << s;
  t.Keys({"Down", "j", "Down"});
  ASSERT_TRUE(t.WaitGone("Line 3 of")) << t.Capture();
  EXPECT_NE(t.Capture().find("Line 4 of"), std::string::npos);
  t.Keys({"PageDown"});
  ASSERT_TRUE(t.WaitFor("Line 30 of")) << t.Capture();
  t.Resize(120, 40);
  ASSERT_TRUE(t.WaitFor("Line 33 of")) << t.Capture();  // a taller window shows more
  t.Keys({"Right", "Enter"});
  ASSERT_TRUE(t.WaitFor("Export certificate")) << t.Capture();
  t.Keys({"Enter"});
  expectClean(t, "DETAIL act=chosen chosen=export");

  Tmux back(80, 24);
  back.Start(around(screensProgram() + " detail"));
  ASSERT_TRUE(back.WaitFor("Key: release")) << back.Capture();
  EXPECT_EQ(boxWidth(back.Capture()), 74);
  back.Keys({"q"});
  expectClean(back, "DETAIL act=back chosen=");
}

// ---------------------------------------------------------------------------
// The sign command end to end.

struct Keyring {
  std::string name, key;
};

TEST(TuiScreens, SignCommandFormSignsAFileChosenWithTheKeyPicker) {
  std::string osslsigncode = testing::RequireProgram("osslsigncode", "osslsigncode");
  Tmux t(100, 30);
  const testing::TempDir& d = t.dir();
  for (const char* sub : {"home", "config", "config/keyrings", "xdg", "keys-alpha", "keys-beta"}) {
    ASSERT_EQ(mkdir(d.File(sub).c_str(), 0700), 0) << sub;
  }
  auto root = testing::IssueCert({.cn = "Screens Test Root", .notAfterSecs = 86400 * 30, .ca = true});
  for (const Keyring& k : std::vector<Keyring>{{"alpha", "release"}, {"beta", "archive"}}) {
    auto leaf = testing::IssueCert(
        {.cn = "Screens " + k.key, .notAfterSecs = 86400 * 30, .eku = "codeSigning", .keyKind = "RSA"}, &root);
    testing::WriteText(d.File("keys-" + k.name + "/" + k.key + ".pem"),
                       testing::KeyPEM(leaf.key.get()) + testing::CertPEM(leaf.cert.get()) +
                           testing::CertPEM(root.cert.get()),
                       0600);
    testing::WriteText(d.File("config/keyrings/" + k.name + ".json"),
                       "{\"name\": \"" + k.name + "\", \"type\": \"file\", \"path\": \"" + d.File("keys-" + k.name) +
                           "\"}\n",
                       0600);
  }
  testing::WriteText(d.File("root.pem"), testing::CertPEM(root.cert.get()));
  ASSERT_TRUE(base::WriteFile(d.File("home/hello.exe"), testing::MakePE()));
  t.Start(around("HOME=\"$PWD/home\" TOLVANE_HOME=\"$PWD/config\" XDG_CONFIG_HOME=\"$PWD/xdg\" NO_COLOR=1 "
                 "TOLVANE_INTERACTIVE=1 " +
                 testing::BuiltProgram("src/cmd/tolvane/tolvane") + " sign"));
  ASSERT_TRUE(t.WaitFor("Sign file")) << t.Capture();
  std::string s = t.Capture();
  EXPECT_EQ(boxWidth(s), 94) << s;
  EXPECT_NE(s.find("❯ File"), std::string::npos) << s;

  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("hello.exe")) << t.Capture();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("home/hello.exe")) << t.Capture();
  ASSERT_TRUE(t.WaitFor("❯ Key")) << t.Capture();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("archive")) << t.Capture();
  s = t.Capture();
  EXPECT_NE(s.find("release"), std::string::npos) << "keys of both keyrings: " << s;
  t.Keys({"Right", "Right"});
  ASSERT_TRUE(t.WaitFor("‹ beta ›")) << t.Capture();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("beta / archive")) << t.Capture();
  // Format, Output, Timestamp URL, Replace, then OK.
  t.Keys({"Down", "Down", "Down", "Down"});
  ASSERT_TRUE(t.WaitFor("enter confirm")) << t.Capture();
  t.Keys({"Enter"});
  expectClean(t, "");
  s = t.Capture();
  EXPECT_NE(s.find("Signed successfully"), std::string::npos) << s;
  EXPECT_NE(s.find("EXIT 0"), std::string::npos) << s;

  testing::RunResult v = testing::Run({osslsigncode, "verify", "-CAfile", d.File("root.pem"), "-in", d.File("home/hello.exe")});
  EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
  EXPECT_NE(v.Stdout.find("Signature verification: ok"), std::string::npos) << v.Stdout;
  EXPECT_NE(v.Stdout.find("Screens archive"), std::string::npos) << "signed with the key of the second keyring: " << v.Stdout;
}

}  // namespace
}  // namespace tolvane
