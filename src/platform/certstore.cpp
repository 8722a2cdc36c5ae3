/*
 * Keeps each certificate store as one JSON file and lists, adds and removes its entries. storeFile
 * resolves the store name to a path and sets up a SharedJSONFile; reading goes through its Read,
 * changes through its Change with a callback that edits the parsed document. decodeEntry and
 * encodeEntry translate between JSON and StoredCert. Entries that fail to decode are left out of
 * lists and never matched, but stay in the document through every change.
 */
#include "platform/certstore.h"

#include "base/encoding.h"
#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/jsonfile.h"

namespace tolvane::platform {

namespace {

// Store file layout:
//   {"certificates": [{"der": "<base64>", "friendlyName": "...",
//                      "keyProvInfo": {"containerName": "...", "provName": "...",
//                                      "provType": 0, "flags": 0, "keySpec": 4294967295}}]}
constexpr int kMaxDepth = 8;
constexpr size_t kMaxStoreBytes = 32 << 20;

// The result becomes part of a file name, so only the three listed names get through: "root" gives
// "Root", while "../x" is an error.
base::Result<std::string> canonicalName(std::string_view store) {
  for (std::string_view known : {"MY", "Root", "CA"}) {
    if (base::EqualFoldASCII(store, known)) return std::string(known);
  }
  return base::Errorf("certstore: unknown store %q", store);
}

// An empty file counts as an empty store. On success "certificates" is an array, added if it was
// absent, and the callers index it without checking again; other top-level keys stay in the
// document.
base::Result<base::Json> parseStore(const base::Bytes& data, const std::string& path) {
  if (data.empty()) return base::Json{{"certificates", base::Json::array()}};
  auto j = base::ParseJSON(base::AsText(data), kMaxDepth);
  if (!j) return base::Errorf("certstore: %s: %w", path, j.error());
  if (!j->is_object()) return base::Errorf("certstore: %s: not a certificate store", path);
  if (!j->contains("certificates")) (*j)["certificates"] = base::Json::array();
  if (!(*j)["certificates"].is_array()) return base::Errorf("certstore: %s: not a certificate store", path);
  return j;
}

base::Result<SharedJSONFile> storeFile(std::string_view store) {
  auto path = CertStorePath(store);
  if (!path) return base::Fail(path.error());
  SharedJSONFile f;
  f.Path = *path;
  f.FileMode = 0600;
  f.DirMode = 0700;
  f.MaxBytes = kMaxStoreBytes;
  f.Prefix = "certstore";
  f.TooLargeText = "store file too large";
  f.Parse = [p = *path](const base::Bytes& data) { return parseStore(data, p); };
  return f;
}

// An absent key reads as 0, but a present value of the wrong kind gives nothing, which makes
// decodeEntry drop the whole entry. 4294967295 is accepted; 4294967296, -1 and 1.0 are not.
std::optional<uint32_t> u32(const base::Json& obj, std::string_view key) {
  const base::Json* v = base::FindKeyFold(obj, key);
  if (!v) return 0u;
  if (!v->is_number_unsigned() || v->get<uint64_t>() > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(v->get<uint64_t>());
}

std::optional<std::string> text(const base::Json& obj, std::string_view key) {
  const base::Json* v = base::FindKeyFold(obj, key);
  if (!v) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// One entry, or nothing when it is not one this reader understands.
std::optional<StoredCert> decodeEntry(const base::Json& e) {
  if (!e.is_object()) return std::nullopt;
  auto der64 = text(e, "der");
  if (!der64 || der64->empty()) return std::nullopt;
  auto der = base::Base64Decode(*der64);
  if (!der || der->empty()) return std::nullopt;
  StoredCert c;
  c.DER = std::move(*der);
  auto fn = text(e, "friendlyName");
  if (!fn) return std::nullopt;
  c.FriendlyName = std::move(*fn);
  // A null keyProvInfo is treated like an absent one. Otherwise one bad field rejects the entry,
  // so a caller does not see a half-read key binding.
  if (const base::Json* kp = base::FindKeyFold(e, "keyProvInfo"); kp && !kp->is_null()) {
    if (!kp->is_object()) return std::nullopt;
    auto container = text(*kp, "containerName"), prov = text(*kp, "provName");
    auto type = u32(*kp, "provType"), flags = u32(*kp, "flags"), spec = u32(*kp, "keySpec");
    if (!container || !prov || !type || !flags || !spec) return std::nullopt;
    KeyProvInfo info;
    info.ContainerName = std::move(*container);
    info.ProvName = std::move(*prov);
    info.ProvType = *type;
    info.Flags = *flags;
    info.KeySpec = *spec;
    c.KeyProv = std::move(info);
  }
  return c;
}

// Builds the object afresh from the fields of StoredCert, so any other keys of an entry it
// replaces are lost. Optional parts are written only when set.
base::Json encodeEntry(const StoredCert& c) {
  base::Json e = base::Json::object();
  e["der"] = base::Base64Encode(c.DER);
  if (!c.FriendlyName.empty()) e["friendlyName"] = c.FriendlyName;
  if (c.KeyProv) {
    base::Json kp = base::Json::object();
    kp["containerName"] = c.KeyProv->ContainerName;
    kp["provName"] = c.KeyProv->ProvName;
    kp["provType"] = c.KeyProv->ProvType;
    kp["flags"] = c.KeyProv->Flags;
    kp["keySpec"] = c.KeyProv->KeySpec;
    e["keyProvInfo"] = std::move(kp);
  }
  return e;
}

}  // namespace

base::Result<std::string> CertStorePath(std::string_view store) {
  auto name = canonicalName(store);
  if (!name) return base::Fail(name.error());
  auto dir = base::UserConfigDir();
  if (!dir) return base::Errorf("certstore: %w", dir.error());
  return base::JoinPath(*dir, "tolvane", "certstores", *name + ".json");
}

base::Result<std::vector<StoredCert>> ListCerts(std::string_view store) {
  auto f = storeFile(store);
  if (!f) return base::Fail(f.error());
  auto j = f->Read();
  if (!j) return base::Fail(j.error());
  std::vector<StoredCert> out;
  for (const auto& e : (*j)["certificates"]) {
    if (auto c = decodeEntry(e)) out.push_back(std::move(*c));
  }
  return out;
}

base::Status AddCert(std::string_view store, const StoredCert& cert, AddMode mode) {
  if (cert.DER.empty()) return base::Fail("certstore: empty certificate");
  auto f = storeFile(store);
  if (!f) return base::Fail(f.error());
  return f->Change([&](base::Json& j) -> base::Result<bool> {
    auto& list = j["certificates"];
    for (auto& e : list) {
      auto c = decodeEntry(e);
      // Identity is the DER bytes alone; friendly name and key information play no part. The first
      // match is overwritten at its place in the list, which keeps the store order.
      if (!c || c->DER != cert.DER) continue;
      if (mode == AddMode::New) return base::Fail(ErrCertExists);
      e = encodeEntry(cert);
      return true;
    }
    list.push_back(encodeEntry(cert));
    return true;
  });
}

base::Result<size_t> RemoveCerts(std::string_view store, const std::function<bool(const StoredCert&)>& match) {
  auto f = storeFile(store);
  if (!f) return base::Fail(f.error());
  size_t removed = 0;
  auto st = f->Change(
      [&](base::Json& j) -> base::Result<bool> {
        // Starts at zero inside the callback so that each run counts for itself.
        removed = 0;
        base::Json kept = base::Json::array();
        for (auto& e : j["certificates"]) {
          auto c = decodeEntry(e);
          // The predicate sees only decoded entries; whatever does not decode goes to kept.
          if (c && match(*c)) {
            removed++;
          } else {
            kept.push_back(std::move(e));
          }
        }
        j["certificates"] = std::move(kept);
        // False reports that nothing was removed, so there is no change to store.
        return removed > 0;
      },
      /*create=*/false);
  if (!st) return base::Fail(st.error());
  return removed;
}

}  // namespace tolvane::platform
