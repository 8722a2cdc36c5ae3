#!/usr/bin/env python3
"""Builds the vector cache the vector-tests integration tests seed.

The RSA files are the published Wycheproof RSA PKCS#1 generation files,
copied under their cache names. ECDSA, EdDSA, ML-DSA and SLH-DSA are read from
ACVP internal projections; the published vectors at hand are other formats, so
they are converted into small files of that shape:

  ECDSA    keys from fixed scalars, points computed by openssl
  EdDSA    keys from fixed seeds, signatures made by openssl, and RFC 8032's first test
  ML-DSA   the known-answer keys and deterministic signatures of ml_dsa_kat.json
  SLH-DSA  the SLH-DSA-SHA2-128f known answers of slh_dsa_kat.json

Each file also holds a few groups the system skips, each for its own reason.

usage: make_vectors.py <published vectors folder> <output folder>
Needs python3 and the openssl command. The output is the same on every run.
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

RSA_FILES = ["rsa_pkcs1_2048_sig_gen_test.json", "rsa_pkcs1_3072_sig_gen_test.json",
             "rsa_pkcs1_4096_sig_gen_test.json"]

CURVE_OIDS = {"P-256": "06082a8648ce3d030107", "P-384": "06052b81040022", "P-521": "06052b81040023"}
CURVE_BYTES = {"P-256": 32, "P-384": 48, "P-521": 66}
HASHES = {"SHA2-256": hashlib.sha256, "SHA2-384": hashlib.sha384, "SHA2-512": hashlib.sha512}


def der_len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, body):
    return bytes([tag]) + der_len(len(body)) + body


def openssl(args, data=None):
    r = subprocess.run(["openssl"] + args, input=data, capture_output=True, check=True)
    return r.stdout


def acvp(algorithm, mode, revision, groups):
    return [{"acvVersion": "1.0"},
            {"vsId": 0, "algorithm": algorithm, "mode": mode, "revision": revision, "isSample": True,
             "testGroups": groups}]


def ec_key(curve, label):
    size = CURVE_BYTES[curve]
    d = hashlib.sha512(label.encode()).digest()[:size]
    if curve == "P-521":
        d = b"\x00" + d[1:]  # below the group order
    ec = tlv(0x30, tlv(0x02, b"\x01") + tlv(0x04, d) + tlv(0xA0, bytes.fromhex(CURVE_OIDS[curve])))
    with tempfile.NamedTemporaryFile(suffix=".der") as f:
        f.write(ec)
        f.flush()
        spki = openssl(["ec", "-inform", "DER", "-in", f.name, "-pubout", "-outform", "DER"])
    point = spki[-(2 * size + 1):]
    assert point[0] == 4
    return d.hex(), point[1:1 + size].hex(), point[1 + size:].hex()


def ecdsa_file():
    groups, tc = [], 1

    def group(curve, hash_alg, messages, key_curve=None):
        nonlocal tc
        d, qx, qy = ec_key(key_curve or curve, "vector-tests " + (key_curve or curve))
        tests = []
        for m in messages:
            tests.append({"tcId": tc, "message": m.hex()})
            tc += 1
        groups.append({"tgId": len(groups) + 1, "testType": "AFT", "curve": curve, "hashAlg": hash_alg,
                       "d": d, "qx": qx, "qy": qy, "tests": tests})

    group("P-256", "SHA2-256", [b"", b"abc", bytes(range(200))])
    group("P-384", "SHA2-384", [b"abc", b"vector tests"])
    group("P-521", "SHA2-512", [b"abc"])
    group("P-256", "SHA2-224", [b"abc"])          # unsupported hash
    group("P-224", "SHA2-256", [b"abc"], "P-256")  # unsupported curve
    return acvp("ECDSA", "sigGen", "FIPS186-5", groups)


RFC8032_SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
RFC8032_SIG = ("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
               "6bd25bf5f0595bbe24655141438e7a100b")


def ed25519_sign(seed, msg):
    pkcs8 = bytes.fromhex("302e020100300506032b657004220420") + seed
    with tempfile.TemporaryDirectory() as d:
        key, data = os.path.join(d, "k.der"), os.path.join(d, "m")
        open(key, "wb").write(pkcs8)
        open(data, "wb").write(msg)
        return openssl(["pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", key, "-in", data])


def eddsa_file():
    seed = hashlib.sha256(b"vector-tests Ed25519").digest()
    tests = []
    for tc, m in enumerate([b"abc", b"\x00", bytes(range(256)) * 2], start=1):
        tests.append({"tcId": tc, "message": m.hex(), "context": "", "signature": ed25519_sign(seed, m).hex()})
    # A context: pure Ed25519 has none, so this one is skipped.
    tests.append({"tcId": 4, "message": "616263", "context": "0102", "signature": ed25519_sign(seed, b"abc").hex()})
    groups = [
        {"tgId": 1, "testType": "AFT", "curve": "ED-25519", "preHash": False, "d": seed.hex(), "tests": tests},
        {"tgId": 2, "testType": "AFT", "curve": "ED-25519", "preHash": True, "d": seed.hex(),
         "tests": [{"tcId": 5, "message": "616263", "signature": "00" * 64}]},
        {"tgId": 3, "testType": "AFT", "curve": "ED-448", "preHash": False, "d": "00" * 57,
         "tests": [{"tcId": 6, "message": "616263", "signature": "00" * 114}]},
        # RFC 8032, 7.1, test 1: the empty message.
        {"tgId": 4, "testType": "AFT", "curve": "ED-25519", "preHash": False, "d": RFC8032_SEED,
         "tests": [{"tcId": 7, "message": "", "context": "", "signature": RFC8032_SIG}]},
    ]
    return acvp("EDDSA", "sigGen", "1.0", groups)


def mldsa_file(src):
    kat = json.load(open(os.path.join(src, "ml_dsa_kat.json")))
    groups, by_set = [], {}
    for g in kat["testGroups"]:
        tests = [{"tcId": int(s["tcId"]), "message": s["message"], "context": s["context"],
                  "pk": g["keyGen"]["pk"], "sk": g["keyGen"]["sk"], "signature": s["signature"]}
                 for s in g["signatures"]]
        by_set[g["parameterSet"]] = tests
        groups.append({"tgId": len(groups) + 1, "testType": "AFT", "parameterSet": g["parameterSet"],
                       "deterministic": True, "signatureInterface": "external", "preHash": "pure",
                       "externalMu": False, "tests": tests})
    # Hedged signing of the same key: produced signatures are validated, not compared.
    hedged = [dict(t, tcId=100 + i) for i, t in enumerate(by_set["ML-DSA-65"], start=1)]
    groups.append({"tgId": len(groups) + 1, "testType": "AFT", "parameterSet": "ML-DSA-65", "deterministic": False,
                   "signatureInterface": "external", "preHash": "pure", "externalMu": False, "tests": hedged})
    internal = dict(by_set["ML-DSA-65"][0], tcId=200)
    groups.append({"tgId": len(groups) + 1, "testType": "AFT", "parameterSet": "ML-DSA-65", "deterministic": True,
                   "signatureInterface": "internal", "preHash": "pure", "externalMu": False, "tests": [internal]})
    return acvp("ML-DSA", "sigGen", "FIPS204", groups)


def slhdsa_file(src):
    kat = json.load(open(os.path.join(src, "slh_dsa_kat.json")))
    g = next(g for g in kat["testGroups"] if g["parameterSet"] == "SLH-DSA-SHA2-128f")
    tests = [{"tcId": int(s["tcId"]), "message": s["message"], "context": s["context"], "pk": g["keyGen"]["pk"],
              "sk": g["keyGen"]["sk"], "signature": s["signature"]} for s in g["signatures"]]
    groups = [{"tgId": 1, "testType": "AFT", "parameterSet": "SLH-DSA-SHA2-128f", "deterministic": True,
               "signatureInterface": "external", "preHash": "pure", "tests": tests},
              {"tgId": 2, "testType": "AFT", "parameterSet": "SLH-DSA-SHA2-128f", "deterministic": True,
               "signatureInterface": "internal", "preHash": "pure", "tests": [dict(tests[0], tcId=100)]}]
    return acvp("SLH-DSA", "sigGen", "FIPS205", groups)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    src, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    for f in RSA_FILES:
        shutil.copyfile(os.path.join(src, f), os.path.join(out, "RSA-" + f))
    for name, doc in [("ECDSA", ecdsa_file()), ("EdDSA", eddsa_file()), ("ML-DSA", mldsa_file(src)),
                      ("SLH-DSA", slhdsa_file(src))]:
        with open(os.path.join(out, name + "-siggen.json"), "w") as f:
            json.dump(doc, f, indent=1)
            f.write("\n")


if __name__ == "__main__":
    main()
