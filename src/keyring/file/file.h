// The file keyring: a Provider over the key files of one folder (PKCS#12, PEM,
// PKCS#8), kept current as files are added, changed or removed, and the test key
// set with its test certificate authority.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "keyring/keyring.h"

namespace tolvane::keyring::file {

struct PrivateKey;
struct KeyFile;

class Provider final : public keyring::Provider,
                       public CertChainProvider,
                       public CertPresence,
                       public GPGKeyProvider,
                       public GPGPresence,
                       public PublicKeyImporter {
 public:
  // Creates `dir` (mode 0700, with parents) when missing; its key files are
  // read when first asked for (a listing reads them all, ObjectsNamed only
  // those a name can mean). `password` opens and protects the keyring's
  // PKCS#12 files.
  static base::Result<std::unique_ptr<Provider>> New(const std::string& dir, const std::string& password);

  keyring::Capabilities Capabilities() override;
  base::Status Close() override;
  base::Result<base::Bytes> Decrypt(const base::Context& ctx, const CryptokiObjectRef& ref, base::ByteSpan ciphertext,
                                    const DecryptOpts& opts) override;
  base::Status DeleteObject(const base::Context& ctx, const CryptokiObjectRef& ref) override;
  base::Result<base::Bytes> DeriveKey(const base::Context& ctx, const CryptokiObjectRef& ref,
                                      const crypto::PublicKey& peer, const DeriveOpts& opts) override;
  // Refuses to replace an existing file of the new key's name.
  base::Result<CryptokiObject> GenerateKey(const base::Context& ctx, const GenerateKeyOpts& opts) override;
  base::Result<CryptokiObject> GetObject(const base::Context& ctx, const CryptokiObjectRef& ref) override;
  // Copies a key file into the folder; refuses to replace an existing file and a
  // file that would not load there (a PKCS#12 file under another password).
  base::Result<CryptokiObject> ImportKey(const base::Context& ctx, const ImportKeyOpts& opts) override;
  base::Result<std::vector<CryptokiObject>> ListObjects(const base::Context& ctx) override;
  std::string Name() override { return "file"; }
  base::Result<base::Bytes> Sign(const base::Context& ctx, const CryptokiObjectRef& ref, base::ByteSpan data,
                                 const SignOpts& opts) override;
  bool Supports(const Feature& feature) override;
  base::Status Verify(const base::Context& ctx, const CryptokiObjectRef& ref, base::ByteSpan data,
                      base::ByteSpan signature, const SignOpts& opts) override;

  base::Result<CertChainDER> CertificateChainDER(const base::Context& ctx, const CryptokiObjectRef& ref) override;
  bool CertificatePresent(const CryptokiObjectRef& ref) override;
  base::Result<base::Bytes> GPGPublicKey(const base::Context& ctx, const CryptokiObjectRef& ref) override;
  bool GPGAvailable(const CryptokiObjectRef& ref) override;
  base::Result<CryptokiObject> ImportPublicKey(const base::Context& ctx, const crypto::PublicKey& key,
                                               std::string_view label) override;

  // Key files of the folder that hold a key the keyring cannot use: files it
  // cannot read, and PKCS#12 files that do not open with the keyring's
  // password, each as "<path>: <reason>". Other files (certificates, notes)
  // are not key files and are not named. Current as of the last listing.
  struct LoadProblem {
    std::string Text;
    bool Unopened = false;  // a PKCS#12 file read but not opened (its password)
    std::string Path;
  };
  std::vector<LoadProblem> LoadProblems() const;
  // The keys whose label or ID is `keyText`. Until the folder has been read
  // whole, only the files such a key can come from are read (a label and an
  // ID are made of the file's name), so that using one key of a folder does
  // not decode all the others; their failures are kept for ProblemOf. A key
  // named otherwise (by fingerprint) is found by a listing.
  std::vector<CryptokiObject> ObjectsNamed(std::string_view keyText);
  // The problem of the key file that `keyText` would name had it loaded (by
  // the label, file name or ID it would have), so a lookup can say why the key
  // is missing; none when no such file failed.
  std::optional<LoadProblem> ProblemOf(std::string_view keyText) const;
  // Private key files that users other than the owner may read, each as
  // "<path> is readable by group or others (chmod 600 <path>)".
  std::vector<std::string> PermissionWarnings() const;

 private:
  // What stat says of a file: any change of content, a rename over it or its
  // removal changes one of these. `racy` marks a stamp read so soon after the
  // file changed that a change in the same clock tick would leave it as it is.
  struct fileID {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t modTime = 0;     // nanoseconds since the epoch
    int64_t changeTime = 0;  // nanoseconds since the epoch
    bool racy = false;
    bool Same(const fileID& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && modTime == o.modTime && changeTime == o.changeTime;
    }
  };
  struct storedKey {
    CryptokiObject obj;
    std::shared_ptr<const PrivateKey> privKey;  // null for a public key imported alone
    std::string filePath;                       // "" for a key held only in memory
    fileID stamp;
    base::Bytes digest;  // SHA-256 of the file as read, for a racy stamp
    // Set once the file was found unchanged past the racy window: from then on
    // its stamp alone tells.
    mutable std::atomic<bool> settled{false};
    bool othersMayRead = false;
  };
  using StoredPtr = std::shared_ptr<const storedKey>;
  struct fileStamp {
    fileID id;
    std::string problem;  // "" for a file that is no key file
    bool unopened = false;
  };

  Provider(std::string dir, std::string password) : dir_(std::move(dir)), password_(std::move(password)) {}

  void refresh();
  // A refresh, when the folder was never read whole.
  void ensureScanned() const;
  // Whether the file of `k`, stat'ed as `now`, still holds what `k` was read
  // from; `now` is the wall clock before the stat.
  static bool unchanged(const storedKey& k, const fileID& now, int64_t statAt);
  // Reads one file into the map; returns the key's identifier.
  // `problem` is set when the file is a key file that cannot be used.
  base::Result<std::string> loadFile(const std::string& path, fileStamp* problem = nullptr);
  // A key named by its identifier whose file is still the one it was read
  // from is served without listing the folder; anything else lists it first.
  base::Result<StoredPtr> findKey(const CryptokiObjectRef& ref);
  base::Result<StoredPtr> resolveRefLocked(const CryptokiObjectRef& ref) const;
  std::string nextIDLocked();
  // "key-N" for a key generated without a label, the first N no file or key uses.
  std::string unusedLabelLocked() const;
  // Writes an imported key file's content under the keyring's password; `dest`
  // becomes the path written.
  base::Status writeReencoded(std::string& dest, const KeyFile& kf) const;

  mutable std::shared_mutex mu_;
  const std::string dir_;
  const std::string password_;
  std::map<std::string, StoredPtr> keys_;
  uint64_t seq_ = 0;
  // Files that did not load, by path, so an unchanged one is not decoded again.
  std::map<std::string, fileStamp> failed_;
  // Whether every file of the folder has been read once.
  std::atomic<bool> scanned_{false};
};

// The identifier of the key read from the folder's file `fileName`: "file:"
// and the file name, stable across processes and folder changes.
std::string KeyIDForFile(std::string_view fileName);
// Identifiers "file-N" of older versions, numbered per process: refused, since
// the key they meant cannot be told.
bool IsRetiredKeyID(std::string_view id);

// The fingerprint of a key object: SHA-256 of its public key's DER
// SubjectPublicKeyInfo, as 64 lower-case hexadecimal digits. An EC point is
// hashed uncompressed whatever form the file holds it in, so a key has one
// fingerprint.
std::string fingerprint(const crypto::PublicKey& pub);

// Fills `dir` with the 18 test keys and ca.pem, the test CA's certificate.
base::Status PopulateTestKeys(const std::string& dir, const std::string& password);

}  // namespace tolvane::keyring::file
