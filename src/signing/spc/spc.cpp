// Encoders of the three indirect-data forms, built with the DER writer.

#include "signing/spc/spc.h"

#include "base/format.h"
#include "signing/errors/errors.h"

namespace tolvane::signing::spc {

namespace der = crypto::der;

namespace {

// "<<<Obsolete>>>" in UTF-16 big-endian: the file name every signer writes.
constexpr std::array<uint8_t, 28> kObsolete{0x00, 0x3C, 0x00, 0x3C, 0x00, 0x3C, 0x00, 0x4F, 0x00, 0x62,
                                            0x00, 0x73, 0x00, 0x6F, 0x00, 0x6C, 0x00, 0x65, 0x00, 0x74,
                                            0x00, 0x65, 0x00, 0x3E, 0x00, 0x3E, 0x00, 0x3E};

// Writes the algorithm identifier with an explicit NULL parameter, then the digest as an octet
// string. The length of `hash` is not checked.
void digestInfo(der::Builder& b, base::ByteSpan hash) {
  b.Sequence([&](der::Builder& di) {
    di.Sequence([&](der::Builder& alg) {
      alg.OIDValue(OIDSHA256);
      alg.Null();
    });
    di.OctetString(hash);
  });
}

// Shared frame of the three forms: SEQUENCE { SEQUENCE { type, value }, DigestInfo }. `value` must
// append exactly what follows the type OID inside the inner sequence.
base::Result<base::Bytes> indirectData(const der::OID& type, const der::Builder::Fn& value, base::ByteSpan hash) {
  der::Builder b;
  b.Sequence([&](der::Builder& s) {
    s.Sequence([&](der::Builder& data) {
      data.OIDValue(type);
      value(data);
    });
    digestInfo(s, hash);
  });
  return std::move(b).Finish();
}

}  // namespace

base::Result<base::Bytes> MarshalIndirectData(base::ByteSpan hash) {
  return indirectData(OIDPEImageDataObjID, [](der::Builder& b) {
    b.Sequence([](der::Builder& pe) {
      // One flag bit, zero: 03 02 07 00, not the empty bit string.
      const uint8_t flags[] = {0x00};
      // Seven of the eight bits are declared unused, which leaves the single flag.
      pe.BitString(flags, 7);
      // Three nested tags, A0, A2 and 80. The 28 name bytes give 80 1C, wrapped as A2 1E and then
      // A0 20; with the 4-byte bit string the sequence is 30 26.
      pe.Explicit(0, [](der::Builder& file) {
        file.Constructed(der::ContextConstructed(2), [](der::Builder& link) {
          link.ImplicitPrimitive(0, kObsolete);
        });
      });
    });
  }, hash);
}

base::Result<base::Bytes> MarshalCABIndirectData(base::ByteSpan hash) {
  return indirectData(OIDCABDataObjID, [](der::Builder& b) {
    // A cabinet carries the name directly as tag 80, without the A0 and A2 wrappers of the PE
    // form: 30 1E 80 1C and the 28 bytes.
    b.Sequence([](der::Builder& v) { v.ImplicitPrimitive(0, kObsolete); });
  }, hash);
}

base::Result<base::Bytes> MarshalMSIIndirectData(base::ByteSpan hash) {
  return indirectData(OIDSPCSipInfo, [](der::Builder& b) {
    b.Sequence([](der::Builder& sip) {
      sip.Integer(1);
      sip.OctetString(MSISipGUID);
      // Each zero is still written out as 02 01 00; with the 3-byte version and the 18-byte GUID
      // string the sequence holds 36 bytes.
      for (int i = 0; i < 5; ++i) sip.Integer(0);
    });
  }, hash);
}

// Takes the content without the outer SEQUENCE header, whereas the Marshal functions return it
// with one. Given their output whole, the first read would take the outer sequence and ReadOID
// would then meet a SEQUENCE and fail.
base::Result<IndirectData> ParseIndirectDataContent(base::ByteSpan content) {
  der::Reader r(content);
  auto data = r.ReadSequence();
  if (!data) return base::Errorf("authenticode: parse indirect data: %w", data.error());
  auto type = data->ReadOID();
  if (!type) return base::Errorf("authenticode: parse indirect data: %w", type.error());
  // Read from `r`, not `data`: the DigestInfo is a sibling of the first sequence. The value behind
  // the type OID stays unread, so all three kinds parse alike.
  auto di = r.ReadSequence();
  if (!di) return base::Errorf("authenticode: parse digest info: %w", di.error());
  auto alg = di->ReadSequence();
  if (!alg) return base::Errorf("authenticode: parse digest info: %w", alg.error());
  auto algOID = alg->ReadOID();
  if (!algOID) return base::Errorf("authenticode: parse digest info: %w", algOID.error());
  auto digest = di->ReadOctetString();
  if (!digest) return base::Errorf("authenticode: parse digest info: %w", digest.error());
  return IndirectData{*type, *algOID, base::Bytes(digest->begin(), digest->end())};
}

base::Result<crypto::Hash> AuthenticodeDigestHash(const crypto::der::OID& alg) {
  namespace oid = crypto::der::oid;
  if (alg == oid::SHA256) return crypto::Hash::SHA256;
  if (alg == oid::SHA384) return crypto::Hash::SHA384;
  if (alg == oid::SHA512) return crypto::Hash::SHA512;
  if (alg == oid::SHA1) return base::ErrorfIs(signing::ErrUnsupportedInput, "SHA-1 Authenticode digests are not accepted");
  return base::ErrorfIs(signing::ErrUnsupportedInput, "unsupported Authenticode digest algorithm %v", alg.String());
}

}  // namespace tolvane::signing::spc
