// The key-match line that sign prints after it checked what it wrote, for every
// format, as a user meets it: the built program in a temporary home with a
// file keyring whose key has a certificate. Each format's check names the key
// that verified it, so each says the same.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/file.h"
#include "pe_fixtures.h"
#include "support/pki.h"
#include "support/signerfixtures.h"
#include "support/support.h"
#include "support/testkeys.h"

namespace tolvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunResult;

std::string program() { return testing::BuiltProgram("src/cmd/tolvane/tolvane"); }

// The Source path is relative, so wixl must run in the folder where msi() writes readme.txt.
// EmbedCab keeps the payload inside the package, which leaves one file to sign.
constexpr const char* kWxs = R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Key Match" Language="1033" Version="1.0.0" Manufacturer="Test"
           UpgradeCode="6B1F4C3A-2D5E-4F60-8A71-92B3C4D5E6F7">
    <Package InstallerVersion="200" Compressed="yes"/>
    <Media Id="1" Cabinet="payload.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="KeyMatch">
          <Component Id="MainFile" Guid="6B1F4C3A-2D5E-4F60-8A71-92B3C4D5E6F8">
            <File Id="ReadMe" Source="readme.txt" KeyPath="yes"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="MainFile"/></Feature>
  </Product>
</Wix>
)";

// The helpers below fall into two groups: makers that leave an unsigned file under tmp and return
// its path, and tolvane(), which runs the program against the keyring that SetUp() prepares.
class CliSignKeyMatch : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the body can rely on the keyring and
  // its key.
  void SetUp() override {
    home = tmp.File("home");
    keys = tmp.File("keys");
    ASSERT_TRUE(base::MkdirAll(home + "/keyrings", 0700));
    ASSERT_TRUE(base::MkdirAll(keys, 0700));
    testing::WriteText(home + "/keyrings/k.json",
                       "{\n  \"name\": \"k\",\n  \"type\": \"file\",\n  \"path\": \"" + keys + "\"\n}", 0600);
    // The root comes first because the signer's certificate below is issued from it.
    testing::IssueOptions ro;
    ro.cn = "Key Match Root";
    ro.ca = true;
    ca = testing::IssueCert(ro);
    testing::IssueOptions o;
    o.cn = "Key Match Signer";
    o.eku = "codeSigning";
    o.keyKind = "P-256";
    testing::KeyCert kc = testing::IssueCert(o, &ca);
    // One PEM file holds the private key, the signer's certificate and then the root. The tests
    // pick it with --key ec, the file name without its extension, so renaming the file means
    // changing that argument too.
    testing::WriteText(
        keys + "/ec.pem",
        testing::KeyPEM(kc.key.get()) + testing::CertPEM(kc.cert.get()) + testing::CertPEM(ca.cert.get()), 0600);
  }

  // Home, configuration and registry paths all point into tmp, so a run neither reads nor changes
  // the settings of the person running the tests.
  RunResult tolvane(std::vector<std::string> args) {
    args.insert(args.begin(), program());
    testing::RunOptions o;
    o.Timeout = std::chrono::seconds(60);
    o.Env["TOLVANE_HOME"] = home;
    o.Env["HOME"] = tmp.path();
    o.Env["XDG_CONFIG_HOME"] = tmp.File("xdg");
    o.Env["TOLVANE_REGISTRY_HKCU"] = tmp.File("hkcu.json");
    o.Env["NO_COLOR"] = "1";
    // No value at all, which differs from an empty string: a keyring or proxy set in the caller's
    // shell must not steer the run.
    for (const char* v : {"TOLVANE_KEYRING", "TOLVANE_INTERACTIVE", "HTTPS_PROXY", "https_proxy"})
      o.Env[v] = std::nullopt;
    return testing::Run(args, o);
  }

  // The outside tool a row needs; a missing one fails the test, naming its package.
  bool need(const char* prog, const char* package) { return !testing::RequireProgram(prog, package).empty(); }

  std::string write(const std::string& name, base::ByteSpan b) {
    std::string p = tmp.File(name);
    EXPECT_TRUE(base::WriteFile(p, b));
    return p;
  }
  std::string inDir(const std::string& name) {
    std::string d = tmp.File(name);
    EXPECT_TRUE(base::MkdirAll(d, 0755));
    return d;
  }
  // Returns out just as the caller gave it, without looking whether the tool wrote there, so the
  // argument has to match the tool's own output path. A nonzero exit is recorded but does not stop
  // the test here; the signing that follows then meets the bad file.
  std::string run(const std::vector<std::string>& argv, const std::string& dir, const std::string& out) {
    testing::RunOptions o;
    o.Dir = dir;
    RunResult r = testing::Run(argv, o);
    EXPECT_EQ(r.ExitCode, 0) << argv[0] << ": " << r.Stdout << r.Stderr;
    return out;
  }

  std::string cab() {
    std::string d = inDir("cab-src");
    testing::WriteText(d + "/readme.txt", "cabinet payload\n");
    return run({"gcab", "-c", tmp.File("p.cab"), "readme.txt"}, d, tmp.File("p.cab"));
  }
  std::string msi() {
    std::string d = inDir("msi-src");
    testing::WriteText(d + "/readme.txt", "package payload\n");
    testing::WriteText(d + "/p.wxs", kWxs);
    return run({"wixl", "-o", tmp.File("p.msi"), "p.wxs"}, d, tmp.File("p.msi"));
  }
  // The page is PostScript given on the command line, so no source file is needed. The text starts
  // at 72, 720 in points, one inch from the left and ten from the bottom.
  std::string pdf() {
    return run({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-sOutputFile=" + tmp.File("p.pdf"), "-c",
                "/Helvetica findfont 20 scalefont setfont 72 720 moveto (One page) show showpage"},
               tmp.path(), tmp.File("p.pdf"));
  }
  // Compiling and linking are separate steps that name the Apple target outright, so no Mac is
  // needed; main calls no library, so there is nothing to link against. The header padding leaves
  // 0x100 (256) bytes after the load commands, room for the one a signature adds.
  std::string macho() {
    std::string d = inDir("macho-src");
    testing::WriteText(d + "/m.c", "int main(void) { return 0; }\n");
    run({"clang-14", "-target", "x86_64-apple-macos11", "-c", "m.c", "-o", "m.o"}, d, "");
    return run({"ld64.lld-14", "-arch", "x86_64", "-platform_version", "macos", "11.0", "11.0", "-e", "_main",
                "-headerpad", "0x100", "m.o", "-o", tmp.File("tool")},
               d, tmp.File("tool"));
  }
  std::string rpm() {
    std::string d = inDir("rpm-src");
    testing::WriteText(d + "/t.spec",
                       "Name: tiny\nVersion: 1.0\nRelease: 1\nSummary: tiny\nLicense: MIT\n"
                       "BuildArch: noarch\n%description\ntiny\n%install\nmkdir -p %{buildroot}/opt\n"
                       "echo tiny > %{buildroot}/opt/t\n%files\n/opt/t\n");
    // Both directories are moved under d, away from the user's own rpmbuild tree. The result's
    // name follows from the spec: name tiny, version 1.0, release 1 and architecture noarch give
    // noarch/tiny-1.0-1.noarch.rpm, so a change there must be repeated here.
    return run({"rpmbuild", "-bb", "--quiet", "--define", "_topdir " + d + "/top", "--define", "_tmppath " + d + "/tmp",
                "t.spec"},
               d, d + "/top/RPMS/noarch/tiny-1.0-1.noarch.rpm");
  }
  std::string deb() {
    std::string root = inDir("deb-root");
    EXPECT_TRUE(base::MkdirAll(root + "/DEBIAN", 0755));
    testing::WriteText(
        root + "/DEBIAN/control",
        "Package: tiny\nVersion: 1.0\nArchitecture: all\nMaintainer: T <t@example.org>\nDescription: tiny\n");
    // The option records root as owner of the entries without the test having to run as root.
    return run({"dpkg-deb", "--root-owner-group", "--build", root, tmp.File("t.deb")}, tmp.path(), tmp.File("t.deb"));
  }

  testing::TempDir tmp;
  std::string home, keys;
  testing::KeyCert ca;
};

