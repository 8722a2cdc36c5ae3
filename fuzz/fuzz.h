// What every entry of fuzz/ shares. Each <reader>_fuzzer.cpp defines the
// libFuzzer entry over one reader of outside input and the seeds it starts
// from; the same file links either with libFuzzer (TOLVANE_FUZZ=ON, clang) or
// with replay.cpp, which runs the seeds, a corpus folder and a fixed set of
// mutations of them through the entry as an ordinary test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace tolvane::fuzz {

// Inputs the reader takes, made with the project's own writers and fixtures.
std::vector<base::Bytes> Seeds();

// A refusal is the reader's answer to bad input; a broken promise (a span past
// the input, a value that does not read back, a verdict that differs from the
// reference) is a finding: it aborts, which both drivers report with the input.
[[noreturn]] void Fail(std::string_view what);
inline void Check(bool ok, std::string_view what) {
  if (!ok) Fail(what);
}

inline std::string_view Text(base::ByteSpan b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace tolvane::fuzz
