// The in-process reading of git's settings against git itself: wherever it
// gives an answer, git gives the same one; where git could read differently,
// it gives none.
#include <sys/stat.h>

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "base/file.h"
#include "drivers/git/internal.h"
#include "support/support.h"

// Each test writes configuration files under a temporary HOME, asks readConfigDirect for the same
// keys, and either compares the answer with gitConfigGetEach or expects none. The fixture clears
// the environment first, because a leftover GIT_ variable could make the direct reader give up
// before it opens a file. The setters replace whole files, so a case inherits nothing from the
// case before it in the files it sets. The last test does the same comparison on generated texts.
extern char** environ;

namespace tolvane::drivers::git {
namespace {

using tolvane::testing::ReadText;
using tolvane::testing::RunResult;
using tolvane::testing::WriteText;

// Names are in lower case because the parser lowers section and key names and then looks them up
// exactly: "KeyRing" in a file arrives as "tolvane.keyring".
const std::vector<std::string> kKeys = {"tolvane.keyring", "tolvane.key", "tolvane.format", "gpg.format",
                                        "tolvane.gpgkeyid"};

class DirectConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tolvane::testing::RequireProgram("git", "git").empty());
    // Names are collected before any is cleared, since changing the environment can move or shift
    // the array that environ walks.
    std::vector<std::string> gitVars;
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      if (v.starts_with("GIT_")) gitVars.emplace_back(v.substr(0, v.find('=')));
    }
    for (const auto& v : gitVars) env_.Set(v, std::nullopt);
    // Under sudo, root's reading of another user's folders is git's to judge.
    env_.Set("SUDO_UID", std::nullopt);
    env_.Set("HOME", dir_.path());
    env_.Set("XDG_CONFIG_HOME", dir_.File("xdg"));
    // Must come after the clearing loop, which would drop it. It keeps the machine's system file
    // out of both answers, and lets the direct reader work wherever git is installed.
    env_.Set("GIT_CONFIG_NOSYSTEM", "1");
    repo_ = dir_.File("repo");
    RunResult r = tolvane::testing::Run({"git", "init", "-q", repo_});
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    // What git init wrote stays in front of each test text, so the file still describes a valid
    // repository.
    localBase_ = ReadText(repo_ + "/.git/config");
  }

  void setLocal(const std::string& text) { WriteText(repo_ + "/.git/config", localBase_ + text); }
  void setGlobal(const std::string& text) { WriteText(dir_.File(".gitconfig"), text); }
  void setXDG(const std::string& text) {
    ASSERT_TRUE(base::MkdirAll(dir_.File("xdg/git"), 0700));
    WriteText(dir_.File("xdg/git/config"), text);
  }

  // The direct answer equals git's whenever there is one; whether there was.
  bool agrees(const std::string& what) {
    // No direct answer means nothing was compared, so callers have to check the result. A mismatch
    // is recorded as a failure but still returns true.
    auto direct = readConfigDirect(repo_, kKeys);
    if (!direct) return false;
    EXPECT_EQ(*direct, gitConfigGetEach(repo_, kKeys)) << what;
    return true;
  }

  // Members are destroyed in reverse order: env_ goes before dir_, whose path HOME and
  // XDG_CONFIG_HOME hold.
  tolvane::testing::TempDir dir_;
  tolvane::testing::ScopedEnv env_;
  std::string repo_;
  std::string localBase_;
};

