/*
 * Checks the JSON form of the signing service records in both directions. The writing tests fill a
 * record, encode it without indentation through enc and compare the whole text, so key order,
 * omitted keys and base64 are checked at once. The reading tests parse text, run FromJSON into a
 * fresh record and look at the fields or at the error message. The last two tests feed input that
 * is nested too deeply or mutated, where a refusal or mere survival is the expected result.
 */
#include "keyring/zolhsm/records.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/mutate.h"

namespace tolvane::keyring::zolhsm {
namespace {

std::string enc(const base::Json& j) { return base::EncodeJSON(j, {.Indent = false}); }

ClientInfo client() {
  ClientInfo c;
  c.ClientLibraryName = "tolvane";
  c.ClientLibraryVersion = "0.1.0";
  return c;
}

ProcessInfo process() {
  ProcessInfo p;
  p.Executable = "/usr/bin/tool";
  p.ExecutableSize = 42;
  p.ExecutableHash = "ab";
  p.CommandLine = "tool -storepass *** a&b";
  p.Username = "ann";
  p.Machine = "box";
  return p;
}

constexpr std::string_view kDescriptions =
    R"("ClientInfo":{"ClientLibraryName":"tolvane","ClientLibraryVersion":"0.1.0"},)"
    R"("ProcessInfo":{"Executable":"/usr/bin/tool","ExecutableSize":42,"ExecutableHash":"ab",)"
    R"("CommandLine":"tool -storepass *** a\u0026b","Username":"ann","Machine":"box"})";

// Each comparison covers the whole object, so a new field that is written when empty, or one
// placed elsewhere in the order, fails here.
TEST(Records, RequestsAreWrittenInFieldOrderWithTheirAlwaysWrittenKeys) {
  HsmObjectsRequest list;
  list.ClientInfo = client();
  list.ProcessInfo = process();
  EXPECT_EQ(enc(ToJSON(list)), "{" + std::string(kDescriptions) + "}");
  EXPECT_EQ(enc(ToJSON(HsmObjectsRequest{})), "{}");

  HsmChainRequest chain;
  EXPECT_EQ(enc(ToJSON(chain)), R"({"KeyId":""})");

  GpgPublicKeyRequest gpg;
  gpg.KeyId = "k";
  gpg.KeyContext = "c";
  EXPECT_EQ(enc(ToJSON(gpg)), R"({"KeyId":"k","KeyContext":"c"})");

  HsmCryptoRequest derive;
  derive.ClientInfo = client();
  derive.ProcessInfo = process();
  derive.KeyId = "p256";
  // Numbers are written in decimal: 0x80001050 becomes 2147487824 and 0x250 below becomes 592.
  // Data was never set in this request, so it appears as null and is not dropped.
  derive.Mechanism = 0x80001050;
  derive.Parameter.emplace();
  derive.Parameter->ParameterType = "MSHASHECDH";
  derive.Parameter->HashAlg = 0x250;
  derive.Parameter->PublicData = {0x04, 0x01, 0xFF};
  EXPECT_EQ(enc(ToJSON(derive)), "{" + std::string(kDescriptions) +
                                     R"(,"KeyId":"p256","Mechanism":2147487824,"Parameter":{"ParameterType":"MSHASHECDH",)"
                                     R"("HashAlg":592,"PublicData":"BAH/"},"Data":null})");

  HsmCryptoRequest sign;
  sign.KeyId = "rsa";
  sign.KeyContext = "k1";
  sign.Mechanism = 1;
  sign.ClientMechanism = 64;
  // The bytes FB EF encode to "++8=", which shows that the standard base64 alphabet is used and
  // not the URL variant, where the plus signs would be dashes.
  sign.Data = base::Bytes{0xFB, 0xEF};
  EXPECT_EQ(enc(ToJSON(sign)), R"({"KeyId":"rsa","KeyContext":"k1","Mechanism":1,"ClientMechanism":64,"Data":"++8="})");
  // An empty byte string is present and so gives "", while an absent one gives null. The optional
  // keeps the two apart.
  sign.Data = base::Bytes{};
  EXPECT_EQ(enc(ToJSON(sign)), R"({"KeyId":"rsa","KeyContext":"k1","Mechanism":1,"ClientMechanism":64,"Data":""})");

  CryptokiParameter pq;
  pq.ParameterType = "HashSignAdditionalContext";
  pq.HedgeVariant = 2;
  pq.ContextData = {1, 2, 3};
  pq.Mechanism = 0x26;
  // Set after Mechanism on purpose of the check: the output still has SaltLen first, because the
  // order comes from the record and not from the assignments.
  pq.SaltLen = 32;
  EXPECT_EQ(enc(ToJSON(pq)),
            R"({"ParameterType":"HashSignAdditionalContext","SaltLen":32,"HedgeVariant":2,"ContextData":"AQID","Mechanism":38})");

  HsmStoreObjectRequest store;
  store.ClientInfo = client();
  store.KeyContext = "k1";
  store.KeyId = "rsa";
  store.PrivateKey = base::SecretBytes(std::string_view("key"));
  store.PrivateKeyPassword = "pw";
  store.ProcessInfo.Machine = "box";
  EXPECT_EQ(enc(ToJSON(store)),
            R"({"ClientInfo":{"ClientLibraryName":"tolvane","ClientLibraryVersion":"0.1.0"},"KeyContext":"k1",)"
            R"("KeyId":"rsa","PrivateKey":"a2V5","PrivateKeyPassword":"pw","ProcessInfo":{"Machine":"box"}})");
}

TEST(Records, ObjectRecordsWriteTheirCommonFieldsFirst) {
  HsmPrivateKeyObject k;
  k.Label = "L";
  k.KeyId = "id";
  k.Signing = true;
  k.Curve = "P-256";
  k.ECPoint = {4};
  k.Extractable = true;
  EXPECT_EQ(enc(ToJSON(k)),
            R"({"Label":"L","Id":null,"EnvironmentType":0,"KeyId":"id","Signing":true,"Modifiable":false,)"
            R"("ObjectType":0,"Curve":"P-256","ECPoint":"BA==","Extractable":true})");
  HsmCertificateObject c;
  c.Id = base::Bytes{1};
  c.Value = {0x30};
  // An empty root record still writes the six keys that every object record always has, so a
  // non-null pointer is enough to make "Root" appear.
  c.Root = std::make_shared<HsmCertificateObject>();
  EXPECT_EQ(enc(ToJSON(c)),
            R"({"Label":"","Id":"AQ==","EnvironmentType":0,"KeyId":"","Modifiable":false,"ObjectType":0,"Value":"MA==",)"
            R"("Root":{"Label":"","Id":null,"EnvironmentType":0,"KeyId":"","Modifiable":false,"ObjectType":0}})");
}

TEST(Records, ReadingMatchesKeysInAnyCaseAndIgnoresUnknownOnes) {
  // Keys come in lower, upper and mixed case, and an unknown nested member is skipped. "MQ==" and
  // "Mg==" decode to the characters 1 and 2, which tell the root apart from the intermediate
  // inside it.
  auto j = base::ParseJSON(R"({"success":true,"PRIVATEKEYS":[{"label":"L","id":"AQI=","environmenttype":1,
      "keyid":"k","keycontext":"c","signing":true,"modulus":"AQAB","bits":3072,"pkixparametersetname":"RSA 3072",
      "extractable":true,"unknown":{"x":[1,2]}}],
      "certificates":[{"keyid":"k","value":"MA==","root":{"value":"MQ==","intermediates":[{"value":"Mg=="}]}}]})");
  ASSERT_TRUE(j);
  HsmObjectsResponse r;
  ASSERT_TRUE(FromJSON(*j, r));
  EXPECT_TRUE(r.Success);
  ASSERT_EQ(r.PrivateKeys.size(), 1u);
  const auto& k = r.PrivateKeys[0];
  EXPECT_EQ(k.Label, "L");
  EXPECT_EQ(k.Id, (base::Bytes{1, 2}));
  EXPECT_EQ(k.EnvironmentType, 1);
  EXPECT_EQ(k.KeyContext, "c");
  EXPECT_TRUE(k.Signing);
  EXPECT_EQ(k.Modulus, (base::Bytes{1, 0, 1}));
  EXPECT_EQ(k.Bits, 3072);
  EXPECT_EQ(k.PkixParameterSetName, "RSA 3072");
  EXPECT_TRUE(k.Extractable);
  ASSERT_EQ(r.Certificates.size(), 1u);
  ASSERT_TRUE(r.Certificates[0].Root);
  EXPECT_EQ(r.Certificates[0].Root->Value, (base::Bytes{'1'}));
  ASSERT_EQ(r.Certificates[0].Root->Intermediates.size(), 1u);
  EXPECT_EQ(r.Certificates[0].Root->Intermediates[0].Value, (base::Bytes{'2'}));
}

