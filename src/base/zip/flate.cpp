/*
 * Wraps the C function table of the flate module in a C++ stream type and a checksum function.
 * Each entry point that needs the table asks the module loader for it and passes on a load
 * failure, while an open stream keeps the table pointer for Run and its destructor.
 */
#include "base/zip/flate.h"

#include "base/module.h"
#include "base/zip/flate_abi.h"

namespace tolvane::base::zip {

namespace {

Result<const tolvane_flate_v1*> table() { return LoadModuleTable<tolvane_flate_v1>(Module::Flate); }

}  // namespace

Result<Flate> Flate::Open(Kind k) {
  auto t = table();
  if (!t) return Fail(t.error());
  int kind = k == Kind::RawInflate ? TOLVANE_RAW_INFLATE : k == Kind::ZlibInflate ? TOLVANE_ZLIB_INFLATE : TOLVANE_RAW_DEFLATE;
  void* s = (*t)->open(kind);
  if (!s) return Fail(std::string("cannot start the stream"));
  return Flate(*t, s);
}

Flate::~Flate() {
  // A moved-from Flate holds a null stream, so each stream is closed once.
  if (s_) t_->close(s_);
}

Flate::Step Flate::Run(ByteSpan in, std::span<uint8_t> out, bool finish) {
  Step st;
  const char* msg = nullptr;
  int rc = t_->run(s_, in.data(), in.size(), out.data(), out.size(), finish ? 1 : 0, &st.read, &st.written, &msg);
  switch (rc) {
    case TOLVANE_FLATE_OK: st.code = Code::Ok; break;
    case TOLVANE_FLATE_END: st.code = Code::End; break;
    case TOLVANE_FLATE_NO_PROGRESS: st.code = Code::NoProgress; break;
    default: st.code = Code::Error; break;
  }
  // Copies the text, so the Step does not depend on the stream's own message pointer.
  if (msg) st.message = msg;
  return st;
}

Result<size_t> Flate::Bound(size_t n) {
  auto t = table();
  if (!t) return Fail(t.error());
  return (*t)->bound(n);
}

Result<uint32_t> CRC32(uint32_t crc, ByteSpan data) {
  auto t = table();
  if (!t) return Fail(t.error());
  return static_cast<uint32_t>((*t)->crc32(crc, data.data(), data.size()));
}

}  // namespace tolvane::base::zip
