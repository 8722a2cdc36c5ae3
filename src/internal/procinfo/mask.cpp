#include "internal/procinfo/mask.h"

#include "base/strings.h"

namespace tolvane::internal::procinfo {

namespace {

constexpr std::string_view kMasked = "***";

bool isSecretOption(std::string_view a) {
  static constexpr std::string_view kOptions[] = {
      "--pin",  "--so-pin", "--password", "--pass",    "--passphrase", "--token",
      "-p",     "-storepass", "-keypass", "-passin",   "-passout",
  };
  for (std::string_view o : kOptions) {
    if (a == o) return true;
  }
  return false;
}

// "pass:secret" and "env:NAME" as openssl's -passin takes them.
bool isInlineSecret(std::string_view a) { return a.starts_with("pass:") || a.starts_with("env:"); }

}  // namespace

std::vector<std::string> MaskSecretArgs(std::vector<std::string> args) {
  bool maskNext = false;
  for (std::string& a : args) {
    if (maskNext) {
      maskNext = false;
      a = kMasked;
      continue;
    }
    if (isSecretOption(a)) {
      maskNext = true;
      continue;
    }
    if (size_t eq = a.find('='); eq != std::string::npos && isSecretOption(std::string_view(a).substr(0, eq))) {
      a = a.substr(0, eq + 1) + std::string(kMasked);
      continue;
    }
    if (isInlineSecret(a)) a = kMasked;
  }
  return args;
}

std::string MaskCommandLine(std::string_view commandLine) {
  // Split at single spaces only, so runs of blanks, tabs and quotes stay as they were.
  return base::JoinStrings(MaskSecretArgs(base::Split(commandLine, " ")), " ");
}

}  // namespace tolvane::internal::procinfo
