// The built program in a home of its own, as the keyring command tests run it:
// a temporary folder for HOME, the XDG folders and (in file mode) TOLVANE_HOME,
// none of the variables that would reach into the user's own keyrings.
#pragma once

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "support/support.h"

namespace tolvane::clitest {

using tolvane::testing::RunResult;

inline std::string program() { return tolvane::testing::BuiltProgram("src/cmd/tolvane/tolvane"); }

class Home {
 public:
  // fileMode: TOLVANE_HOME names a folder (secrets stay in keyring files);
  // otherwise the default home under XDG_CONFIG_HOME with the OS credential store.
  explicit Home(bool fileMode = true) : fileMode_(fileMode) {
    (void)base::MkdirAll(tmp_.File("run"), 0700);
    env_ = {{"HOME", tmp_.path()},
            {"XDG_CONFIG_HOME", tmp_.File("config")},
            {"XDG_DATA_HOME", tmp_.File("data")},
            {"XDG_RUNTIME_DIR", tmp_.File("run")},
            {"TOLVANE_HOME", fileMode ? std::optional<std::string>(tmp_.File("home")) : std::nullopt},
            {"NO_COLOR", "1"},
            {"TOLVANE_KEYRING", std::nullopt},
            {"TOLVANE_PASSWORD", std::nullopt},
            {"TOLVANE_TOKEN", std::nullopt},
            {"TOLVANE_INTERACTIVE", std::nullopt},
            {"TOLVANE_ALLOW_PLAINTEXT_SECRETS", std::nullopt},
            {"HTTPS_PROXY", std::nullopt},
            {"https_proxy", std::nullopt},
            {"HTTP_PROXY", std::nullopt},
            {"http_proxy", std::nullopt},
            {"SSL_CERT_FILE", std::nullopt},
            {"SSL_CERT_DIR", std::nullopt}};
  }

  const std::string& path() const { return tmp_.path(); }
  std::string File(const std::string& name) const { return tmp_.File(name); }
  // The configuration home.
  std::string ConfigHome() const { return fileMode_ ? tmp_.File("home") : tmp_.File("config") + "/tolvane"; }
  std::string KeyringFile(const std::string& name) const { return ConfigHome() + "/keyrings/" + name + ".json"; }

  void SetEnv(const std::string& k, std::optional<std::string> v) { env_[k] = std::move(v); }

  RunResult Run(std::vector<std::string> args, const std::string& stdinText = "",
                std::map<std::string, std::optional<std::string>> extra = {}) const {
    args.insert(args.begin(), program());
    return RunProgram(std::move(args), stdinText, std::move(extra));
  }
  // Another program (argv[0] on PATH) in the same environment.
  RunResult RunProgram(std::vector<std::string> args, const std::string& stdinText = "",
                       std::map<std::string, std::optional<std::string>> extra = {}) const {
    tolvane::testing::RunOptions o;
    o.Timeout = std::chrono::seconds(30);
    o.Env = env_;
    for (auto& [k, v] : extra) o.Env[k] = v;
    o.Stdin = stdinText;
    o.Dir = tmp_.path();
    return tolvane::testing::Run(args, o);
  }

  // A --json run: the envelope parsed (null when standard output is not one JSON value).
  base::Json RunJSON(std::vector<std::string> args, RunResult* out = nullptr, const std::string& stdinText = "",
                     std::map<std::string, std::optional<std::string>> extra = {}) const {
    args.push_back("--json");
    RunResult r = Run(std::move(args), stdinText, std::move(extra));
    if (out) *out = r;
    auto j = base::ParseJSON(r.Stdout);
    if (!j) {
      ADD_FAILURE() << "not one JSON envelope:\n" << r.Stdout << "\n" << r.Stderr;
      return nullptr;
    }
    return *j;
  }

 private:
  bool fileMode_;
  tolvane::testing::TempDir tmp_;
  std::map<std::string, std::optional<std::string>> env_;
};

inline bool contains(const std::string& s, const std::string& sub) { return s.find(sub) != std::string::npos; }

inline int fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

// The labels of a keys --json listing.
inline std::vector<std::string> labels(const base::Json& env) {
  std::vector<std::string> out;
  if (!env.is_object() || !env.contains("data") || !env["data"].is_array()) return out;
  for (const auto& o : env["data"]) out.push_back(o.value("label", ""));
  return out;
}

}  // namespace tolvane::clitest
