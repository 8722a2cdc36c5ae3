#!/usr/bin/env bash
# Installs, from Debian packages, what the build and the tests need and is missing.
# Idempotent and quiet: apt runs only when a package is absent.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config libssl-dev libcurl4-openssl-dev nlohmann-json3-dev
  libexpat1-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
  libp11-kit-dev libcpp-httplib-dev libsecret-1-dev
  # the keygrip oracle of the smart-card daemon's tests
  libgcrypt20-dev
  # peers the tests run
  openssl osslsigncode gnupg gpgsm git softhsm2 opensc gnutls-bin rpm poppler-utils xmlsec1
  default-jdk-headless tmux dbus gnome-keyring libsecret-tools util-linux procps
  cpio dpkg binutils gpgv gcab psmisc
  msitools wixl python3-olefile
  # shells whose completion scripts the tests load
  fish zsh
  # the source of the committed Unicode table (scripts/gen_cfb_upper_table.py)
  unicode-data
  qpdf mupdf-tools ghostscript libnss3-tools
  # the programs that load the PKCS#11 module in the pkcs11 command tests
  openssh-client jq libengine-pkcs11-openssl
  zip unzip perl python3
  # canonical XML for OpenDocument signatures; real OpenDocument files for its tests
  libxml2-dev libjopendocument-java
  # runs the protocol inspector that judges the agent server (below)
  nodejs
  # Apple code signing judged by the LLVM tools and plistutil
  clang-14 lld-14 llvm-14 libplist-utils
  # further programs the tests run, some of which a minimal system lacks
  gcc bsdutils coreutils dash bash e2fsprogs gpg-agent gpgconf
)
# Debian's nodejs comes without npm; a Node.js that carries its own npm
# conflicts with Debian's npm package.
command -v npm >/dev/null || packages+=(npm)

# The agent server's independent client, from the npm registry: npm ci installs
# exactly the tree of the committed lock file and checks each package's hash;
# no install script runs.
inspector() {
  local dir
  dir="$(dirname "$0")/../tests/integration/mcp-inspector"
  [ -x "$dir/node_modules/.bin/mcp-inspector" ] && return 0
  command -v npm >/dev/null || return 0
  echo "setup: installing the MCP inspector (npm ci)" >&2
  # A registry that does not answer fails that one test, which names the cause.
  # npm trusts only its own roots unless told of the system's, which may hold a
  # local proxy's.
  NODE_EXTRA_CA_CERTS="${NODE_EXTRA_CA_CERTS:-/etc/ssl/certs/ca-certificates.crt}" \
    npm ci --prefix "$dir" --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null ||
    echo "setup: npm ci of the MCP inspector failed" >&2
}

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && { inspector; exit 0; }

if [ "$(id -u)" -eq 0 ]; then
  apt=(apt-get)
else
  apt=(sudo apt-get)
fi
echo "setup: installing ${missing[*]}" >&2
"${apt[@]}" update -qq >/dev/null
DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y -qq "${missing[@]}" >/dev/null
inspector
