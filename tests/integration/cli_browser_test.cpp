// The keyring browser on a real terminal (tmux): keyrings, a keyring's keys, a
// key's detail and its actions. A public key saved from the menu is read back
// by openssl; of two keys that share a label, the one chosen is the one
// removed; removing a key drops the git signing that used it (real git); and
// leaving the browser prints the plain listing.

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/strings.h"
#include "cli_keyring_fixtures.h"
#include "integration/tmux_fixtures.h"

namespace tolvane::clitest {
namespace {

using tolvane::testing::Tmux;

// The fixture's environment as shell exports, for a script run in tmux.
std::string exportsFor(const Home& h) {
  std::string s = "unset SSL_CERT_FILE SSL_CERT_DIR TOLVANE_KEYRING TOLVANE_PASSWORD TOLVANE_TOKEN "
                  "HTTPS_PROXY https_proxy HTTP_PROXY http_proxy TOLVANE_ALLOW_PLAINTEXT_SECRETS\n";
  s += base::Sprintf("export HOME=%s XDG_CONFIG_HOME=%s XDG_DATA_HOME=%s XDG_RUNTIME_DIR=%s TOLVANE_HOME=%s\n",
                     base::ShellQuote(h.path()), base::ShellQuote(h.File("config")), base::ShellQuote(h.File("data")),
                     base::ShellQuote(h.File("run")), base::ShellQuote(h.ConfigHome()));
  return s + "export NO_COLOR=1 TOLVANE_INTERACTIVE=1\n";
}

std::string openssl(const Home& h, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = h.RunProgram(argv);
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  return r.Stdout;
}

struct keyInfo {
  std::string id, label, fingerprint;
};

std::vector<keyInfo> keysOf(const Home& h) {
  std::vector<keyInfo> out;
  base::Json env = h.RunJSON({"keys", "--keyring", "k1"});
  if (!env.is_object() || !env["data"].is_array()) return out;
  for (const auto& o : env["data"]) out.push_back({o.value("id", ""), o.value("label", ""), o.value("fingerprint", "")});
  return out;
}

// Up to the detail's confirmation of "Remove this key", then yes.
void removeFromDetail(Tmux& t, const std::string& label) {
  t.Keys({"a"});
  ASSERT_TRUE(t.WaitFor("Delete the key from the keyring")) << t.Capture();
  t.Keys({"Down", "Down", "Down", "Down", "Down", "Down", "Enter"});
  ASSERT_TRUE(t.WaitFor("Remove key \"" + label + "\"?")) << t.Capture();
  t.Keys({"Up", "Space"});
  ASSERT_TRUE(t.WaitFor("[✓]")) << t.Capture();
  t.Keys({"Down", "Enter"});
  ASSERT_TRUE(t.WaitFor("Removed key \"" + label + "\" from keyring \"k1\"")) << t.Capture();
}

TEST(CliBrowser, KeyringsKeysDetailAndActions) {
  tolvane::testing::RequireProgram("openssl", "openssl");
  tolvane::testing::RequireProgram("git", "git");
  Home h;
  std::string keys = h.File("keys");
  RunResult r = h.Run({"keyring", "add", "--type", "file", "--path", keys, "--name", "k1"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  ASSERT_EQ(h.Run({"generate", "-a", "ECDSA P-256", "-l", "lone"}).ExitCode, 0);
  // Two key files of one name: two keys labelled "twin".
  for (const char* f : {"twin.pem", "twin.key"}) {
    openssl(h, {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", keys + "/" + f});
    ::chmod((keys + "/" + f).c_str(), 0600);
  }
  std::vector<keyInfo> before = keysOf(h);
  ASSERT_EQ(before.size(), 3u);
  ASSERT_EQ(before[0].label, "lone");
  ASSERT_EQ(before[1].label, "twin");
  ASSERT_EQ(before[2].label, "twin");

  // git signs with "lone".
  std::string repo = h.File("repo");
  ASSERT_EQ(h.RunProgram({"git", "init", "-q", repo}).ExitCode, 0);
  r = h.Run({"git", "setup", "--repo", repo, "--keyring", "k1", "--key", "lone", "--yes"});
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  ASSERT_EQ(h.RunProgram({"git", "-C", repo, "config", "--local", "tolvane.key"}).Stdout, "lone\n");

  Tmux t(100, 45);
  t.Start(exportsFor(h) + tolvane::testing::BuiltProgram("src/cmd/tolvane/tolvane") + " keyring\necho \"EXIT $?\"");
  ASSERT_TRUE(t.WaitFor("Keyrings")) << t.Capture();
  ASSERT_TRUE(t.WaitFor("file — " + keys)) << t.Capture();
  t.Keys({"a"});
  ASSERT_TRUE(t.WaitFor("Remove the selected keyring")) << t.Capture();
  EXPECT_TRUE(contains(t.Capture(), "Add a keyring")) << t.Capture();
  t.Keys({"Escape"});
  ASSERT_TRUE(t.WaitGone("Remove the selected keyring")) << t.Capture();

  // Keyring list → key list → key detail → actions menu.
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("Keys in k1")) << t.Capture();
  EXPECT_TRUE(contains(t.Capture(), "twin")) << t.Capture();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("Key detail")) << t.Capture();
  EXPECT_TRUE(contains(t.Capture(), before[0].fingerprint)) << t.Capture();
  t.Keys({"a"});
  ASSERT_TRUE(t.WaitFor("Remove this key")) << t.Capture();
  std::string menu = t.Capture();
  for (const char* entry : {"Sign a file", "Verify a signature", "View/save public key", "View/save certificate"}) {
    EXPECT_TRUE(contains(menu, entry)) << entry << "\n" << menu;
  }

  // Public key, saved under the name offered.
  t.Keys({"Down", "Down", "Enter"});
  ASSERT_TRUE(t.WaitFor("BEGIN PUBLIC KEY")) << t.Capture();
  t.Keys({"a"});
  ASSERT_TRUE(t.WaitFor("Save to file")) << t.Capture();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitFor("Save Public key")) << t.Capture();
  t.Keys({"Enter"});
  std::string saved = t.dir().File("lone-pubkey.pem");
  ASSERT_TRUE(t.WaitFor("Public key saved to " + saved)) << t.Capture();
  openssl(h, {"pkey", "-pubin", "-in", saved, "-outform", "DER", "-out", h.File("lone.der")});
  std::string digest = openssl(h, {"dgst", "-sha256", "-r", h.File("lone.der")});
  EXPECT_EQ(digest.substr(0, 64), before[0].fingerprint);
  t.Keys({"q"});
  ASSERT_TRUE(t.WaitFor("Key detail")) << t.Capture();

  // Removal drops the git signing that used the key.
  removeFromDetail(t, "lone");
  ASSERT_TRUE(t.WaitFor("Removed git signing for " + repo)) << t.Capture();
  ASSERT_TRUE(t.WaitFor("Keys in k1")) << t.Capture();

  // The second of the two "twin" keys.
  t.Keys({"Down", "Enter"});
  ASSERT_TRUE(t.WaitFor("Key detail")) << t.Capture();
  EXPECT_TRUE(contains(t.Capture(), before[2].fingerprint)) << t.Capture();
  removeFromDetail(t, "twin");
  ASSERT_TRUE(t.WaitFor("Keys in k1")) << t.Capture();

  // q twice: out of the key list, out of the keyrings; the plain listing follows.
  t.Keys({"q"});
  ASSERT_TRUE(t.WaitFor("Keyrings")) << t.Capture();
  t.Keys({"q"});
  ASSERT_TRUE(t.WaitDone()) << t.Capture();
  std::string screen = t.Capture();
  EXPECT_TRUE(contains(screen, "✓ k1  file · " + keys)) << screen;
  EXPECT_TRUE(contains(screen, "EXIT 0")) << screen;
  for (const char* frame : {"╭", "╰"}) EXPECT_FALSE(contains(screen, frame)) << screen;

  std::vector<keyInfo> after = keysOf(h);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].label, "twin");
  EXPECT_EQ(after[0].fingerprint, before[1].fingerprint) << "the twin not chosen stays";
  EXPECT_NE(h.RunProgram({"git", "-C", repo, "config", "--local", "tolvane.key"}).ExitCode, 0);
  EXPECT_EQ(h.RunProgram({"git", "-C", repo, "config", "--local", "user.signingkey"}).Stdout, "");
}

// Three keyrings: the key list switches between them with the arrows (wrapping
// round), and Done in a key detail prints its text, then the plain listing,
// or the text alone for the detail that --keyring and --key opened.
TEST(CliBrowser, SwitchingKeyringsAndDone) {
  Home h;
  for (const char* k : {"a", "b", "c"}) {
    ASSERT_EQ(h.Run({"keyring", "add", "--type", "file", "--path", h.File(std::string("keys-") + k), "--name", k})
                  .ExitCode,
              0);
    ASSERT_EQ(h.Run({"generate", "--keyring", k, "-a", "ECDSA P-256", "-l", std::string("key-") + k}).ExitCode, 0);
  }
  std::string tolvane = tolvane::testing::BuiltProgram("src/cmd/tolvane/tolvane");
  {
    Tmux t(100, 45);
    t.Start(exportsFor(h) + tolvane + " keyring --keyring a\necho \"EXIT $?\"");
    ASSERT_TRUE(t.WaitFor("Keyring:  ‹ a ›")) << t.Capture();
    t.Keys({"Left"});
    ASSERT_TRUE(t.WaitFor("Keyring:  ‹ c ›")) << t.Capture();
    ASSERT_TRUE(t.WaitFor("key-c")) << t.Capture();
    t.Keys({"Right", "Right"});
    ASSERT_TRUE(t.WaitFor("Keyring:  ‹ b ›")) << t.Capture();
    t.Keys({"Enter"});
    ASSERT_TRUE(t.WaitFor("Key detail")) << t.Capture();
    t.Keys({"Enter"});  // Done has the focus
    ASSERT_TRUE(t.WaitDone()) << t.Capture();
    std::string s = t.Capture();
    EXPECT_TRUE(contains(s, "Label:           key-b")) << s;
    EXPECT_TRUE(contains(s, "Keys in a")) << s;
    EXPECT_LT(s.find("key-b"), s.find("Keys in a")) << s;
    EXPECT_TRUE(contains(s, "EXIT 0")) << s;
  }
  {
    Tmux t(100, 45);
    t.Start(exportsFor(h) + tolvane + " keyring --keyring b --key key-b\necho \"EXIT $?\"");
    ASSERT_TRUE(t.WaitFor("Key detail")) << t.Capture();
    t.Keys({"Enter"});
    ASSERT_TRUE(t.WaitDone()) << t.Capture();
    std::string s = t.Capture();
    EXPECT_TRUE(contains(s, "Label:           key-b")) << s;
    EXPECT_FALSE(contains(s, "Keys in")) << s;
    EXPECT_TRUE(contains(s, "EXIT 0")) << s;
  }
}

}  // namespace
}  // namespace tolvane::clitest
