/*
 * Checks format detection, dispatch, error wrapping and JSON output of the signing core without
 * touching a real signature. Three recording fake signers are registered in a fixed order,
 * temporary files and folders are offered to the registry, and the tests then read back from the
 * fakes which headers, paths, options and requests reached them. Two of the fakes claim the same
 * leading bytes, so registration order is what decides between them. The remaining tests need no
 * registry: they build errors and result records directly and compare exact text.
 */
#include "signing/signing.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "support/status_matchers.h"
#include "support/support.h"

using tolvane::testing::IsOk;
using tolvane::testing::StatusIs;

namespace tolvane::signing {
namespace {

// A signer that recognises headers starting with `magic`, and records what it was given.
class FakeSigner : public Signer {
 public:
  // `names` must not be empty, because detection and the results take `names_.front()` as the
  // format.
  FakeSigner(std::vector<Format> names, std::string magic) : names_(std::move(names)), magic_(std::move(magic)) {}

  // Records the call before deciding, so a signer that was asked and declined still shows in
  // `seenHeaders`. The interface methods are const, hence the mutable `seen` fields.
  std::optional<Format> DetectFormat(base::ByteSpan header, std::string_view path) const override {
    seenHeaders.emplace_back(header.begin(), header.end());
    seenPath = path;
    // Every text starts with an empty string, so without the emptiness check a fake with no magic
    // would claim every file.
    if (!magic_.empty() && base::AsText(header).starts_with(magic_)) return names_.front();
    return std::nullopt;
  }
  std::vector<Format> Formats() const override { return names_; }
  base::Result<InspectResult> Inspect(const base::Context&, const std::string& path,
                                      const InspectOpts& opts) const override {
    seenFormat = opts.Format;
    return InspectResult{names_.front(), path, true, {{"k", 1}}};
  }
  base::Result<SignResult> Sign(const base::Context&, const SignRequest& req, const KeyFunc&,
                                const SignOpts& opts) const override {
    seenSign = opts;
    seenRequest = req;
    // The request is already recorded here, so a failing signing can still be examined.
    if (fail) return base::Fail(NewFormatError(names_.front(), req.Input, ErrAlreadySigned));
    // An empty Output means signing over Input, so the result then names the input file. Timestamp
    // only mirrors whether a URL was given.
    return SignResult{names_.front(), req.Output.empty() ? req.Input : req.Output, true, !opts.TimestampURL.empty()};
  }
  base::Result<VerifyResult> Verify(const base::Context&, const std::string& path,
                                    const VerifyOpts& opts) const override {
    seenFormat = opts.Format;
    VerifyResult r;
    r.Format = names_.front();
    r.File = path;
    return r;
  }

  bool fail = false;
  mutable std::vector<base::Bytes> seenHeaders;
  mutable std::string seenPath;
  // Unset means neither Verify nor Inspect was called; an empty string means one was called with
  // no format named. Both methods write it, so it holds the later call's value.
  mutable std::optional<Format> seenFormat;
  mutable std::optional<SignOpts> seenSign;
  mutable std::optional<SignRequest> seenRequest;

 private:
  std::vector<Format> names_;
  std::string magic_;
};

// GoogleTest builds a new fixture for each test, so the records start out empty and the folder is
// not shared between tests.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    first = std::make_shared<FakeSigner>(std::vector<Format>{"authenticode"}, "MZ");
    // Same magic as `first`, registered after it: detection alone never picks this signer for an
    // "MZ" file, only naming "cab" or "cabinet" does.
    second = std::make_shared<FakeSigner>(std::vector<Format>{"cab", "cabinet"}, "MZ");
    third = std::make_shared<FakeSigner>(std::vector<Format>{"msi"}, "\xD0\xCF");
    reg.Register(first);
    reg.Register(second);
    reg.Register(third);
  }
  std::string write(const std::string& name, std::string_view content) {
    std::string p = dir.File(name);
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and will not
    // compile in a function that returns a string.
    EXPECT_TRUE(base::WriteFile(p, content));
    return p;
  }

