// A throw-away SoftHSM2 token store for tests that need a real PKCS#11 token:
// its own configuration and token folder (SOFTHSM2_CONF points there until
// destruction), tokens made with softhsm2-util, keys and objects with pkcs11-tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/support.h"

namespace tolvane::testing {

// The SoftHSM2 module on this machine, found among the places Debian and other
// systems install it, or "" after failing the test naming the package.
std::string SoftHSMModule();

class SoftHSM {
 public:
  SoftHSM();
  SoftHSM(const SoftHSM&) = delete;
  SoftHSM& operator=(const SoftHSM&) = delete;

  const std::string& Module() const { return module_; }
  const std::string& Dir() const { return dir_.path(); }

  // Initialises a token in the next free slot with this label, user PIN and SO
  // PIN; its slot ID, or nullopt after failing the test.
  std::optional<uint64_t> InitToken(const std::string& label, const std::string& pin,
                                    const std::string& soPin = "12345678");

  // pkcs11-tool against the module and one token, logged in with `pin` when it
  // is not empty; the PIN goes through the environment, not the command line.
  RunResult Tool(const std::string& token, const std::string& pin, const std::vector<std::string>& args) const;

  // A key pair made on the token (keyType as pkcs11-tool names it: "rsa:2048",
  // "EC:prime256v1", "EC:edwards25519"), with CKA_ID `idHex` and this label.
  bool GenerateKeyPair(const std::string& token, const std::string& pin, const std::string& keyType,
                       const std::string& idHex, const std::string& label) const;
  // Writes an object (type "cert", "pubkey", ...) from DER bytes.
  bool WriteObject(const std::string& token, const std::string& pin, const std::string& type,
                   const std::string& der, const std::string& idHex, const std::string& label) const;
  // The public key of CKA_ID `idHex` as pkcs11-tool reads it back (DER for RSA
  // and EC, PEM for EdDSA); "" after failing the test.
  std::string ReadPublicKey(const std::string& token, const std::string& idHex) const;

 private:
  TempDir dir_;
  ScopedEnv env_;
  std::string module_;
  std::string tool_;
};

}  // namespace tolvane::testing