TEST_F(DirectConfig, ReadsWhatGitReads) {
  struct Case {
    std::string local, global, xdg;
  };
  // Later files win: in the third case key is "local", format comes from the global file and
  // keyring from the XDG one. Within a value, "a  \t b" has four whitespace characters and reads
  // as four spaces, "12\" continued by "34" reads as 1234, and the lone "\r" in "cr\rlf" becomes
  // one space. A key without "=" reads as empty.
  for (const Case& c : std::initializer_list<Case>{
           {"[tolvane]\n\tkeyring = bench\n\tkey = signer\n", "", ""},
           {"[Tolvane]\n\tKeyRing = A\n[TOLVANE]\nKEY=b\n[gpg]\n\tformat = x509\n", "", ""},
           {"[tolvane]\nkey = local\n", "[tolvane]\nkey = global\nformat = x509\n", "[tolvane]\nkeyring = xdg\n"},
           {"", "[tolvane]\nkeyring = g\n", "[tolvane]\nkeyring = x\nkey = x\n"},
           {"[tolvane]\n key = \"a  b\" ; comment\n keyring = x\\ty # c\n format = \"open\"pgp\n", "", ""},
           {"[tolvane]\n gpgkeyid = 12\\\n34\n key = a  \t b   \n keyring = \"\\\"q\\\\\"\n", "", ""},
           {"[tolvane]\nkey\nkeyring=\n", "", ""},
           {"[tolvane \"x\"]\nkey = no\n[tolvane.y]\nkey = no2\n[tolvane]\nkeyring = yes\n", "", ""},
           {"[tolvane]\r\nkey = crlf\r\nkeyring = cr\rlf\n", "", ""},
           {"[tolvane] key = same-line\n", "\xEF\xBB\xBF[tolvane]\nkeyring = bom\n", ""},
           {"# c\n; d\n[tolvane] # c\nkey=v;c\n  [gpg]format=openpgp#x\n", "", ""},
           {"[tolvane]\nkey = a\\nb\n", "", ""},
       }) {
    setLocal(c.local);
    setGlobal(c.global);
    setXDG(c.xdg);
    EXPECT_TRUE(agrees(c.local + "|" + c.global + "|" + c.xdg)) << "no direct answer for " << c.local;
  }
}

