/*
 * Decides whether a path's owner or access list gives rights to accounts that are not trusted, and
 * words each finding as a shell command. walkSecurity takes its facts from a SecuritySource and
 * yields Fix values; unsafeDirErrorWith renders them into an UnsafeDirError, which the check
 * functions return as an error. Facts that cannot be read count as unsafe and carry no commands.
 * checkLoadable repeats the walk from the resolved file up to the root. The commands are only
 * returned as text, never run here.
 */
#include "config/safety.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"

namespace tolvane::config {

std::string UnsafeDirError::Message() const {
  if (Err) return base::Sprintf("%s: could not read its owner and permissions, so it is treated as unsafe: %v", Path, *Err);
  return Path + " has an unsafe owner or permissions";
}

std::vector<base::Error> UnsafeDirError::Unwrap() const {
  if (Err) return {*Err};
  return {};
}

// The first unreadable fact ends the walk and drops the fixes found so far, so a caller gets
// either the whole list or an error. Fixes are listed owner first, then inheritance, then writers.
base::Result<std::vector<Fix>> walkSecurity(const std::string& path, const SecuritySource& src, uint32_t rights) {
  auto info = src.Read(path);
  if (!info) return base::Fail(info.error());
  auto trusted = src.TrustedAccounts();
  if (!trusted) return base::Fail(trusted.error());
  if (!info->Owner) return base::Errorf("read owner: %w", info->Owner.error());
  if (info->Owner->empty()) return base::Errorf("read owner: %w", base::Error("no owner"));

  std::vector<Fix> fixes;
  // Captures the list by reference, so calls made after the push_back below also accept OWNER
  // RIGHTS.
  auto isTrusted = [&](const std::string& acct) {
    return std::find(trusted->begin(), trusted->end(), acct) != trusted->end();
  };
  if (!isTrusted(*info->Owner)) {
    fixes.push_back(Fix{Fix::Kind::SetOwner, path, src.CurrentUserName(), {}});
  }
  auto ownerRights = src.OwnerRights();
  if (!ownerRights) return base::Fail(ownerRights.error());
  // Added only after the owner check: in an entry this account stands for whoever owns the path,
  // but it is not accepted as the owner itself.
  trusted->push_back(*ownerRights);

  if (info->Dacl == DaclState::Absent) {
    return base::Errorf("read DACL: %w", base::Error("element not found"));
  }
  if (info->DaclErr) return base::Errorf("read DACL: %w", *info->DaclErr);
  // A null DACL grants everyone full access and has no entries to name, so a reset takes the place
  // of the entry fixes. An owner fix found above stays in front.
  if (info->Dacl == DaclState::Null) {
    fixes.push_back(Fix{Fix::Kind::Reset, path, {}, {}});
    return fixes;
  }

  std::vector<std::string> writers;
  bool inherited = false;
  for (const auto& e : info->Entries) {
    if (!e) return base::Errorf("read DACL: %w", e.error());
    if (e->Type != kAccessAllowedType) continue;
    // An inherit-only entry applies to children, not to this path.
    if (e->Flags & kInheritOnlyFlag) continue;
    if ((e->Mask & rights) == 0) continue;
    if (isTrusted(e->Account)) continue;
    std::string w = "*" + e->Account;
    if (std::find(writers.begin(), writers.end(), w) == writers.end()) writers.push_back(w);
    if (e->Flags & kInheritedFlag) inherited = true;
  }
  if (!writers.empty()) {
    // Inherited entries cannot be removed from the path itself, so inheritance has to be cut
    // before the writers are removed.
    if (inherited) fixes.push_back(Fix{Fix::Kind::DisableInheritance, path, {}, {}});
    fixes.push_back(Fix{Fix::Kind::RemoveWriters, path, {}, writers, rights});
  }
  return fixes;
}

// Empty means safe. A result with Err set has no fix commands, because nothing is known about what
// to mend.
std::optional<UnsafeDirError> unsafeDirErrorWith(const std::string& path, const SecuritySource& src,
                                                 const std::function<std::string(const Fix&)>& render,
                                                 uint32_t rights) {
  auto fixes = walkSecurity(path, src, rights);
  UnsafeDirError e;
  e.Path = path;
  if (!fixes) {
    e.Err = fixes.error();
    return e;
  }
  if (fixes->empty()) return std::nullopt;
  for (const Fix& f : *fixes) e.fix.push_back(render(f));
  return e;
}

namespace {

// An operand that could be read as an option gets "./" in front.
std::string quotePathOperand(const std::string& p) {
  if (!p.empty() && p[0] == '-') return shellQuote("./" + p);
  return shellQuote(p);
}

}  // namespace

std::string shellQuote(std::string_view s) { return base::ShellQuoteAlways(s); }

std::string posixFixCommand(const Fix& f) {
  switch (f.kind) {
    case Fix::Kind::SetOwner:
      return "chown " + shellQuote(f.Account) + " " + quotePathOperand(f.Path);
    case Fix::Kind::Reset:
      return "chmod go-w " + quotePathOperand(f.Path);
    case Fix::Kind::DisableInheritance:
      // Default ACL entries are what a folder hands to new children.
      return "setfacl -k " + quotePathOperand(f.Path);
    case Fix::Kind::RemoveWriters: {
      // Folds accounts into mode classes: a group and Everyone together give "go". Writers must
      // not be empty, which walkSecurity ensures, or no class letter would be written.
      bool g = false, o = false;
      for (const auto& w : f.Writers) {
        std::string_view acct = std::string_view(w).substr(w.starts_with("*") ? 1 : 0);
        if (acct.starts_with(kUnixGroupSIDPrefix)) {
          g = true;
        } else {
          o = true;  // Everyone, or an account the mode bits cannot name
        }
      }
      std::string who = std::string(g ? "g" : "") + (o ? "o" : "");
      // Read is taken away whenever the check covered it, even if the class only had one of the
      // two rights: mode 0604 gives "o-rw".
      return "chmod " + who + ((f.Rights & kReadRights) ? "-rw " : "-w ") + quotePathOperand(f.Path);
    }
  }
  return "";
}

const SecuritySource& linuxSecuritySource() {
  static const SecuritySource src{
      platform::ReadFileSecurity,
      []() -> base::Result<std::vector<std::string>> {
        return std::vector<std::string>{platform::CurrentUserSID(), platform::UserSID(0)};
      },
      []() -> base::Result<std::string> { return std::string(kOwnerRightsSID); },
      platform::CurrentUserName,
  };
  return src;
}

std::optional<UnsafeDirError> unsafeDirError(const std::string& path, uint32_t rights) {
  return unsafeDirErrorWith(path, linuxSecuritySource(), posixFixCommand, rights);
}

base::Result<std::vector<std::string>> trustedAccounts() { return linuxSecuritySource().TrustedAccounts(); }

namespace {

base::Status checkWith(const std::string& path, uint32_t rights) {
  struct stat st;
  // Runs before the walk so that a missing path comes back as a plain not-exist error, which
  // missingPasses looks for.
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathErr("stat", path, errno));
  if (auto e = unsafeDirError(path, rights)) return base::Fail(base::Error::From(std::move(*e)));
  return {};
}

base::Status missingPasses(base::Status st) {
  if (!st && st.error().Is(base::ErrNotExist)) return {};
  return st;
}

}  // namespace

