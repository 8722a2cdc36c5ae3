// RPM and Debian packages signed here, judged by rpm's own key check and by gpgv,
// and packages signed by rpmsign re-signed here.
#include <gtest/gtest.h>

#include "base/file.h"
#include "keyring/file/file.h"
#include "signing/deb/deb.h"
#include "signing/rpm/rpm.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;

namespace tolvane::signing {
namespace {

// At namespace scope, so it is built before main starts the tests and lives until they have all
// run.
const tolvane::testing::ScopedHome kHome;

using tolvane::testing::RequireProgram;
using tolvane::testing::RunResult;
using tolvane::testing::TempDir;

// A temporary folder with a file keyring, a GnuPG home and helpers to run the peers.
struct Peers {
  // Declared first and so destroyed last: the keyring and the GnuPG home both live inside this
  // folder.
  TempDir dir;
  std::unique_ptr<keyring::file::Provider> keys;

  Peers() {
    auto p = keyring::file::Provider::New(dir.File("keys"), "");
    EXPECT_TRUE(p);
    if (p) keys = std::move(*p);
    // Mode 0700, because gpg warns about a home folder that others can read.
    EXPECT_TRUE(base::MkdirAll(dir.File("gnupg"), 0700));
  }
  RunResult gpg(std::vector<std::string> args) {
    // --no-autostart keeps gpg from starting an agent that would outlive the call. Importing and
    // exporting public keys, the uses made of this helper, need none.
    std::vector<std::string> argv = {"gpg", "--batch", "--no-autostart", "--homedir", dir.File("gnupg")};
    argv.insert(argv.end(), args.begin(), args.end());
    return tolvane::testing::Run(argv);
  }
  // Belongs to the latest newKey call, which overwrites it. The tests pass it as
  // VerifyOpts.SignerKey.
  crypto::PublicKey lastPublic;
  std::string lastLabel;  // as the folder holds it (its file's name), the OpenPGP user ID

