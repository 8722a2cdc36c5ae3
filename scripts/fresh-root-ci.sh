#!/usr/bin/env bash
# Runs CI as a new machine would: a minimal Debian 12 root (only git and
# ca-certificates added, plus this machine's local CAs and resolv.conf), a clean clone of BRANCH from REPO in a 0700 folder,
# `CI=true bash .ci/run` with no terminal. Needs root (installs mmdebstrap when missing); not part
# of CI itself.
#
#   scripts/fresh-root-ci.sh ROOTDIR [REPO] [BRANCH]
#
# ROOTDIR is made when missing and reused otherwise (what setup.sh installed
# stays). TOLVANE_JOBS (default 8) caps the parallel jobs.
set -euo pipefail
R=${1:?usage: fresh-root-ci.sh ROOTDIR [REPO] [BRANCH]}
REPO=${2:-$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)}
BRANCH=${3:-$(git -C "$REPO" rev-parse --abbrev-ref HEAD)}

command -v mmdebstrap >/dev/null ||
  { apt-get update -qq >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq mmdebstrap >/dev/null; }
if [ ! -x "$R/usr/bin/git" ]; then
  mmdebstrap --variant=minbase --include=ca-certificates,git bookworm "$R" \
    "deb http://deb.debian.org/debian bookworm main" \
    "deb http://deb.debian.org/debian bookworm-updates main" \
    "deb http://deb.debian.org/debian-security bookworm-security main"
fi
mountpoint -q "$R/proc" || mount -t proc proc "$R/proc"
mountpoint -q "$R/sys" || mount --rbind /sys "$R/sys"
mountpoint -q "$R/dev" || mount --bind /dev "$R/dev"
mountpoint -q "$R/dev/pts" || mount --bind /dev/pts "$R/dev/pts"
mountpoint -q "$R/dev/shm" || mount -t tmpfs -o mode=1777 shm "$R/dev/shm"
cp /etc/resolv.conf "$R/etc/resolv.conf"
# Like resolv.conf, the local CAs belong to this machine's network (an HTTPS
# proxy may re-sign outgoing traffic), not to the project: without them a
# minimal root cannot reach the npm registry.
if compgen -G '/usr/local/share/ca-certificates/*.crt' >/dev/null; then
  mkdir -p "$R/usr/local/share/ca-certificates"
  cp /usr/local/share/ca-certificates/*.crt "$R/usr/local/share/ca-certificates/"
  chroot "$R" update-ca-certificates >/dev/null
fi

d=$(chroot "$R" mktemp -d)
git clone -q --branch "$BRANCH" "$REPO" "$R$d/tolvane"
echo "clone: $d/tolvane ($(stat -c %a "$R$d")) at $(git -C "$R$d/tolvane" rev-parse --short HEAD)"
start=$(date +%s)
rc=0
chroot "$R" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  LANG=C.UTF-8 TOLVANE_JOBS="${TOLVANE_JOBS:-8}" CI=true bash -c "cd $d/tolvane && bash .ci/run" </dev/null || rc=$?
echo "exit $rc after $(($(date +%s) - start)) s"
exit $rc