TEST_F(DirectConfig, ReadsTheSystemFileOfGitBelowUsr) {
  // With the variable unset, noSystemValue gives false and the reader has to place the system file
  // from git's real path.
  env_.Set("GIT_CONFIG_NOSYSTEM", std::nullopt);
  setLocal("[tolvane]\nkeyring = local\n");
  // A git elsewhere may keep its system file anywhere: then git is asked.
  std::string git = tolvane::testing::RequireProgram("git", "git");
  char* real = ::realpath(git.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  // Evaluated before the free, as the view points into realpath's buffer. Only three exact paths
  // are known to systemConfigOf, so a git elsewhere below /usr may also get no answer; that side
  // is left unchecked.
  const bool belowUsr = std::string_view(real).starts_with("/usr/");
  std::free(real);
  bool direct = agrees("system file");
  if (!belowUsr) {
    EXPECT_FALSE(direct);
  }
}

TEST_F(DirectConfig, LeavesToGitWhatItCouldReadOtherwise) {
  setLocal("[tolvane]\nkeyring = local\n");
  // Shows that the setup itself gets an answer, so a refusal below comes from what the case adds.
  ASSERT_TRUE(agrees("plain"));

  struct Case {
    std::string what, local;
  };
  // The first four parse but clear the reader's plain flag; the next five fail in the parser. The
  // NUL case passes a length because a string built from the bare literal would end at the NUL,
  // and readConfigFile refuses it before parsing.
  for (const Case& c : std::initializer_list<Case>{
           {"include", "[include]\npath = other\n"},
           {"conditional include", "[includeIf \"gitdir:/\"]\npath = other\n"},
           {"extension", "[extensions]\nworktreeConfig = true\n"},
           {"repository format", "[core]\nrepositoryformatversion = 2\n"},
           {"open header", "[tolvane\nkey = v\n"},
           {"open quote", "[tolvane]\nkey = \"v\n"},
           {"unknown escape", "[tolvane]\nkey = a\\q\n"},
           {"key then junk", "[tolvane]\nkey junk\n"},
           {"not a key", "[tolvane]\n1key = v\n"},
           {"NUL", std::string("[tolvane]\nkey = a\0b\n", 21)},
       }) {
    setLocal(c.local);
    EXPECT_FALSE(readConfigDirect(repo_, kKeys)) << c.what;
  }
  // Back to a readable text, so that each environment case has a single cause for refusal.
  setLocal("[tolvane]\nkeyring = local\n");

  // The name alone decides here, since none is on the harmless list; the value is never looked at.
  for (const char* var : {"GIT_DIR", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_COUNT",
                          "GIT_COMMON_DIR", "GIT_CEILING_DIRECTORIES"}) {
    tolvane::testing::ScopedEnv set(var, repo_ + "/.git");
    EXPECT_FALSE(readConfigDirect(repo_, kKeys)) << var;
  }
  {
    // This name passes the harmless list; it is noSystemValue that finds no boolean in "maybe".
    tolvane::testing::ScopedEnv set("GIT_CONFIG_NOSYSTEM", "maybe");
    EXPECT_FALSE(readConfigDirect(repo_, kKeys)) << "an unclear GIT_CONFIG_NOSYSTEM";
  }
  {
    tolvane::testing::ScopedEnv set("HOME", std::nullopt);
    EXPECT_FALSE(readConfigDirect(repo_, kKeys)) << "no HOME";
  }

  // No repository here, or one linked in by a ".git" file: git looks further.
  EXPECT_FALSE(readConfigDirect(dir_.path(), kKeys));
  const std::string linked = dir_.File("linked");
  ASSERT_TRUE(base::MkdirAll(linked, 0700));
  // Here ".git" is a regular file, and the reader accepts only a real folder.
  WriteText(linked + "/.git", "gitdir: " + repo_ + "/.git\n");
  EXPECT_FALSE(readConfigDirect(linked, kKeys));
  // A ".git" folder that is no repository: git goes on to the parent.
  const std::string hollow = repo_ + "/sub";
  ASSERT_TRUE(base::MkdirAll(hollow + "/.git", 0700));
  EXPECT_FALSE(readConfigDirect(hollow, kKeys));
  // A global file git may not read.
  if (::geteuid() != 0) {
    // Root could read the file whatever its mode. For others stat succeeds and the read fails,
    // which counts as Unusable; a missing file would merely be skipped.
    setGlobal("[tolvane]\nkey = g\n");
    ::chmod(dir_.File(".gitconfig").c_str(), 0);
    EXPECT_FALSE(readConfigDirect(repo_, kKeys));
  }
}

// Lines made of the pieces the grammar turns on, the direct answer checked
// against git's for each text.
TEST_F(DirectConfig, AgreesWithGitOnMixedTexts) {
  // The forms with a space and no quoted subsection are refused; "s", "x" and the empty subsection
  // give names that are not among kKeys.
  static const char* kHeaders[] = {"[tolvane]", "[Tolvane]", "[tolvane \"s\"]", "[tolvane.x]", "[gpg]",
                                   "[ tolvane]", "[tolvane ]", "[tolvane \"\"]", "[tolvane] key = h"};
  static const char* kKeyNames[] = {"key", "keyring", "format", "gpgkeyid", "KEY", "Format", "key-x", "1key"};
  static const char* kValues[] = {"v",   "a b", " ",    "\t",  "\"",   "\\n", "\\t", "\\\"", "\\\\",
                                  "\\\n", "#c",  ";c",   "x509", "\"q q\"", "\\q", "\r", "  "};
  // "\n" is listed twice to be drawn more often. The empty end and the lone "\r" run a line into
  // the next one.
  static const char* kEnds[] = {"\n", "\n", "\r\n", "\r", ""};
  // A fixed seed repeats the same texts on every run of a build, so a failure can be reproduced.
  std::mt19937 rng(20261228);
  auto pick = [&](const auto& list) { return std::string(list[rng() % std::size(list)]); };
  // Counts the texts that were really compared; without a lower bound the test would pass even if
  // the reader never answered.
  int direct = 0;
  for (int i = 0; i < 150; ++i) {
    // The mark lands after git init's settings, not at the start of the file, so the parser meets
    // 0xEF where a key should begin and refuses the text.
    std::string text = rng() % 8 == 0 ? "\xEF\xBB\xBF" : "";
    for (int line = 0, n = 2 + static_cast<int>(rng() % 6); line < n; ++line) {
      // Of ten draws two give a header, one a comment and seven a setting, whose value is built
      // from zero to three pieces.
      switch (rng() % 10) {
        case 0:
        case 1: text += pick(kHeaders); break;
        case 2: text += rng() % 2 ? "# note" : "; note"; break;
        default:
          text += (rng() % 3 == 0 ? "\t" : "") + pick(kKeyNames) + (rng() % 2 ? " " : "");
          if (rng() % 6 != 0) {
            text += "=";
            for (int v = 0, m = static_cast<int>(rng() % 4); v < m; ++v) text += pick(kValues);
          }
      }
      text += pick(kEnds);
    }
    setLocal(text);
    if (agrees(text)) ++direct;
  }
  // Many of the texts git refuses; plenty it reads.
  EXPECT_GT(direct, 30);
}

}  // namespace
}  // namespace tolvane::drivers::git
