// Slots, sessions, searches and handles.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "crypto/hash.h"
#include "drivers/pkcs11/internal.h"
#include "trace/trace.h"

namespace tolvane::drivers::pkcs11 {

using keyring::ErrKeyNotFound;

namespace {

bool contains(const std::vector<Mechanism>& list, Mechanism m) {
  return std::find(list.begin(), list.end(), m) != list.end();
}

// Key sizes by mechanism alone, whether or not the slot offers it.
std::pair<uint64_t, uint64_t> keySizes(Mechanism m) {
  // Sizes are in bits, so the EC range ends at 521 for P-521. An unlisted mechanism gives {0, 0}.
  switch (m) {
    case CKM_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
    case CKM_RSA_PKCS_OAEP:
    case CKM_RSA_PKCS_PSS:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS_PSS:
    case CKM_SHA384_RSA_PKCS_PSS:
    case CKM_SHA512_RSA_PKCS_PSS:
    case CKM_SHA224_RSA_PKCS: return {2048, 8192};
    case CKM_ECDSA:
    case CKM_ECDSA_SHA1:
    case CKM_ECDSA_SHA224:
    case CKM_ECDSA_SHA256:
    case CKM_ECDSA_SHA384:
    case CKM_ECDSA_SHA512:
    case CKM_ECDH1_DERIVE: return {256, 521};
    case CKM_EDDSA: return {256, 456};
    default: return {0, 0};
  }
}

bool isPSSMechanism(Mechanism m) {
  return m == CKM_RSA_PKCS_PSS || m == CKM_SHA1_RSA_PKCS_PSS || m == CKM_SHA224_RSA_PKCS_PSS ||
         m == CKM_SHA256_RSA_PKCS_PSS || m == CKM_SHA384_RSA_PKCS_PSS || m == CKM_SHA512_RSA_PKCS_PSS;
}

// Only whole key pairs count: an RSA object of another type does not, and an empty list gives
// false.
bool anyRSAKeyPair(const std::vector<keyring::CryptokiObject>& objects) {
  return std::any_of(objects.begin(), objects.end(), [](const keyring::CryptokiObject& o) {
    return o.Type == keyring::ObjectTypeKeyPair && keyType(o) == CKK_RSA;
  });
}

}  // namespace

// A provider's listing, run on a thread of its own so that a keyring that does
// not answer costs the search its time limit and no more. The thread owns a
// reference to this record and to the provider, so it may outlive the search.
struct Driver::listing {
  // Guards done and result. The listing thread fills both under it before it notifies, so a waiter
  // that sees done may dereference result.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<base::Result<std::vector<keyring::CryptokiObject>>> result;
};

// A slot with an entry here is the only kind that FindObjectsInit rebuilds; a second call for the
// same slot replaces the first.
void Driver::SetReopen(uint64_t slot, Reopen reopen) {
  std::unique_lock lock(mu_);
  reopen_[slot] = std::move(reopen);
}

// Bounds both the context given to the provider and the wait for its answer, from the next listing
// on.
void Driver::SetListTimeLimit(base::Duration d) {
  std::unique_lock lock(mu_);
  listLimit_ = d;
}

// The first 8 bytes of the SHA-256 make 16 hex characters, the width of a PKCS#11 serial number.
// It depends on the name alone, so it stays the same across restarts and slot changes. A failed
// digest gives "", which RegisterProvider replaces with the slot number.
std::string TokenSerial(std::string_view keyringName) {
  auto d = crypto::Digest(crypto::Hash::SHA256, base::AsBytes(keyringName));
  if (!d) return "";
  return base::HexEncode(base::ByteSpan(*d).first(8));
}

// Sessions already open keep the provider they were opened with; only new ones get this one. An
// empty serial for slot 3 becomes "3".
void Driver::RegisterProvider(uint64_t slot, std::shared_ptr<keyring::Provider> provider, std::string serial) {
  std::unique_lock lock(mu_);
  providers_[slot] = std::move(provider);
  serials_[slot] = serial.empty() ? std::to_string(slot) : std::move(serial);
  // The cached answer described the previous provider's keys.
  rsaKeyPairs_.erase(slot);
}

// Returns a shared reference, so the provider outlives the lock even if the slot is given another
// one meanwhile.
std::shared_ptr<keyring::Provider> Driver::providerOf(uint64_t slot) const {
  std::shared_lock lock(mu_);
  auto it = providers_.find(slot);
  return it == providers_.end() ? nullptr : it->second;
}

// Takes mu_ itself, exclusively, because listWithLimit needs it so and the cache is written;
// callers must not hold it. With `fresh` the cache is ignored but still updated.
bool Driver::slotHasRSAKeyPair(const base::Context& ctx, uint64_t slot, const std::shared_ptr<keyring::Provider>& p,
                               bool fresh) {
  std::unique_lock lock(mu_);
  if (auto it = rsaKeyPairs_.find(slot); !fresh && it != rsaKeyPairs_.end()) return it->second;
  auto listed = listWithLimit(ctx, slot, p);
  if (!listed) {
    // A failure is not cached: the answer is false for now, and the next call lists again.
    rsaKeyPairs_.erase(slot);
    return false;
  }
  return rsaKeyPairs_[slot] = anyRSAKeyPair(*listed);
}

std::vector<uint64_t> Driver::GetSlotList() const {
  std::shared_lock lock(mu_);
  std::vector<uint64_t> out;
  for (const auto& [slot, p] : providers_) out.push_back(slot);  // a std::map is ascending
  return out;
}

TokenInfo Driver::GetTokenInfo(uint64_t slot) const {
  std::shared_lock lock(mu_);
  TokenInfo t;
  auto it = providers_.find(slot);
  if (it == providers_.end()) return t;
  t.Label = it->second->Name();
  t.Model = "tolvane";
  auto serial = serials_.find(slot);
  t.Serial = serial != serials_.end() ? serial->second : std::to_string(slot);
  return t;
}

std::vector<Mechanism> Driver::GetMechanismList(const base::Context& ctx, uint64_t slot) {
  std::vector<Mechanism> out;
  auto p = providerOf(slot);
  if (!p) return out;
  keyring::Capabilities c = p->Capabilities();
  // What the keyring offers and the module has an entry point for: no
  // derivation (there is no C_DeriveKey), decryption without encryption.
  for (Mechanism m : c.SigningMechanisms) {
    // A mechanism may be in both capability lists, as CKM_RSA_PKCS can sign and decrypt, but a
    // host must see it once.
    if (ImplementsSign(m) && !contains(out, m)) out.push_back(m);
  }
  for (Mechanism m : c.DecryptionMechanisms) {
    if (ImplementsDecrypt(m) && !contains(out, m)) out.push_back(m);
  }
  // A keyring offers PSS for its RSA keys; with none, a host that picks PSS
  // from this list would only fail later.
  if (std::any_of(out.begin(), out.end(), isPSSMechanism) && !slotHasRSAKeyPair(ctx, slot, p, true)) {
    // With ECDSA and PSS on offer but only EC keys in the keyring, the host is told of ECDSA
    // alone.
    std::erase_if(out, isPSSMechanism);
  }
  return out;
}

MechInfo Driver::GetMechanismInfo(const base::Context& ctx, uint64_t slot, Mechanism mech) {
  MechInfo info;
  auto p = providerOf(slot);
  if (!p) return info;
  keyring::Capabilities c = p->Capabilities();
  // The cached answer will do here, unlike in GetMechanismList, so asking about one mechanism
  // after another does not list the keyring each time. The PSS test comes first, so other
  // mechanisms cause no listing at all.
  if (contains(c.SigningMechanisms, mech) && ImplementsSign(mech) &&
      (!isPSSMechanism(mech) || slotHasRSAKeyPair(ctx, slot, p, false))) {
    info.Flags |= CKF_SIGN | CKF_VERIFY;
  }
  if (contains(c.DecryptionMechanisms, mech) && ImplementsDecrypt(mech)) info.Flags |= CKF_DECRYPT;
  // A mechanism the slot does not offer gets an all-zero answer, even where keySizes knows its
  // range.
  if (info.Flags == 0) return info;
  std::tie(info.MinKeySize, info.MaxKeySize) = keySizes(mech);
  return info;
}

// Puts the epoch in the upper 32 bits of session and object handles, so numbers from different
// epochs do not meet. Epoch 5 gives a base of 21474836480, and the next session is 21474836481 if
// the counter was lower. The maximum keeps a smaller epoch from turning the counters back and
// giving out a number twice.
void Driver::SetHandleEpoch(uint32_t epoch) {
  std::unique_lock lock(mu_);
  // Widened before the shift: shifting a 32-bit value by 32 is undefined.
  epochBase_ = static_cast<uint64_t>(epoch) << 32;
  nextSess_ = std::max(nextSess_, epochBase_);
  nextHandle_ = std::max(nextHandle_, epochBase_);
}

// Owner 0 means no owner: any process may use the session, and ReapDeadSessions leaves it open.
base::Result<uint64_t> Driver::OpenSession(uint64_t slot) { return OpenSession(slot, 0); }

base::Result<uint64_t> Driver::OpenSession(uint64_t slot, int64_t ownerPID) {
  std::unique_lock lock(mu_);
  auto it = providers_.find(slot);
  if (it == providers_.end()) return base::Fail(ErrKeyNotFound);
  uint64_t id = ++nextSess_;
  session& s = sessions_[id];
  s.slotID = slot;
  s.provider = it->second;
  s.ownerPID = ownerPID;
  return id;
}

bool Driver::SessionUsableBy(uint64_t id, int64_t pid) const {
  std::shared_lock lock(mu_);
  const session* s = findSession(id);
  return s != nullptr && (s->ownerPID == 0 || s->ownerPID == pid);
}

std::optional<uint64_t> Driver::SessionSlot(uint64_t id) const {
  std::shared_lock lock(mu_);
  const session* s = findSession(id);
  if (s == nullptr) return std::nullopt;
  return s->slotID;
}

// A handle belongs to a slot, not to the session that found it: any session on that slot can use
// it, and one on another slot cannot.
bool Driver::HandleKnown(uint64_t id, uint64_t handle) const {
  std::shared_lock lock(mu_);
  const session* s = findSession(id);
  return s != nullptr && resolveHandle(*s, handle) != nullptr;
}

void Driver::SetSessionOwner(uint64_t id, int64_t pid) {
  std::unique_lock lock(mu_);
  if (session* s = findSession(id)) s->ownerPID = pid;
}

void Driver::CloseSession(uint64_t id) {
  std::unique_lock lock(mu_);
  sessions_.erase(id);
}

// Owner 0 closes every session of the slot. Any other value closes just that process's sessions
// and leaves those without an owner open.
void Driver::CloseAllSessions(uint64_t slot, int64_t ownerPID) {
  std::unique_lock lock(mu_);
  std::erase_if(sessions_, [slot, ownerPID](const auto& kv) {
    return kv.second.slotID == slot && (ownerPID == 0 || kv.second.ownerPID == ownerPID);
  });
}

size_t Driver::OpenSessionCount() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

// Returns how many sessions remain, not how many were closed. `alive` runs with mu_ held, so it
// must not call back into the driver.
size_t Driver::ReapDeadSessions(const std::function<bool(int64_t)>& alive) {
  std::unique_lock lock(mu_);
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.ownerPID != 0 && !alive(kv.second.ownerPID); });
  return sessions_.size();
}

