// cli/pkcs11cmd.h
//
// The pkcs11 command group: where the module library lies, configuration texts
// for the programs that load it, the validation of what those programs see
// through the daemon (with a keyring-level fallback run in a worker process),
// and the self-test that loads the module in a worker process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cmd/tolvane/cli/core/cli.h"
#include "cmd/tolvane/cli/command/command.h"
#include "drivers/pkcs11/pkcs11.h"

namespace tolvane::cli {

// ---- Command records and flag variables
inline Command* pkcs11Cmd = nullptr;
inline Command* pkcs11ConfigCmd = nullptr;
inline Command* pkcs11ValidateCmd = nullptr;
inline Command* pkcs11TestCmd = nullptr;
inline Command* pkcs11WorkerCmd = nullptr;
inline Command* pkcs11ModuleWorkerCmd = nullptr;
inline std::string p11App;
inline bool p11Test = false;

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
void printPkcs11Status();

// After the keyrings changed (add, rm, reset): the running PKCS#11 and key
// storage daemons stop, so the next host starts one that serves the keyrings
// configured now (their old handles then fail as handles of another daemon).
// A daemon that cannot be stopped is a warning.
void restartKeyringDaemons();
[[nodiscard]] base::Status browsePkcs11Actions();

// ---- Validation
struct p11Attrs {
  std::string cls;
  std::string label;
  std::string keyType;
  bool canSign = false;
};
p11Attrs parseAttrs(const std::vector<drivers::pkcs11::AttrValue>& attrs);

struct p11KeyResult {
  std::string Label;
  std::string Class;
  std::string KeyParam;
  std::string KeyType;
  std::optional<bool> SignOK;
  int64_t SigLen = 0;
  std::string SignErr;
  std::optional<bool> VerifyOK;  // with SignOK true: whether the signature verified
  std::string Mechanism;         // the CKM_ name the test signature used
};

struct p11SlotResult {
  int64_t SlotID = 0;
  std::string Name;
  int64_t Objects = 0;
  std::vector<p11KeyResult> Keys;
  std::string Error;
};

base::Json p11SlotResultsJSON(const std::vector<p11SlotResult>& results);
[[nodiscard]] base::Result<std::vector<p11SlotResult>> p11SlotResultsFromJSON(const base::Json& j);
void renderP11Results(const std::vector<p11SlotResult>& results);
// Runs `pkcs11 _validate-worker --json` as a child process, shows its slots and
// returns them.
[[nodiscard]] base::Result<std::vector<p11SlotResult>> runPkcs11WorkerInline();

// ---- Module self-test
struct modTestResult {
  std::string Label;
  std::string KeyType;
  std::optional<bool> SignOK;
  std::string SignErr;
  std::optional<bool> VerifyOK;  // with SignOK true: whether the module verified the signature
  std::optional<bool> DecOK;
  std::string DecErr;
};
base::Json modTestResultsJSON(const std::vector<modTestResult>& results);
[[nodiscard]] base::Result<std::vector<modTestResult>> modTestResultsFromJSON(const base::Json& j);

using moduleTestFunc = std::function<base::Result<std::vector<modTestResult>>()>;
// The self-test; set at start-up to the run in a worker process. Empty: skipped.
inline moduleTestFunc pkcs11ModuleTest;
// Loads the module into this process and tests every private key.
[[nodiscard]] base::Result<std::vector<modTestResult>> runModuleTestInProcess();

// The public half of a key as its PKCS#11 attributes give it (CKA_MODULUS and
// CKA_PUBLIC_EXPONENT, or CKA_EC_PARAMS and CKA_EC_POINT), checked here with
// OpenSSL: nullopt when the attributes give no usable key of that type; else
// whether `sig` holds over `data` (the message for CKM_SHA256_RSA_PKCS, the
// digest for CKM_ECDSA with the signature as r||s).
struct p11PublicAttrs {
  base::Bytes modulus, exponent, ecParams, ecPoint;
};
std::optional<base::Status> verifyWithPublicAttrs(const std::string& keyType, const p11PublicAttrs& pub,
                                                  base::ByteSpan data, base::ByteSpan sig);

// Runs this program with `args` and returns its standard output (at most
// `limit` bytes); fails when it cannot start, exits non-zero or ends by a signal.
[[nodiscard]] base::Result<std::string> runSelfWorker(const std::vector<std::string>& args);
// The first JSON value of `out`; what follows it is not read.
[[nodiscard]] base::Result<base::Json> firstJSONValue(const std::string& out);

}  // namespace tolvane::cli
