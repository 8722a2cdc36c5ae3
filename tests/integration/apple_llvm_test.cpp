// Apple code signatures over images made by LLVM's Mach-O tools, judged by those
// tools, by openssl for the CMS part and by recomputed page hashes.
#include <gtest/gtest.h>

#include <openssl/sha.h>
#include <sys/stat.h>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "signing/apple/apple.h"
#include "signing/apple/codedir.h"
#include "signing/apple/internal.h"
#include "signing/apple/macho.h"
#include "signing/apple/plist.h"
#include "signing/cms/cms.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

using tolvane::testing::StatusIs;

using tolvane::testing::IsOk;

namespace tolvane::signing::apple {
namespace {

// Being at namespace scope, this lives across the tests below and not just for one of them.
const tolvane::testing::ScopedHome kHome;
using tolvane::testing::RunResult;

// Runs a program from separate arguments, so paths with spaces need no quoting; tests that need a
// pipe call sh themselves. dir is the working directory, which the bundle test uses to list files
// by relative path.
RunResult run(const std::vector<std::string>& argv, const std::string& dir = "") {
  tolvane::testing::RunOptions o;
  o.Dir = dir;
  return tolvane::testing::Run(argv, o);
}

// Reads a big-endian word, the byte order of Mach-O signature blobs: 00 00 40 00 gives 0x4000. The
// casts come before the shifts because a byte of 0x80 or more, shifted by 24 as an int, would not
// fit. The caller makes sure that four bytes exist at the offset.
uint32_t be32(base::ByteSpan b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}

// What a test needs to build, sign and verify images in one temporary folder, with one RSA key for
// its signatures. Tests must look at ok first and return when it is false. keyFunc holds a pointer
// to this object, so a copy would still refer to the first one.
struct Toolchain {
  tolvane::testing::TempDir tmp;
  std::shared_ptr<crypto::DigestSigner> key{tolvane::testing::GenerateSigner("RSA")};
  KeyFunc keyFunc = [this](const base::Context&) -> base::Result<KeyResult> { return KeyResult{key, {}}; };
  bool ok = false;

