// Copies one entry of an archive being read into an archive being written
// without decompressing it: the entries a signer leaves alone keep their exact
// stored bytes, method, CRC-32, sizes and header fields.
#pragma once

#include "base/error.h"
#include "base/zip/zip.h"

namespace tolvane::signing::internal::zipcopy {

// Adds `file`, an entry of `from`, to `w`. A folder entry (a name ending "/") is
// written stored, without a data descriptor, with CRC-32 and sizes 0 and no data.
// Failure: "copy %s: %w"; the writer is then unfinished and the output is to be
// abandoned.
[[nodiscard]] base::Status Entry(base::zip::Writer& w, const base::zip::Reader& from, const base::zip::Entry& file);

}  // namespace tolvane::signing::internal::zipcopy
