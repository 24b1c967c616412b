#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UBSan) in
# build-fuzz/ and runs each over its corpus for a bounded time.
#   scripts/fuzz.sh [SECONDS]      seconds per target, 30 by default
# New inputs go to a scratch directory, not into fuzz/corpus/; a crash is
# kept in build-fuzz/crashes/<target>/ and ends the script with status 1.
# Keep what it finds, once fixed, in fuzz/regressions/<target>/: the normal
# test suite replays those.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD  # map_path changes its directory: every path here is absolute
scripts/setup.sh
seconds=${1:-30}
targets=(chk_file r_ini wild_match map_path onex_pack)

cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DKVOX_FUZZ=ON \
  -DKVOX_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for t in "${targets[@]}"; do
  scratch=$(mktemp -d)
  crashes=$root/build-fuzz/crashes/$t
  mkdir -p "$crashes" "$root/fuzz/regressions/$t"
  echo "== fuzz_$t for ${seconds}s"
  if ! "$root/build-fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$crashes/" \
      "$scratch" "$root/fuzz/corpus/$t" "$root/fuzz/regressions/$t" 2>"$root/build-fuzz/fuzz_$t.log"; then
    tail -n 60 "$root/build-fuzz/fuzz_$t.log"
    echo "fuzz_$t failed: the input is in $crashes/" >&2
    status=1
  else
    grep -E '^stat::(number_of_executed_units|new_units_added)' "$root/build-fuzz/fuzz_$t.log" || true
  fi
  rm -rf "$scratch"
done
exit $status