  Toolchain() {
    // Each program is paired with the package that provides it. The first one not found ends the
    // constructor with ok still false.
    for (auto [p, pkg] : {std::pair{"clang-14", "clang-14"}, std::pair{"ld64.lld-14", "lld-14"},
                          std::pair{"llvm-lipo-14", "llvm-14"}, std::pair{"llvm-otool-14", "llvm-14"}}) {
      if (tolvane::testing::RequireProgram(p, pkg).empty()) return;
    }
    tolvane::testing::WriteText(tmp.File("m.c"), "int main(void) { return 0; }\n");
    ok = true;
  }
  // A linked executable for `arch` ("x86_64" or "arm64").
  std::string build(const std::string& arch, const std::string& name) {
    std::string obj = tmp.File(name + ".o"), out = tmp.File(name);
    // Compiles without linking, so the linker and its options can be named in the next step.
    RunResult c = run({"clang-14", "-target", arch + "-apple-macos11", "-c", tmp.File("m.c"), "-o", obj});
    EXPECT_EQ(c.ExitCode, 0) << c.Stderr;
    // The header padding keeps 0x100 = 256 bytes free behind the load commands. A signer can put
    // the 16-byte LC_CODE_SIGNATURE there without moving the code that follows.
    RunResult l = run({"ld64.lld-14", "-arch", arch, "-platform_version", "macos", "11.0", "11.0", "-e", "_main",
                       "-headerpad", "0x100", obj, "-o", out});
    EXPECT_EQ(l.ExitCode, 0) << l.Stderr;
    return out;
  }
  // With an empty output the file is signed in place, as most calls here do. force is needed when
  // the input already carries a signature, the linker's ad hoc one included.
  base::Result<SignResult> sign(const std::string& path, bool force = false, const std::string& output = "") {
    SignOpts o;
    o.Force = force;
    return Signer().Sign(base::Context::Background(), {path, output}, keyFunc, o);
  }
  VerifyResult verify(const std::string& path) {
    // An unsound signature is not an error of this call: it comes back as a result with Valid
    // false and a text in Error. The expectation fails only when no verdict could be given.
    auto v = Signer().Verify(base::Context::Background(), path, VerifyOpts{});
    EXPECT_THAT(v, IsOk());
    return v ? *v : VerifyResult{};
  }
};

// The superblob of a thin image file.
base::Bytes superblobOf(const MachOFile& m) {
  // The command holds an offset and a size within the image. The bytes are copied, so the result
  // does not depend on m afterwards.
  auto [off, size] = m.FindCodeSignatureLC();
  return base::Bytes(m.data.begin() + off, m.data.begin() + off + size);
}

// "dataoff N" and "datasize N" of LC_CODE_SIGNATURE as llvm-otool prints them.
std::pair<uint64_t, uint64_t> otoolSignature(const std::string& path) {
  RunResult r = run({"llvm-otool-14", "-l", path});
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  // The search for the fields starts at this command because other load commands print dataoff and
  // datasize too, and theirs may come earlier.
  size_t at = r.Stdout.find("cmd LC_CODE_SIGNATURE");
  if (at == std::string::npos) return {0, 0};
  auto field = [&](const std::string& name) {
    size_t p = r.Stdout.find(name, at);
    // stoull stops at the first character that is not a digit, so "dataoff 16512" followed by a
    // line break gives 16512.
    return std::stoull(r.Stdout.substr(p + name.size()));
  };
  return {field("dataoff "), field("datasize ")};
}

// Builds one image for each architecture and a fat file of both, signs the three and has outside
// tools confirm the layout, the CMS signature and the page hashes. The fat file is put together
// before the thin ones are signed, so its slices start out as the linker left them.
TEST(AppleWithLLVM, SignedImagesReadByTheLLVMTools) {
  Toolchain t;
  if (!t.ok) return;
  std::string x86 = t.build("x86_64", "tool_x86"), arm = t.build("arm64", "tool_arm");

  // The linker's own ad hoc signature on arm64: our page hashes agree with it, but
  // it proves nothing, so it is not valid.
  auto linked = ParseMachO(arm);
  ASSERT_TRUE(linked);
  // A copy taken now, since the file is signed over further down.
  base::Bytes adhoc = superblobOf(*linked);
  auto linkerCD = FindBlobInSuperBlob(adhoc, 0);
  ASSERT_TRUE(linkerCD);
  // The directory covers the bytes before the signature, so the data is cut at the signature's
  // offset.
  EXPECT_TRUE(verifyCodeDirectory(*linkerCD, linked->data.first(linked->FindCodeSignatureLC().first)));
  auto ch = cdhash(*linked);
  ASSERT_TRUE(ch);
  uint8_t full[32];
  // The cdhash is the SHA-256 of the whole code directory cut to its first 20 bytes.
  SHA256(linkerCD->data(), linkerCD->size(), full);
  EXPECT_EQ(base::Bytes(ch->begin(), ch->end()), base::Bytes(full, full + 20));
  EXPECT_EQ(t.verify(arm).Error, kAdHocIntact);
  // Without force even an ad hoc signature blocks signing. This has to be tried before the forced
  // signing below.
  auto refused = t.sign(arm);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrAlreadySigned));

  std::string fat = t.tmp.File("tool_fat");
  ASSERT_EQ(run({"llvm-lipo-14", "-create", x86, arm, "-output", fat}).ExitCode, 0);

  ASSERT_TRUE(t.sign(x86)) << "unsigned x86_64";
  ASSERT_TRUE(t.sign(arm, true)) << "arm64 over the linker's signature";
  // The arm64 slice still holds the linker's signature, so the fat file needs force as well.
  ASSERT_TRUE(t.sign(fat, true)) << "fat";
  for (const std::string& p : {x86, arm}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(t.verify(p).Valid) << t.verify(p).Error;
    auto [dataoff, datasize] = otoolSignature(p);
    // The signature must be the last thing in the file: its offset plus its size equals the file
    // length.
    EXPECT_EQ(dataoff + datasize, base::ReadFile(p)->size());
    RunResult l = run({"llvm-otool-14", "-l", p});
    size_t seg = l.Stdout.find("segname __LINKEDIT");
    ASSERT_NE(seg, std::string::npos);
    // The 8 and the 9 in the next line are the lengths of "fileoff " and "filesize ", which skip
    // the label to the number. Searching from the segment's name keeps out the values of earlier
    // segments.
    uint64_t fileoff = std::stoull(l.Stdout.substr(l.Stdout.find("fileoff ", seg) + 8));
    uint64_t filesize = std::stoull(l.Stdout.substr(l.Stdout.find("filesize ", seg) + 9));
    EXPECT_EQ(fileoff + filesize, dataoff + datasize) << "__LINKEDIT ends with the signature";
  }
  EXPECT_TRUE(t.verify(fat).Valid) << t.verify(fat).Error;
  RunResult info = run({"llvm-lipo-14", "-info", fat});
  EXPECT_NE(info.Stdout.find("x86_64 arm64"), std::string::npos) << info.Stdout << info.Stderr;
  EXPECT_EQ(run({"llvm-lipo-14", fat, "-verify_arch", "x86_64", "arm64"}).ExitCode, 0);

