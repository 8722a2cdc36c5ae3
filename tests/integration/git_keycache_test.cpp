// The OpenPGP key caches of git verification against gpg itself (its exports
// parse, our key files import into it, its signatures and certifications
// decide GOODSIG and trust), a key server and a Web Key Directory served on
// 127.0.0.1 (the directory under a made-up domain, reached through a proxy),
// and addresses of the signed text that must not choose a host.
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/format.h"
#include "base/strings.h"
#include "crypto/hash.h"
#include "drivers/git/git.h"
#include "drivers/git/internal.h"
#include "git_keycache_fixtures.h"
#include "internal/http/systemproxy.h"
#include "signing/openpgp/openpgp.h"
#include "support/localserver.h"
#include "support/pki.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

using tolvane::testing::IsOk;

namespace tolvane::gittest {
namespace {

namespace git = drivers::git;
namespace openpgp = signing::openpgp;
using ::testing::HasSubstr;
using tolvane::testing::IssueCert;
using tolvane::testing::KeyCert;

// What one server saw: the Host header and the request target.
struct Seen {
  // Tests how git's OpenPGP verification finds, stores and trusts keys, with gpg as the
  // independent peer. The fixture gives each test its own home, GnuPG keyring and CA; a test that
  // needs the network starts one local HTTPS server, and a proxy leads the made-up domain to it.
  // Requests are logged as pairs of these two fields, so a test can prove which lookups were made,
  // in what order, or that there were none. Signatures and exports come from gpg, pass through the
  // import or discovery code, and are judged by the status lines that verification writes.
  std::string host, target;
};

class KeyCache : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string& d = tmp_.path();
    env_.Set("HOME", d);
    env_.Set("TOLVANE_HOME", d + "/home");
    env_.Set("XDG_CONFIG_HOME", d + "/xdg");
    env_.Set("TOLVANE_REGISTRY_HKCU", d + "/hkcu.json");
    env_.Set("GNUPGHOME", d + "/gnupg");
    // Proxy settings of the machine would send the lookups elsewhere, and a certificate folder
    // would add roots beside the test CA.
    for (const char* v : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy",
                          "SSL_CERT_DIR", "ALL_PROXY", "all_proxy"}) {
      env_.Set(v, std::nullopt);
    }
    ASSERT_TRUE(base::MkdirAll(d + "/home", 0700));
    ca_ = IssueCert({.cn = "Key Server Test CA", .ca = true});
    tolvane::testing::WriteText(d + "/ca.pem", tolvane::testing::CertPEM(ca_.cert.get()));
    env_.Set("SSL_CERT_FILE", d + "/ca.pem");
    // The proxy settings are cached within the process, so they are dropped once the variables
    // have changed; otherwise values read by an earlier test would still apply.
    keyring::zolhsm::resetEnvProxyForTesting();
    gpg_ = std::make_unique<GnuPG>(d + "/gnupg");
  }
  void TearDown() override {
    // The server must stop here and not in the destructor: its handlers use mu_ and seen_, which
    // are declared later and so destroyed earlier, and many also refer to variables of the test
    // body that has just ended.
    server_.reset();
    // Forgets this test's proxy, whose port is about to close, so that the next test does not try
    // to use it.
    keyring::zolhsm::resetEnvProxyForTesting();
  }

  // An HTTPS server for 127.0.0.1 and the WKD names of example.test; every
  // request is logged, then answered by `handle`.
  int serve(std::function<void(const httplib::Request&, httplib::Response&)> handle) {
    // One certificate covers both directory hosts and the loopback address, so the same server can
    // act as directory through the proxy and as key server when addressed directly.
    leaf_ = IssueCert({.cn = "keys",
                       .sans = {"DNS:openpgpkey.example.test", "DNS:example.test", "IP:127.0.0.1"},
                       .eku = "serverAuth"},
                      &ca_);
    server_ = std::make_unique<tolvane::testing::LocalServer>(tmp_.path(), std::vector<X509*>{leaf_.cert.get()},
                                                              leaf_.key.get());
    (*server_)->Get(".*", [this, handle](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lk(mu_);
        // Logged before the handler runs, so requests that end in a 404 count too. The lock is
        // needed because handlers run on the server's threads while the test reads the list.
        seen_.push_back({req.get_header_value("Host"), req.target});
      }
      handle(req, res);
    });
    return server_->Start();
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    // Returns a copy, made while the lock is held, which stays fixed when further requests arrive.
    return seen_;
  }
  // The WKD names reach the server through a proxy, as a real domain would.
  void proxyWKD(int port) {
    proxy_ = std::make_unique<NameProxy>(std::set<std::string>{"openpgpkey.example.test", "example.test"}, port);
    env_.Set("HTTPS_PROXY", proxy_->URL());
    // Must follow the change of HTTPS_PROXY, or the cached settings would keep lookups from going
    // through the proxy.
    keyring::zolhsm::resetEnvProxyForTesting();
  }

  std::string file(const std::string& name) const { return tmp_.File(name); }
  std::string keysDir() const { return tmp_.File("home/gpg-keys"); }
  // Keys imported with the flag true land here and decide trust; those imported with false go to
  // the ordinary key cache.
  std::string issuersDir() const { return tmp_.File("home/gpg-issuers"); }

  // gpg's detached armoured signature of `payload` by `who` ("FPR!" for a subkey).
  std::string gpgSign(const std::string& who, const std::string& payload) {
    return gpg_->ok({"-u", who, "-b", "-a"}, payload);
  }
  base::Bytes gpgExport(const std::string& who, bool armor = false) {
    std::vector<std::string> args = {"--export"};
    if (armor) args.push_back("--armor");
    args.push_back(who);
    return base::ToBytes(gpg_->ok(args));
  }

  struct Verified {
    base::Status st;
    std::string status;
  };
  // Runs the verification with its status lines going to a temporary stream, then reads them back.
  // The result and the text are both kept, since a refused signature also writes status lines. An
  // empty `pks` stands for no configured key server.
  Verified verify(const std::string& sig, const std::string& payload, const std::string& pks = "") {
    std::FILE* f = std::tmpfile();
    Verified v;
    v.st = git::verifyOpenPGPGit(git::StatusWriter::ToStream(f), base::AsBytes(sig), base::AsBytes(payload),
                                 [pks] { return pks; });
    // Buffered lines must be written out and the position set back to the start, or the loop below
    // would read nothing.
    std::fflush(f);
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) v.status.append(buf, n);
    std::fclose(f);
    return v;
  }

  tolvane::testing::TempDir tmp_;
  tolvane::testing::ScopedEnv env_;
  KeyCert ca_, leaf_;
  std::unique_ptr<GnuPG> gpg_;
  std::unique_ptr<tolvane::testing::LocalServer> server_;
  std::unique_ptr<NameProxy> proxy_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Has the layout of a git commit object: headers, an empty line, then the message. Author,
