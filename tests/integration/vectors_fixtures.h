// The vector-tests command as a user runs it: the built tolvane in a home of
// the test's own, its vector cache seeded from tests/data/vectors/cache, its
// temporary folders in a TMPDIR the test watches, and the JSON envelope read
// back with a JSON parser.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "support/support.h"

namespace tolvane::testing {

inline std::string tolvaneProgram() { return BuiltProgram("src/cmd/tolvane/tolvane"); }

inline std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

class VectorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.File("home");
    tmpdir = tmp.File("tmp");
    ASSERT_TRUE(base::MkdirAll(home, 0700));
    ASSERT_TRUE(base::MkdirAll(tmpdir, 0700));
    // The test's own process sees the same home, for the keyrings it writes.
    env.Set("TOLVANE_HOME", home);
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                          "SSL_CERT_FILE", "SSL_CERT_DIR", "TOLVANE_INTERACTIVE", "TOLVANE_KEYRING"}) {
      env.Set(v, std::nullopt);
    }
  }

  std::string cacheDir() const { return home + "/vector-cache"; }

  void seedCache() {
    ASSERT_TRUE(base::MkdirAll(cacheDir(), 0700));
    for (const std::string& f : listDir(DataPath("vectors/cache"))) {
      auto data = base::ReadFile(DataPath("vectors/cache/" + f));
      ASSERT_TRUE(data);
      ASSERT_TRUE(base::WriteFile(cacheDir() + "/" + f, *data, 0600));
    }
  }

  RunResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> extra = {}) {
    args.insert(args.begin(), tolvaneProgram());
    RunOptions o;
    o.Timeout = std::chrono::seconds(60);
    o.Env = {{"TOLVANE_HOME", home},
             {"HOME", tmp.path()},
             {"XDG_CONFIG_HOME", tmp.File("xdg")},
             {"TMPDIR", tmpdir},
             {"NO_COLOR", "1"}};
    for (auto& [k, v] : extra) o.Env[k] = v;
    return tolvane::testing::Run(args, o);
  }

  // The envelope of a --json run (null when stdout is not one).
  static base::Json envelope(const RunResult& r) {
    auto j = base::ParseJSON(r.Stdout);
    EXPECT_TRUE(j) << r.Stdout << r.Stderr;
    return j ? *j : base::Json();
  }

  // Status counts of the results, and "status: reason" counts of the rest.
  static std::map<std::string, int> statuses(const base::Json& env) {
    std::map<std::string, int> out;
    const base::Json& res = env["data"]["results"];
    if (!res.is_array()) return out;
    for (const auto& r : res) {
      std::string s = r["status"].get<std::string>();
      if (r.contains("reason")) s += ": " + r["reason"].get<std::string>();
      out[s]++;
    }
    return out;
  }

  static const base::Json& algoRecord(const base::Json& env, const std::string& algo) {
    for (const auto& a : env["data"]["algorithms"]) {
      if (a["algo"] == algo) return a;
    }
    static const base::Json none;
    ADD_FAILURE() << "no record of " << algo;
    return none;
  }

  TempDir tmp;
  ScopedEnv env;
  std::string home, tmpdir;
};

}  // namespace tolvane::testing
