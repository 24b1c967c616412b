#!/usr/bin/env bash
# Builds Keltavox, makes a sample mail directory and runs the whole job on
# it in this terminal, then shows the log.
#   drive C: is out/sample, GTPATH is C:\GT, the mail is in C:\MAILOUT,
#   C:\GT\KELTA\KELTA.INI names our packer and unpacker (KVZIP, KVUNZIP).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target keltavox kvzip kvunzip
build=$PWD/build

root=$PWD/out/sample
rm -rf "$root"
mkdir -p "$root/GT/KELTA" "$root/MAILOUT"
cp sample/KELTA.INI "$root/GT/KELTA/KELTA.INI"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
packet() {  # packet FILE LINES: a mail packet of a few lines of text
  for i in $(seq 1 "$2"); do echo "Message $i of $(basename "$1") for the sample network"; done > "$1"
}
bag() {  # bag ZIP-OPTION BAG FILE...: a bag made by Info-ZIP zip
  local opt=$1 out=$2; shift 2
  (cd "$work" && zip -q -j $opt "$out" "$@")
}
packet "$work/0001.PKT" 40; packet "$work/0002.PKT" 25; packet "$work/0003.PKT" 10
packet "$work/0004.PKT" 60; packet "$work/0005.PKT" 5
bag -9 "$root/MAILOUT/B0000001.MO1" 0001.PKT 0002.PKT     # deflated: needs 2.0
bag -0 "$root/MAILOUT/B0000002.TU1" 0003.PKT              # stored: needs 1.0
echo "Not a bag, only named like one" > "$root/MAILOUT/B0000003.TXT"
bag -9 "$work/B0000011.WE1" 0004.PKT                      # inner bags of a G bag
bag -0 "$work/B0000012.WE1" 0005.PKT
bag -0 "$root/MAILOUT/G0000001.FR1" B0000011.WE1 B0000012.WE1

versions() {  # the version each bag's first local header asks for
  for f in "$root"/MAILOUT/*; do
    if [ "$(od -An -tx1 -N4 "$f" | tr -d ' ')" = 504b0304 ]; then
      printf '  %-14s needs %s\n' "$(basename "$f")" \
        "$(od -An -tu1 -j4 -N1 "$f" | awk '{printf "%d.%02d", int($1/10), $1%10}')"
    else
      printf '  %-14s is not a ZIP bag\n' "$(basename "$f")"
    fi
  done
}
before=$(versions)

cd "$root"
status=0
KVOX_DRIVE_C="$root" GTPATH='C:\GT' PATH="$build:$PATH" "$build/keltavox" || status=$?
cd - >/dev/null

echo
echo "Exit status: $status"
echo "Bags before the run (the version each bag's first header asks for; the log shows"
echo "what each bag needs by all of its headers):"
echo "$before"
echo "Bags after the run:"
versions
echo
echo "---- C:\\GT\\KELTAVOX.LOG (CR LF shown as line ends) ----"
tr -d '\r' < "$root/GT/KELTAVOX.LOG"
