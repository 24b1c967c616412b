#!/usr/bin/env bash
# Runs the test suite under valgrind's memcheck: first every test with the
# programs it starts (keltavox, and the kvzip and kvunzip that keltavox
# starts in turn) under valgrind, then the test programs themselves, which
# link much of the host layer in.  Every process valgrind watched writes its
# own log; any error or leak in any of them fails the run, even where the
# program that met it was expected to fail anyway.
#   scripts/valgrind.sh [BUILD_DIR]     build/ by default, built when needed
# The property test runs 2 cases per shard here (KVOX_PROPERTY_CASES).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
dir=${1:-build}
cmake -S . -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" -j "$(nproc)"

logs=$PWD/$dir/valgrind
rm -rf "$logs"
mkdir -p "$logs"
# Programs a run started as root starts as the drive's owner write their
# logs here too.
chmod 1777 "$logs"
memcheck="valgrind --error-exitcode=99 --leak-check=full -q --suppressions=$PWD/scripts/valgrind.supp"
memcheck+=" --log-file=$logs/%p.log"
# No gdbserver: its FIFOs, made in /tmp as root, could not be removed by a
# keltavox that has since become the drive's owner.
memcheck+=" --vgdb=no"
# Info-ZIP's programs and the shell's are not looked into.
follow="--trace-children=yes --trace-children-skip=/usr/*,/bin/*"
export KVOX_PROPERTY_CASES=${KVOX_PROPERTY_CASES:-2}
status=0

echo "== the programs the tests run, under valgrind"
KVOX_TEST_WRAPPER="$memcheck $follow" ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure ||
  status=1

echo "== the test programs under valgrind"
run() {  # a test program and its arguments; tools_test starts kvzip and kvunzip itself
  local name extra=""
  name=$(basename "$1")
  [ "$name" = tools_test ] && extra=$follow
  if $memcheck $extra "$@" >"$logs/$name.out" 2>&1; then
    echo "$name: passed"
  else
    tail -n 40 "$logs/$name.out"
    echo "$name: FAILED"
    return 1
  fi
}
export -f run
export memcheck follow logs
{
  for t in "$dir"/*_test; do printf '%s\n' "$t"; done
  for f in chk_file r_ini wild_match map_path onex_pack; do
    printf '%s %s %s\n' "$dir/fuzz_replay_$f" "$PWD/fuzz/regressions/$f" "$PWD/fuzz/corpus/$f"
  done
} | xargs -P "$(nproc)" -I{} bash -c 'run {}' || status=1

# Clean processes leave empty logs, or only valgrind's note on a terminal
# ioctl it does not model (the console's).
found=0
for log in "$logs"/*.log; do
  grep -qvE '^==[0-9]+== +(Warning: noted but unhandled ioctl|This could cause spurious|See README_MISSING_SYSCALL)' \
    "$log" || continue
  found=1
  echo "-- $log"
  head -n 60 "$log"
done
if [ $found = 1 ]; then
  echo "valgrind found errors (logs above, all in $logs)"
  status=1
else
  echo "valgrind: no errors in $(ls "$logs"/*.log | wc -l) processes"
fi
exit $status