  testing::TempDir dir;
  Registry reg = NewRegistry();
  // The registry shares ownership of these same objects, so what it passes to a signer can be read
  // here.
  std::shared_ptr<FakeSigner> first, second, third;
  base::Context ctx = base::Context::Background();
};

TEST_F(RegistryTest, FirstRegisteredSignerThatRecognisesWins) {
  // 202 bytes in all, well past the 64 a signer may see.
  std::string p = write("a.exe", "MZ" + std::string(200, 'x'));
  auto f = reg.DetectFormat(p);
  ASSERT_THAT(f, IsOk());
  EXPECT_EQ(*f, "authenticode");
  // Only the first 64 bytes and the caller's path reach the signer.
  ASSERT_EQ(first->seenHeaders.size(), 1u);
  EXPECT_EQ(first->seenHeaders[0].size(), 64u);
  EXPECT_EQ(first->seenPath, p);
  // Detection stops at the first match, so the second "MZ" signer is not asked.
  EXPECT_TRUE(second->seenHeaders.empty());

  EXPECT_EQ(*reg.DetectFormat(write("b.msi", "\xD0\xCF\x11")), "msi");
  // A file shorter than 64 bytes arrives at its true length, without padding.
  EXPECT_EQ(third->seenHeaders.back().size(), 3u);
}

TEST_F(RegistryTest, EmptyOrUnknownFileIsFormatUnknown) {
  for (std::string_view content : {std::string_view(""), std::string_view("plain text")}) {
    auto f = reg.DetectFormat(write("x", content));
    ASSERT_FALSE(f.has_value());
    // SameAs, not Is: the shared value itself comes back, with no path or cause wrapped around it.
    EXPECT_TRUE(f.error().SameAs(ErrFormatUnknown)) << f.error().Message();
  }
  // Every signer was offered the empty header.
  EXPECT_EQ(first->seenHeaders.front().size(), 0u);
  EXPECT_EQ(third->seenHeaders.front().size(), 0u);
}

// The path is compared as passed, lower-cased but not otherwise tidied: "Tool.APP" is a match,
// while the same folder as "Tool.APP/" ends in a slash and is not.
TEST_F(RegistryTest, FoldersEndingInAppAreApple) {
  struct Case {
    std::string folder;
    bool apple;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"Tool.app", true}, {"Tool.APP", true}, {"Tool.App", true}, {"Tool.APP/", false}, {"Tool.apps", false},
           {"plain", false},
       }) {
    // The folder is created without the slash, which is put back only on the path handed to
    // detection.
    std::string base = c.folder.ends_with("/") ? c.folder.substr(0, c.folder.size() - 1) : c.folder;
    ASSERT_TRUE(base::MkdirAll(dir.File(base)));
    std::string p = dir.File(base) + (c.folder.ends_with("/") ? "/" : "");
    auto f = reg.DetectFormat(p);
    if (c.apple) {
      ASSERT_TRUE(f.has_value()) << c.folder;
      EXPECT_EQ(*f, "apple");
    } else {
      ASSERT_FALSE(f.has_value()) << c.folder;
      EXPECT_EQ(f.error().Message(), "unable to detect file format: " + p + " is a directory");
      EXPECT_TRUE(f.error().Is(ErrFormatUnknown));
    }
  }
  EXPECT_TRUE(first->seenHeaders.empty());  // no signer is asked about a folder
}

TEST_F(RegistryTest, MissingPathFailsWithFileSystemError) {
  auto f = reg.DetectFormat(dir.File("missing"));
  ASSERT_FALSE(f.has_value());
  EXPECT_THAT(f, StatusIs(base::ErrNotExist));
  // A caller must be able to tell a path that is not there from content nobody recognises.
  EXPECT_FALSE(f.error().Is(ErrFormatUnknown));
}

TEST_F(RegistryTest, FindSignerMatchesNamesExactly) {
  // "cabinet" is the second name of its signer, so the lookup has to go through the whole list and
  // not just the first name.
  EXPECT_EQ(reg.FindSigner("cabinet").value(), second);
  EXPECT_EQ(reg.FindSigner("msi").value(), third);
  auto r = reg.FindSigner("Authenticode");
  ASSERT_FALSE(r.has_value());
  // The names a signer answers to are named, so a wrong spelling is plain.
  EXPECT_EQ(r.error().Message(), "unknown format \"Authenticode\" (accepted: authenticode, cab, cabinet, msi)");
  EXPECT_TRUE(r.error().Is(ErrFormatUnknown));
}

