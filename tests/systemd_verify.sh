#!/usr/bin/env bash
# systemd-analyze verify of every unit as installed, for an instance whose
# name holds an escape: installed into a throw-away prefix, since verify
# wants the programs the units run where they name them and the manual page
# their Documentation= names.  It needs no running systemd.  Any message
# fails the test: verify warns about unknown keys and bad values, and still
# ends with 0.
#   tests/systemd_verify.sh CMAKE BUILD-DIR SOURCE-DIR
set -euo pipefail
cmake=$1 build=$2 source=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$cmake" --install "$build" --prefix "$tmp/usr" >/dev/null
cd "$tmp/usr/lib/systemd/system"

name='srv-bbs-gt\x2dc'  # the drive /srv/bbs/gt-c
units=()
for unit in keltavox@.*; do units+=("${unit/@./@$name.}"); done
expected=$(cd "$source/systemd" && ls keltavox@.* | sed 's/\.in$//')
[ "$(ls keltavox@.*)" = "$expected" ] ||
  { echo "installed units: $(ls keltavox@.*); in systemd/: $expected"; exit 1; }

status=0
MANPATH="$tmp/usr/share/man" systemd-analyze verify "${units[@]}" >"$tmp/said" 2>&1 || status=$?
if [ "$status" -ne 0 ] || [ -s "$tmp/said" ]; then
  echo "systemd-analyze verify ${units[*]}: status $status"
  cat "$tmp/said"
  exit 1
fi
echo "verified: ${units[*]}"
