// What the image signer and the bundle sealer share inside the package.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "crypto/ossl.h"
#include "signing/apple/codedir.h"
#include "signing/apple/macho.h"
#include "signing/signercommon.h"
#include "signing/signing.h"

namespace tolvane::signing::apple {

extern const SignerConventions kConventions;

// The key for one signing run; `cert` is always set.
struct signingKey {
  std::shared_ptr<crypto::DigestSigner> signer;
  crypto::X509Ptr cert;
  std::vector<crypto::X509Ptr> chain;
};

// The thin images of a file; `arches` only for a fat file.
struct parsedImage {
  std::vector<MachOFile> images;
  std::optional<std::vector<FatArch>> arches;
};

[[nodiscard]] base::Result<signingKey> loadKey(const base::Context& ctx, const KeyFunc& keyFunc);
[[nodiscard]] base::Result<parsedImage> parseImage(std::shared_ptr<const base::Bytes> data);
// The images of an opened file, their code left in it.
[[nodiscard]] base::Result<parsedImage> parseImage(std::shared_ptr<const ImageFile> file);
// What the platform's tools call malformed in the file: fat slices that
// overlap or whose record names another CPU than the slice, and each slice's
// own faults (MachOFile::checkStructure).
[[nodiscard]] base::Status checkStructure(const parsedImage& p);
// What checkStructure refuses, then ErrAlreadySigned without Force, or what
// keeps a slice from being signed.
[[nodiscard]] base::Status checkSignable(const parsedImage& p, const SignOpts& opts);
[[nodiscard]] base::Result<parsedImage> checkImage(std::shared_ptr<const base::Bytes> data, const SignOpts& opts);
[[nodiscard]] base::Result<base::Bytes> signImage(const base::Context& ctx, std::shared_ptr<const base::Bytes> data,
                                                  const signingKey& key, const std::string& identifier,
                                                  const CodeDirOpts& cdOpts, const SignOpts& opts);
// Sign and Verify of a file already opened: `img`, the file the request's
// input (or `path`) names (for Verify, `exe`, which is `path` or the main
// executable of the bundle `path`).
[[nodiscard]] base::Result<SignResult> signFile(const base::Context& ctx, const SignRequest& req,
                                                const std::shared_ptr<const ImageFile>& img, const KeyFunc& keyFunc,
                                                const SignOpts& opts);
[[nodiscard]] base::Result<VerifyResult> verifyFile(const std::string& path, const std::string& exe,
                                                    const std::shared_ptr<const ImageFile>& img);
base::Error sliceError(const std::optional<std::vector<FatArch>>& arches, size_t i, const base::Error& err);

// The reason an ad hoc signature whose code hashes hold is not valid.
inline constexpr std::string_view kAdHocIntact = "ad hoc signature (no signer): code hashes intact";

// Checks one thin signed image: page hashes, the requirement slot, the bound
// Info.plist and CodeResources (when given), and the CMS signature. The identity
// of the certificate that verified goes into `r`; Error says what failed.
// `readError`: the code could not be read (the file changed or an I/O error),
// so nothing was decided; `error` then repeats it.
struct imageCheck {
  bool valid = false;
  std::string error;
  base::Bytes codeDirectory;
  std::optional<base::Error> readError;
};
imageCheck checkSignedImage(const MachOFile& m, const std::optional<base::Bytes>& infoPlist,
                            const std::optional<base::Bytes>& codeResources, bool requireCodeResources,
                            VerifyResult* describe);
// What checkSignedImage checks once the page hashes held: the bound files and
// the CMS signature, of the superblob `sb` with the code directory `codeDir`.
imageCheck checkSignatureBlobs(imageCheck out, base::ByteSpan sb, base::ByteSpan codeDir,
                               const std::optional<base::Bytes>& infoPlist, const std::optional<base::Bytes>& codeResources,
                               bool requireCodeResources, VerifyResult* describe);

// Bundles.
[[nodiscard]] base::Result<SignResult> signBundle(const base::Context& ctx, const SignRequest& req,
                                                  const KeyFunc& keyFunc, const SignOpts& opts);
// The sealed resources of a bundle checked against the files under `contentsDir`;
// "" when every sealed file, link and nested code matches and nothing unsealed was added.
std::string checkBundleResources(const std::string& contentsDir, const std::string& exeRel,
                                 base::ByteSpan codeResources);

}  // namespace tolvane::signing::apple
