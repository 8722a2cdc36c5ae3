// A file that another process writes to while it is signed: the signing ends
// with ErrFileChanged, writes nothing, and every byte the other writer added is
// in the file. The other writer is the key callback itself, which every format
// calls after it has started on the input and before anything lands, so the
// write falls inside the signing without depending on timing.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include "base/file.h"
#include "integration/pe_fixtures.h"
#include "signing/allformats/allformats.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "support/testkeys.h"

namespace tolvane::signing {
namespace {

// Lives for the whole test program, so the registry, the generated key and the signings below all
// run while it is in force.
const tolvane::testing::ScopedHome kHome;
using tolvane::testing::RunResult;
using tolvane::testing::TempDir;

RunResult run(const std::vector<std::string>& argv) { return tolvane::testing::Run(argv); }

// The returned path follows from the spec text: Name, Version and Release give tiny-1.0-1, and
// BuildArch gives both the noarch folder and the noarch suffix. A change to any of these fields
// must be repeated in the last line.
std::string buildRPM(TempDir& dir) {
  tolvane::testing::WriteText(dir.File("tiny.spec"), "Name: tiny\nVersion: 1.0\nRelease: 1\nSummary: tiny\nLicense: MIT\n"
                                                     "BuildArch: noarch\n%description\ntiny\n%install\n"
                                                     "mkdir -p %{buildroot}/opt\necho hello > %{buildroot}/opt/hello\n"
                                                     "%files\n/opt/hello\n");
  // _topdir and _tmppath keep rpmbuild's tree and scratch files inside the test's folder instead
  // of the user's home and the system's temporary folder.
  RunResult b = run({"rpmbuild", "-bb", "--quiet", "--define", "_topdir " + dir.File("top"), "--define",
                     "_tmppath " + dir.File("tmp"), dir.File("tiny.spec")});
  EXPECT_EQ(b.ExitCode, 0) << b.Stderr;
  return dir.File("top/RPMS/noarch/tiny-1.0-1.noarch.rpm");
}

std::string buildDeb(TempDir& dir) {
  const std::string root = dir.File("root");
  EXPECT_TRUE(base::MkdirAll(root + "/DEBIAN", 0755));
  tolvane::testing::WriteText(root + "/DEBIAN/control", "Package: tiny\nVersion: 1.0\nArchitecture: all\n"
                                                        "Maintainer: T <t@example.org>\nDescription: tiny\n");
  // --root-owner-group records the packed files as owned by root, whoever runs the test.
  RunResult b = run({"dpkg-deb", "--root-owner-group", "--build", root, dir.File("tiny.deb")});
  EXPECT_EQ(b.ExitCode, 0) << b.Stderr;
  return dir.File("tiny.deb");
}

// Compiles and links in two steps with an explicit target and linker, so the Mach-O file can be
// made without a macOS SDK. The header padding leaves 0x100 = 256 spare bytes after the load
// commands.
std::string buildMachO(TempDir& dir) {
  tolvane::testing::WriteText(dir.File("m.c"), "int main(void) { return 0; }\n");
  RunResult c = run({"clang-14", "-target", "x86_64-apple-macos11", "-c", dir.File("m.c"), "-o", dir.File("m.o")});
  EXPECT_EQ(c.ExitCode, 0) << c.Stderr;
  RunResult l = run({"ld64.lld-14", "-arch", "x86_64", "-platform_version", "macos", "11.0", "11.0", "-e", "_main",
                     "-headerpad", "0x100", dir.File("m.o"), "-o", dir.File("m")});
  EXPECT_EQ(l.ExitCode, 0) << l.Stderr;
  return dir.File("m");
}

// Sorted because readdir gives no order. A folder that can't be opened yields an empty list, which
// fails the comparison in the test rather than passing it.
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

TEST(SignInputChange, AppendingWhileSigningFailsAndKeepsTheAppendedBytes) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> programs;  // program, package
    std::function<std::string(TempDir&)> make;
    Format format;
    bool inPlace;
  };
  const std::vector<Case> cases = {
      {"detached", {},
       [](TempDir& d) {
         // 3 << 20 is 3,145,728 bytes (3 MiB) of input.
         tolvane::testing::WriteText(d.File("in/data.bin"), std::string(3 << 20, 'd'));
         return d.File("in/data.bin");
       },
       "gpg", false},
      {"rpm", {{"rpmbuild", "rpm"}}, [](TempDir& d) { return buildRPM(d); }, "", true},
      {"deb", {{"dpkg-deb", "dpkg"}}, [](TempDir& d) { return buildDeb(d); }, "", true},
      {"pe", {},
       [](TempDir& d) {
         EXPECT_TRUE(base::WriteFile(d.File("in/app.exe"), tolvane::testing::MakePE({.length = 1 << 20})));
         return d.File("in/app.exe");
       },
       "", true},
      {"macho", {{"clang-14", "clang-14"}, {"ld64.lld-14", "lld-14"}}, [](TempDir& d) { return buildMachO(d); }, "", true},
  };
  Registry reg = allformats::NewRegistry();
  std::shared_ptr<crypto::DigestSigner> key = tolvane::testing::GenerateSigner("RSA");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool missing = false;
    // Once one program is missing, the short circuit stops asking for the rest of that row's
    // programs.
    for (auto [p, pkg] : c.programs) missing = missing || tolvane::testing::RequireProgram(p, pkg).empty();
    // Skips just this format; the other rows still run.
    if (missing) continue;
    TempDir dir;
    ASSERT_TRUE(base::MkdirAll(dir.File("in"), 0755));
    const std::string made = c.make(dir);
    // The input alone in its folder, so that anything the signing leaves shows.
    const std::string path = dir.File("in/" + base::BaseName(made));
    // The detached and pe rows already write into in/. The others build elsewhere and are moved,
    // for example tiny.deb to in/tiny.deb, which leaves the build's by-products outside the folder
    // that is listed at the end.
    if (made != path) {
      ASSERT_TRUE(base::Rename(made, path));
    }
    // Read after the move and before the signing, so it holds exactly the bytes the other writer
    // appends to.
    const base::Bytes before = *base::ReadFile(path);
    const std::string appended(64 << 10, 'A');
    int calls = 0;
    KeyFunc keyFunc = [&](const base::Context&) -> base::Result<KeyResult> {
      ++calls;
      // O_APPEND without O_TRUNC puts the 64 KiB after the existing bytes, so the expected result
      // is a plain concatenation.
      auto f = base::File::Open(path, O_WRONLY | O_APPEND);
      // A failed write becomes the callback's own error, so the ErrFileChanged check below can't
      // pass without the file having changed.
      if (!f) return base::Fail(f.error());
      if (auto st = f->WriteAll(base::AsBytes(appended), path); !st) return base::Fail(st.error());
      // The key handed back is usable, which leaves the changed input as the reason for the
      // signing to fail.
      return KeyResult{key, {}};
    };
    SignOpts opts;
    opts.Format = c.format;
    auto res = reg.Sign(base::Context::Background(), {path}, keyFunc, opts);
    EXPECT_EQ(calls, 1);
    // res->File is evaluated only when the assertion fails, that is, when res does hold a value.
    ASSERT_FALSE(res) << "signed " << res->File;
    EXPECT_TRUE(res.error().Is(base::ErrFileChanged)) << res.error().Message();
    base::Bytes want = before;
    want.insert(want.end(), appended.begin(), appended.end());
    EXPECT_EQ(*base::ReadFile(path), want) << "the other writer's bytes were lost";
    // A leftover temporary file or a signature file beside the input would show up as a second
    // entry.
    EXPECT_EQ(entries(dir.File("in")), std::vector<std::string>{base::BaseName(path)});
    (void)c.inPlace;
  }
}

}  // namespace
}  // namespace tolvane::signing
