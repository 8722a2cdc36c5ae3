// The export commands: the public key, certificate chain or OpenPGP public key
// of one keyring object, viewed, printed or saved. The routines read the shared
// export state, so the key browser presets it and calls them as the commands do.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/core/cli.h"
#include "keyring/keyring.h"
#include "keyring/objexport/objexport.h"

namespace tolvane::cli {

// The export commands' state in a run.
struct ExportOptions {
  // The flags of all three subcommands are bound here. A caller other than the
  // command line sets all five (object, no output, no chain, index -1) first.
  std::string exportKeyring, exportKey, exportOutput;
  bool exportChain = false;
  int64_t exportIndex = -1;

  Command* exportCmd = nullptr;
  Command* exportPublicKeyCmd = nullptr;
  Command* exportCertificateCmd = nullptr;
  Command* exportGPGCmd = nullptr;
};
inline ExportOptions& exportOpts(CliRun& run) { return run.group<ExportOptions>(); }

enum exportKind : int {
  exportKindPublicKey = 0,
  exportKindCertificate = 1,
  exportKindGPG = 2,
};
// "public key", "certificate", "GPG public key".
std::string exportKindTitle(exportKind kind);

// The handler of the three subcommands.
[[nodiscard]] base::Status runExport(Command& cmd, exportKind kind);

using keyObjectFunc = std::function<base::Status(keyring::Provider& provider, const keyring::CryptokiObject& obj)>;
// Opens the keyring, finds the object by label, ID, then fingerprint, and runs
// `fn`; the provider is closed on every path.
[[nodiscard]] base::Status withKeyObject(CliRun& run, const std::string& keyringName, const std::string& key, const keyObjectFunc& fn);

// Produce one kind of material and route it: JSON data (and the file of
// --output), the file, the interactive view, or standard output.
[[nodiscard]] base::Status exportPublicKey(CliRun& run, const keyring::CryptokiObject& obj);
[[nodiscard]] base::Status exportCertificate(CliRun& run, keyring::Provider& provider,
                                             const keyring::CryptokiObject& obj);
[[nodiscard]] base::Status exportGPG(CliRun& run, keyring::Provider& provider, const keyring::CryptokiObject& obj);

struct certData {
  std::string bytes;
  std::string title;
};
// What --chain and --index choose of the chain.
[[nodiscard]] base::Result<certData> selectCertData(const ExportOptions& opts,
                                                    const std::vector<keyring::objexport::CertExport>& chain);

// The interactive chain browser, the view-and-save loop and the save dialog.
[[nodiscard]] base::Status interactiveCerts(CliRun& run, const std::vector<keyring::objexport::CertExport>& chain,
                                            const keyring::CryptokiObject& obj);
[[nodiscard]] base::Status interactiveViewSave(CliRun& run, const std::string& title,
                                               const std::vector<keyring::objexport::Property>& props,
                                               const std::string& doc, const std::string& suggested,
                                               const std::string& bytes);
[[nodiscard]] base::Status promptSave(CliRun& run, const std::string& title, const std::string& suggested,
                                      const std::string& bytes);

// The property lines (labels dim and aligned), an empty line, and the document
// ending in one line feed.
std::string renderExport(const std::vector<keyring::objexport::Property>& props, const std::string& doc);
// Writes `bytes` to `path` (a leading "~" expanded, else made absolute) with
// mode 0644 by temporary file and rename, then "<title> saved to <path>".
[[nodiscard]] base::Status saveExport(CliRun& run, const std::string& path, const std::string& bytes,
                                      const std::string& title);
// The object's label (else ID) made a safe file name, "-" and `suffix`.
std::string defaultName(const std::string& suffix, const keyring::CryptokiObject& obj);

}  // namespace tolvane::cli