// The caller holds mu_, and the pointer is good only until the lock is released or the session is
// erased.
Driver::session* Driver::findSession(uint64_t id) {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

const Driver::session* Driver::findSession(uint64_t id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

// Called with mu_ held exclusively.
base::Result<std::vector<keyring::CryptokiObject>> Driver::listWithLimit(
    const base::Context& ctx, uint64_t slot, const std::shared_ptr<keyring::Provider>& p) {
  std::shared_ptr<listing> l;
  if (auto it = pendingLists_.find(slot); it != pendingLists_.end()) {
    // An earlier listing of this slot ran past its limit. Still running: wait
    // for it rather than stack another thread on a keyring that does not
    // answer. Ended since: its answer is stale, list afresh.
    std::lock_guard g(it->second->mu);
    if (!it->second->done) l = it->second;
  }
  if (!l) {
    l = std::make_shared<listing>();
    auto [lctx, cancel] = base::Context::WithTimeout(ctx, listLimit_);
    // Captures the record, the provider and the context but not the driver, so a thread still
    // running after the time limit touches no driver state.
    std::thread([l, p, lctx = lctx, cancel = cancel] {
      auto r = p->ListObjects(lctx);
      cancel();
      std::lock_guard g(l->mu);
      l->result = std::move(r);
      l->done = true;
      l->cv.notify_all();
    }).detach();
  }
  std::unique_lock g(l->mu);
  // A listing that has already ended returns at once. One joined from an earlier search gets a
  // full new limit, counted from now.
  if (!l->cv.wait_for(g, listLimit_, [&] { return l->done; })) {
    // Kept so that the next call for this slot finds the running thread.
    pendingLists_[slot] = l;
    return base::Errorf("list objects: %w", base::ErrDeadlineExceeded);
  }
  pendingLists_.erase(slot);
  return std::move(*l->result);
}

// Takes a snapshot of the matching objects, which FindObjectsAsHandles then pages through without
// asking the keyring again. If the listing fails, the session's previous search is left as it was.
base::Status Driver::FindObjectsInit(const base::Context& ctx, uint64_t id, const std::vector<AttrValue>& tmpl) {
  std::unique_lock lock(mu_);
  session* s = findSession(id);
  if (s == nullptr) return base::Fail(ErrKeyNotFound);
  uint64_t slot = s->slotID;
  auto listed = listWithLimit(ctx, slot, s->provider);
  // A lost token can show as an error or as an empty list, so both lead to a reopen.
  if (auto re = reopen_.find(slot); re != reopen_.end() && (!listed || listed->empty())) {
    auto now = std::chrono::steady_clock::now();
    auto last = lastReopen_.find(slot);
    if (last == lastReopen_.end() || now - last->second >= kReopenInterval) {
      // Noted before the attempt, so a failed reopen also counts and a slot is retried at most
      // once per kReopenInterval.
      lastReopen_[slot] = now;
      // Closed first: the last keyring on a module finalises it, so the new one
      // initialises it afresh and finds the tokens there now.
      if (auto& old = providers_[slot]) (void)old->Close();
      auto fresh = re->second();
      trace::Log("api", "pkcs11-daemon:slot-reopened", trace::Args("slot", slot), nullptr, base::Duration::zero(),
                 fresh ? std::nullopt : std::optional<base::Error>(fresh.error()));
      if (fresh && *fresh) {
        providers_[slot] = *fresh;
        // Each session holds its own reference, so all sessions of the slot are moved over, or
        // they would go on calling the closed provider.
        for (auto& [sid, other] : sessions_) {
          if (other.slotID == slot) other.provider = *fresh;
        }
        listed = listWithLimit(ctx, slot, *fresh);
      }
    }
  }
  if (!listed) return base::Fail(listed.error());
  // Taken from the whole listing, before the template narrows it: a search for certificates must
  // not make the slot look free of RSA keys.
  rsaKeyPairs_[slot] = anyRSAKeyPair(*listed);
  std::vector<p11Object> found;
  for (p11Object& o : expandObjects(*listed)) {
    if (matchesTemplate(tmpl, o)) found.push_back(std::move(o));
  }
  s->objects = std::move(found);
  s->findIdx = 0;
  s->finding = true;
  return {};
}

// Needs mu_ held exclusively. If key A under an ID is replaced by B, and A later returns, the
// three registrations get three handles, since only the newest handle is compared.
uint64_t Driver::registerHandle(uint64_t slot, const p11Object& obj) {
  // The same object is the same key material under the same ID: a key that
  // replaced it under that ID gets a handle of its own, and the old handle
  // keeps naming the old material (and fails once the keyring lacks it).
  std::string key = base::Sprintf("%d|%d|%s", slot, obj.cls, obj.src.ID);
  if (auto it = handleByKey_.find(key); it != handleByKey_.end()) {
    handleEntry& e = handles_[it->second];
    const crypto::PublicKey& had = e.obj.src.PublicKey;
    // Two objects without a public key count as the same; one that gains a public key does not.
    if (had.empty() ? obj.src.PublicKey.empty() : had.Equal(obj.src.PublicKey)) {
      // Refreshes the stored copy, so a changed label shows under the existing handle.
      e.obj = obj;
      return it->second;
    }
  }
  uint64_t h = ++nextHandle_;
  handleEntry& e = handles_[h];
  e.slotID = slot;
  e.obj = obj;
  handleByKey_[key] = h;
  return h;
}

// With 5 matches and max 2, successive calls give 2, 2, 1 and then no handles. The lock is
// exclusive because handles are registered and the position moves.
std::vector<uint64_t> Driver::FindObjectsAsHandles(uint64_t id, int64_t max) {
  std::unique_lock lock(mu_);
  std::vector<uint64_t> out;
  session* s = findSession(id);
  // A max of zero or less must stop here: cast to size_t, a negative one would become huge.
  if (s == nullptr || !s->finding || max <= 0) return out;
  size_t end = std::min(s->objects.size(), s->findIdx + static_cast<size_t>(max));
  for (size_t i = s->findIdx; i < end; ++i) out.push_back(registerHandle(s->slotID, s->objects[i]));
  s->findIdx = std::max(s->findIdx, end);
  return out;
}

// Only ends the paging; handles already given out stay valid.
void Driver::FindObjectsFinal(uint64_t id) {
  std::unique_lock lock(mu_);
  if (session* s = findSession(id)) s->finding = false;
}

const p11Object* Driver::resolveHandle(const session& s, uint64_t handle) const {
  auto it = handles_.find(handle);
  if (it == handles_.end() || it->second.slotID != s.slotID) return nullptr;
  return &it->second.obj;
}

// Answers from the copy stored with the handle, without asking the keyring, so a shared lock is
// enough. An unknown session and an unknown handle give the same error.
base::Result<std::vector<AttrValue>> Driver::GetAttributeValue(uint64_t id, uint64_t handle,
                                                               const std::vector<uint64_t>& types) const {
  std::shared_lock lock(mu_);
  const session* s = findSession(id);
  if (s == nullptr) return base::Fail(ErrKeyNotFound);
  const p11Object* o = resolveHandle(*s, handle);
  if (o == nullptr) return base::Fail(ErrKeyNotFound);
  return objectAttrs(types, *o);
}

// An empty result can mean an unknown session, an unknown handle or an object with no label.
std::string Driver::HandleLabel(uint64_t id, uint64_t handle) const {
  std::shared_lock lock(mu_);
  const session* s = findSession(id);
  if (s == nullptr) return "";
  const p11Object* o = resolveHandle(*s, handle);
  return o ? o->src.Label : "";
}

}  // namespace tolvane::drivers::pkcs11