TEST_F(RegistryTest, DispatchPassesOptionsUnchanged) {
  std::string p = write("a.exe", "MZ");
  SignOpts opts{"", "http://ts.example", true};
  const std::string out = dir.File("out.exe");
  // An empty key callback will do, because the fake never calls it.
  auto r = reg.Sign(ctx, {p, out}, KeyFunc(), opts);
  ASSERT_THAT(r, IsOk());
  ASSERT_TRUE(first->seenSign.has_value());
  EXPECT_EQ(first->seenSign->Format, "");  // detection does not fill in the options
  EXPECT_EQ(first->seenSign->TimestampURL, opts.TimestampURL);
  EXPECT_TRUE(first->seenSign->Force);
  EXPECT_EQ(first->seenRequest->Input, p);
  EXPECT_EQ(first->seenRequest->Output, out);
  EXPECT_EQ(r->File, out);

  // A named format goes to its signer as given when no signer recognises the content.
  std::string txt = write("notes.txt", "hello");
  // "hello" matches no magic, so detection has nothing to hold against the named format and the
  // request goes through.
  auto cab = reg.Sign(ctx, {txt}, KeyFunc(), SignOpts{"cab", "", false});
  ASSERT_TRUE(cab.has_value());
  EXPECT_EQ(second->seenSign->Format, "cab");

  ASSERT_TRUE(reg.Verify(ctx, p, VerifyOpts{}).has_value());
  // Empty but set: Verify did reach the detected signer, with the format left blank.
  EXPECT_EQ(first->seenFormat, "");
  ASSERT_TRUE(reg.Inspect(ctx, txt, InspectOpts{"msi"}).has_value());
  EXPECT_EQ(third->seenFormat, "msi");
}

TEST_F(RegistryTest, ANamedFormatTheFileIsPlainlyNotIsAMismatch) {
  std::string msi = write("b.msi", "\xD0\xCF\x11");
  // The message names the requested format first and the detected one last.
  const std::string want = "authenticode: " + msi + ": file format does not match requested format (it is msi)";
  auto s = reg.Sign(ctx, {msi}, KeyFunc(), SignOpts{"authenticode", "", false});
  auto v = reg.Verify(ctx, msi, VerifyOpts{"authenticode", {}});
  auto i = reg.Inspect(ctx, msi, InspectOpts{"authenticode"});
  for (const base::Error& err : {s.error(), v.error(), i.error()}) {
    EXPECT_TRUE(err.Is(ErrFormatMismatch)) << err.Message();
    EXPECT_EQ(err.Message(), want);
  }
  // The mismatch is found before dispatch, so the named signer never runs and cannot alter the
  // file.
  EXPECT_FALSE(first->seenSign.has_value());
  EXPECT_FALSE(first->seenFormat.has_value());
  // Named signers that recognise the file get it, also when another would win detection.
  ASSERT_TRUE(reg.Verify(ctx, write("a.exe", "MZ"), VerifyOpts{"cab", {}}).has_value());
  EXPECT_EQ(second->seenFormat, "cab");
  // A missing file is the named signer's to report.
  EXPECT_TRUE(reg.Inspect(ctx, dir.File("missing"), InspectOpts{"msi"}).has_value());
}

TEST_F(RegistryTest, SignerErrorsAndLookupErrorsPassThrough) {
  first->fail = true;
  std::string p = write("a.exe", "MZ");
  auto r = reg.Sign(ctx, {p}, KeyFunc(), SignOpts{});
  ASSERT_FALSE(r.has_value());
  // Exactly one "format: file:" prefix, the signer's own; the registry adds no second one.
  EXPECT_EQ(r.error().Message(), "authenticode: " + p + ": file is already signed");
  EXPECT_TRUE(r.error().Is(ErrAlreadySigned));

  auto unknown = reg.Verify(ctx, write("t", "text"), VerifyOpts{});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().SameAs(ErrFormatUnknown));

  // The file would be detected as authenticode, yet an unregistered name fails in the lookup
  // instead of falling back to detection.
  auto named = reg.Inspect(ctx, p, InspectOpts{"pdf"});
  ASSERT_FALSE(named.has_value());
  EXPECT_TRUE(named.error().Message().starts_with("unknown format \"pdf\" (accepted: ")) << named.error().Message();
}