  // A new key, its OpenPGP public key imported into the GnuPG home, and a key callback.
  KeyFunc newKey(const std::string& kp) {
    keyring::GenerateKeyOpts o;
    // For "RSA 3072" the label asked for is "Packager RSA 3072"; the label actually stored is read
    // back from the object below.
    o.Label = "Packager " + kp;
    o.KeyParam = kp;
    o.Usage.Signing = true;
    auto obj = keys->GenerateKey(base::Context::Background(), o);
    EXPECT_THAT(obj, IsOk());
    keyring::CryptokiObjectRef ref;
    ref.ID = obj->ID;
    auto pub = keys->GPGPublicKey(base::Context::Background(), ref);
    EXPECT_THAT(pub, IsOk());
    // Each call overwrites this file. The Debian test later gives it to gpgv as the keyring, so it
    // must stay in a form that gpgv reads directly.
    EXPECT_TRUE(base::WriteFile(dir.File("pub.gpg"), *pub));
    RunResult imp = gpg({"--import", dir.File("pub.gpg")});
    EXPECT_EQ(imp.ExitCode, 0) << imp.Stderr;
    // Held by shared_ptr so that the callback can be copied and still hand out the same signer.
    // The signer works through *keys, so the Peers object must outlive any use of the callback.
    auto signer = std::make_shared<keyring::ProviderSigner>(base::Context::Background(), *keys,
                                                            keyring::CryptokiObjectRef{obj->ID, "", ""},
                                                            keyring::DefaultSignOpts(obj->KeyParam));
    lastPublic = obj->PublicKey;
    lastLabel = obj->Label;
    return [signer](const base::Context&) -> base::Result<KeyResult> { return KeyResult{signer, {}}; };
  }
};

std::string buildRPM(TempDir& dir) {
  tolvane::testing::WriteText(dir.File("tiny.spec"), R"(Name: tiny
Version: 1.0
Release: 1
Summary: tiny test package
License: MIT
BuildArch: noarch
%description
A tiny package.
%install
mkdir -p %{buildroot}/usr/share/tiny
echo hello > %{buildroot}/usr/share/tiny/hello.txt
%files
/usr/share/tiny/hello.txt
)");
  // Both macros point into the temporary folder, which keeps the build out of the user's own
  // rpmbuild tree.
  RunResult b = tolvane::testing::Run({"rpmbuild", "-bb", "--define", "_topdir " + dir.File("top"), "--define",
                     "_tmppath " + dir.File("tmp"), dir.File("tiny.spec")});
  EXPECT_EQ(b.ExitCode, 0) << b.Stderr;
  // The path follows from the spec: name tiny, version 1.0, release 1 and architecture noarch. A
  // change to any of these there must be made here too.
  return dir.File("top/RPMS/noarch/tiny-1.0-1.noarch.rpm");
}

// rpmkeys -Kv against a database holding only `pubAsc`.
RunResult checkRPM(TempDir& dir, const std::string& db, const std::string& pubAsc, const std::string& pkg) {
  // The key is imported only when the database does not exist yet. A later call with the same db
  // reuses it and ignores pubAsc, as the check of bad.rpm does.
  if (!base::PathExists(db)) {
    EXPECT_TRUE(base::MkdirAll(db, 0700));
    RunResult imp = tolvane::testing::Run({"rpmkeys", "--dbpath", db, "--import", pubAsc});
    EXPECT_EQ(imp.ExitCode, 0) << imp.Stderr;
  }
  (void)dir;
  return tolvane::testing::Run({"rpmkeys", "--dbpath", db, "-Kv", pkg});
}

TEST(RPMWithRpmkeys, OurSignaturesCheckOutAndThePayloadStaysReadable) {
  // The empty result has to end the test here, since a helper cannot return on behalf of its
  // caller.
  if (RequireProgram("rpmbuild", "rpm").empty() || RequireProgram("cpio", "cpio").empty()) return;
  for (std::string kp : {"RSA 3072", "ed25519"}) {
    SCOPED_TRACE(kp);
    // New for each key type, so the GnuPG home holds one key and the export below, which names
    // none, yields just that one.
    Peers peers;
    KeyFunc key = peers.newKey(kp);
    std::string pkg = buildRPM(peers.dir);
    RunResult arm = peers.gpg({"--armor", "--export"});
    ASSERT_EQ(arm.ExitCode, 0);
    tolvane::testing::WriteText(peers.dir.File("pub.asc"), arm.Stdout);

    auto res = rpm::Signer().Sign(base::Context::Background(), {pkg}, key, SignOpts{});
    ASSERT_THAT(res, IsOk());
    RunResult k = checkRPM(peers.dir, peers.dir.File("db"), peers.dir.File("pub.asc"), pkg);
    EXPECT_EQ(k.ExitCode, 0) << k.Stdout << k.Stderr;
    const std::string algo = kp == "ed25519" ? "EdDSA" : "RSA";
    // rpmkeys prints two signature lines: "Header V4 ..." for the header alone, and an indented
    // "V4 ..." for header and payload together. The four spaces in the second search keep it from
    // matching the first line. Stopping at "/SHA" leaves the digest size open.
    EXPECT_NE(k.Stdout.find("Header V4 " + algo + "/SHA"), std::string::npos) << k.Stdout;
    EXPECT_NE(k.Stdout.find("    V4 " + algo + "/SHA"), std::string::npos) << k.Stdout;
    // NOKEY would mean a signature by a key that is not in the database.
    EXPECT_EQ(k.Stdout.find("NOKEY"), std::string::npos) << k.Stdout;
    EXPECT_EQ(k.Stdout.find("BAD"), std::string::npos) << k.Stdout;
    EXPECT_NE(k.Stdout.find("Payload SHA256 digest: OK"), std::string::npos) << k.Stdout;
    VerifyOpts withKey;
    withKey.SignerKey = peers.lastPublic;
    auto ours = rpm::Signer().Verify(base::Context::Background(), pkg, withKey);
    ASSERT_TRUE(ours);
    EXPECT_TRUE(ours->Valid) << ours->Error;

    // The second "sh" becomes $0 and pkg becomes $1, so the path is not pasted into the shell
    // text. The exit code is that of cpio, the last command in the pipe.
    RunResult list = tolvane::testing::Run({"sh", "-c", "rpm2cpio \"$1\" | cpio -t --quiet", "sh", pkg});
    EXPECT_EQ(list.ExitCode, 0) << list.Stderr;
    EXPECT_NE(list.Stdout.find("hello.txt"), std::string::npos) << list.Stdout;

    // A changed payload byte fails rpm's check.
    base::Bytes b = *base::ReadFile(pkg);
    // The payload ends the file, so 20 bytes before the end lies inside it. Flipping one bit keeps
    // the length, and the result goes to another file so that pkg stays intact.
    b[b.size() - 20] ^= 0x01;
    ASSERT_TRUE(base::WriteFile(peers.dir.File("bad.rpm"), b));
    RunResult bad = checkRPM(peers.dir, peers.dir.File("db"), peers.dir.File("pub.asc"), peers.dir.File("bad.rpm"));
    EXPECT_NE(bad.ExitCode, 0) << bad.Stdout;
    auto oursBad = rpm::Signer().Verify(base::Context::Background(), peers.dir.File("bad.rpm"), withKey);
    // A mismatch is a verdict, not an error: Verify still returns a result, with Valid false.
    ASSERT_TRUE(oursBad);
    EXPECT_FALSE(oursBad->Valid);
  }
}

TEST(RPMWithRpmkeys, PackageSignedByRpmsignIsReSignedWithForce) {
  if (RequireProgram("rpmsign", "rpm").empty()) return;
  Peers peers;
  std::string pkg = buildRPM(peers.dir);
  // A GnuPG key of rpmsign's own, without a passphrase; its agent is stopped at the end.
  const std::string home = peers.dir.File("gnupg");
  // Runs gpgconf on every way out, failed ASSERTs included. It is declared after peers, so it is
  // destroyed while the home folder still exists, and before the gpg call that starts the agent.
  struct AgentStop {
    std::string home;
    ~AgentStop() { tolvane::testing::Run({"gpgconf", "--homedir", home, "--kill", "gpg-agent"}); }
  } stop{home};
  // Not run through Peers::gpg, because making a secret key needs the agent which that helper
  // keeps from starting. Loopback with an empty passphrase avoids a prompt.
  RunResult gen = tolvane::testing::Run({"gpg", "--batch", "--homedir", home, "--pinentry-mode", "loopback",
                                         "--passphrase", "", "--quick-gen-key", "Other Packager <other@example.org>",
                                         "rsa2048", "sign", "never"});
  ASSERT_EQ(gen.ExitCode, 0) << gen.Stderr;
  RunResult s = tolvane::testing::Run({"rpmsign", "--define", "__gpg /usr/bin/gpg", "--define",
                                       "_gpg_name Other Packager", "--define", "_gpg_path " + home, "--addsign", pkg});
  ASSERT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
  auto in = rpm::Signer().Inspect(base::Context::Background(), pkg, InspectOpts{});
  ASSERT_TRUE(in);
  // Without this the refusal below could not be put down to rpmsign's signature.
  ASSERT_TRUE(in->Signed);

  // Goes into the same GnuPG home as rpmsign's key, so the export further down names lastLabel to
  // leave the other key out.
  KeyFunc key = peers.newKey("RSA 3072");
  auto refused = rpm::Signer().Sign(base::Context::Background(), {pkg}, key, SignOpts{});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrAlreadySigned));
  SignOpts force;
  force.Force = true;
  ASSERT_TRUE(rpm::Signer().Sign(base::Context::Background(), {pkg}, key, force));
  // Only our key in the database: the check passes only when our signatures replaced rpmsign's.
  RunResult arm = peers.gpg({"--armor", "--export", peers.lastLabel});
  ASSERT_EQ(arm.ExitCode, 0) << arm.Stderr;
  tolvane::testing::WriteText(peers.dir.File("ours.asc"), arm.Stdout);
  RunResult k = checkRPM(peers.dir, peers.dir.File("db2"), peers.dir.File("ours.asc"), pkg);
  EXPECT_EQ(k.ExitCode, 0) << k.Stdout << k.Stderr;
  EXPECT_EQ(k.Stdout.find("NOKEY"), std::string::npos) << k.Stdout;
}