  // The CMS blob verifies over the code directory with openssl; page hashes
  // recomputed by dd and sha256sum equal the directory's.
  auto m = ParseMachO(x86);
  ASSERT_TRUE(m);
  base::Bytes sb = superblobOf(*m);
  auto cd = FindBlobInSuperBlob(sb, 0);
  auto cmsBlob = FindBlobInSuperBlob(sb, 0x10000);
  ASSERT_TRUE(cd && cmsBlob);
  // A blob opens with a magic and a length of four bytes each, and the length counts this header
  // too. A length of 0x2008 thus leaves 0x2000 bytes of DER.
  uint32_t derLen = be32(*cmsBlob, 4) - 8;
  ASSERT_TRUE(base::WriteFile(t.tmp.File("cd.bin"), *cd));
  ASSERT_TRUE(base::WriteFile(t.tmp.File("sig.der"), cmsBlob->subspan(8, derLen)));
  // The signature is detached, so the directory is given through -content, and -binary keeps
  // openssl from changing line endings in it. -noverify leaves out the check of the certificate
  // chain; signature and digest are still checked.
  RunResult v = run({"openssl", "cms", "-verify", "-inform", "DER", "-binary", "-noverify", "-in", t.tmp.File("sig.der"),
                     "-content", t.tmp.File("cd.bin"), "-out", "/dev/null"});
  EXPECT_EQ(v.ExitCode, 0) << v.Stderr;
  EXPECT_NE(v.Stderr.find("Verification successful"), std::string::npos) << v.Stderr;
  // From the code directory's header: where the page hashes start, how many there are, and how
  // many bytes of the image they cover.
  uint32_t hashOffset = be32(*cd, 16), slots = be32(*cd, 28), limit = be32(*cd, 32);
  for (uint32_t i = 0; i < slots; ++i) {
    // The last page may be short. With limit 10000 there are three pages, and the third has 10000
    // - 8192 = 1808 bytes.
    uint32_t n = std::min<uint32_t>(4096, limit - 4096 * i);
    // The lone "sh" after the script becomes $0, so the path is $1, the skip $2 and the count $3.
    // The iflag values make dd count in bytes instead of blocks.
    RunResult h = run({"sh", "-c",
                       "dd if=\"$1\" iflag=skip_bytes,count_bytes skip=$2 count=$3 status=none | sha256sum", "sh", x86,
                       std::to_string(4096 * i), std::to_string(n)});
    // sha256sum prints 64 hex digits and then the file name. The raw hash of page i is the 32
    // bytes at hashOffset + 32 * i.
    EXPECT_EQ(h.Stdout.substr(0, 64), base::HexEncode(cd->subspan(hashOffset + 32 * i, 32))) << "page " << i;
  }

  // A change in the fat file's second slice is found.
  base::Bytes f = *base::ReadFile(fat);
  auto arches = ParseFatHeader(f);
  ASSERT_TRUE(arches);
  // The slice's offset counts from the start of the fat file. Byte 0x100 of the slice lies in its
  // first page, which is hashed, so one flipped bit must show.
  f[(*arches)[1].Offset + 0x100] ^= 0x01;
  ASSERT_TRUE(base::WriteFile(t.tmp.File("tampered_fat"), f));
  VerifyResult tv = t.verify(t.tmp.File("tampered_fat"));
  EXPECT_FALSE(tv.Valid);
  // Slices are numbered from zero, so the second is slice 1.
  EXPECT_TRUE(tv.Error.starts_with("fat slice 1: ")) << tv.Error;
}

// The reverse of be32: for 0x00004000 the shifts 24, 16, 8 and 0 write 00 00 40 00. It overwrites
// four bytes and never makes the buffer longer.
void putBE32(base::Bytes& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(v >> (24 - 8 * k));
}