TEST(FormatError, TextUnwrapAndAs) {
  base::Error inner = base::Errorf("pe: trailing data: %w", ErrUnsupportedInput);
  base::Error e = NewFormatError("authenticode", "/x/app.exe", inner);
  EXPECT_EQ(e.Message(), "authenticode: /x/app.exe: pe: trailing data: input not supported");
  EXPECT_TRUE(e.Is(ErrUnsupportedInput));
  EXPECT_FALSE(e.Is(ErrNotSigned));
  // A further layer on top shows that As and Is search the whole chain and not only the outermost
  // error.
  base::Error outer = base::Errorf("sign: %w", e);
  const FormatError* fe = outer.As<FormatError>();
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Format, "authenticode");
  EXPECT_EQ(fe->File, "/x/app.exe");
  EXPECT_TRUE(fe->Err.SameAs(inner));
  EXPECT_TRUE(outer.Is(ErrUnsupportedInput));
}

// These texts end up inside longer messages, such as "authenticode: <path>: file is already
// signed", so rewording one changes those too.
TEST(ErrorValues, Texts) {
  EXPECT_EQ(ErrAlreadySigned.Message(), "file is already signed");
  EXPECT_EQ(ErrNotSigned.Message(), "file is not signed");
  EXPECT_EQ(ErrFormatUnknown.Message(), "unable to detect file format");
  EXPECT_EQ(ErrUnsupportedInput.Message(), "input not supported");
}

TEST(Results, JSONKeyOrderAndOmission) {
  struct Case {
    base::Json got;
    std::string want;
  };
  // Filled by position: the eight empty strings run from Signer to Timestamp, and the ninth text
  // is Error. Nearly all are strings, so a field inserted in the record could shift values without
  // a compile error.
  VerifyResult bare{"gpg", "f.sig", false, "", "", "", "", "", "", "", "", "not signed", {}, {}, {}};
  VerifyResult full{"authenticode", "a.exe", true, "Me", "ab", "CA", "12", "2026-01-01", "2027-01-01",
                    "RSA 2048", "2026-12-21T14:00:20Z", "", {}, {}, {}};
  for (const Case& c : std::initializer_list<Case>{
           {SignResult{"cab", "o.cab", true, false}.ToJSON(), R"({"format":"cab","file":"o.cab","signed":true})"},
           {SignResult{"cab", "o.cab", true, true}.ToJSON(),
            R"({"format":"cab","file":"o.cab","signed":true,"timestamp":true})"},
           {bare.ToJSON(), R"({"format":"gpg","file":"f.sig","valid":false,"error":"not signed"})"},
           {full.ToJSON(),
            R"({"format":"authenticode","file":"a.exe","valid":true,"signer":"Me","signerFingerprint":"ab",)"
            R"("signerIssuer":"CA","signerSerial":"12","signerNotBefore":"2026-01-01","signerNotAfter":"2027-01-01",)"
            R"("signerKeyType":"RSA 2048","timestamp":"2026-12-21T14:00:20Z"})"},
           {InspectResult{"msi", "a.msi", false, {}}.ToJSON(), R"({"format":"msi","file":"a.msi","signed":false})"},
           {InspectResult{"msi", "a.msi", true, {{"z", 1}, {"a", "<x>"}}}.ToJSON(),
            R"({"format":"msi","file":"a.msi","signed":true,"details":{"a":"\u003cx\u003e","z":1}})"},
       }) {
    EXPECT_EQ(base::EncodeJSON(c.got, {.Indent = false}), c.want);
  }
}

}  // namespace
}  // namespace tolvane::signing
