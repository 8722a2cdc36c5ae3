// The owner and access check that every configuration folder and file passes
// before it is used, and the error that carries the commands which mend the path.
// The check is a pure walk over an owner and a list of access entries; on Linux
// the entries come from stat (platform/security.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/security.h"

namespace tolvane::config {

// A path that failed the check: either its owner or access list is unsafe
// (fix commands given), or reading them failed (Err set, no fixes).
struct UnsafeDirError : base::ErrorDetail {
  std::string Path;
  std::optional<base::Error> Err;
  std::vector<std::string> fix;

  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  const std::vector<std::string>& FixCommands() const { return fix; }
};

// The owner-and-access model the walk reads; on Linux platform::ReadFileSecurity
// builds it from stat.
using platform::AccessEntry;
using platform::DaclState;
using platform::kAccessAllowedType;
using platform::kEveryoneSID;
using platform::kInheritedFlag;
using platform::kInheritOnlyFlag;
using platform::kOwnerRightsSID;
using platform::kReadRights;
using platform::kUnixGroupSIDPrefix;
using platform::kUnixUserSIDPrefix;
using platform::kWriteRights;
using platform::SecurityInfo;

// Where the walk gets its facts (the platform).
struct SecuritySource {
  std::function<base::Result<SecurityInfo>(const std::string& path)> Read;
  // The current user, then the well-known trusted accounts.
  std::function<base::Result<std::vector<std::string>>()> TrustedAccounts;
  std::function<base::Result<std::string>()> OwnerRights;
  // The name a set-owner command gives the current user.
  std::function<std::string()> CurrentUserName;
};

// One mending step, before it is written as a command.
struct Fix {
  enum class Kind { SetOwner, Reset, DisableInheritance, RemoveWriters };
  Kind kind;
  std::string Path;
  std::string Account;               // SetOwner: the current user's name
  std::vector<std::string> Writers;  // RemoveWriters: in the order first met
  uint32_t Rights = kWriteRights;    // RemoveWriters: the rights to take away
};

// The walk: the fixes that make `path` safe (empty when it is safe), or the
// failure that makes the check fail. An entry counts when its mask has any of
// `rights` (write rights; for secret-bearing files read rights as well).
base::Result<std::vector<Fix>> walkSecurity(const std::string& path, const SecuritySource& src,
                                            uint32_t rights = kWriteRights);

// The walk turned into an UnsafeDirError whose fixes are written by `render`;
// none when the path is safe.
std::optional<UnsafeDirError> unsafeDirErrorWith(const std::string& path, const SecuritySource& src,
                                                 const std::function<std::string(const Fix&)>& render,
                                                 uint32_t rights = kWriteRights);

// The Linux facts: stat's owner uid and mode bits; the current user and root trusted.
const SecuritySource& linuxSecuritySource();
// A fix as a POSIX shell command (chown/chmod), every operand single-quoted.
std::string posixFixCommand(const Fix& f);
// `s` quoted for a POSIX shell.
std::string shellQuote(std::string_view s);

std::optional<UnsafeDirError> unsafeDirError(const std::string& path, uint32_t rights = kWriteRights);
base::Result<std::vector<std::string>> trustedAccounts();

// The path's status is read first (its failure, e.g. not-exist, comes back
// unchanged); then the walk; an unsafe path gives an UnsafeDirError.
base::Status checkPrivate(const std::string& path);
// As checkPrivate, but a missing path passes.
base::Status checkPrivateIfExists(const std::string& path);
// For files that may hold secrets in clear (keyring files): nobody else may
// read them either.
base::Status checkPrivateSecretIfExists(const std::string& path);

// For a file this process will run (a module it loads): the file as resolved
// and every folder above it are owned by the current user or root and writable
// by nobody else, else an UnsafeDirError naming the first unsafe one with the
// fixes for all of them. Others' write access to a sticky folder (/tmp) does not
// count: there they cannot rename or remove what they do not own. The resolved
// path is what was checked, and so what to load.
base::Result<std::string> checkLoadable(const std::string& path);

}  // namespace tolvane::config