// Offset in the file of the superblob's blob of `type`.
size_t blobOffset(const base::Bytes& file, size_t sbOff, uint32_t type) {
  // The superblob starts with magic, length and count, 12 bytes in all, followed by index entries
  // of 8 bytes: a type, then an offset. Entry 1 has its type at 20 and its offset at 24. Offsets
  // count from the superblob, so sbOff is added to get a place in the file.
  const uint32_t count = be32(file, sbOff + 8);
  for (uint32_t i = 0; i < count; ++i) {
    if (be32(file, sbOff + 12 + 8 * i) == type) return sbOff + be32(file, sbOff + 16 + 8 * i);
  }
  // Zero can stand for "not found" because the image's own header is at the start of the file.
  // Callers check for it.
  return 0;
}

// Rewrites the code directory of a signed thin image in place to hash pages of
// 2^shift bytes, as linkers for arm64 do with 16 KiB; the directory shrinks and
// the bytes it leaves are zero. Returns the new directory.
base::Bytes rehashPages(base::Bytes& file, uint8_t shift) {
  // Parses a copy, because file itself is changed below.
  auto m = parseMachOData("", std::make_shared<const base::Bytes>(file));
  EXPECT_TRUE(m);
  const size_t sbOff = m->FindCodeSignatureLC().first;
  const size_t cd = blobOffset(file, sbOff, 0);
  EXPECT_NE(cd, 0u);
  // Read before anything is written: the old length is needed later to clear what the shorter
  // directory leaves behind.
  const uint32_t oldLen = be32(file, cd + 4), hashOffset = be32(file, cd + 16), limit = be32(file, cd + 32);
  const uint64_t size = uint64_t(1) << shift;
  // Rounds up so that a short last page counts. With limit 40000 and shift 14 this is (40000 +
  // 16383) / 16384 = 3.
  const uint32_t slots = uint32_t((limit + size - 1) / size);
  for (uint32_t i = 0; i < slots; ++i) {
    uint64_t start = size * i, n = std::min<uint64_t>(size, limit - start);
    // The hash goes straight into its slot. The slots lie in the signature, behind the pages being
    // hashed, so writing one does not change the input of the next.
    SHA256(file.data() + start, n, file.data() + cd + hashOffset + 32 * i);
  }
  // The page hashes end the directory, so fewer slots simply make it shorter. Its start does not
  // move, and the offsets in the superblob's index still hold.
  const uint32_t newLen = hashOffset + 32 * slots;
  std::fill(file.begin() + ptrdiff_t(cd + newLen), file.begin() + ptrdiff_t(cd + oldLen), 0);
  putBE32(file, cd + 4, newLen);
  putBE32(file, cd + 28, slots);
  // Byte 39 holds the page size as a power of two: 14 means 16384. Length, slot count and this
  // byte must agree with the hashes just written.
  file[cd + 39] = shift;
  return base::Bytes(file.begin() + ptrdiff_t(cd), file.begin() + ptrdiff_t(cd + newLen));
}