TEST_F(CliSignKeyMatch, EveryFormatSaysItVerifiedAgainstTheSelectedKey) {
  struct Case {
    std::string format;
    std::vector<std::pair<const char*, const char*>> tools;  // program, package
    // A function and not a ready path, so an outside tool is started only after need() has found
    // it.
    std::function<std::string()> make;
  };
  // The format string serves twice, as the value of --format and as the text expected after
  // "Format:", so it must be spelled as the program prints it.
  const std::vector<Case> cases = {
      {"authenticode", {}, [&] { return write("p.exe", testing::MakePE()); }},
      {"cab", {{"gcab", "gcab"}}, [&] { return cab(); }},
      {"msi", {{"wixl", "wixl"}}, [&] { return msi(); }},
      {"powershell", {}, [&] { return write("p.ps1", base::AsBytes(std::string_view("Get-Date\r\n"))); }},
      {"jar",
       {},
       [&] {
         return write("p.jar", testing::MakeZip({{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n\r\n"},
                                                 {"a/B.class", "class bytes"}}));
       }},
      {"nuget",
       {},
       [&] {
         return write("p.nupkg", testing::MakeZip({{"p.nuspec", "<package/>"}, {"lib/a.dll", "MZ"}}));
       }},
      {"odf",
       {},
       [&] {
         // An OpenDocument package wants mimetype as its first entry and uncompressed, hence the
         // order and kStore.
         return write("p.odt",
                      testing::MakeZip({{"mimetype", "application/vnd.oasis.opendocument.text", base::zip::kStore},
                                        {"content.xml", "<a/>"}}));
       }},
      {"pdf", {{"gs", "ghostscript"}}, [&] { return pdf(); }},
      {"apple", {{"clang-14", "clang-14"}, {"ld64.lld-14", "lld-14"}}, [&] { return macho(); }},
      {"rpm", {{"rpmbuild", "rpm"}}, [&] { return rpm(); }},
      {"deb", {{"dpkg-deb", "dpkg"}}, [&] { return deb(); }},
      {"gpg", {}, [&] { return write("notes.txt", base::AsBytes(std::string_view("release notes\n"))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    bool have = true;
    // need() stands left of && so that it runs for each tool even after one was missing; with both
    // Apple tools absent, both packages are named.
    for (auto [prog, package] : c.tools) have = need(prog, package) && have;
    // The missing tool has already failed the test, and the remaining formats still get their
    // turn.
    if (!have) continue;
    std::string in = c.make();
    ASSERT_FALSE(in.empty());
    RunResult s = tolvane({"sign", in, "--format", c.format, "--keyring", "k", "--key", "ec"});
    ASSERT_EQ(s.ExitCode, 0) << s.Stdout << s.Stderr;
    // Matched as one string, so the Verified line has to follow the format line directly.
    EXPECT_THAT(s.Stdout, HasSubstr("  Format: " + c.format + "\n  Verified\n"));
    // The newlines at both ends tie the match to a whole line with its two-space indent.
    EXPECT_THAT(s.Stdout, HasSubstr("\n  Signature cryptographically verified against selected key\n")) << s.Stdout;
    EXPECT_THAT(s.Stdout, Not(HasSubstr("Could not compare"))) << s.Stdout;
  }
}

}  // namespace
}  // namespace tolvane
