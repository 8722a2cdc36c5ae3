// Accounts and file access in the form the owner-and-access checks read: users
// and groups as SID texts ("S-1-22-1-<uid>", "S-1-22-2-<gid>", the usual Unix
// mapping), and a file's owner with one allow entry per class of its mode bits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvane::platform {

inline constexpr std::string_view kOwnerRightsSID = "S-1-3-4";
inline constexpr std::string_view kEveryoneSID = "S-1-1-0";
inline constexpr std::string_view kUnixUserSIDPrefix = "S-1-22-1-";
inline constexpr std::string_view kUnixGroupSIDPrefix = "S-1-22-2-";

// The SID text of a user and of a group.
std::string UserSID(uid_t uid);
std::string GroupSID(gid_t gid);
// The SID of this process's effective user.
std::string CurrentUserSID();
// This process's effective user's login name, or its number when it has none.
std::string CurrentUserName();

inline constexpr uint8_t kAccessAllowedType = 0;
inline constexpr uint8_t kInheritOnlyFlag = 0x08;
inline constexpr uint8_t kInheritedFlag = 0x10;
// GENERIC_WRITE | GENERIC_ALL | WRITE_OWNER | WRITE_DAC | DELETE |
// FILE_DELETE_CHILD | FILE_APPEND_DATA | FILE_WRITE_DATA
inline constexpr uint32_t kWriteRights = 0x500d0046;
// GENERIC_READ | FILE_READ_DATA: counted too for files that may hold secrets.
inline constexpr uint32_t kReadRights = 0x80000001;

struct AccessEntry {
  uint8_t Type = kAccessAllowedType;
  uint8_t Flags = 0;
  uint32_t Mask = 0;
  std::string Account;
};

enum class DaclState { Present, Absent, Null };

// The owner and access list of one path.
struct SecurityInfo {
  base::Result<std::string> Owner;  // "" = no owner
  DaclState Dacl = DaclState::Present;
  std::optional<base::Error> DaclErr;              // the access list could not be read
  std::vector<base::Result<AccessEntry>> Entries;  // an entry that failed to read
};

// The owner (the file's uid) and three allow entries: the owner's bits for
// OWNER RIGHTS (they follow whoever owns the path), the group's for the group's
// SID, the others' for Everyone.
// A stat failure reads "stat <path>: ...".
base::Result<SecurityInfo> ReadFileSecurity(const std::string& path);

}  // namespace tolvane::platform
