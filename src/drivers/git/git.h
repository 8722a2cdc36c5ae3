// tolvane as git's signing program: the gpg-style signing and verifying that git
// runs it for, the setup that points a repository (or the global configuration)
// at it, the signing records kept for each setup, and the small git runner that
// every git access goes through.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace tolvane::drivers::git {

// ---- Signing records ("git-instances" in the configuration home).

// One setup. JSON members in field order; the optional ones are written only
// when set (Global when true, the texts when not empty).
struct Instance {
  bool Global = false;
  std::string Repo;  // the top level as git prints it; empty for the global record
  std::string Keyring;
  std::string Key;
  std::string Format;  // "x509" or "openpgp"
  std::string UserName;
  std::string UserEmail;
  // Standard base64 of the DER of the signing certificate's issuer name.
  std::string SignerIssuer;
  // SHA-256 (64 lower-case hex digits) of the certificate that issued the
  // signing certificate, as the keyring's chain gave it; the signing
  // certificate's own when the keyring holds no chain.
  std::string SignerIssuerFingerprint;
  std::string PKS;          // the keyring's public key server URL
  std::string SignerKeyID;  // OpenPGP key ID, 16 upper-case hex digits

  bool operator==(const Instance&) const = default;
};

// Writes the record to "global.json" (Global) or to the repository's file.
[[nodiscard]] base::Status SaveInstance(const Instance& inst);
// The record of a repository path, or none when there is no file.
[[nodiscard]] base::Result<std::optional<Instance>> LoadInstance(const std::string& repo);
[[nodiscard]] base::Result<std::optional<Instance>> LoadGlobalInstance();
// Every valid record (Repo set, or Global), the global one first, then by Repo.
// Damaged files are left out.
[[nodiscard]] base::Result<std::vector<Instance>> ListInstances();
// Missing files are no error.
[[nodiscard]] base::Status DeleteInstance(const std::string& repo);
[[nodiscard]] base::Status DeleteGlobalInstance();

// ---- The git runner.

// The top-level folder of the repository that holds `repo`, as git prints it.
[[nodiscard]] base::Result<std::string> TopLevel(const std::string& repo);
// "user.name" and "user.email" as the repository sees them, else from the
// global configuration; empty when unset.
std::pair<std::string, std::string> AuthorIdentity(const std::string& repo);
// Exactly "openpgp" or "x509".
bool ValidFormat(std::string_view f);

// ---- The signing program.

// Runs one git request: with "--verify" among `args` it verifies, otherwise it
// signs `in` and writes the signature to `out`. Status lines go to the
// descriptor that "--status-fd" names.
[[nodiscard]] base::Status HandleGPG(const std::vector<std::string>& args, std::FILE* in, std::FILE* out);

// Lets the command line's key removal see and drop the signing records that
// name a key (cli_keyhooks.h); once per process, before any run.
void InstallKeyRemovalHooks();

// ---- Setup.

// Points git at `tolvaneBin` for the repository holding `inst.Repo` (or the
// global configuration when `inst.Global`), with the keyring and key of `inst`,
// and saves the record. `inst` is completed as far as the setup got.
[[nodiscard]] base::Status Install(Instance& inst, const std::string& tolvaneBin);
// Unsets the keys of the repository holding `repo` and deletes its record.
[[nodiscard]] base::Status Remove(const std::string& repo);
[[nodiscard]] base::Status RemoveGlobal();

// ---- OpenPGP public keys for verification.

// Signing defaults of a keyring key: "x509" when the key object carries a
// certificate, else "openpgp"; the name and e-mail of its primary OpenPGP
// identity when the keyring can give the key in OpenPGP form.
struct KeyDefaults {
  std::string Format;
  std::string Name;
  std::string Email;
};
KeyDefaults SigningKeyDefaults(const std::string& keyringName, const std::string& keyLabel);

// Saves every key of `data` (armoured or not) into the trusted-issuer store
// (`asIssuer`) or the signer-key cache; the number saved.
[[nodiscard]] base::Result<int> ImportKeys(base::ByteSpan data, bool asIssuer);
// The same with what "gpg --export --armor -- <ids>" gives (every public key
// of the user's GnuPG keyring when `ids` is empty).
[[nodiscard]] base::Result<int> ImportKeysFromGPG(const std::vector<std::string>& ids, bool asIssuer);

}  // namespace tolvane::drivers::git
