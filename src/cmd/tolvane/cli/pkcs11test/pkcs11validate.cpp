// pkcs11 validate: walks the daemon's slots the way a PKCS#11 host does and,
// with --test, signs with every key and checks each signature; when the daemon
// cannot be reached, a worker process checks the keyrings themselves.
#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "cli/core/styles.h"
#include "cmd/tolvane/cli/pkcs11/pkcs11cmd.h"
#include "cmd/tolvane/cli/pkcs11test/pkcs11test.h"
#include "config/config.h"
#include "crypto/hash.h"
#include "drivers/pkcs11/daemon.h"
#include "drivers/pkcs11/module.h"
#include "keyring/krconfig/krconfig.h"
#include "platform/proc.h"
#include "xverify/xverify.h"

namespace tolvane::cli {

namespace p11 = drivers::pkcs11;

namespace {

constexpr std::string_view kIPCSignText = "tolvane pkcs11 ipc sign test";
constexpr std::string_view kWorkerSignText = "tolvane pkcs11 sign-and-verify test";
constexpr Style p11Red = Style().Fg(1);
constexpr Style p11Yellow = Style().Fg(3);
// What a worker may write and how long it may take (remote keyrings list and
// sign over the network, each within its own limits).
constexpr size_t kWorkerOutputLimit = size_t{16} << 20;
constexpr auto kWorkerTimeLimit = std::chrono::minutes(5);

// Silent with JSON output, so that the listing does not mix with the JSON on standard output.
void out(const CliRun& run, const std::string& s) {
  if (run.jsonOutput) return;
  std::fputs(s.c_str(), stdout);
}

// Zero takes the plural too: "0 keys", "1 key", "2 keys".
std::string plural(int64_t n) { return n == 1 ? "" : "s"; }

// The last part of a long "prefix: provider: cause" text.
std::string shortError(const std::string& text) {
  // Texts of up to 41 bytes are kept whole. "keyring files: pkcs11 provider: device was removed"
  // has 50 and becomes "device was removed".
  if (text.size() <= 41) return text;
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return text;
  return std::string(base::TrimSpace(text.substr(colon + 1)));
}

base::Bytes bytesOf(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// The mechanism and data of one test signature for a key type.
struct testSig {
  // The default covers RSA, whose mechanism hashes the text itself, and also a key type that
  // parseAttrs could not name.
  uint64_t mech = CKM_SHA256_RSA_PKCS;
  base::Bytes data;
};

testSig testSignatureFor(const std::string& keyType, std::string_view text) {
  testSig t;
  t.data = bytesOf(text);
  if (keyType == "EC") {
    // CKM_ECDSA signs a digest: hosts hash first.
    t.mech = CKM_ECDSA;
    if (auto d = crypto::Digest(crypto::Hash::SHA256, t.data)) t.data = std::move(*d);
  } else if (keyType == "EDDSA") {
    t.mech = CKM_EDDSA;
  } else if (keyType == "MLDSA") {
    t.mech = CKM_ML_DSA;
  } else if (keyType == "SLHDSA") {
    t.mech = CKM_SLH_DSA;
  }
  return t;
}

// KeyParam wins over KeyType because it is the more exact: the label "mldsa" with "ML-DSA65" gives
// "mldsa (ML-DSA65)". The daemon walk fills in KeyType, the keyring worker KeyParam.
std::string keyDetail(const p11KeyResult& k) {
  std::string kind = !k.KeyParam.empty() ? k.KeyParam : k.KeyType;
  // The label and the kind are the token's: written out, not sent to the terminal.
  if (kind.empty()) return base::EscapeControls(k.Label);
  return base::EscapeControls(k.Label + " (" + kind + ")");
}

// The key's test-signature line; empty when no signature was tried.
std::string testLine(const p11KeyResult& k) {
  if (!k.SignOK) return "";
  // A refused signature gets a yellow mark and a signature that does not verify a red one, yet
  // keyFailed counts both as failures.
  if (!*k.SignOK) {
    return base::Sprintf("      %s sign %s  %s\n", p11Yellow.Render("!"), base::EscapeControls(k.Label),
                         base::EscapeControls(shortError(k.SignErr)));
  }
  if (k.VerifyOK && *k.VerifyOK) {
    return base::Sprintf("      %s sign+verify %s  %s\n", p11Green.Render("✓"), base::EscapeControls(k.Label),
                         base::Sprintf("%d-byte signature", k.SigLen));
  }
  // Reached when the key signed but the check did not pass, so SignErr holds the verify error
  // here.
  return base::Sprintf("      %s verify %s  %s\n", p11Red.Render("✗"), base::EscapeControls(k.Label),
                       base::EscapeControls(shortError(k.SignErr)));
}

// An unset SignOK means no signature was tried, which is no failure. A signature without a verify
// result does count as failed.
bool keyFailed(const p11KeyResult& k) { return k.SignOK && (!*k.SignOK || !k.VerifyOK || !*k.VerifyOK); }

// A failed slot or key fails the command, so scripts see it in the exit code
// and the envelope's error as well as in the listing.
base::Status outcomeOf(const std::vector<p11SlotResult>& slots, const std::vector<modTestResult>& modResults,
                       const std::string& moduleErr) {
  int64_t badSlots = 0, badKeys = 0;
  for (const auto& s : slots) {
    if (!s.Error.empty()) ++badSlots;
    for (const auto& k : s.Keys) badKeys += keyFailed(k) ? 1 : 0;
  }
  int64_t badModule = 0;
  for (const auto& m : modResults) {
    // A failed decryption is shown but fails nothing: keys need not be allowed to decrypt.
    if (m.SignOK && (!*m.SignOK || !m.VerifyOK || !*m.VerifyOK)) ++badModule;
  }
  // Success needs every count at zero and a module test that ran or was not asked for.
  if (badSlots == 0 && badKeys == 0 && badModule == 0 && moduleErr.empty()) return {};
  std::vector<std::string> parts;
  // The module is what hosts load: when its test could not run, nothing says it works.
  if (!moduleErr.empty()) parts.push_back("the module test failed: " + moduleErr);
  // The parts are joined with commas, so one bad slot and two bad keys read "1 slot failed, 2 keys
  // failed the test signature".
  if (badSlots) parts.push_back(base::Sprintf("%d slot%s failed", badSlots, plural(badSlots)));
  if (badKeys) parts.push_back(base::Sprintf("%d key%s failed the test signature", badKeys, plural(badKeys)));
  if (badModule) parts.push_back(base::Sprintf("%d key%s failed the module test", badModule, plural(badModule)));
  return codedErrorf(kCodeError, "PKCS#11 validation failed: %s", base::JoinStrings(parts, ", "));
}

// The test signature checked with the key's public half where the key's
// attributes give one (keyrings over a token cannot verify), else by the daemon.
template <typename Call>
base::Status verifySignature(Call& call, const std::string& keyType, uint64_t handle, const testSig& t,
                             const base::Bytes& signature) {
  // RSA and EC are the types verifyWithPublicAttrs can check, so the other types go straight to
  // the daemon without a getAttr request.
  if (keyType == "RSA" || keyType == "EC") {
    p11::Request ga;
    ga.Op = "getAttr";
    ga.Handle = handle;
    ga.AttrTypes = keyType == "RSA" ? std::vector<uint64_t>{CKA_MODULUS, CKA_PUBLIC_EXPONENT}
                                    : std::vector<uint64_t>{CKA_EC_PARAMS, CKA_EC_POINT};
    // The values are taken by position, in the order asked for, so a reply with another count is
    // not used and the daemon verifies instead.
    if (auto r = call(ga); r && r->Attrs.size() == 2) {
      p11PublicAttrs pub;
      (keyType == "RSA" ? pub.modulus : pub.ecParams) = r->Attrs[0].Value;
      (keyType == "RSA" ? pub.exponent : pub.ecPoint) = r->Attrs[1].Value;
      // A local verdict is final, good or bad. The daemon is asked just when the attributes gave
      // no usable key.
      if (auto local = verifyWithPublicAttrs(keyType, pub, t.data, signature)) return *local;
    }
  }
  // verifyInit sets the mechanism and key for the verify that follows in the same session; call
  // puts the session ID into both requests.
  p11::Request vi;
  vi.Op = "verifyInit";
  vi.Mechanism = t.mech;
  vi.KeyHandle = handle;
  if (auto v = call(vi); !v) return base::Fail(v.error());
  p11::Request vf;
  vf.Op = "verify";
  vf.Data = t.data;
  vf.Signature = signature;
  if (auto v = call(vf); !v) return base::Fail(v.error());
  return {};
}

// One slot of the daemon, walked as a host would.
p11SlotResult walkSlot(CliRun& run, const p11::Client& client, uint64_t slot, std::vector<std::string>& lines) {
  p11SlotResult res;
  res.SlotID = static_cast<int64_t>(slot);
  p11::Request ti;
  ti.Op = "tokenInfo";
  ti.SlotID = slot;
  // The name is for display, so a tokenInfo that fails leaves it empty and the walk goes on.
  if (auto r = client.Call(ti)) res.Name = r->Label;

  p11::Request os;
  os.Op = "openSession";
  os.SlotID = slot;
  auto sess = client.Call(os);
  // Without a session there is nothing to close, hence the early return. This slot's line is
  // printed here, since runPkcs11Test prints a heading just for slots without an error.
  if (!sess) {
    res.Error = errMessage(sess.error());
    out(run, base::Sprintf("  %s slot %d: %s  %s\n", p11Dim.Render("·"), res.SlotID, p11Header.Render(base::EscapeControls(res.Name)),
                           base::EscapeControls(res.Error)));
    return res;
  }
  const uint64_t sid = sess->SessionID;
  // Works on its own copy of the request and sets the session ID there, so the requests below can
  // leave it out.
  auto call = [&](p11::Request r) {
    r.SessionID = sid;
    return client.Call(std::move(r));
  };
  // The search names no class: res.Objects counts whatever is found, and the private keys are
  // picked out below.
  p11::Request fi;
  fi.Op = "findInit";
  if (auto r = call(fi); !r) {
    res.Error = errMessage(r.error());
    out(run, base::Sprintf("  %s slot %d: %s  %s\n", p11Red.Render("✗"), res.SlotID, p11Header.Render(base::EscapeControls(res.Name)),
                           base::EscapeControls(res.Error)));
  } else {
    p11::Request fd;
    fd.Op = "find";
    fd.Max = 100;
    std::vector<uint64_t> handles;
    if (auto r = call(fd)) handles = r->Handles;
    // Ends the search before the handles are used, so that no search is left active in the
    // session.
    p11::Request ff;
    ff.Op = "findFinal";
    (void)call(ff);
    res.Objects = static_cast<int64_t>(handles.size());
    for (uint64_t h : handles) {
      p11::Request ga;
      ga.Op = "getAttr";
      ga.Handle = h;
      ga.AttrTypes = {CKA_CLASS, CKA_LABEL, CKA_KEY_TYPE, CKA_SIGN};
      auto attrs = call(ga);
      // An object whose attributes cannot be read is still in the object count, but it is not
      // listed as a key.
      if (!attrs) continue;
      p11Attrs a = parseAttrs(attrs->Attrs);
      if (a.cls != "private-key") continue;
      p11KeyResult k;
      k.Label = a.label;
      k.Class = a.cls;
      k.KeyType = a.keyType;
      // Collected and not printed, because the slot's heading comes first and needs the final key
      // count.
      lines.push_back(base::Sprintf("      %s private-key  %s\n", p11Green.Render("✓"), keyDetail(k)));
      // Such a key leaves SignOK unset, so it shows as skipped and does not fail the command.
      if (pkcs11Opts(run).p11Test && !a.canSign) {
        lines.push_back(base::Sprintf("      %s skipped %s  %s\n", p11Dim.Render("·"), p11Dim.Render(base::EscapeControls(k.Label)),
                                      "key does not support signing"));
      } else if (pkcs11Opts(run).p11Test) {
        testSig t = testSignatureFor(a.keyType, kIPCSignText);
        k.Mechanism = keyring::MechanismName(t.mech);
        p11::Request si;
        si.Op = "signInit";
        si.Mechanism = t.mech;
        si.KeyHandle = h;
        // A refused signInit (a mechanism the slot does not list) is the error shown.
        auto init = call(si);
        p11::Request sg;
        sg.Op = "sign";
        sg.Data = t.data;
        // After a refused signInit no sign request is sent; its error takes the place of the
        // signature's result.
        auto sig = init ? call(sg) : base::Result<p11::Response>(base::Fail(init.error()));
        k.SignOK = sig.has_value();
        if (!sig) {
          k.SignErr = errMessage(sig.error());
        } else {
          k.SigLen = static_cast<int64_t>(sig->Signature.size());
          base::Status v = verifySignature(call, a.keyType, h, t, sig->Signature);
          k.VerifyOK = v.has_value();
          if (!v) k.SignErr = errMessage(v.error());
        }
        lines.push_back(testLine(k));
      }
      res.Keys.push_back(std::move(k));
    }
  }
  // Also reached when findInit failed, so a session that was opened is closed on both paths.
  p11::Request cs;
  cs.Op = "closeSession";
  (void)call(cs);
  return res;
}

// Empty texts, a zero length and unset optionals are left out, and p11SlotResultsFromJSON gives
// them the same defaults back. A false signOk is still written, as the test is whether a value is
// present.
base::Json keyJSON(const p11KeyResult& k) {
  base::Json j = base::Json::object();
  j["label"] = k.Label;
  if (!k.Class.empty()) j["class"] = k.Class;
  if (!k.KeyParam.empty()) j["keyParam"] = k.KeyParam;
  if (!k.KeyType.empty()) j["keyType"] = k.KeyType;
  if (!k.Mechanism.empty()) j["mechanism"] = k.Mechanism;
  if (k.SignOK) j["signOk"] = *k.SignOK;
  if (k.SigLen != 0) j["sigLen"] = k.SigLen;
  if (k.VerifyOK) j["verifyOk"] = *k.VerifyOK;
  if (!k.SignErr.empty()) j["signErr"] = k.SignErr;
  return j;
}

// A missing or null field leaves the target as it was, while a value of the wrong type is an
// error: a "slotId" of "one" gives "slotId" has the wrong type. The JSON library throws there, and
// the exception is turned into a Status.
template <typename T>
base::Status readField(const base::Json& j, const char* key, T& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  try {
    into = it->get<T>();
  } catch (const std::exception&) {
    return base::Fail(base::Sprintf("%q has the wrong type", key));
  }
  return {};
}

// Keeps "not in the JSON" apart from false, which keyFailed depends on. The value is read into a
// temporary first, so a field of the wrong type leaves the target unset.
template <typename T>
base::Status readOptional(const base::Json& j, const char* key, std::optional<T>& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  T v{};
  if (auto st = readField(j, key, v); !st) return st;
  into = v;
  return {};
}

}  // namespace

// Turns raw attribute bytes into text and flags. Numbers are little-endian, so a small class value
// sits in the first byte whatever the width. Unknown or empty values leave the defaults: no text,
// and not allowed to sign.
p11Attrs parseAttrs(const std::vector<p11::AttrValue>& attrs) {
  p11Attrs a;
  for (const auto& v : attrs) {
    const base::Bytes& b = v.Value;
    switch (v.Type) {
      case CKA_CLASS:
        if (!b.empty()) {
          if (b[0] == 1) a.cls = "certificate";
          if (b[0] == 2) a.cls = "public-key";
          if (b[0] == 3) a.cls = "private-key";
        }
        break;
      case CKA_LABEL: a.label.assign(b.begin(), b.end()); break;
      case CKA_KEY_TYPE:
        // With four bytes or more the type is read in full: {0x4B, 0, 0, 0} is 0x4B, "SLHDSA". A
        // shorter value is taken by its first byte and can name just RSA or EC, so {0x40} gives no
        // type.
        if (b.size() >= 4) {
          uint32_t n = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
          if (n == 0) a.keyType = "RSA";
          if (n == 3) a.keyType = "EC";
          if (n == 0x40) a.keyType = "EDDSA";
          if (n == 0x4A) a.keyType = "MLDSA";
          if (n == 0x4B) a.keyType = "SLHDSA";
        } else if (!b.empty()) {
          if (b[0] == 0) a.keyType = "RSA";
          if (b[0] == 3) a.keyType = "EC";
        }
        break;
      case CKA_SIGN:
        if (!b.empty() && b[0] != 0) a.canSign = true;
        break;
      default: break;
    }
  }
  return a;
}

base::Json p11SlotResultsJSON(const std::vector<p11SlotResult>& results) {
  base::Json arr = base::Json::array();
  for (const auto& s : results) {
    base::Json j = base::Json::object();
    j["slotId"] = s.SlotID;
    j["name"] = s.Name;
    j["objects"] = s.Objects;
    // A slot without keys gets null and not an empty list; p11SlotResultsFromJSON reads null as no
    // keys.
    if (s.Keys.empty()) {
      j["keys"] = nullptr;
    } else {
      j["keys"] = base::Json::array();
      for (const auto& k : s.Keys) j["keys"].push_back(keyJSON(k));
    }
    if (!s.Error.empty()) j["error"] = s.Error;
    arr.push_back(std::move(j));
  }
  return arr;
}

// Reads what p11SlotResultsJSON wrote in another process. Missing fields take their defaults, but
// one value of the wrong shape refuses the whole list, so no half-read result is shown.
base::Result<std::vector<p11SlotResult>> p11SlotResultsFromJSON(const base::Json& j) {
  if (!j.is_array()) return base::Fail("not a list of slots");
  std::vector<p11SlotResult> out;
  for (const auto& e : j) {
    if (!e.is_object()) return base::Fail("a slot is not an object");
    p11SlotResult s;
    // The braces run the four reads from left to right before the loop looks at them, so the first
    // field that failed is the one reported.
    for (auto st : {readField(e, "slotId", s.SlotID), readField(e, "name", s.Name), readField(e, "objects", s.Objects),
                    readField(e, "error", s.Error)}) {
      if (!st) return base::Fail(st.error());
    }
    if (auto it = e.find("keys"); it != e.end() && !it->is_null()) {
      if (!it->is_array()) return base::Fail("\"keys\" is not a list");
      for (const auto& kj : *it) {
        if (!kj.is_object()) return base::Fail("a key is not an object");
        p11KeyResult k;
        // signOk and verifyOk go through readOptional, so that a key that was not tested does not
        // come back as one that failed.
        for (auto st : {readField(kj, "label", k.Label), readField(kj, "class", k.Class),
                        readField(kj, "keyParam", k.KeyParam), readField(kj, "keyType", k.KeyType),
                        readField(kj, "mechanism", k.Mechanism), readOptional(kj, "signOk", k.SignOK),
                        readField(kj, "sigLen", k.SigLen), readOptional(kj, "verifyOk", k.VerifyOK),
                        readField(kj, "signErr", k.SignErr)}) {
          if (!st) return base::Fail(st.error());
        }
        s.Keys.push_back(std::move(k));
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Shows slots that came from the worker; the daemon walk prints its own lines. A slot with an
// error is shown without keys and adds none to the key total, but it does count in the number of
// slots.
void renderP11Results(CliRun& run, const std::vector<p11SlotResult>& results) {
  out(run, "\n");
  int64_t keys = 0;
  for (const auto& s : results) {
    if (!s.Error.empty()) {
      out(run, base::Sprintf("  %s slot %d: %s  %s\n", p11Red.Render("✗"), s.SlotID, p11Header.Render(s.Name), s.Error));
      continue;
    }
    const int64_t n = static_cast<int64_t>(s.Keys.size());
    keys += n;
    out(run, base::Sprintf("  %s slot %d: %s  %s\n", n > 0 ? p11Green.Render("✓") : p11Dim.Render("·"), s.SlotID,
                      p11Header.Render(s.Name),
                      base::Sprintf("%d object%s, %d key%s", s.Objects, plural(s.Objects), n, plural(n))));
    for (const auto& k : s.Keys) {
      out(run, base::Sprintf("      %s %s  %s\n", p11Green.Render("✓"), k.Class.empty() ? "private-key" : k.Class,
                        keyDetail(k)));
      // testLine gives an empty text when no signature was tried, so nothing is added without
      // --test.
      out(run, testLine(k));
    }
  }
  const int64_t slots = static_cast<int64_t>(results.size());
  printSuccess(run, base::Sprintf("PKCS#11 module validated: %d slot%s, %d key%s", slots, plural(slots), keys, plural(keys)));
}

base::Result<std::string> runSelfWorker(const std::vector<std::string>& args) {
  auto exe = platform::ProcessImagePath(::getpid());
  // The worker is this same program, found through the running process and not through the search
  // path.
  if (!exe) return base::Fail(exe.error());
  int fds[2];
  // O_CLOEXEC keeps the pipe's ends out of other programs this process starts. A stray copy of the
  // write end would hold back the end of file that the loop below waits for.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::PathErr("pipe", "", errno));
  base::File r(fds[0]), w(fds[1]);
  platform::Command cmd;
  cmd.Path = *exe;
  cmd.Args = {*exe};
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  cmd.Stdout = w.fd();
  auto child = platform::Start(cmd);
  // Closes the parent's copy of the write end. While it stayed open, the read below would not see
  // the end of file after the child exits.
  w = base::File();
  if (!child) return base::Fail(child.error());
  std::string output;
  // One deadline for the whole run and not for each read, so a worker that keeps writing slowly is
  // stopped as well.
  const auto deadline = std::chrono::steady_clock::now() + kWorkerTimeLimit;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Fail("did not finish in time");  // the child is killed with `child`
    pollfd p{r.fd(), POLLIN, 0};
    // Waits at most a second at a time and then looks at the deadline again: with 300000 ms left
    // it waits 1000, with 400 left it waits 400. The small bound also keeps the cast to int in
    // range.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return base::Fail(base::PathErr("poll", "", errno));
    if (rc == 0) continue;
    ssize_t got = ::read(r.fd(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 is the end of file: no process holds the write end any more.
    if (got <= 0) break;
    // Checked before the append, so the buffer does not grow past the limit.
    if (output.size() + static_cast<size_t>(got) > kWorkerOutputLimit) return base::Fail("too much output");
    output.append(buf, static_cast<size_t>(got));
  }
  // The child is waited for after its output was read. Waiting first could block both sides, with
  // the child stuck on a full pipe.
  auto code = child->Wait();
  if (!code) return base::Fail(code.error());
  // A non-zero exit drops the output, so the workers report their failures inside the JSON and
  // exit with success.
  if (*code != 0) return base::Fail(base::Sprintf("exit status %d", *code));
  return output;
}

base::Result<base::Json> firstJSONValue(const std::string& text) {
  // The worker writes its value on the first line; the envelope follows.
  size_t end = text.find('\n');
  // Without a line break, end is npos and the whole text is taken.
  std::string_view first = std::string_view(text).substr(0, end);
  // The last argument turns exceptions off, and bad input, an empty line included, gives a
  // discarded value instead.
  base::Json j = base::Json::parse(first.begin(), first.end(), nullptr, false);
  if (j.is_discarded()) return base::Fail("not a JSON value");
  return j;
}

base::Result<std::vector<p11SlotResult>> runPkcs11WorkerInline(CliRun& run) {
  std::vector<std::string> args = {"pkcs11", "_validate-worker", "--json"};
  // The child parses its own command line, so the wish to test has to be passed on.
  if (pkcs11Opts(run).p11Test) args.push_back("--test");
  auto output = runSelfWorker(args);
  if (!output) return base::Errorf("worker failed: %w", output.error());
  auto j = firstJSONValue(*output);
  if (!j) return base::Errorf("parse output: %w", j.error());
  auto results = p11SlotResultsFromJSON(*j);
  if (!results) return base::Errorf("parse output: %w", results.error());
  renderP11Results(run, *results);
  return results;
}

// Lists the configured keyrings directly, without the daemon, and tests their signing keys when
// asked to. A keyring that cannot be built or listed becomes a slot with an error, and the next
// one is still checked. Just a failure to read the configuration ends the worker with an error.
base::Status runPkcs11Worker(Command& cmd, const std::vector<std::string>&) {
  const bool p11Test = pkcs11Opts(runOf(cmd)).p11Test;
  auto cfgs = config::DefaultStore().ListKeyrings();
  if (!cfgs) return base::Fail(cfgs.error());
  std::vector<p11SlotResult> results;
  const auto ctx = base::Context::Background();
  for (size_t i = 0; i < cfgs->size(); ++i) {
    const auto& cfg = (*cfgs)[i];
    p11SlotResult s;
    // Slots are numbered from 1 by place in the configuration, so the first keyring is slot 1.
    s.SlotID = static_cast<int64_t>(i) + 1;
    s.Name = cfg.Name;
    auto provider = keyring::krconfig::Build(cfg);
    if (!provider) {
      s.Error = errMessage(provider.error());
      results.push_back(std::move(s));
      continue;
    }
    auto objs = (*provider)->ListObjects(ctx);
    if (!objs) {
      s.Error = errMessage(objs.error());
      (void)(*provider)->Close();
      results.push_back(std::move(s));
      continue;
    }
    // Counts the objects of every kind, while the loop below lists just those that may sign.
    s.Objects = static_cast<int64_t>(objs->size());
    for (const auto& o : *objs) {
      if (!o.Usage.Signing) continue;
      p11KeyResult k;
      k.Label = o.Label;
      k.KeyParam = o.KeyParam;
      if (p11Test) {
        // The default options of the key's kind: a digest for RSA and ECDSA,
        // the message itself for EdDSA, ML-DSA and SLH-DSA.
        keyring::SignOpts opts = keyring::DefaultSignOpts(o.KeyParam);
        base::Bytes data = bytesOf(kWorkerSignText);
        // For a mechanism that signs a digest the hashing happens here; with Hash::None the text
        // goes to the key unchanged.
        if (opts.HashFunc != crypto::Hash::None) {
          auto d = crypto::Digest(opts.HashFunc, data);
          if (d) data = std::move(*d);
        }
        k.Mechanism = keyring::MechanismName(opts.Mechanism);
        keyring::CryptokiObjectRef ref;
        ref.ID = o.ID;
        ref.Label = o.Label;
        auto sig = (*provider)->Sign(ctx, ref, data, opts);
        k.SignOK = sig.has_value();
        if (!sig) {
          k.SignErr = errMessage(sig.error());
        } else {
          k.SigLen = static_cast<int64_t>(sig->size());
          // Checked here with the listed public key where there is one.
          base::Status v = !o.PublicKey.empty()
                               ? keyring::xverify::Verify(o.PublicKey, opts.Mechanism, opts.HashFunc, data, *sig)
                               : (*provider)->Verify(ctx, ref, data, *sig, opts);
          // VerifyOK is set just after a successful signature, and from then on SignErr has room
          // for the verify error.
          k.VerifyOK = v.has_value();
          if (!v) k.SignErr = errMessage(v.error());
        }
      }
      s.Keys.push_back(std::move(k));
    }
    (void)(*provider)->Close();
    results.push_back(std::move(s));
  }
  // Read by the process that started this one, ahead of the envelope.
  std::string line = p11SlotResultsJSON(results).dump() + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
  // Success even when slots failed: the errors travel in the JSON line, and a non-zero exit would
  // make runSelfWorker discard it.
  return {};
}

// Checks that the module file exists, then walks the daemon's slots or, when the daemon does not
// answer, has a worker check the keyrings. With --test the module itself is tested last. Findings
// are gathered in data and in the listing, and outcomeOf turns them into the verdict at the end,
// so one bad slot does not hide the others.
base::Status runPkcs11Test(Command& cmd, const std::vector<std::string>&) {
  CliRun& run = runOf(cmd);
  const bool p11Test = pkcs11Opts(run).p11Test;
  out(run, "\n  " + p11Header.Render(p11Test ? "PKCS#11 module — test" : "PKCS#11 module — validate") + "\n\n");
  const std::string path = p11::ModulePath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // errno is kept first, since the printing below may overwrite it.
    base::Error err = base::PathErr("stat", path, errno);
    printError(base::Sprintf("Library not found: %s", path));
    printWarn(base::Sprintf("Build it with: %s", p11::kModuleBuildCommand));
    return base::Fail(err);
  }
  if (!run.jsonOutput) printSuccessItem(run, base::Sprintf("Library found: %s", path));

  base::Json data = base::Json::object();
  data["module"] = path;
  std::vector<p11SlotResult> slots;
  p11::Client client;
  p11::Request init;
  init.Op = "init";
  auto reply = client.Call(init);
  if (!reply) {
    printWarn(base::Sprintf("daemon: %v", errMessage(reply.error())));
    printWarn("Falling back to keyring-based validation");
    // The worker variant prints its own listing, so this branch has just the slots to keep.
    auto r = runPkcs11WorkerInline(run);
    if (!r) return base::Fail(r.error());
    slots = std::move(*r);
    data["via"] = "keyrings";
  } else {
    data["via"] = "daemon";
    out(run, "\n");
    int64_t keys = 0;
    for (uint64_t slot : reply->Slots) {
      std::vector<std::string> lines;
      p11SlotResult s = walkSlot(run, client, slot, lines);
      // A slot with an error was already printed by walkSlot and adds no keys to the total.
      if (s.Error.empty()) {
        const int64_t n = static_cast<int64_t>(s.Keys.size());
        keys += n;
        out(run, base::Sprintf("  %s slot %d: %s  %s\n", n > 0 ? p11Green.Render("✓") : p11Dim.Render("·"), s.SlotID,
                          p11Header.Render(s.Name),
                          base::Sprintf("%d object%s, %d key%s", s.Objects, plural(s.Objects), n, plural(n))));
        for (const auto& l : lines) out(run, l);
      }
      slots.push_back(std::move(s));
    }
    const int64_t n = static_cast<int64_t>(reply->Slots.size());
    printSuccess(run,
        base::Sprintf("PKCS#11 validated via IPC daemon: %d slot%s, %d key%s", n, plural(n), keys, plural(keys)));
    // Slot i is the keyring at position i: a keyring the daemon could not open
    // (a login that failed, a token not there) has no slot, and hosts never see it.
    if (auto configs = config::DefaultStore().ListKeyrings(); configs) {
      base::Json leftOut = base::Json::array();
      for (size_t i = 0; i < configs->size(); ++i) {
        // With three keyrings and the slots 0 and 2, position 1 is missing from the reply, and the
        // second keyring is reported.
        if (std::find(reply->Slots.begin(), reply->Slots.end(), i) != reply->Slots.end()) continue;
        leftOut.push_back((*configs)[i].Name);
        printWarn(base::Sprintf("keyring %q has no slot: the daemon could not open it (tolvane trace --cat api "
                                "shows why)",
                                (*configs)[i].Name));
      }
      if (!leftOut.empty()) data["leftOut"] = std::move(leftOut);
    }
  }
  data["slots"] = p11SlotResultsJSON(slots);

  std::vector<modTestResult> modResults;
  std::string moduleErr;
  // Runs just with --test, and just when pkcs11SelftestCommands has set the function.
  if (p11Test && pkcs11TestOpts(run).pkcs11ModuleTest) {
    out(run, "\n");
    auto m = pkcs11TestOpts(run).pkcs11ModuleTest();
    // A module test that could not run does not end the command here; moduleErr makes outcomeOf
    // fail after the slots have been reported.
    if (!m) {
      moduleErr = errMessage(m.error());
      printWarn(base::Sprintf("module test: %v", moduleErr));
      data["moduleTestError"] = moduleErr;
    } else {
      modResults = std::move(*m);
      size_t daemonKeys = 0;
      for (const auto& s : slots) daemonKeys += s.Keys.size();
      // An empty result alone is no error, as there may be no keys. It becomes one when the slots
      // above did list some.
      if (modResults.empty() && daemonKeys > 0) {
        // Keys the keyrings offer that the loaded module never reached.
        moduleErr = base::Sprintf("the module found none of the %d keys", static_cast<uint64_t>(daemonKeys));
        printWarn(base::Sprintf("module test: %v", moduleErr));
        data["moduleTestError"] = moduleErr;
      }
      out(run, "  " + p11Header.Render("PKCS#11 module test (loaded shared library)") + "\n\n");
      for (const auto& r : modResults) {
        if (r.SignOK && *r.SignOK && r.VerifyOK && *r.VerifyOK) {
          // Needs both the signature and its check; a key with SignOK set that misses either goes
          // to the failure line below.
          out(run, base::Sprintf("  %s sign+verify %s\n", p11Green.Render("✓"), r.Label));
        } else if (r.SignOK) {
          out(run, base::Sprintf("  %s %s %s  %s\n", p11Red.Render("✗"), *r.SignOK ? "verify" : "sign", r.Label,
                            r.SignErr));
        }
        if (r.DecOK && *r.DecOK) {
          out(run, base::Sprintf("  %s encrypt+decrypt %s\n", p11Green.Render("✓"), r.Label));
        } else if (r.DecOK) {
          // Yellow and not red, because a decryption that fails is shown but does not count in
          // outcomeOf.
          out(run, base::Sprintf("  %s decrypt %s  %s\n", p11Yellow.Render("!"), r.Label, r.DecErr));
        }
      }
      data["moduleTest"] = modTestResultsJSON(modResults);
    }
  }
  // The collected data is handed over before the verdict is returned, so the details of a failed
  // validation are reported as well.
  printJSON(run, std::move(data));
  return outcomeOf(slots, modResults, moduleErr);
}

}  // namespace tolvane::cli