TEST(Records, ValuesOfTheWrongKindAreErrorsNamingTheKey) {
  struct Case {
    std::string_view json, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"Success":"yes"})", "json: cannot unmarshal string into field \"Success\" of type bool"},
           {R"({"ResultData":"***"})", "json: field \"ResultData\": illegal base64 data"},
           {R"({"ResultData":5})", "json: cannot unmarshal number into field \"ResultData\" of type []byte"},
           {R"({"TryLater":1})", "json: cannot unmarshal number into field \"TryLater\" of type bool"},
       }) {
    auto j = base::ParseJSON(c.json);
    ASSERT_TRUE(j);
    HsmCryptoResponse r;
    auto st = FromJSON(*j, r);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().Message(), c.want) << c.json;
  }
  HsmObjectsResponse r;
  // An object where a list belongs is refused, and so is a list as the outermost value below.
  auto j = base::ParseJSON(R"({"PrivateKeys":{"a":1}})");
  EXPECT_FALSE(FromJSON(*j, r));
  j = base::ParseJSON(R"([1])");
  EXPECT_FALSE(FromJSON(*j, r));
}

TEST(Records, CertificateNestingIsBounded) {
  std::string deep = R"({"Value":"MA=="})";
  // With the limit at 16 this wraps the inner record 18 times, which is past the limit wherever
  // the count starts.
  for (int i = 0; i < kMaxCertificateNesting + 2; i++) deep = R"({"Root":)" + deep + "}";
  auto j = base::ParseJSON(deep);
  ASSERT_TRUE(j);
  HsmCertificateObject c;
  EXPECT_FALSE(FromJSON(*j, c));
}

