// Command lines that leave the process (to the trace, a daemon, the remote
// service) with the values of secret-bearing options replaced by "***".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvane::internal::procinfo {

// The value after a PIN, password, passphrase, token or key-password option
// (--pin, --so-pin, --password, --pass, --passphrase, --token, -p, -storepass,
// -keypass, -passin, -passout), or joined to it by "=", becomes "***"; so does
// an argument that is itself a "pass:..." or "env:..." secret.
std::vector<std::string> MaskSecretArgs(std::vector<std::string> args);
// The same over a command line whose arguments are joined by single spaces.
std::string MaskCommandLine(std::string_view commandLine);

}  // namespace tolvane::internal::procinfo
