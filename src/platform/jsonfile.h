// A JSON document that processes share through one file: read whole, and changed
// under the file's first-byte lock, the new document replacing the file by rename
// while the lock is held, so readers see the old or the new one, never a part.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"

namespace tolvane::platform {

struct SharedJSONFile {
  std::string Path;
  mode_t FileMode = 0600;
  mode_t DirMode = 0700;  // for the folders created on the first change
  // A larger file is refused before it is read: "<Prefix>: <Path>: <TooLargeText>".
  size_t MaxBytes = 16 << 20;
  std::string Prefix;
  std::string TooLargeText = "file too large";
  // The document of the bytes read; an empty file (or none) gives empty bytes.
  std::function<base::Result<base::Json>(const base::Bytes&)> Parse;

  // A missing file reads as the document of no bytes.
  [[nodiscard]] base::Result<base::Json> Read() const;
  // Runs `change` on the current document under the lock and writes it back when
  // it answers true. With `create` false a missing file stays missing and
  // `change` is not called.
  [[nodiscard]] base::Status Change(const std::function<base::Result<bool>(base::Json&)>& change,
                                    bool create = true) const;
};

}  // namespace tolvane::platform
