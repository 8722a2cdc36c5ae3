// The MSI-specific queries on a compound file, the content hash and the rebuild
// with a new signature stream.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "signing/msi/msi.h"

namespace tolvane::signing::msi {

namespace {

// Returns a reference, so the case without an entry for the root needs a static empty list to
// refer to.
const std::vector<uint32_t>& rootChildren(const cfb::CFB& c) {
  static const std::vector<uint32_t> kNone;
  auto it = c.children.find(0);
  return it == c.children.end() ? kNone : it->second;
}

// Gives the directory index or -1; the signed 64-bit type has room for every uint32_t index
// besides. A storage of the same name does not match, and with duplicates the first child in the
// list wins.
int64_t findRootStream(const cfb::CFB& c, const std::string& name) {
  for (uint32_t i : rootChildren(c)) {
    if (c.dirs[i].ObjType == cfb::kTypeStream && c.dirs[i].Name == name) return i;
  }
  return -1;
}

class VectorSink final : public cfb::Sink {
 public:
  base::Status Write(base::ByteSpan d) override {
    out.insert(out.end(), d.begin(), d.end());
    return {};
  }
  base::Bytes out;
};

}  // namespace

// The stored bytes 06 09 02 00 come out as 00020906. The text takes 38 characters and a
// terminator, which fits the buffer.
std::string FormatCLSID(const std::array<uint8_t, 16>& g) {
  // Data1..Data3 are little-endian, Data4 is eight bytes in order.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return buf;
}

// Looks at the name alone. Callers restrict it to the root's children, since a stream of that name
// deeper down is ordinary content.
bool isSignatureStream(const std::string& name) { return name == kSignatureStream || name == kSignatureExStream; }

// Compares the raw stored bytes and puts a prefix first: "AB" comes before "ABC" and, unlike in
// the directory's order, before "C". The guard keeps memcmp from being handed the null pointer of
// an empty span.
int hashCompareNames(base::ByteSpan a, base::ByteSpan b) {
  size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    if (int r = std::memcmp(a.data(), b.data(), n); r != 0) return r < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// The prefix is hashed ahead of the content. Verification passes the extended signature stream
// there to recompute a digest that covers it.
base::Result<base::Bytes> ContentHash(const cfb::CFB& c, crypto::Hash hash, base::ByteSpan prefix) {
  auto h = crypto::Hasher::New(hash);
  if (!h) return base::Fail(h.error());
  h->Update(prefix);
  if (c.dirs.empty()) return h->Finish();
  // Depth first with an explicit stack: storages may nest as deep as the
  // directory is long. A storage's class identifier follows its children.
  struct Frame {
    uint32_t storage;
    std::vector<uint32_t> order;
    size_t next;
  };
  // Sorts a copy, so the directory order in c.children stays as parsed. A storage without an entry
  // there gets an empty list and adds just its class identifier.
  auto frame = [&](uint32_t storage) {
    Frame f{storage, {}, 0};
    if (auto it = c.children.find(storage); it != c.children.end()) f.order = it->second;
    std::stable_sort(f.order.begin(), f.order.end(), [&](uint32_t a, uint32_t b) {
      return hashCompareNames(c.dirs[a].NameRaw, c.dirs[b].NameRaw) < 0;
    });
    return f;
  };
  std::vector<Frame> stack;
  stack.push_back(frame(0));
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.order.size()) {
      h->Update(c.dirs[f.storage].CLSID);
      stack.pop_back();
      continue;
    }
    // Advances before any push: push_back below may move the frames, after which f must not be
    // used.
    uint32_t child = f.order[f.next++];
    const cfb::dirEntry& e = c.dirs[child];
    // Applies to a storage of that name as well, which then drops out with its whole subtree.
    if (f.storage == 0 && isSignatureStream(e.Name)) continue;
    if (e.ObjType == cfb::kTypeStorage) {
      stack.push_back(frame(child));
    } else if (e.ObjType == cfb::kTypeStream) {
      // Feeds the hash piece by piece, so a large stream need not be held in memory.
      auto st = c.ReadStream(child, [&](base::ByteSpan piece) -> base::Status {
        h->Update(piece);
        return {};
      });
      if (!st) return base::Fail(st.error());
    }
  }
  return h->Finish();
}

int64_t signatureIndex(const cfb::CFB& c) { return findRootStream(c, kSignatureStream); }

int64_t signatureExIndex(const cfb::CFB& c) { return findRootStream(c, kSignatureExStream); }

// Keeps three outcomes apart: a read error, no signature (an empty optional) and the stream's
// bytes.
base::Result<std::optional<base::Bytes>> GetSignatureStream(const cfb::CFB& c) {
  int64_t i = signatureIndex(c);
  if (i < 0) return std::optional<base::Bytes>();
  auto b = c.StreamBytes(static_cast<uint32_t>(i));
  if (!b) return base::Fail(b.error());
  return std::optional<base::Bytes>(std::move(*b));
}

// Names the first empty storage found. The root is exempt, because a package without content can
// be signed.
std::optional<std::string> emptyStorage(const cfb::CFB& c) {
  for (const auto& [idx, kids] : c.children) {
    if (idx != 0 && c.dirs[idx].ObjType == cfb::kTypeStorage && kids.empty()) return c.dirs[idx].Name;
  }
  return std::nullopt;
}

base::Status WriteMSIWithSignature(const cfb::CFB& c, base::ByteSpan pkcs7, cfb::Sink& out) {
  cfb::RebuildPlan plan;
  // Drops the same root entries that ContentHash skips, so the rebuilt package keeps the digest
  // that was signed.
  plan.DropAtRoot = [](const cfb::dirEntry& e) { return isSignatureStream(e.Name); };
  plan.NewStreamName = kSignatureStream;
  plan.NewStream = pkcs7;
  return cfb::Rebuild(c, plan, out);
}

base::Result<base::Bytes> WriteMSIWithSignature(const cfb::CFB& c, base::ByteSpan pkcs7) {
  VectorSink sink;
  if (auto st = WriteMSIWithSignature(c, pkcs7, sink); !st) return base::Fail(st.error());
  return std::move(sink.out);
}

}  // namespace tolvane::signing::msi