base::Result<std::string> checkLoadable(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return base::Fail(base::PathErr("realpath", path, errno));
  SecuritySource src = linuxSecuritySource();
  src.Read = [](const std::string& p) -> base::Result<SecurityInfo> {
    auto info = platform::ReadFileSecurity(p);
    if (!info) return info;
    struct stat st;
    // Only entries are relaxed; the owner is still checked, because a sticky folder's owner may
    // rename or remove anything in it. If stat fails, the entries keep their write rights and the
    // check stays strict.
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
      for (auto& e : info->Entries) {
        if (e && e->Account != kOwnerRightsSID) e->Mask &= ~kWriteRights;
      }
    }
    return info;
  };
  std::optional<UnsafeDirError> first;
  // For /a/m.so this checks /a/m.so, /a and then /, and stops only after the root itself was
  // checked. The path from realpath is absolute, so the root is always reached.
  for (std::string p = resolved;; p = base::DirName(p)) {
    if (auto e = unsafeDirErrorWith(p, src, posixFixCommand)) {
      // Facts that cannot be read at any level end the check at once, without the fixes collected
      // below that level.
      if (e->Err) return base::Fail(base::Error::From(std::move(*e)));
      if (!first) {
        first = std::move(*e);
      } else {
        first->fix.insert(first->fix.end(), e->fix.begin(), e->fix.end());
      }
    }
    if (p == "/") break;
  }
  if (first) return base::Fail(base::Error::From(std::move(*first)));
  return std::string(resolved);
}

base::Status checkPrivate(const std::string& path) { return checkWith(path, kWriteRights); }

base::Status checkPrivateIfExists(const std::string& path) { return missingPasses(checkPrivate(path)); }

base::Status checkPrivateSecretIfExists(const std::string& path) {
  return missingPasses(checkWith(path, kWriteRights | kReadRights));
}

}  // namespace tolvane::config
