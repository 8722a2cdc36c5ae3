// The remote keyring over the fake service, with helpers that hand its keys
// and outputs to openssl and script the service's listings and answers.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "integration/zolhsm_fixtures.h"
#include "keyring/keyring.h"
#include "keyring/zolhsm/provider.h"
#include "support/status_matchers.h"
#include "support/support.h"
#include "xverify/xverify.h"

namespace tolvane::testing {

// Drives the remote keyring provider against the base fixture's fake service and lets openssl
// judge the results. SetUp builds one provider. Tests fetch objects by reference, write their
// exported public keys to temporary files and pass those to openssl. In the other direction,
// Answer queues a scripted reply under a path and LastRequest reads back what the provider sent
// there. A shared counter keeps the numbered files of one test apart.
class ProviderTest : public ZolhsmTest {
 protected:
  // The base setup has to run first: it isolates the environment, trusts the fake's root and drops
  // the shared HTTP client, and the provider made below must start from that state.
  void SetUp() override {
    ZolhsmTest::SetUp();
    openssl = RequireProgram("openssl", "openssl");
    prov = keyring::zolhsm::New(config());
  }

  static keyring::CryptokiObjectRef Ref(std::string id, std::string label = "", std::string fingerprint = "") {
    keyring::CryptokiObjectRef r;
    r.ID = std::move(id);
    r.Label = std::move(label);
    r.Fingerprint = std::move(fingerprint);
    return r;
  }

  // A failed lookup is recorded without stopping the test and yields an empty object, so callers
  // go on with blank fields.
  keyring::CryptokiObject Object(const std::string& id) {
    auto o = prov->GetObject(bg, Ref(id));
    EXPECT_THAT(o, tolvane::testing::IsOk()) << id;
    return o ? *o : keyring::CryptokiObject{};
  }

  std::string File(const std::string& name, base::ByteSpan data) {
    std::string path = tmp.File(name);
    EXPECT_TRUE(base::WriteFile(path, data, 0600));
    return path;
  }

  // The object's public key as openssl reads it: DER SubjectPublicKeyInfo.
  std::string PublicKeyFile(const keyring::CryptokiObject& obj) {
    auto der = keyring::xverify::MarshalPKIXPublicKey(obj.PublicKey);
    EXPECT_TRUE(der) << obj.ID;
    // EXPECT_TRUE does not return, so a failed export writes an empty file here instead of
    // dereferencing a failed result; openssl then rejects it as a key.
    return File(obj.ID + "-" + std::to_string(files++) + ".pub.der", der ? *der : base::Bytes{});
  }

  RunResult OpenSSL(std::vector<std::string> args) {
    args.insert(args.begin(), openssl);
    return tolvane::testing::Run(args);
  }

  // `openssl pkeyutl -verify` of `sig` over `data` with the object's exported key.
  void ExpectOpenSSLVerifies(const keyring::CryptokiObject& obj, base::ByteSpan data, base::ByteSpan sig,
                             const std::vector<std::string>& opts, const std::string& what) {
    // Taken once so that data and signature share a number. With files at 4 they become data4 and
    // sig4, while PublicKeyFile takes 5 for the key.
    int n = files++;
    std::vector<std::string> args = {"pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", PublicKeyFile(obj),
                                     "-in", File("data" + std::to_string(n), data), "-sigfile",
                                     File("sig" + std::to_string(n), sig)};
    args.insert(args.end(), opts.begin(), opts.end());
    RunResult r = OpenSSL(args);
    EXPECT_EQ(r.ExitCode, 0) << what << ": " << r.Stdout << r.Stderr;
    EXPECT_THAT(r.Stdout, ::testing::HasSubstr("Signature Verified Successfully")) << what;
  }

  // The next listing answer, as the service would send it.
  void ScriptListing(const base::Json& privateKeys, const base::Json& publicKeys = base::Json::array(),
                     const base::Json& certificates = base::Json::array()) {
    base::Json o = base::Json::object();
    o["Success"] = true;
    o["PrivateKeys"] = privateKeys;
    o["PublicKeys"] = publicKeys;
    o["Certificates"] = certificates;
    Answer("/zolhsm/api/getobjects", o);
  }

  // One answer of `path` with status 200 and this body.
  void Answer(const std::string& path, const base::Json& body) {
    FakeZolhsm::Fault f;
    f.Status = 200;
    // Only status and body are set; the other fault fields keep their defaults.
    f.Body = base::EncodeJSON(body, {.Indent = false});
    fake.Inject(path, f);
  }

  static base::Json KeyRecord(std::string keyID, std::string keyContext, std::string label) {
    base::Json o = base::Json::object();
    o["Label"] = label;
    // For key "slh" with an empty context this encodes "id:slh:", so the second colon stays even
    // without a context.
    o["Id"] = base::Base64Encode(base::AsBytes("id:" + keyID + ":" + keyContext));
    o["EnvironmentType"] = 0;
    o["KeyId"] = keyID;
    if (!keyContext.empty()) o["KeyContext"] = keyContext;
    o["Signing"] = true;
    o["Modifiable"] = false;
    o["ObjectType"] = 3;
    return o;
  }

  // The JSON of the last request logged for `path`.
  base::Json LastRequest(const std::string& path) {
    auto reqs = fake.Requests(path);
    EXPECT_FALSE(reqs.empty()) << path;
    // The expectation above does not stop the test, and back() on an empty list is undefined.
    if (reqs.empty()) return base::Json::object();
    auto j = base::ParseJSON(reqs.back().Body);
    EXPECT_TRUE(j) << reqs.back().Body;
    return j ? *j : base::Json::object();
  }

  static base::Bytes B64(const base::Json& v) {
    auto b = base::Base64Decode(v.get<std::string>());
    EXPECT_TRUE(b);
    return b ? *b : base::Bytes{};
  }

  std::string openssl;
  // Being a member of the derived fixture, it is destroyed before the fake service held by the
  // base.
  std::unique_ptr<keyring::zolhsm::Provider> prov;
  int files = 0;
};

}  // namespace tolvane::testing