// committer and message are separate arguments because a test may place addresses in any of them.
std::string commitText(const std::string& author, const std::string& committer, const std::string& msg) {
  return "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nauthor " + author + " 1700000000 +0000\ncommitter " +
         committer + " 1700000000 +0000\n\n" + msg + "\n";
}

TEST_F(KeyCache, GpgExportsParseAndOurKeyFilesImportIntoGpgUnchanged) {
  const std::string alice = gpg_->newKey("Alice <alice@example.test>");
  const std::string rsa = gpg_->newKey("Rob RSA <rob@example.test>", "rsa2048");
  for (bool armor : {false, true}) {
    // The same key is parsed in binary and in armoured form and must give the same single result.
    auto keys = git::parseGPGKeys(gpgExport(alice, armor));
    ASSERT_THAT(keys, IsOk());
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ(base::HexEncodeUpper(keys->front().PrimaryKey.Fingerprint), alice);
    EXPECT_TRUE(openpgp::KeyStateOf(keys->front()).ValidAt(base::Now()));
  }
  // Two keys in one export, into the trusted-issuer store.
  ASSERT_EQ(git::ImportKeys(base::ToBytes(gpg_->ok({"--export", "--armor", alice, rsa})), true).value_or(-1), 2);

  // Our files: "%016X.asc", 0600 in a 0700 folder, and gpg reads the same keys.
  GnuPG other(file("gnupg-other"));
  for (const std::string& fpr : {alice, rsa}) {
    // A version 4 fingerprint has 40 hex digits, and dropping the first 24 leaves the last 16,
    // which are the key ID that names the file.
    const std::string path = issuersDir() + "/" + fpr.substr(24) + ".asc";
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto r = other.run({"--import", path});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    // The second GnuPG home starts empty, so what it now reports can only have come from our file.
    EXPECT_EQ(other.fingerprint(fpr), fpr);
  }
  struct stat dst{};
  ASSERT_EQ(::stat(issuersDir().c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);

  // Saving again replaces the file; other names and damaged files are skipped.
  ASSERT_EQ(git::ImportKeys(gpgExport(alice), true).value_or(-1), 1);
  // This copy holds a good key, so it is passed over for its name alone; had it been read, the
  // count below would be 3.
  tolvane::testing::WriteText(issuersDir() + "/UPPER.ASC", tolvane::testing::ReadText(issuersDir() + "/" + alice.substr(24) + ".asc"));
  tolvane::testing::WriteText(issuersDir() + "/other.txt", "x");
  tolvane::testing::WriteText(issuersDir() + "/empty.asc", "");
  tolvane::testing::WriteText(issuersDir() + "/broken.asc", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nAAAA\n");
  auto loaded = git::trustedIssuers();
  ASSERT_EQ(loaded.size(), 2u);
  // A folder that does not exist counts as an empty cache, not as an error.
  EXPECT_TRUE(git::loadKeyDir(file("missing")).empty());

  auto bad = git::ImportKeys(base::AsBytes(std::string("not a key")), false);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("git: parse keys: "));
  // Empty input is no error and imports 0 keys; the -1 used as fallback would reveal a failure.
  EXPECT_EQ(git::ImportKeys({}, false).value_or(-1), 0);
}

TEST_F(KeyCache, LenientArmourAcceptsWhatStrictArmourRefuses) {
  const std::string alice = gpg_->newKey("Alice <alice@example.test>");
  std::string armour(base::AsText(gpgExport(alice, true)));
  std::vector<std::string> lines = base::Split(armour, "\n");
  std::string badCRC, crlf, header;
  for (const std::string& l : lines) {
    // Splitting leaves an empty element behind the final newline. Skipping it keeps the rebuilt
    // texts from gaining an extra line; blank lines inside the armour stay.
    if (l.empty() && &l == &lines.back()) continue;
    // In armour a line that starts with "=" is the checksum. Putting another value there makes it
    // wrong while the key data stays intact.
    badCRC += (l.starts_with("=") ? std::string("=AAAA") : l) + "\n";
    crlf += l + "\r\n";
    header += l + "\n";
    if (l.starts_with("-----BEGIN")) header += "Comment: no blank line follows\n";
  }
  for (const std::string& text : {badCRC, crlf, header}) {
    auto keys = git::parseGPGKeys(base::AsBytes(text));
    ASSERT_TRUE(keys) << text;
    ASSERT_EQ(keys->size(), 1u);
    EXPECT_EQ(base::HexEncodeUpper(keys->front().PrimaryKey.Fingerprint), alice);
  }
}

TEST_F(KeyCache, KeyServerLookupPathsAndQuery) {
  const std::string alice = gpg_->newKey("Alice <alice@example.test>");
  const std::string key(base::AsText(gpgExport(alice, true)));
  int port = serve([&](const httplib::Request& req, httplib::Response& res) {
    // Answers on these two paths only, so an address put together wrongly ends in a 404 and not in
    // a key.
    if ((req.path == "/pks/lookup" || req.path == "/keys/pks/lookup") && req.get_param_value("op") == "get") {
      res.set_content(key, "application/pgp-keys");
    } else {
      res.status = 404;
    }
  });
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string url, wantPath;
  };
  // However much of the lookup path the configured address already has, the request must contain
  // it once: "/pks/" gains only "lookup", while "/keys" is kept as a prefix and gains
  // "/pks/lookup".
  for (const Case& c : std::vector<Case>{{base, "/pks/lookup"},
                                         {base + "/", "/pks/lookup"},
                                         {base + "/pks", "/pks/lookup"},
                                         {base + "/pks/", "/pks/lookup"},
                                         {base + "/pks/lookup/", "/pks/lookup"},
                                         {base + "/keys", "/keys/pks/lookup"}}) {
    size_t before = seen().size();
    auto keys = git::hkpFetchKeys(c.url, "Alice Example@x");
    ASSERT_THAT(keys, IsOk()) << c.url;
    ASSERT_EQ(keys->size(), 1u) << c.url;
    // Exactly one request for each address, so the right path was used at the first attempt and
    // not found by trying several.
    ASSERT_EQ(seen().size(), before + 1) << c.url;
    // The search term is form-encoded: the space becomes "+" and the at sign "%40".
    EXPECT_EQ(seen().back().target, c.wantPath + "?op=get&search=Alice+Example%40x") << c.url;
  }
  // This address leads to neither of the served paths, so the error has to report the search term
  // and the HTTP status.
  auto missing = git::hkpFetchKeys(base + "/nothing/pks/lookup/x", "a@b.example");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "git: pks lookup \"a@b.example\": HTTP 404");
  auto none = git::hkpFetchKeys("", "a@b.example");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "git: no public key server configured");
}

