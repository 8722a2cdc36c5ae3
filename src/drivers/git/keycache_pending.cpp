// Stand-ins for the OpenPGP key caches and discovery, which replace this file:
// no key server URL or key ID is captured at setup, and OpenPGP signatures are
// not checked here yet (git can check them with gpg and the exported key).

#include "drivers/git/internal.h"

namespace tolvane::drivers::git {

CapturedIssuers captureIssuers(const std::string& keyringName, const std::string& keyLabel) {
  (void)keyringName;
  (void)keyLabel;
  return {};
}

base::Status verifyOpenPGPGit(const StatusWriter& status, base::ByteSpan signature, base::ByteSpan signedData,
                              const std::function<std::string()>& pks) {
  (void)status;
  (void)signature;
  (void)signedData;
  (void)pks;
  return base::Errorf("git: verifying OpenPGP signatures is not available in this build");
}

}  // namespace tolvane::drivers::git
