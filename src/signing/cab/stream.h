// Copying the input's bytes into the output file while they are hashed.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "crypto/hash.h"
#include "signing/cab/cab.h"

namespace tolvane::signing::cab::internal {

// Reads [from, to) of `src` in chunks, adds them to `h` in order and writes them
// to `outFd` at `outOffset` onwards. `ctx` may cancel between chunks.
[[nodiscard]] base::Status copyHashing(const Source& src, uint64_t from, uint64_t to, int outFd,
                                       const std::string& outPath, uint64_t outOffset, crypto::Hasher& h,
                                       const base::Context* ctx);
// pwrite of all of `data`.
[[nodiscard]] base::Status writeAt(int fd, base::ByteSpan data, uint64_t offset, const std::string& path);

}  // namespace tolvane::signing::cab::internal
