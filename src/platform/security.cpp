/*
 * Turns Unix ids and mode bits into SID texts and allow entries. ReadFileSecurity calls stat once
 * and passes each permission class through maskFromBits and allow, so the entries come out as
 * owner, group, others.
 */
#include "platform/security.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace tolvane::platform {

namespace {

// For example, r-x gives 0x89 | 0x20 = 0xa9. A class without bits gives 0 and still gets its
// entry.
uint32_t maskFromBits(bool r, bool w, bool x) {
  uint32_t m = 0;
  if (r) m |= 0x1 | 0x8 | 0x80;  // read data, read EA, read attributes
  if (w) m |= 0x2 | 0x4 | 0x40;  // write data, append data, delete child
  if (x) m |= 0x20;              // execute / traverse
  return m;
}

AccessEntry allow(uint32_t mask, std::string account) {
  AccessEntry e;
  e.Mask = mask;
  e.Account = std::move(account);
  return e;
}

}  // namespace

std::string UserSID(uid_t uid) { return std::string(kUnixUserSIDPrefix) + std::to_string(uid); }

std::string GroupSID(gid_t gid) { return std::string(kUnixGroupSIDPrefix) + std::to_string(gid); }

std::string CurrentUserSID() { return UserSID(geteuid()); }

std::string CurrentUserName() {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, leaving res null. The name points into
  // buf, so it is copied out on return.
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name && *res->pw_name) {
    return res->pw_name;
  }
  return std::to_string(geteuid());
}

base::Result<SecurityInfo> ReadFileSecurity(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link reports its target's owner and mode.
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathErr("stat", path, errno));
  SecurityInfo info;
  info.Owner = UserSID(st.st_uid);
  const mode_t m = st.st_mode;
  info.Entries.push_back(allow(maskFromBits(m & S_IRUSR, m & S_IWUSR, m & S_IXUSR), std::string(kOwnerRightsSID)));
  info.Entries.push_back(allow(maskFromBits(m & S_IRGRP, m & S_IWGRP, m & S_IXGRP), GroupSID(st.st_gid)));
  info.Entries.push_back(allow(maskFromBits(m & S_IROTH, m & S_IWOTH, m & S_IXOTH), std::string(kEveryoneSID)));
  return info;
}

}  // namespace tolvane::platform
