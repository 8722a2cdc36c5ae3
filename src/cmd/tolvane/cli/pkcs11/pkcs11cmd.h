// The pkcs11 command group: where the module library lies and configuration
// texts for the programs that load it. The validation and the module self-test
// are in pkcs11test/.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/command/command.h"
#include "cli/core/cli.h"
#include "drivers/pkcs11/pkcs11.h"

namespace tolvane::cli {

// ---- Command records and flag values
// The pkcs11 commands' records and flag values in a run.
struct Pkcs11Options {
  Command* pkcs11Cmd = nullptr;
  Command* pkcs11ConfigCmd = nullptr;
  Command* pkcs11ValidateCmd = nullptr;
  Command* pkcs11TestCmd = nullptr;
  Command* pkcs11WorkerCmd = nullptr;
  Command* pkcs11ModuleWorkerCmd = nullptr;
  std::string p11App;
  bool p11Test = false;
  std::string p11IdleTimeout = "5m";  // daemon --idle
};
inline Pkcs11Options& pkcs11Opts(CliRun& run) { return run.group<Pkcs11Options>(); }

// One application of `pkcs11 config --app`: its configuration text for a module path.
struct p11AppConfig {
  std::string label;
  std::string value;
  std::string desc;
  std::function<std::string(const std::string& modulePath)> generate;
};
const std::vector<p11AppConfig>& p11Apps();

// The --app values with their descriptions, no file completion.
command::Completions completePkcs11App(Command& cmd, const std::vector<std::string>& args, std::string_view toComplete);

// ---- Handlers
[[nodiscard]] base::Status runPkcs11(Command& cmd, const std::vector<std::string>& args);
[[nodiscard]] base::Status runPkcs11Config(Command& cmd, const std::vector<std::string>& args);
[[nodiscard]] base::Status runPkcs11Test(Command& cmd, const std::vector<std::string>& args);
[[nodiscard]] base::Status runPkcs11Worker(Command& cmd, const std::vector<std::string>& args);
[[nodiscard]] base::Status runPkcs11Daemon(Command& cmd, const std::vector<std::string>& args);
// The module status block (heading, installed or not, the path).
void printPkcs11Status(CliRun& run);

// After the keyrings changed (add, rm, reset): the running PKCS#11 and key
// storage daemons stop, so the next host starts one that serves the keyrings
// configured now (their old handles then fail as handles of another daemon).
// A daemon that cannot be stopped is a warning.
void restartKeyringDaemons();
[[nodiscard]] base::Status browsePkcs11Actions(CliRun& run);

}  // namespace tolvane::cli
