/*
 * Supplies the non-template half of the pipe server check. ConnServerSID passes a connection's
 * handle to serverSIDOfHandle, which turns the peer's uid into a SID, and verifyServerSID compares
 * that with the current user's. Errors travel as results, and any of them makes the check fail.
 */
#include "internal/pipesec/pipesec.h"

#include <cxxabi.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "platform/pipe.h"
#include "platform/security.h"

namespace tolvane::internal::pipesec {

base::Result<std::string> CurrentUserSID() { return platform::CurrentUserSID(); }

std::string UserOnlySDDL(std::string_view sid) {
  return base::Sprintf("O:%sD:P(A;;GA;;;%s)", sid, sid);
}

base::Result<PipeConfig> UserOnlyConfig() {
  auto sid = CurrentUserSID();
  if (!sid) return base::Fail(sid.error());
  return PipeConfig{UserOnlySDDL(*sid), false};
}

namespace detail {

base::Error noHandleError(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter; if it fails, the
  // mangled name is used.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string text = status == 0 && name ? name.get() : type.name();
  return base::Errorf("pipesec: connection type %s offers no OS handle", text);
}

base::Result<std::string> serverSIDOfHandle(int64_t handle) {
  if (handle == 0 || handle == -1) return base::Errorf("pipesec: pipe handle is not valid");
  // The cast to int below would cut a larger value down to some other descriptor: 2^32 + 3 would
  // become 3.
  if (handle < 0 || handle > INT32_MAX) return base::Errorf("pipesec: pipe handle is not valid");
  // The kernel recorded the server's credentials when it started listening; they
  // cannot be changed by the server afterwards.
  auto cred = platform::PeerCredOf(static_cast<int>(handle));
  if (!cred) return base::Errorf("pipesec: GetNamedPipeServerProcessId: %w", cred.error());
  return platform::UserSID(cred->Uid);
}

// Takes the lookup's result whole, so a failed lookup is returned as the error and never compared.
base::Status verifyServerSID(base::Result<std::string> serverSID) {
  auto cur = CurrentUserSID();
  if (!cur) return base::Fail(cur.error());
  if (!serverSID) return base::Fail(serverSID.error());
  if (*serverSID != *cur) {
    return base::Errorf("pipesec: server SID %s is not the current user %s", *serverSID, *cur);
  }
  return {};
}

}  // namespace detail

}  // namespace tolvane::internal::pipesec