// Checks that page hashes follow the size stated in the directory, and that an ad hoc signature is
// reported as intact or changed but never as valid. Both the library and the command-line program
// are asked about each file.
TEST(AppleWithLLVM, PageSizeOfTheCodeDirectoryIsHonouredAndAdHocSaysWhatHolds) {
  Toolchain t;
  if (!t.ok) return;
  std::string arm = t.build("arm64", "pages_arm");
  // Kept from before signing: it is a case of its own and the source of the ad hoc variant.
  const base::Bytes linked = *base::ReadFile(arm);
  // lld's own ad hoc signature, and ours over it, both moved to 16 KiB pages.
  base::Bytes adhoc = linked;
  // This signature has no CMS part over the directory, so rewriting the hashes is enough. The
  // signed variant below needs a new CMS signature.
  rehashPages(adhoc, 14);
  ASSERT_TRUE(t.sign(arm, true));
  base::Bytes ours = *base::ReadFile(arm);
  base::Bytes cd = rehashPages(ours, 14);
  {
    // The CMS signature made anew over the new directory, with the same certificate.
    auto m = parseMachOData("", std::make_shared<const base::Bytes>(ours));
    ASSERT_TRUE(m);
    const size_t sbOff = m->FindCodeSignatureLC().first;
    const size_t blob = blobOffset(ours, sbOff, 0x10000);
    ASSERT_NE(blob, 0u);
    const uint32_t blobLen = be32(ours, blob + 4);
    base::ByteSpan der(ours.data() + blob + 8, blobLen - 8);
    // The certificate is taken out of the existing signature before its bytes are overwritten
    // below, because der points into ours.
    std::vector<crypto::X509Ptr> certs = cms::ParseSignerCerts(der);
    ASSERT_FALSE(certs.empty());
    cms::SignedData sd = cms::NewSignedData(cd);
    // Detached, so the directory is not carried inside the CMS data; it is already a blob of its
    // own.
    sd.SetDetached(true);
    sd.AddSigner(certs.front().get(), t.key.get());
    auto fresh = sd.Finish();
    ASSERT_THAT(fresh, IsOk());
    // The new signature goes into the old blob without changing its length, so with the 8-byte
    // header it must not be larger.
    ASSERT_LE(fresh->size() + 8, blobLen);
    // Clears the whole old signature first; if the new one is shorter, zeros follow it and no old
    // bytes remain.
    std::fill(ours.begin() + ptrdiff_t(blob + 8), ours.begin() + ptrdiff_t(blob + blobLen), 0);
    std::copy(fresh->begin(), fresh->end(), ours.begin() + ptrdiff_t(blob + 8));
  }
  // Without a second page the change below would fall outside what is hashed.
  ASSERT_GT(be32(cd, 28), 1u) << "at least two pages of 16 KiB";
  // 0x4010 is 16400, and 16400 / 16384 gives page 1. With 4 KiB pages the same byte would be in
  // page 4, so the slot in the message also proves which page size was used.
  const size_t changedAt = 0x4000 + 0x10;  // in the second page

  struct Case {
    std::string name;
    base::Bytes file;
    bool valid;
    std::string error;
  };
  // Takes its argument by value, so ours and adhoc stay unchanged for their own cases.
  auto tampered = [&](base::Bytes b) {
    b[changedAt] ^= 0x01;
    return b;
  };
  const std::string mismatch = "page hash mismatch at slot 1 (page offset 0x4000)";
  // The two changed files must give the same text: a page mismatch is reported ahead of the ad hoc
  // notice.
  for (const Case& c : std::vector<Case>{
           {"signed, 16 KiB pages", ours, true, ""},
           {"signed, changed", tampered(ours), false, mismatch},
           {"ad hoc, 16 KiB pages", adhoc, false, std::string(kAdHocIntact)},
           {"ad hoc, changed", tampered(adhoc), false, mismatch},
           {"ad hoc as linked (4 KiB pages)", linked, false, std::string(kAdHocIntact)},
       }) {
    SCOPED_TRACE(c.name);
    std::string path = t.tmp.File("case");
    ASSERT_TRUE(base::WriteFile(path, c.file));
    VerifyResult v = t.verify(path);
    EXPECT_EQ(v.Valid, c.valid) << v.Error;
    EXPECT_EQ(v.Error, c.error);
    // The command line says the same, in its text and its envelope.
    tolvane::testing::RunOptions o;
    // Home and configuration point into the temporary folder, so the settings of the user running
    // the test have no effect. NO_COLOR keeps escape codes out of the text that is searched.
    o.Env["TOLVANE_HOME"] = t.tmp.File("home");
    o.Env["HOME"] = t.tmp.path();
    o.Env["XDG_CONFIG_HOME"] = t.tmp.File("xdg");
    o.Env["NO_COLOR"] = "1";
    const std::string program = tolvane::testing::BuiltProgram("src/cmd/tolvane/tolvane");
    RunResult text = tolvane::testing::Run({program, "verify", path}, o);
    // The program exits with 6 when the signature does not hold, and with 0 when it does.
    EXPECT_EQ(text.ExitCode, c.valid ? 0 : 6) << text.Stdout << text.Stderr;
    if (!c.valid) {
      EXPECT_NE(text.Stdout.find(c.error), std::string::npos) << text.Stdout;
    }
    RunResult json = tolvane::testing::Run({program, "verify", path, "--json"}, o);
    // The last argument turns exceptions off, so output that is not JSON becomes a discarded value
    // and fails with its text shown.
    auto env = base::Json::parse(json.Stdout, nullptr, false);
    ASSERT_FALSE(env.is_discarded()) << json.Stdout;
    // dump() writes no spaces, so the search does not depend on how the program lays out its JSON.
    EXPECT_NE(env.dump().find(c.valid ? "\"valid\":true" : c.error), std::string::npos) << json.Stdout;
  }
}