TEST_F(KeyCache, WebKeyDirectoryUnderAMadeUpDomain) {
  // The published example: "Joe.Doe@Example.ORG" hashes to this.
  auto joe = crypto::Digest(crypto::Hash::SHA1, base::AsBytes(std::string("joe.doe")));
  ASSERT_TRUE(joe);
  // SHA-1 yields 20 bytes, or 160 bits; at 5 bits for each character that makes 32 characters with
  // nothing left over.
  EXPECT_EQ(git::zbase32(*joe), "iy9q119eutrkn8s1mk4r39qejnbu3n5q");

  const std::string alice = gpg_->newKey("Alice <alice@example.test>");
  const base::Bytes key = gpgExport(alice);
  auto aliceHash = crypto::Digest(crypto::Hash::SHA1, base::AsBytes(std::string("alice")));
  const std::string hu = git::zbase32(*aliceHash);
  // The handler holds this by reference, so setting it later changes the answers of the server
  // that is already running.
  bool html = false;
  int port = serve([&](const httplib::Request& req, httplib::Response& res) {
    if (html) {
      res.set_content("<html>no key here</html>", "text/html");
      return;
    }
    // The advanced form is not set up; the direct one holds the key.
    if (req.path == "/.well-known/openpgpkey/hu/" + hu && req.get_header_value("Host") == "example.test") {
      res.set_content(std::string(base::AsText(key)), "application/octet-stream");
      return;
    }
    res.status = 404;
  });
  proxyWKD(port);

  // The capital letter is deliberate: the hash in the path is that of "alice" in lower case, while
  // the "l" parameter repeats the local part as it was written.
  auto keys = git::wkdFetchKeys("Alice@example.test");
  ASSERT_THAT(keys, IsOk());
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ(base::HexEncodeUpper(keys->front().PrimaryKey.Fingerprint), alice);
  // Two requests in a fixed order: first the advanced form on the openpgpkey host, which answers
  // 404, then the direct form on the domain itself.
  ASSERT_EQ(seen().size(), 2u);
  EXPECT_EQ(seen()[0].host, "openpgpkey.example.test");
  EXPECT_EQ(seen()[0].target, "/.well-known/openpgpkey/example.test/hu/" + hu + "?l=Alice");
  EXPECT_EQ(seen()[1].host, "example.test");
  EXPECT_EQ(seen()[1].target, "/.well-known/openpgpkey/hu/" + hu + "?l=Alice");

  // From now on both forms answer successfully but with a web page, so a status of 200 alone must
  // not count as a key. The error names the direct address, the last one tried.
  html = true;
  auto page = git::wkdFetchKeys("alice@example.test");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Message(), "git: wkd lookup \"alice@example.test\": https://example.test/.well-known/openpgpkey/hu/" +
                                        hu + "?l=alice: response is not an OpenPGP key");

  // Addresses whose domain is no host name are refused before any request.
  const size_t before = proxy_->Targets().size();
  // The list covers a missing part on either side, ports and paths, IP addresses, a name without a
  // dot, a second at sign, a leading hyphen, a trailing dot and an empty label.
  for (std::string bad : {"nobody", "@example.test", "alice@", "user@evil.example:8080/x", "user@127.0.0.1",
                          "user@[::1]", "user@localhost", "user@x@evil.example/", "user@-bad.example",
                          "user@evil.example.", "user@a..example"}) {
    auto r = git::wkdFetchKeys(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), base::Sprintf("git: invalid email %q", bad));
    // Discovery reports such an address as no keys found, even when a key server is given, and not
    // as an error.
    EXPECT_TRUE(git::discoverKeysByEmail("https://127.0.0.1:" + std::to_string(port), bad).empty()) << bad;
  }
  // An unchanged number of proxy targets shows that the refusals came before any connection
  // through it.
  EXPECT_EQ(proxy_->Targets().size(), before);
}

