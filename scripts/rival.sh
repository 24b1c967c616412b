#!/usr/bin/env bash
# The rival sweep: keltavox, started as root, converts a small mail directory
# on a drive that belongs to another user, while a program of that user
# swaps the run's private places for links (to MAILOUT, to a directory
# outside the drive) at each step of the run and at random instants; checks
# that nothing outside the run's own files is written or deleted and that no
# packet is lost (scripts/rival.py says what is checked).  Prints a table of
# runs and violations; any violation fails it.  Needs root.
#   scripts/rival.sh [-j JOBS] [BUILD_DIR]      build/ by default
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
args=()
dir=build
while [ $# -gt 0 ]; do
  case $1 in
    -j) args+=("$1" "$2"); shift 2 ;;
    *) dir=$1; shift ;;
  esac
done
cmake -S . -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" -j "$(nproc)" --target keltavox kvzip kvunzip
exec python3 scripts/rival.py --build "$dir" "${args[@]}"
