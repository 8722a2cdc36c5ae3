// Security of the pipes between the libraries and the daemons: the current user's
// SID, the pipe security that admits that user alone, and the check every client
// makes that a pipe's server runs as the current user. On Linux a SID is
// "S-1-22-1-<uid>"; the server's uid comes from the socket (SO_PEERCRED), and the
// pipe itself is secured by its folder and mode (platform/pipe.h).
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <typeinfo>

#include "base/error.h"
#include "platform/pipe.h"

namespace tolvane::internal::pipesec {

// What every daemon allows one pipe connection: a request or reply line of at
// most 10 MiB, and 60 seconds in all for reading the request, serving it and
// writing the reply. A client waits a little longer than that for its reply.
inline constexpr size_t kMaxLineBytes = size_t{10} << 20;
inline constexpr std::chrono::seconds kConnDeadline{60};
inline constexpr std::chrono::seconds kClientReplyWait{75};

using Deadline = std::chrono::steady_clock::time_point;

// One line without its "\n", by `deadline` however slowly it trickles in. Fails
// with platform::ErrPipeTimeout after the deadline, ErrPipeLineTooLong past
// `maxBytes` (never holding much more), ErrPipeEOF when the peer closed before
// the first byte. With `eofEndsLine` input that ends without a line feed is the
// line; otherwise that is an "unexpected EOF".
[[nodiscard]] base::Result<std::string> ReadLineBy(const platform::PipeConn& conn, Deadline deadline,
                                                   size_t maxBytes = kMaxLineBytes, bool eofEndsLine = false);
// Writes all of `data` by `deadline` (ErrPipeTimeout after it).
[[nodiscard]] base::Status WriteBy(const platform::PipeConn& conn, std::string_view data, Deadline deadline);

// What a pipe is created with.
struct PipeConfig {
  std::string SecurityDescriptor;  // SDDL
  bool MessageMode = false;        // the pipes carry a byte stream
};

// The one operation a connection must offer for the server check.
template <typename C>
concept pipeHandler = requires(const C& c) {
  { c.Fd() } -> std::convertible_to<int64_t>;
};

// The current process's (effective) user's SID; a failure reads "current user SID: %w".
base::Result<std::string> CurrentUserSID();
// "O:<sid>D:P(A;;GA;;;<sid>)": owned by the user, a protected DACL granting that user
// generic all access and nobody else anything.
std::string UserOnlySDDL(std::string_view sid);
// UserOnlySDDL of the current user, message mode off.
base::Result<PipeConfig> UserOnlyConfig();

namespace detail {
base::Result<std::string> serverSIDOfHandle(int64_t handle);
base::Error noHandleError(const std::type_info& type);
base::Status verifyServerSID(base::Result<std::string> serverSID);
}  // namespace detail

// The SID of the user that runs the server of a connected pipe. A connection type
// without Fd() fails before any system call.
template <typename C>
base::Result<std::string> ConnServerSID(const C& conn) {
  if constexpr (pipeHandler<C>) {
    return detail::serverSIDOfHandle(static_cast<int64_t>(conn.Fd()));
  } else {
    return base::Fail(detail::noHandleError(typeid(conn)));
  }
}

// Succeeds only when the pipe's server runs as the current user. A client treats any
// failure as a refusal to talk to that server.
template <typename C>
base::Status VerifyServer(const C& conn) {
  if (auto cur = CurrentUserSID(); !cur) return base::Fail(cur.error());
  return detail::verifyServerSID(ConnServerSID(conn));
}

}  // namespace tolvane::internal::pipesec