// Results are ignored, since a mutation may leave valid JSON or not; the test passes when no input
// brings the process down.
TEST(Records, MutatedAnswersNeverCrash) {
  const std::string seed =
      R"({"Success":true,"Certificates":[{"Label":"c","Id":"AQ==","KeyId":"k","Value":"MIIB","Root":{"Value":"MA=="},)"
      R"("Intermediates":[{"Value":"MQ=="}]}],"PublicKeys":[{"KeyId":"k","ECPoint":"BAE=","Verify":true}],)"
      R"("PrivateKeys":[{"KeyId":"k","Bits":256,"Curve":"P-256","Sign":true}],"SecretKeys":[{"KeyId":"s"}]})";
  tolvane::testing::ForEachMutation(
      base::AsBytes(seed), 7, tolvane::testing::RobustnessIterations(3000),
      [](const tolvane::testing::Mutation& m) {
    auto j = base::ParseJSON(base::AsText(m.data), 64);
    if (!j) return;
    HsmObjectsResponse r;
    (void)FromJSON(*j, r);
    // The same text is also read as an unrelated record, so members meet a type they were not
    // written for.
    HsmCryptoResponse c;
    (void)FromJSON(*j, c);
  }, /*der=*/false);
}

}  // namespace
}  // namespace tolvane::keyring::zolhsm
