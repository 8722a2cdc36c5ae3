// The validation of what the programs that load the PKCS#11 module see through
// the daemon (with a keyring-level fallback run in a worker process), and the
// self-test that loads the module in a worker process.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "cli/core/cli.h"
#include "drivers/pkcs11/pkcs11.h"

namespace tolvane::cli {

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
void renderP11Results(CliRun& run, const std::vector<p11SlotResult>& results);
// Runs `pkcs11 _validate-worker --json` as a child process, shows its slots and
// returns them.
[[nodiscard]] base::Result<std::vector<p11SlotResult>> runPkcs11WorkerInline(CliRun& run);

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
// The module self-test of a run.
struct Pkcs11TestOptions {
  // The self-test; set when the tree is made to the run in a worker process.
  // Empty: skipped.
  moduleTestFunc pkcs11ModuleTest;
};
inline Pkcs11TestOptions& pkcs11TestOpts(CliRun& run) { return run.group<Pkcs11TestOptions>(); }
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
