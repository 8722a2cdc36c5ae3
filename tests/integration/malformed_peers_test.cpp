// Malformed packages and images made from real peer-built files: each is
// refused at sign naming the field, with the file left as it was and nothing
// written beside it, and is not valid at verify; where the format's own tool
// can judge the same bytes (rpmkeys, dpkg-deb, llvm-otool, llvm-lipo), it
// calls them bad too.
#include <gtest/gtest.h>

#include <dirent.h>

#include <functional>

#include "base/file.h"
#include "signing/allformats/allformats.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

namespace tolvane::signing {
namespace {

const tolvane::testing::ScopedHome kHome;
using tolvane::testing::RunResult;
using tolvane::testing::TempDir;

RunResult run(const std::vector<std::string>& argv) { return tolvane::testing::Run(argv); }

uint32_t le32(const base::Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void putLE32(base::Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void putLE64(base::Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
uint32_t be32(const base::Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}
void putBE32(base::Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}

// The offset of the first load command `cmd` (with segment name `seg` when given) of a thin 64-bit image.
size_t findCommand(const base::Bytes& b, uint32_t cmd, const std::string& seg = "") {
  size_t off = 32;
  for (uint32_t i = 0, n = le32(b, 16); i < n; ++i) {
    if (le32(b, off) == cmd && (seg.empty() || std::string(reinterpret_cast<const char*>(&b[off + 8])) == seg)) return off;
    off += le32(b, off + 4);
  }
  ADD_FAILURE() << "no load command " << cmd << " " << seg;
  return 0;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Made {
  TempDir dir;
  bool ok = true;
  bool need(const char* program, const char* package) {
    ok = ok && !tolvane::testing::RequireProgram(program, package).empty();
    return ok;
  }
  std::string macho(const std::string& arch) {
    tolvane::testing::WriteText(dir.File("m.c"), "int main(void) { return 0; }\n");
    RunResult c = run({"clang-14", "-target", arch + "-apple-macos11", "-c", dir.File("m.c"), "-o", dir.File(arch + ".o")});
    EXPECT_EQ(c.ExitCode, 0) << c.Stderr;
    RunResult l = run({"ld64.lld-14", "-arch", arch, "-platform_version", "macos", "11.0", "11.0", "-e", "_main",
                       "-headerpad", "0x100", dir.File(arch + ".o"), "-o", dir.File(arch)});
    EXPECT_EQ(l.ExitCode, 0) << l.Stderr;
    return dir.File(arch);
  }
  std::string fat() {
    RunResult f = run({"llvm-lipo-14", "-create", macho("x86_64"), macho("arm64"), "-output", dir.File("fat")});
    EXPECT_EQ(f.ExitCode, 0) << f.Stderr;
    return dir.File("fat");
  }
  std::string rpm() {
    tolvane::testing::WriteText(dir.File("t.spec"), "Name: tiny\nVersion: 1.0\nRelease: 1\nSummary: tiny\nLicense: MIT\n"
                                                    "BuildArch: noarch\n%description\ntiny\n%install\nmkdir -p "
                                                    "%{buildroot}/opt\nhead -c 100000 /dev/zero > %{buildroot}/opt/z\n"
                                                    "%files\n/opt/z\n");
    RunResult b = run({"rpmbuild", "-bb", "--quiet", "--define", "_topdir " + dir.File("top"), "--define",
                       "_tmppath " + dir.File("tmp"), "--define", "_binary_payload w0.ufdio", dir.File("t.spec")});
    EXPECT_EQ(b.ExitCode, 0) << b.Stderr;
    return dir.File("top/RPMS/noarch/tiny-1.0-1.noarch.rpm");
  }
  std::string deb() {
    const std::string root = dir.File("root");
    EXPECT_TRUE(base::MkdirAll(root + "/DEBIAN", 0755));
    tolvane::testing::WriteText(root + "/DEBIAN/control", "Package: tiny\nVersion: 1.0\nArchitecture: all\n"
                                                          "Maintainer: T <t@example.org>\nDescription: tiny\n");
    RunResult b = run({"dpkg-deb", "--root-owner-group", "--build", root, dir.File("t.deb")});
    EXPECT_EQ(b.ExitCode, 0) << b.Stderr;
    return dir.File("t.deb");
  }
};

struct Case {
  const char* name;
  std::function<std::string(Made&)> make;          // the peer-made file
  std::function<void(base::Bytes&)> spoil;          // the malformation
  std::string field;                                // named at sign and at verify
  std::vector<std::string> peer;                    // judges the bytes ("" placeholder: the file); none: no judge
  // The file carries a signature (the peer's, or ours made before it is
  // spoiled), so sign needs --force and verify has one to check.
  bool force = false;
};

// Members of an ar archive: (name, offset of header, size).
std::vector<std::tuple<std::string, size_t, size_t>> arMembers(const base::Bytes& b) {
  std::vector<std::tuple<std::string, size_t, size_t>> out;
  size_t pos = 8;
  while (pos + 60 <= b.size()) {
    std::string name(reinterpret_cast<const char*>(&b[pos]), 16);
    name = name.substr(0, name.find_first_of(" /"));
    size_t size = std::stoul(std::string(reinterpret_cast<const char*>(&b[pos + 48]), 10));
    out.emplace_back(name, pos, size);
    pos += 60 + size + (size % 2);
  }
  return out;
}

TEST(MalformedPeers, RefusedAtSignNotValidAtVerifyAndThePeerAgrees) {
  auto machO = [](const std::string& arch) {
    return [arch](Made& m) {
      m.need("clang-14", "clang-14");
      m.need("ld64.lld-14", "lld-14");
      return m.ok ? m.macho(arch) : "";
    };
  };
  auto fat = [](Made& m) {
    m.need("clang-14", "clang-14");
    m.need("ld64.lld-14", "lld-14");
    m.need("llvm-lipo-14", "llvm-14");
    return m.ok ? m.fat() : "";
  };
  auto rpmFile = [](Made& m) { return m.need("rpmbuild", "rpm") ? m.rpm() : ""; };
  auto debFile = [](Made& m) { return m.need("dpkg-deb", "dpkg") ? m.deb() : ""; };
  const std::vector<std::string> otool = {"llvm-otool-14", "-l", ""}, lipo = {"llvm-lipo-14", "-info", ""};
  const std::vector<Case> cases = {
      {"mach-o cmdsize 0", machO("x86_64"), [](base::Bytes& b) { putLE32(b, 32 + 4, 0); },
       "load command 0 cmdsize 0 is less than 8", otool},
      {"mach-o ncmds 0xFFFFFFFF", machO("x86_64"), [](base::Bytes& b) { putLE32(b, 16, 0xFFFFFFFF); },
       "ncmds 4294967295", otool},
      {"mach-o segment past the end", machO("x86_64"),
       [](base::Bytes& b) { putLE64(b, findCommand(b, 0x19, "__LINKEDIT") + 48, b.size() * 2); },
       "segment __LINKEDIT fileoff", otool},
      {"mach-o section past the end", machO("x86_64"),
       [](base::Bytes& b) { putLE32(b, findCommand(b, 0x19, "__TEXT") + 72 + 48, uint32_t(b.size() + 0x1000)); },
       "section __TEXT,__text offset", otool},
      {"mach-o SuperBlob count 0xFFFFFFFF", machO("arm64"),
       [](base::Bytes& b) { putBE32(b, le32(b, findCommand(b, 0x1D) + 8) + 8, 0xFFFFFFFF); },
       "SuperBlob count 4294967295", {}, true},
      {"mach-o SuperBlob length 0xFFFFFFFF", machO("arm64"),
       [](base::Bytes& b) { putBE32(b, le32(b, findCommand(b, 0x1D) + 8) + 4, 0xFFFFFFFF); },
       "SuperBlob length 4294967295", {}, true},
      {"mach-o bytes after the code signature", machO("arm64"),
       [](base::Bytes& b) { b.insert(b.end(), 4096, 0); }, "4096 bytes after the code signature", {}, true},
      {"fat: two slices at one offset", fat, [](base::Bytes& b) { putBE32(b, 8 + 20 + 8, be32(b, 8 + 8)); },
       "overlap", lipo, true},
      {"fat: slice offsets exchanged", fat,
       [](base::Bytes& b) {
         uint32_t a = be32(b, 8 + 8), c = be32(b, 8 + 20 + 8);
         putBE32(b, 8 + 8, c);
         putBE32(b, 8 + 20 + 8, a);
       },
       "malformed: fat slice", otool, true},
      {"rpm truncated", rpmFile, [](base::Bytes& b) { b.resize(b.size() - 4096); }, "payload SHA256 digest: BAD",
       {"rpmkeys", "-K", ""}, true},
      {"rpm region offset -1000", rpmFile, [](base::Bytes& b) { putBE32(b, 96 + 16 + 8, uint32_t(-1000)); },
       "signature region offset: BAD", {"rpmkeys", "-K", ""}, true},
      {"rpm region count 0xFFFFFFF0", rpmFile, [](base::Bytes& b) { putBE32(b, 96 + 16 + 12, 0xFFFFFFF0); },
       "signature region tag: BAD", {"rpmkeys", "-K", ""}, true},
      {"deb members out of dpkg's order", debFile,
       [](base::Bytes& b) {
         // control.tar* and data.tar* exchanged, the signature after them kept.
         auto ms = arMembers(b);
         ASSERT_GE(ms.size(), 3u);
         auto [n1, o1, s1] = ms[1];
         auto [n2, o2, s2] = ms[2];
         const size_t end2 = o2 + 60 + s2 + s2 % 2;
         base::Bytes out(b.begin(), b.begin() + ptrdiff_t(o1));
         out.insert(out.end(), b.begin() + ptrdiff_t(o2), b.begin() + ptrdiff_t(end2));
         out.insert(out.end(), b.begin() + ptrdiff_t(o1), b.begin() + ptrdiff_t(o2));
         out.insert(out.end(), b.begin() + ptrdiff_t(end2), b.end());
         b = out;
       },
       "premature member", {"dpkg-deb", "-I", ""}, true},
      {"deb bytes after the last member", debFile, [](base::Bytes& b) { b.insert(b.end(), {'j', 'u', 'n', 'k'}); },
       "4 bytes after the last ar member", {}, true},
  };
  Registry reg = allformats::NewRegistry();
  std::shared_ptr<crypto::DigestSigner> key = tolvane::testing::GenerateSigner("RSA");
  KeyFunc keyFunc = [&](const base::Context&) -> base::Result<KeyResult> { return KeyResult{key, {}}; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Made m;
    const std::string made = c.make(m);
    if (!m.ok || made.empty()) continue;
    ASSERT_TRUE(base::MkdirAll(m.dir.File("in"), 0755));
    const std::string path = m.dir.File("in/" + base::BaseName(made));
    // Packages carry no signature from their builders: ours goes on first.
    if (c.force && !base::Ext(made).empty()) {
      ASSERT_THAT(reg.Sign(base::Context::Background(), {made}, keyFunc, SignOpts{}), tolvane::testing::IsOk());
    }
    base::Bytes bytes = *base::ReadFile(made);
    c.spoil(bytes);
    ASSERT_TRUE(base::WriteFile(path, bytes));

    SignOpts so;
    so.Force = c.force;
    auto s = reg.Sign(base::Context::Background(), {path}, keyFunc, so);
    ASSERT_FALSE(s) << "signed " << s->File;
    EXPECT_NE(s.error().Message().find(c.field), std::string::npos) << s.error().Message();
    EXPECT_EQ(*base::ReadFile(path), bytes);
    EXPECT_EQ(entries(m.dir.File("in")), std::vector<std::string>{base::BaseName(path)});

    VerifyOpts vo;
    vo.SignerKey = key->Public();
    auto v = reg.Verify(base::Context::Background(), path, vo);
    if (v) {
      EXPECT_FALSE(v->Valid);
      EXPECT_NE(v->Error.find(c.field), std::string::npos) << v->Error;
    }
    if (!c.peer.empty()) {
      std::vector<std::string> argv = c.peer;
      for (auto& a : argv) {
        if (a.empty()) a = path;
      }
      RunResult p = run(argv);
      const std::string said = p.Stdout + p.Stderr;
      EXPECT_TRUE(p.ExitCode != 0 || said.find("malformed") != std::string::npos || said.find("BAD") != std::string::npos)
          << "the peer took it: " << said;
    }
  }
}

}  // namespace
}  // namespace tolvane::signing
