// The fixed list of the ways other software can use a keyring's keys through
// tolvane, and for one keyring's objects, entry by entry: whether it can work,
// whether it is worth recommending and why, and the command line that sets it
// up. No state, no files.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "keyring/keyring.h"

namespace tolvane::drivers::catalog {

using Objects = std::vector<keyring::CryptokiObject>;
// A rule's verdict and the text that goes with it (the reason to recommend, or
// why the integration cannot work).
using Verdict = std::pair<bool, std::string>;

// One catalog entry. `oses` holds lower-case system identifiers ("darwin",
// "windows", "linux"); empty means every system.
struct Driver {
  std::string ID;
  std::string Name;
  std::vector<std::string> oses;
  std::function<Verdict(const Objects&)> applies;  // may be empty
  std::function<Verdict(const Objects&)> detect;   // may be empty
  std::function<std::string(const std::string& keyring)> command;
};

// The judgement of one entry for one keyring. Reason is empty unless
// Recommended; Unavailable is empty while Applicable.
struct Recommendation {
  std::string ID;
  std::string Name;
  bool Recommended = false;
  std::string Reason;
  bool Applicable = true;
  std::string Unavailable;
  std::string Command;

  bool operator==(const Recommendation&) const = default;
  base::Json ToJSON() const;
};

// The identifier of the system this program was built for.
std::string_view runningOS();

// The catalog, as a new list on every call.
std::vector<Driver> drivers();

// The entries of system `goos` judged for the keyring's objects (none: listing
// them failed, so every entry counts as applicable and none is recommended):
// recommended ones first, then applicable ones, then the rest, each group in
// catalog order.
std::vector<Recommendation> recommendFor(const std::string& keyringName, const std::optional<Objects>& objs,
                                         std::string_view goos);
// recommendFor on the running system.
std::vector<Recommendation> Recommend(const std::string& keyringName, const std::optional<Objects>& objs);

// The rules' predicates.
bool hasSigningKey(const Objects& objs);
bool hasSigningCert(const Objects& objs);
bool hasCTKUsableIdentity(const Objects& objs);
// A certificate e-mail address among its subject alternative names, or "@" in the label.
bool hasEmailIdentity(const keyring::CryptokiObject& o);
// Code-signing extended key usage and an issuer common name of the platform's
// developer certification authorities.
bool isAppleCodesigning(const X509* cert);
bool contains(const std::vector<std::string>& list, std::string_view s);
// The keyring name as one word for a POSIX shell: unchanged when it holds only
// characters no shell treats specially, else single-quoted.
std::string quote(std::string_view name);

}  // namespace tolvane::drivers::catalog
