#!/usr/bin/env bash
# The fault sweep: converts a small mail directory once for every file-system
# call that keltavox, kvunzip, kvzip and unzip make, with that one call made
# to fail (ENOSPC, then EIO) in one process, and checks the mail after the
# faulty run and after a normal run that follows (scripts/faults.py says
# what is checked).  Prints a table of runs and violations; any violation
# fails it.
#   scripts/faults.sh [-j JOBS] [BUILD_DIR]      the sweep, build/ by default
#   scripts/faults.sh --plan                     the counts and cases, no runs
#   scripts/faults.sh --case PROGRAM:RUN:CALL:ERROR:N   one case; its drive is kept
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
args=()
dir=build
while [ $# -gt 0 ]; do
  case $1 in
    -j|--case) args+=("$1" "$2"); shift 2 ;;
    -*) args+=("$1"); shift ;;
    *) dir=$1; shift ;;
  esac
done
cmake -S . -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" -j "$(nproc)" --target keltavox kvzip kvunzip
exec python3 scripts/faults.py --build "$dir" "${args[@]}"
