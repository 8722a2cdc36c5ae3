// Test helpers: temporary folders, environment overrides that are undone, running
// an outside program with a time limit, and the paths of fixtures and built programs.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::testing {

// A new folder under $TMPDIR (mode 0700), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// Sets (or with nullopt unsets) variables; restores the old values on destruction.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const std::string& name, std::optional<std::string> value) { Set(name, std::move(value)); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void Set(const std::string& name, std::optional<std::string> value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A throw-away configuration home: TOLVANE_HOME and XDG_CONFIG_HOME name a new
// folder until destruction, so trace records and settings stay out of the user's.
class ScopedHome {
 public:
  ScopedHome();
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

struct RunResult {
  int ExitCode = -1;  // -1 when it did not end normally (signal, time-out, not started)
  bool TimedOut = false;
  std::string Stdout;
  std::string Stderr;
  std::string Error;  // why it could not start
};

struct RunOptions {
  std::string Stdin;
  std::chrono::milliseconds Timeout{60000};
  std::string Dir;                                        // working folder ("" = current)
  std::map<std::string, std::optional<std::string>> Env;  // added to (or removed from) the environment
};

// Runs argv[0] (looked up on PATH) with its arguments and captures its output.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// The full path of `program` on PATH, or "" after failing the test with a message
// naming the Debian `package` that setup should have installed.
std::string RequireProgram(const std::string& program, const std::string& package);

// The source tree, a file under tests/data, and a program built in the build tree.
std::string SourceDir();
std::string DataPath(const std::string& name);
std::string BuiltProgram(const std::string& relPath);

std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text, int mode = 0644);

// The running test program's own path.
std::string SelfExe();

// A session of its own for tests of the Secret Service: HOME, the runtime,
// data and configuration folders under `tmp`, no bus, display or tolvane home
// of the caller's, and `innerVar` set to `which`, by which the test program run
// again knows it is the inner run.
RunOptions PrivateSessionEnv(const TempDir& tmp, const std::string& innerVar, const std::string& which,
                             std::chrono::seconds timeout = std::chrono::seconds(90));
// Runs this test program again, filtered to `test`, on a private session bus
// with an unlocked keyring daemon, in PrivateSessionEnv. Fails the test when a
// needed program is missing.
RunResult RunInPrivateKeyring(const TempDir& tmp, const std::string& innerVar, const std::string& test,
                              std::chrono::seconds timeout = std::chrono::seconds(90));
// What secret-tool prints, on both streams (it prints attributes on stderr).
std::string SecretTool(const std::vector<std::string>& args);

}  // namespace tolvane::testing
