// Published signature test vectors: where each algorithm's files come from,
// the download cache under the configuration home, the readers of the NIST
// ACVP and Wycheproof documents, and the test case they yield with its digest
// and the check of a produced signature.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "crypto/hash.h"
#include "crypto/pubkey.h"

namespace tolvane::vectors {

// "RSA", "ECDSA", "EdDSA", "ML-DSA" or "SLH-DSA".
using Algorithm = std::string;

inline constexpr std::string_view kRSA = "RSA";
inline constexpr std::string_view kECDSA = "ECDSA";
inline constexpr std::string_view kEdDSA = "EdDSA";
inline constexpr std::string_view kMLDSA = "ML-DSA";
inline constexpr std::string_view kSLHDSA = "SLH-DSA";

inline constexpr int kFormatACVP = 0;        // ACVP internal projection
inline constexpr int kFormatWycheproof = 1;  // Wycheproof

// Where one algorithm's vectors come from: one file (URL) or several (URLs).
struct Source {
  Algorithm Algo;
  std::string URL;
  std::vector<std::string> URLs;
  int Format = kFormatACVP;
};

// The five sources, in run order: RSA, ECDSA, EdDSA, ML-DSA, SLH-DSA.
const std::vector<Source>& Sources();

// The one host every source is published on.
inline constexpr std::string_view kVectorHost = "raw.githubusercontent.com";

struct FetchOptions {
  bool Refresh = false;  // download again even when cached
  bool Offline = false;  // never download
};

// "vector-cache" in the default configuration home (not created here).
std::string CacheDir();
// The URL, or "<folder of the first file>/ (<n> files)" for several files.
std::string DisplaySource(const Source& s);

// One published test.
struct Case {
  Algorithm Algo;
  std::string Group;
  int64_t TestID = 0;
  std::string SigType;  // RSA: "pkcs1v1.5" or "pss"
  // One signature per key and message: a produced one is compared byte for byte.
  bool Deterministic = false;
  // The data to sign is the message hashed with HashFunc.
  bool Prehashed = false;
  crypto::Hash HashFunc = crypto::Hash::None;
  // RSA, ECDSA or Ed25519 private key (shared, never changed); null: none.
  std::shared_ptr<EVP_PKEY> PrivKey;
  // DER PKCS#8 of an ML-DSA or SLH-DSA private key; empty otherwise.
  base::Bytes PKCS8;
  crypto::PublicKey PubKey;
  base::Bytes Message;
  base::Bytes ExpectedSig;
  base::Bytes Context;  // ML-DSA and SLH-DSA context string
  // Not empty: the case is not run, and this says why.
  std::string SkipReason;

  // The data to sign: with Prehashed the message hashed with HashFunc (the
  // message itself when there is none), else the message.
  [[nodiscard]] base::Result<base::Bytes> Digest() const;
  // Success when `sig` is a valid signature for the case.
  [[nodiscard]] base::Status Validate(base::ByteSpan sig) const;
};

// The cases of one source. Files that failed while others gave cases are kept
// as FileErrors (one text per file), so the caller can report them.
struct Loaded {
  std::vector<Case> Cases;
  std::vector<std::string> FileErrors;
};

// Fetches (through the cache) and reads every file of `src`, in file order. An
// error only when no file gave a case: the files' texts joined by "; ".
[[nodiscard]] base::Result<Loaded> Load(const base::Context& ctx, const FetchOptions& opts, const Source& src);

// Reads one document of `src`: the Wycheproof reader for its format, else ACVP.
[[nodiscard]] base::Result<std::vector<Case>> ParseSource(const Source& src, base::ByteSpan data);
// The ACVP reader.
[[nodiscard]] base::Result<std::vector<Case>> Parse(const Algorithm& algo, base::ByteSpan data);

}  // namespace tolvane::vectors