TEST_F(KeyCache, SignedTextNamingHostileAddressesMakesNoRequest) {
  // Her key is never imported, so the cache cannot settle the signature and the addresses in the
  // text are all that discovery has to go on.
  const std::string mallory = gpg_->newKey("Mallory <mallory@example.test>");
  int port = serve([](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  proxyWKD(port);
  // Every place that can carry an address has an unusable one: author, committer and message, with
  // a port, a path, an IPv4 and an IPv6 address.
  const std::string payload =
      commitText("Eve <user@evil.example:8080/x>", "Eve <user@127.0.0.1>", "see <me@evil.example/path> and <x@[::1]>");
  const std::string pks = "https://127.0.0.1:" + std::to_string(port);
  Verified v = verify(gpgSign(mallory, payload), payload, pks);
  ASSERT_FALSE(v.st);
  EXPECT_EQ(v.st.error().Message(), "git: openpgp signature not verified");
  // gpg's fields: key ID, algorithms, class, time, 9 (no public key), no fingerprint.
  EXPECT_THAT(v.status, ::testing::ContainsRegex("\\[GNUPG:\\] ERRSIG " + mallory.substr(24) + " 22 [0-9]+ 00 [0-9]+ 9 -\n"));
  // Both logs are needed: the server would see requests sent to the key server, and the proxy
  // would see any attempt to reach another host.
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(proxy_->Targets().empty());
}

TEST_F(KeyCache, GpgSignatureVerifiesAndCertificationsDecideTrust) {
  const std::string alice = gpg_->newKey("Alice <alice@example.test>");
  const std::string ivy = gpg_->newKey("Ivy Issuer <ivy@example.test>");
  const std::string payload = commitText("Alice <alice@example.test>", "Alice <alice@example.test>", "signed");
  const std::string sig = gpgSign(alice, payload);
  ASSERT_EQ(git::ImportKeys(gpgExport(alice), false).value_or(-1), 1);

  // From the cache alone: no key server is asked for.
  int port = serve([](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  const std::string pks = "https://127.0.0.1:" + std::to_string(port);
  // The key server is offered although it is not needed; the empty log below shows that a key in
  // the cache ends the search.
  Verified v = verify(sig, payload, pks);
  ASSERT_THAT(v.st, IsOk());
  // VALIDSIG with gpg's fields, which git reads by position: fingerprint,
  // date, time, expiry, version, reserved, algorithms, class, primary key.
  EXPECT_THAT(v.status, ::testing::MatchesRegex("\\[GNUPG:\\] NEWSIG\n\\[GNUPG:\\] GOODSIG " + alice.substr(24) +
                                                " Alice <alice@example.test>\n\\[GNUPG:\\] VALIDSIG " + alice +
                                                " [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]+ 0 4 0 22 [0-9]+ 00 " + alice +
                                                "\n\\[GNUPG:\\] TRUST_UNDEFINED 0 shell\n"));
  EXPECT_TRUE(seen().empty());

  // Ivy certifies Alice, and Ivy is a trusted issuer.
  gpg_->ok({"--default-key", ivy, "--quick-sign-key", alice});
  // The cached copy was exported before Ivy signed it, so the key has to be imported again for the
  // certification to be seen.
  ASSERT_EQ(git::ImportKeys(gpgExport(alice), false).value_or(-1), 1);
  // Only this import goes to the trusted issuers. A certification by a key in the ordinary cache
  // would not be a reason for trust.
  ASSERT_EQ(git::ImportKeys(gpgExport(ivy), true).value_or(-1), 1);
  v = verify(sig, payload);
  ASSERT_THAT(v.st, IsOk());
  EXPECT_THAT(v.status, HasSubstr("[GNUPG:] TRUST_FULLY 0 shell\n"));

  // Ivy takes the certification back: trust goes with it.
  gpg_->ok({"--quick-revoke-sig", alice, ivy});
  ASSERT_EQ(git::ImportKeys(gpgExport(alice), false).value_or(-1), 1);
  // The signature remains good, since revoking a certification affects only how far the key is
  // trusted, not whether it made the signature.
  v = verify(sig, payload);
  ASSERT_THAT(v.st, IsOk());
  EXPECT_THAT(v.status, HasSubstr("[GNUPG:] TRUST_UNDEFINED 0 shell\n"));

  // A changed payload reads like a missing key, after discovery.
  proxyWKD(port);
  // The cached key does not verify the altered text, so discovery goes on to the committer's
  // domain. The proxy set just above keeps that lookup on the local server, which answers 404.
  Verified t = verify(sig, payload + "x");
  ASSERT_FALSE(t.st);
  EXPECT_THAT(t.status, ::testing::MatchesRegex("\\[GNUPG:\\] ERRSIG " + alice.substr(24) + " 22 [0-9]+ 00 [0-9]+ 9 -\n"));
}

TEST_F(KeyCache, SigningSubkeyFoundThroughTheDirectoryWithCappedSaves) {
  const std::string sam = gpg_->newKey("Sam <sam@example.test>");
  // The primary key can sign as well, so two keys of Sam's are able to make the signature and the
  // test must name the one it wants.
  gpg_->ok({"--quick-add-key", sam, "ed25519", "sign", "0"});
  auto fprs = gpg_->fingerprints(sam);
  // One primary key and one subkey, in this order; the lines below rely on index 1 being the
  // subkey.
  ASSERT_EQ(fprs.size(), 2u);
  const std::string payload = commitText("Sam <sam@example.test>", "Sam <sam@example.test>", "by subkey");
  const std::string sig = gpgSign(fprs[1] + "!", payload);

  // The directory answers with many keys, the signer's last.
  base::Bytes ring;
  for (int i = 0; i < 20; ++i) {
    auto signer = tolvane::testing::GenerateSigner("ED25519");
    // The two lowest key flags of OpenPGP, certify and sign, so the fillers are keys that could
    // have signed.
    uint8_t flags = 0x03;
    auto tpk = openpgp::BuildTransferablePublicKey(*signer, "filler " + std::to_string(i), openpgp::KeyEpoch,
                                                   base::ByteSpan(&flags, 1));
    ASSERT_TRUE(tpk);
    ring.insert(ring.end(), tpk->Data.begin(), tpk->Data.end());
  }
  base::Bytes samKey = gpgExport(sam);
  // Placed behind the 20 fillers, the signer's key would be missed by code that looked only at the
  // first few keys of an answer.
  ring.insert(ring.end(), samKey.begin(), samKey.end());
  int port = serve([&](const httplib::Request& req, httplib::Response& res) {
    // Here the advanced form answers, so the direct one is not needed for the lookup to succeed.
    if (req.get_header_value("Host") == "openpgpkey.example.test") {
      res.set_content(std::string(base::AsText(ring)), "application/octet-stream");
    } else {
      res.status = 404;
    }
  });
  proxyWKD(port);

  Verified v = verify(sig, payload);
  ASSERT_THAT(v.st, IsOk());
  // As gpg writes them: GOODSIG and VALIDSIG's first field name the signing
  // subkey, VALIDSIG's last the primary key.
  EXPECT_THAT(v.status, HasSubstr("[GNUPG:] GOODSIG " + fprs[1].substr(24) + " Sam <sam@example.test>\n"));
  EXPECT_THAT(v.status, HasSubstr("[GNUPG:] VALIDSIG " + fprs[1] + " "));
  // Signature class 00 is followed by the primary key's fingerprint, which ties the subkey's
  // signature to its owner.
  EXPECT_THAT(v.status, HasSubstr(" 00 " + sam + "\n"));
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(keysDir())) files.push_back(e.path().filename().string());
  // The answer held 21 keys, all of them open to the search for the signer, but no more than the
  // limit may be written to the cache, however large an answer is.
  EXPECT_EQ(files.size(), git::kMaxDiscoveredKeysSaved);
}

}  // namespace
}  // namespace tolvane::gittest