// A minimal property list with just the executable's name and the identifier. The values go in
// without XML escaping, so pass plain names.
std::string infoPlist(const std::string& exe, const std::string& id) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleExecutable</key><string>" + exe + "</string>"
         "<key>CFBundleIdentifier</key><string>" + id + "</string></dict></plist>\n";
}

// Signs an app bundle with resources, a link, a dylib and a framework, then compares the resource
// seal with hashes from outside tools. Copies of the signed bundle are changed one at a time to
// see that each change is found, and the source is at last signed in place.
TEST(AppleWithLLVM, BundlesSealResourcesAndNestedCode) {
  Toolchain t;
  // plistutil is asked for here and not in Toolchain because this is the one test that uses it.
  if (t.ok == false || tolvane::testing::RequireProgram("plistutil", "libplist-utils").empty()) return;
  std::string exe = t.build("x86_64", "App");
  std::string app = t.tmp.File("Test.app"), c = app + "/Contents";
  for (std::string d : {"/MacOS", "/Resources/en.lproj", "/Resources/A", "/Frameworks/Y.framework/Resources"}) {
    ASSERT_TRUE(base::MkdirAll(c + d, 0755));
  }
  ASSERT_EQ(run({"cp", exe, c + "/MacOS/App"}).ExitCode, 0);
  tolvane::testing::WriteText(c + "/Info.plist", infoPlist("App", "org.example.test"));
  tolvane::testing::WriteText(c + "/Resources/en.lproj/Localizable.strings", "\"hello\" = \"hello\";\n");
  // The odd mode is deliberate: the permission check on the signed copy looks for 0640.
  tolvane::testing::WriteText(c + "/Resources/A/data & more.txt", "resource data\n", 0640);
  ASSERT_EQ(::symlink("A", (c + "/Resources/current").c_str()), 0);
  // An unsigned dylib in a code location is signed; a nested framework must come signed.
  ASSERT_EQ(run({"cp", exe, c + "/Frameworks/libx.dylib"}).ExitCode, 0);
  ASSERT_EQ(run({"cp", exe, c + "/Frameworks/Y.framework/Y"}).ExitCode, 0);
  tolvane::testing::WriteText(c + "/Frameworks/Y.framework/Resources/Info.plist", infoPlist("Y", "org.example.y"));
  // Goes to an output of its own, so the refused attempt leaves app for the signing that follows.
  auto unsignedFramework = t.sign(app, false, t.tmp.File("Out0.app"));
  ASSERT_FALSE(unsignedFramework);
  EXPECT_NE(unsignedFramework.error().Message().find("not signed; sign it before the bundle that contains it"),
            std::string::npos);
  // Signing the framework's binary meets the condition the refusal named.
  ASSERT_TRUE(t.sign(c + "/Frameworks/Y.framework/Y"));

  // Signed into a new output: the source stays as it was.
  std::string before = run({"sh", "-c", "find . -type f -exec sha256sum {} + | sort", "sh"}, app).Stdout;
  std::string out = t.tmp.File("Signed.app");
  auto r = t.sign(app, false, out);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(run({"sh", "-c", "find . -type f -exec sha256sum {} + | sort", "sh"}, app).Stdout, before);
  // grep prints 0 but exits with 1 when nothing matches, hence the "|| true". The count shows that
  // no working folder was left beside the output.
  EXPECT_TRUE(run({"sh", "-c", "ls -a \"$1\" | grep -c '^.tolvane-' || true", "sh", t.tmp.path()}).Stdout == "0\n");
  VerifyResult v = t.verify(out);
  EXPECT_TRUE(v.Valid) << v.Error;
  // Copies keep their own permission bits: nothing becomes group- or world-writable.
  struct stat st;
  ASSERT_EQ(::stat((out + "/Contents/Resources/A/data & more.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  std::string res = out + "/Contents/_CodeSignature/CodeResources";
  // A second reader of property lists accepts the file, so the test does not rest on parsePlist
  // alone.
  EXPECT_EQ(run({"plistutil", "-i", res, "-o", t.tmp.File("cr.bin")}).ExitCode, 0);
  auto doc = parsePlist(*base::ReadFile(res));
  ASSERT_TRUE(doc);
  // A reference into doc, which therefore has to stay alive to the end of these checks.
  const PlistMap& files2 = *doc->Map()->at("files2").Map();
  for (std::string rel : {"Resources/A/data & more.txt", "Resources/en.lproj/Localizable.strings"}) {
    const PlistMap& e = *files2.at(rel).Map();
    RunResult s = run({"sha256sum", out + "/Contents/" + rel});
    // In files2 a plain file's entry is a dictionary with the SHA-256 under "hash2".
    EXPECT_EQ(base::HexEncode(std::get<base::Bytes>(e.at("hash2").V)), s.Stdout.substr(0, 64)) << rel;
  }
  const PlistMap& files = *doc->Map()->at("files").Map();
  RunResult s1 = run({"sha1sum", out + "/Contents/Resources/A/data & more.txt"});
  // The older "files" list holds the SHA-1 directly as data for this file, 40 hex digits when
  // printed.
  EXPECT_EQ(base::HexEncode(std::get<base::Bytes>(files.at("Resources/A/data & more.txt").V)), s1.Stdout.substr(0, 40));
  // Files in a language folder (.lproj) are sealed as optional.
  EXPECT_TRUE(std::get<bool>(files2.at("Resources/en.lproj/Localizable.strings").Map()->at("optional").V));
  // A link is sealed by its target text, not by the contents behind it.
  EXPECT_EQ(*files2.at("Resources/current").Map()->at("symlink").Text(), "A");
  EXPECT_TRUE(files2.at("Frameworks/libx.dylib").Map()->count("cdhash"));
  // The framework is one entry for its whole folder, with a requirement for its signer.
  EXPECT_TRUE(files2.at("Frameworks/Y.framework").Map()->count("requirement"));
  // Info.plist is not in this list, yet it is covered by the signature: the second change below
  // must be found.
  EXPECT_FALSE(files2.count("Info.plist"));
  EXPECT_TRUE(t.verify(out + "/Contents/Frameworks/libx.dylib").Valid) << "the nested dylib was signed";

  // Tampering anywhere in the bundle is found.
  struct Change {
    std::string what;
    std::function<void(const std::string&)> apply;
  };
  // Each entry touches another part of the seal: a listed hash, the property list, a file that is
  // not listed, and the bytes of nested code.
  for (const Change& ch : std::initializer_list<Change>{
           {"resource", [](const std::string& b) { tolvane::testing::WriteText(b + "/Contents/Resources/A/data & more.txt", "changed\n"); }},
           {"Info.plist", [](const std::string& b) { tolvane::testing::WriteText(b + "/Contents/Info.plist", infoPlist("App", "org.example.evil")); }},
           {"added file", [](const std::string& b) { tolvane::testing::WriteText(b + "/Contents/Resources/new.txt", "x"); }},
           {"nested code", [](const std::string& b) {
              base::Bytes d = *base::ReadFile(b + "/Contents/Frameworks/libx.dylib");
              d[0x400] ^= 1;
              (void)base::WriteFile(b + "/Contents/Frameworks/libx.dylib", d);
            }},
       }) {
    // The description may hold spaces and dots, so its hash is used to name the copy.
    std::string copy = t.tmp.File("copy-" + std::to_string(std::hash<std::string>{}(ch.what)) + ".app");
    // -a keeps links as links and the modes as they are, so the copy differs from the signed
    // bundle only by the change applied next.
    ASSERT_EQ(run({"cp", "-a", out, copy}).ExitCode, 0);
    ch.apply(copy);
    VerifyResult tv = t.verify(copy);
    EXPECT_FALSE(tv.Valid) << ch.what;
    EXPECT_FALSE(tv.Error.empty()) << ch.what;
  }

  // In place: the bundle is replaced whole; a link out of the bundle is refused first.
  ASSERT_TRUE(t.sign(app));
  EXPECT_TRUE(t.verify(app).Valid);
  ASSERT_EQ(::symlink("../../../../etc/passwd", (c + "/Resources/evil").c_str()), 0);
  // force is set because app was signed just above. Without it the refusal could come from the
  // existing signature and say nothing about the link.
  auto evil = t.sign(app, true);
  ASSERT_FALSE(evil);
  EXPECT_THAT(evil, StatusIs(::testing::_, ::testing::HasSubstr("points outside the bundle")));
  EXPECT_TRUE(evil.error().Is(ErrUnsupportedInput));
}

}  // namespace
}  // namespace tolvane::signing::apple
