// The reader of git's configuration text that the signing program uses in
// place of a git child: the bytes are a repository's .git/config, read in a
// scratch home where nothing else is set, through the real entry point. It
// answers with every key asked for, or leaves the text to git.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "drivers/git/internal.h"
#include "fuzz.h"

extern char** environ;

namespace tolvane::fuzz {

namespace {

const std::vector<std::string> kKeys = {"tolvane.keyring", "tolvane.key", "tolvane.format", "gpg.format",
                                        "tolvane.gpgkeyid", "user.signingkey"};

// A home with a repository of the layout git recognises and a "git" on PATH
// (the reader looks for one; it never runs it), made once and removed at exit.
struct Scratch {
  std::string root, repo, config;

  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolvane-fuzz-git-XXXXXX";
    if (!::mkdtemp(tmpl.data())) Fail("cannot make a scratch folder");
    root = tmpl;
    repo = root + "/repo";
    config = repo + "/.git/config";
    std::filesystem::create_directories(repo + "/.git/objects");
    std::filesystem::create_directories(repo + "/.git/refs");
    std::filesystem::create_directories(root + "/bin");
    Check(base::WriteFile(repo + "/.git/HEAD", base::AsBytes("ref: refs/heads/main\n")).has_value(), "HEAD");
    Check(base::WriteFile(root + "/bin/git", base::AsBytes("#!/bin/sh\nexit 1\n")).has_value(), "git");
    ::chmod((root + "/bin/git").c_str(), 0755);
    std::vector<std::string> gitVars;
    for (char** e = environ; e && *e; ++e) {
      std::string_view v = *e;
      if (v.starts_with("GIT_")) gitVars.emplace_back(v.substr(0, v.find('=')));
    }
    for (const auto& v : gitVars) ::unsetenv(v.c_str());
    ::unsetenv("SUDO_UID");
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/xdg").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("PATH", (root + "/bin").c_str(), 1);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

}  // namespace

std::vector<base::Bytes> Seeds() {
  return {base::ToBytes("[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n"
                        "[tolvane]\n\tkeyring = \"work ring\"  ; the team's\n\tkey = release\\\n-key\n"
                        "[gpg]\n\tformat = x509\n[user \"sub\"]\n\tname = \"A \\\"quoted\\\" \\t name\"\n"
                        "[tolvane.sub]\n\tflag\n# the end\n"),
          base::ToBytes("\xEF\xBB\xBF[Tolvane]\r\nKeyRing=first\r\nkeyring = second # later wins\r\n"
                        "[gpg \"x509\"]\nprogram = tool\n[USER]signingKey=ABCDEF0123456789")};
}

}  // namespace tolvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tolvane;
  fuzz::Scratch& s = fuzz::scratch();
  fuzz::Check(base::WriteFile(s.config, base::ByteSpan(data, size)).has_value(), "cannot write the config file");
  auto got = drivers::git::readConfigDirect(s.repo, fuzz::kKeys);
  if (!got) return 0;
  fuzz::Check(got->size() == fuzz::kKeys.size(), "an answer without every key asked for");
  for (const auto& k : fuzz::kKeys) fuzz::Check(got->contains(k), "an answer without a key asked for");
  return 0;
}
