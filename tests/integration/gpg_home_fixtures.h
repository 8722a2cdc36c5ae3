// A temporary HOME, GNUPGHOME and tolvane home for the tests that set GnuPG
// up through tolvane and let real gpg judge the outcome.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "support/support.h"

namespace tolvane::drivers::gpg {

inline std::vector<std::string> lines(const std::string& s) { return base::Split(s, "\n"); }

class GnuPGHomeTest : public ::testing::Test {
 protected:
  tolvane::testing::TempDir root;
  std::string gnupg, home, userHome;

  // Fails the test naming the package of a missing program; true when all are there.
  bool requirePrograms(std::vector<std::pair<const char*, const char*>> more = {}) {
    std::vector<std::pair<const char*, const char*>> all = {{"gpg", "gnupg"},         {"gpg-agent", "gpg-agent"},
                                                            {"gpgsm", "gpgsm"},       {"gpg-connect-agent", "gpg-agent"},
                                                            {"gpgconf", "gpgconf"}};
    all.insert(all.end(), more.begin(), more.end());
    for (auto [prog, pkg] : all) {
      if (tolvane::testing::RequireProgram(prog, pkg).empty()) return false;
    }
    return true;
  }

  // The three folders, with keyrings/ in the tolvane home, and gpgsm kept off the network.
  void makeHomes() {
    gnupg = root.File("g");
    home = root.File("th");
    userHome = root.File("home");
    for (const std::string& d : {gnupg, home, home + "/keyrings", userHome}) ASSERT_TRUE(base::MkdirAll(d, 0700));
    tolvane::testing::WriteText(gnupg + "/gpgsm.conf", "disable-crl-checks\ndisable-dirmngr\n", 0600);
  }

  void TearDown() override {
    if (!gnupg.empty()) tolvane::testing::Run({"gpgconf", "--homedir", gnupg, "--kill", "gpg-agent"});
  }

  tolvane::testing::RunOptions opts() const {
    tolvane::testing::RunOptions o;
    o.Env["GNUPGHOME"] = gnupg;
    o.Env["TOLVANE_HOME"] = home;
    o.Env["HOME"] = userHome;
    o.Env["XDG_CONFIG_HOME"] = userHome + "/.config";
    o.Timeout = std::chrono::seconds(90);
    return o;
  }
  tolvane::testing::RunResult gpg(std::vector<std::string> args) const {
    args.insert(args.begin(), {"gpg", "--batch", "--pinentry-mode", "loopback"});
    return tolvane::testing::Run(args, opts());
  }
  tolvane::testing::RunResult tolvane(std::vector<std::string> args) const {
    args.insert(args.begin(), tolvane::testing::BuiltProgram("src/cmd/tolvane/tolvane"));
    return tolvane::testing::Run(args, opts());
  }
  std::string read(const std::string& name) const { return tolvane::testing::ReadText(gnupg + "/" + name); }

  // The keygrips the agent learns from our card (upper case). The agent may
  // still be bringing its smart-card daemon back after an install stopped it
  // ("No SmartCard daemon"): ask again a few times.
  std::set<std::string> learnedGrips(std::string* raw = nullptr) const {
    tolvane::testing::RunResult learn;
    for (int attempt = 0; attempt < 30; ++attempt) {
      learn = tolvane::testing::Run({"gpg-connect-agent", "SCD LEARN", "/bye"}, opts());
      if (learn.Stdout.find("KEYPAIRINFO") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::set<std::string> ours;
    for (const auto& l : lines(learn.Stdout)) {
      if (l.find("KEYPAIRINFO") == std::string::npos) continue;
      for (const auto& f : base::Fields(l)) {
        if (f.size() == 40) ours.insert(base::ToUpperASCII(f));
      }
    }
    if (raw) *raw = learn.Stdout;
    return ours;
  }
};

}  // namespace tolvane::drivers::gpg
