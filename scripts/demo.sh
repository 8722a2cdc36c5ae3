#!/usr/bin/env bash
# Signs and verifies a small Windows program and a small PDF from the shell, the
# way a user would, and has the independent checkers (osslsigncode, pdfsig)
# judge the results. On a fresh machine it installs what is missing and builds
# first (as scripts/test.sh does, into build/).
#
#   scripts/demo.sh                       install, build, then run the demo
#   scripts/demo.sh --no-build [PROGRAM]  run it with an already built tolvane
#                                         (default build/src/cmd/tolvane/tolvane)
#
# Everything happens in a temporary folder that is removed at the end: its own
# configuration home (TOLVANE_HOME), a file keyring holding a key and
# certificate made with openssl, and the files it signs.
set -euo pipefail
cd "$(dirname "$0")/.."

build=1
tolvane=build/src/cmd/tolvane/tolvane
if [ "${1:-}" = "--no-build" ]; then
  build=0
  [ -n "${2:-}" ] && tolvane=$2
fi

if [ "$build" = 1 ]; then
  bash scripts/setup.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$(nproc)" --target tolvane
fi
tolvane=$(cd "$(dirname "$tolvane")" && pwd)/$(basename "$tolvane")
for p in openssl osslsigncode pdfsig gs python3; do
  command -v "$p" >/dev/null || { echo "demo: $p is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-demo.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 700 "$work"

# The demo's own configuration home and nothing of the user's.
export TOLVANE_HOME="$work/home"
unset TOLVANE_KEYRING TOLVANE_INTERACTIVE
export NO_COLOR=1

step() { printf '\n== %s\n' "$*"; }
# Shows the command as a user types it ($DEMO for the temporary folder), then runs it.
run() {
  local shown=("$@")
  [ "${shown[0]}" = "$tolvane" ] && shown[0]=tolvane
  printf '$ %s\n' "${shown[*]}" | sed "s|$work|\$DEMO|g"
  "$@" 2>&1 | grep -v "TOLVANE_HOME is set" | sed "s|$work|\$DEMO|g"
  return "${PIPESTATUS[0]}"
}

step "A certificate authority and a code-signing key, made with openssl"
mkdir -m 700 -p "$TOLVANE_HOME/keyrings" "$work/keys"
(
  cd "$work"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=Demo Root" -keyout ca.key -out ca.pem \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
  openssl req -newkey rsa:3072 -nodes -subj "/CN=Demo Code Signer" -keyout signer.key -out signer.csr 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
  openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -sha256 \
    -extfile signer.ext -out signer.pem 2>/dev/null
  # The keyring folder holds one PEM file per key: the key, its certificate, its chain.
  cat signer.key signer.pem ca.pem >keys/release.pem
  chmod 600 keys/release.pem
)
echo "keyring folder $work/keys: release.pem (RSA 3072, \"Demo Code Signer\", issued by \"Demo Root\")" |
  sed "s|$work|\$DEMO|g"

step "A file keyring named \"demo\" in the configuration home"
umask 077
cat >"$TOLVANE_HOME/keyrings/demo.json" <<EOF
{
  "name": "demo",
  "type": "file",
  "path": "$work/keys"
}
EOF
umask 022
sed "s|$work|\$DEMO|g" "$TOLVANE_HOME/keyrings/demo.json"
echo

step "The files to sign: a small Windows program and a one-page PDF"
python3 - "$work/hello.exe" <<'EOF'
import struct, sys
# A PE32 console image: DOS header, PE headers with 16 data directories, and
# one .text section that starts with `ret`.
b = bytearray(0x1000)
b[0:2] = b"MZ"
struct.pack_into("<I", b, 60, 0x80)
b[0x80:0x84] = b"PE\0\0"
coff = 0x84
struct.pack_into("<HHIIIHH", b, coff, 0x014C, 1, 0x5F000000, 0, 0, 96 + 8 * 16, 0x0102)
opt = coff + 20
struct.pack_into("<HBB", b, opt, 0x010B, 14, 0)
struct.pack_into("<I", b, opt + 4, 0x200)
struct.pack_into("<III", b, opt + 16, 0x1000, 0x1000, 0x2000)
struct.pack_into("<I", b, opt + 28, 0x400000)
struct.pack_into("<II", b, opt + 32, 0x1000, 0x200)
struct.pack_into("<H", b, opt + 40, 6)
struct.pack_into("<H", b, opt + 48, 6)
struct.pack_into("<II", b, opt + 56, 0x2000, 0x200)
struct.pack_into("<HH", b, opt + 68, 3, 0x8140)
struct.pack_into("<IIII", b, opt + 72, 0x100000, 0x1000, 0x100000, 0x1000)
struct.pack_into("<I", b, opt + 92, 16)
sec = opt + 96 + 8 * 16
b[sec:sec + 8] = b".text\0\0\0"
struct.pack_into("<IIII", b, sec + 8, 0xE00, 0x1000, 0xE00, 0x200)
struct.pack_into("<I", b, sec + 36, 0x60000020)
for i in range(0x200, len(b)):
    b[i] = (0x5A + i * 7) & 0xFF
b[0x200] = 0xC3
open(sys.argv[1], "wb").write(b)
EOF
gs -q -dNOPAUSE -dBATCH -sDEVICE=pdfwrite -sOutputFile="$work/report.pdf" \
  -c "/Helvetica findfont 24 scalefont setfont 72 720 moveto (Signed by tolvane) show showpage"
ls -l "$work/hello.exe" "$work/report.pdf" | awk '{print $5, $NF}' | sed "s|$work|\$DEMO|g"

step "Sign them"
run "$tolvane" sign "$work/hello.exe" --keyring demo --key release --output "$work/hello-signed.exe"
run "$tolvane" sign "$work/report.pdf" --keyring demo --key release --output "$work/report-signed.pdf"

step "Verify them with tolvane"
run "$tolvane" verify "$work/hello-signed.exe" --keyring demo --key release
run "$tolvane" verify "$work/report-signed.pdf" --keyring demo --key release
run "$tolvane" inspect "$work/hello-signed.exe"

step "Verify them with the independent checkers"
out=$(osslsigncode verify -CAfile "$work/ca.pem" -in "$work/hello-signed.exe" 2>&1) || {
  echo "$out"
  echo "demo: osslsigncode does not accept the signed program" >&2
  exit 1
}
printf '$ osslsigncode verify -CAfile $DEMO/ca.pem -in $DEMO/hello-signed.exe\n'
echo "$out" | grep -m1 "Subject:" | sed 's/^[[:space:]]*/  /'
echo "$out" | grep -E "^(Signature verification|Number of verified signatures|Succeeded)"
out=$(pdfsig -nocert "$work/report-signed.pdf" 2>&1) || true
printf '$ pdfsig -nocert $DEMO/report-signed.pdf\n'
echo "$out" | grep -E "Signer Certificate Common Name|Signature Validation|Total document signed"
echo "$out" | grep -q "Signature is Valid." || {
  echo "$out"
  echo "demo: pdfsig does not accept the signed PDF" >&2
  exit 1
}

step "A changed byte is caught"
python3 - "$work/hello-signed.exe" <<'EOF'
import sys
p = sys.argv[1]
b = bytearray(open(p, "rb").read())
b[0x300] ^= 0x01
open(p, "wb").write(b)
EOF
set +e
run "$tolvane" verify "$work/hello-signed.exe"
rc=$?
set -e
if [ "$rc" != 6 ]; then
  echo "demo: a tampered program gave exit code $rc, not 6 (invalid signature)" >&2
  exit 1
fi
echo "exit code $rc: invalid signature"

printf '\ndemo: signed a PE and a PDF with tolvane; tolvane, osslsigncode and pdfsig agree\n'