std::string buildDeb(TempDir& dir, const std::string& compression) {
  // The compression is part of the folder and file names, so the three builds can share one
  // temporary folder.
  std::string root = dir.File("pkg-" + compression);
  EXPECT_TRUE(base::MkdirAll(root + "/DEBIAN", 0755));
  EXPECT_TRUE(base::MkdirAll(root + "/usr/share/tiny", 0755));
  tolvane::testing::WriteText(root + "/DEBIAN/control",
                              "Package: tiny\nVersion: 1.0\nArchitecture: all\nMaintainer: T <t@example.org>\n"
                              "Description: tiny test package\n");
  tolvane::testing::WriteText(root + "/usr/share/tiny/hello.txt", "hello\n");
  std::string out = dir.File("tiny-" + compression + ".deb");
  // --root-owner-group records root as the owner of the files, so the build needs no root rights.
  RunResult b = tolvane::testing::Run({"dpkg-deb", "--root-owner-group", "-Z" + compression, "--build", root, out});
  EXPECT_EQ(b.ExitCode, 0) << b.Stderr;
  return out;
}

TEST(DebWithGpgv, SignatureMemberChecksOverTheJoinedMembers) {
  if (RequireProgram("dpkg-deb", "dpkg").empty() || RequireProgram("gpgv", "gpgv").empty()) return;
  Peers peers;
  KeyFunc key = peers.newKey("RSA 3072");
  for (std::string z : {"xz", "gzip", "zstd"}) {
    SCOPED_TRACE(z);
    std::string pkg = buildDeb(peers.dir, z);
    ASSERT_TRUE(deb::Signer().Sign(base::Context::Background(), {pkg}, key, SignOpts{}));
    RunResult t = tolvane::testing::Run({"ar", "t", pkg});
    ASSERT_EQ(t.ExitCode, 0);
    // ar lists members in archive order, so the end of the listing shows that the signature is the
    // last member.
    EXPECT_TRUE(t.Stdout.ends_with("_gpgorigin\n")) << t.Stdout;
    EXPECT_EQ(tolvane::testing::Run({"dpkg-deb", "--info", pkg}).ExitCode, 0);
    RunResult c = tolvane::testing::Run({"dpkg-deb", "-c", pkg});
    EXPECT_NE(c.Stdout.find("hello.txt"), std::string::npos) << c.Stdout << c.Stderr;

    // gpgv over debian-binary, control and data archives as one stream.
    std::string x = peers.dir.File("x-" + z);
    ASSERT_TRUE(base::MkdirAll(x, 0700));
    // ar extracts into the current folder, hence the options, built in place by a lambda called at
    // once, that set it to x.
    RunResult ex = tolvane::testing::Run({"ar", "x", pkg}, [&] {
      tolvane::testing::RunOptions o;
      o.Dir = x;
      return o;
    }());
    ASSERT_EQ(ex.ExitCode, 0) << ex.Stderr;
    std::string ext = z == "gzip" ? "gz" : z;
    // The signature covers the members in archive order, so the order of the cat arguments
    // matters. The wildcards stand for the compression suffix, such as .gz for gzip.
    RunResult joined = tolvane::testing::Run({"sh", "-c", "cat debian-binary control.tar.* data.tar.* > content"}, [&] {
      tolvane::testing::RunOptions o;
      o.Dir = x;
      return o;
    }());
    ASSERT_EQ(joined.ExitCode, 0);
    RunResult v = tolvane::testing::Run({"gpgv", "--keyring", peers.dir.File("pub.gpg"), x + "/_gpgorigin", x + "/content"});
    EXPECT_EQ(v.ExitCode, 0) << v.Stdout << v.Stderr;
    EXPECT_NE(v.Stderr.find("Good signature"), std::string::npos) << v.Stderr;
    VerifyOpts withKey;
    withKey.SignerKey = peers.lastPublic;
    auto ours = deb::Signer().Verify(base::Context::Background(), pkg, withKey);
    ASSERT_TRUE(ours);
    EXPECT_TRUE(ours->Valid) << ours->Error;
    // Without a signer key the same good package is not reported as valid, so the key is what
    // makes the check above pass.
    auto bare = deb::Signer().Verify(base::Context::Background(), pkg, VerifyOpts{});
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->Valid);

    // Re-signing with Force replaces the member: still one, still last.
    SignOpts force;
    force.Force = true;
    ASSERT_TRUE(deb::Signer().Sign(base::Context::Background(), {pkg}, key, force));
    RunResult t2 = tolvane::testing::Run({"ar", "t", pkg});
    // The same listing as after the first signing: an appended second signature would add a line,
    // and a moved one would change the order.
    EXPECT_EQ(t2.Stdout, t.Stdout);
  }
}

}  // namespace
}  // namespace tolvane::signing
