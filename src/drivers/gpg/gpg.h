// drivers/gpg/gpg.h
//
// tolvane as GnuPG's smart-card daemon: one Assuan conversation with gpg-agent
// on standard input and output that presents the keys of one or more keyrings
// as one OpenPGP card, the start-up that gpg-agent's "--multi-server" selects,
// and the detection of the program on whose behalf gpg asked for a key.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "keyring/keyring.h"

namespace tolvane::drivers::gpg {

// ---- Streams ----

// Fills `buf` with at most buf.size() bytes; 0 at the end of the input.
using ReadFunc = std::function<base::Result<size_t>(std::span<uint8_t> buf)>;
// Writes all of `data`.
using WriteFunc = std::function<base::Status(base::ByteSpan data)>;

ReadFunc FdReader(int fd);
WriteFunc FdWriter(int fd);

// ---- The daemon ----

// One keyring served by the daemon: an open provider and the keyring's name.
struct ProviderEntry {
  std::shared_ptr<keyring::Provider> Provider;
  std::string Name;
};

// One key of the card's key table: the object as its keyring listed it, the
// keyring's position in the provider list, and the OpenPGP fingerprint the
// keyring reported for it at discovery (empty when none).
struct scdObj {
  keyring::CryptokiObject Obj;
  size_t provIdx = 0;
  std::string RealFpr;
};

class SCDaemon {
 public:
  // Discovers the keys, greets, and answers commands until the conversation
  // ends: no error at the end of input or after a closing command, the read
  // error otherwise. No command failure ends it.
  [[nodiscard]] base::Status Serve(const base::Context& ctx);

  // "D27600012401" and 20 upper-case hexadecimal digits.
  const std::string& Serial() const { return serial_; }

 private:
  friend std::unique_ptr<SCDaemon> NewSCDaemonMulti(std::vector<ProviderEntry> providers, ReadFunc in,
                                                    WriteFunc out);
  SCDaemon() = default;

  void send(std::string_view line);
  void sendStatus(std::string_view text);
  void sendErr(int code, std::string_view message);
  void sendData(base::ByteSpan data);

  void discoverKeys(const base::Context& ctx);
  const scdObj* findKey(std::string_view id) const;
  const scdObj* findKeyFromArgs(std::string_view args) const;
  std::string displayName() const;
  keyring::Provider& providerFor(const scdObj& entry) const;
  keyring::CryptokiObjectRef refFor(const scdObj& entry) const;
  // Whether the card command ended the conversation.
  bool dispatch(const base::Context& ctx, std::string_view word, std::string_view args);

  void cmdSerialNo();
  void cmdLearn();
  void cmdReadKey(std::string_view args);
  void cmdReadCert(std::string_view args);
  void cmdGetAttr(std::string_view args);
  void cmdKeyInfo(std::string_view args);
  void cmdSetData(std::string_view args);
  void cmdSetKey(std::string_view args);
  void cmdPKSign(const base::Context& ctx, std::string_view args);
  void cmdPKDecrypt(const base::Context& ctx, std::string_view args);
  void cmdPKAuth(const base::Context& ctx, std::string_view args);
  void cmdExport();
  void cmdGetInfo(std::string_view args);
  void cmdHelp();

  void sendKeyAttr(int slot, const scdObj& entry);
  void sendSerialLine();
  void sendDispNameLine();
  void sendExtCapLine();

  std::vector<ProviderEntry> providers_;
  ReadFunc reader_;
  WriteFunc writer_;
  base::Bytes data_;
  keyring::CryptokiObjectRef keyRef_;
  std::string serial_;
  std::vector<scdObj> objs_;
  // Positions in objs_ of the signing (1), encryption (2) and authentication (3) keys.
  std::optional<size_t> slots_[4];
};

// A daemon over `providers` (in the order that fixes the serial, the display
// name and the key table), reading commands from `in` and answering on `out`.
// Calls no provider and cannot fail.
std::unique_ptr<SCDaemon> NewSCDaemonMulti(std::vector<ProviderEntry> providers, ReadFunc in, WriteFunc out);

// The card serial for keyrings named `names`, in this order.
std::string cardSerial(const std::vector<std::string>& names);

// The installed gpg's version from "gpg --version", or "2.4.0" when it cannot
// be run or its first line holds no space.
std::string gpgVersion();

// ---- Caller detection ----

// The program that asked gpg for the operation: the parent of the first gpg or
// gpg2 process of this user with a readable command line, or that gpg itself
// when its parent is a shell, gpg-agent or unreadable. Command lines are masked.
std::optional<keyring::CallerInfo> discoverGPGCaller();
// The same over the given candidate processes, in order.
std::optional<keyring::CallerInfo> callerAmong(const std::vector<pid_t>& candidates);
keyring::CallerInfo callerFor(std::string_view gpgExe, std::string_view gpgCmdLine, std::string_view parentExe,
                              std::string_view parentCmdLine);
// The lower-case base name of an executable path without ".exe".
std::string processBaseName(std::string_view path);

// ---- GnuPG homes and scdaemon.conf ----

// GNUPGHOME when set, else gpgconf's homedir, else ~/.gnupg.
std::string GnupgHome();
// The value of "--homedir X" or "--homedir=X" (the first wins), else GnupgHome().
std::string HomedirFromArgs(const std::vector<std::string>& args);

struct SCDConf {
  std::vector<std::string> Keyrings;  // every "tolvane-keyring" value, in file order
  std::string ConfigHome;             // the first "tolvane-home" value, or ""
};
SCDConf ReadSCDConfAll(const std::string& gnupgHome);
std::vector<std::string> ReadKeyringsFromSCDConf(const std::string& gnupgHome);

// The key of a configuration line (lower case; "" for a blank or comment line).
std::string configKey(std::string_view line);
std::string readConfigValue(const std::string& path, std::string_view key);
std::vector<std::string> readConfigValues(const std::string& path, std::string_view key);

// ---- Start-up ----

// The smart-card daemon mode over the program's arguments (without its name):
// the keyrings of the GnuPG home's scdaemon.conf, one conversation on `in`
// and `out`, the providers closed afterwards.
[[nodiscard]] base::Status runSCDaemon(const std::vector<std::string>& args, ReadFunc in, WriteFunc out);

}  // namespace tolvane::drivers::gpg
