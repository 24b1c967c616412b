#!/usr/bin/env bash
# The benchmarks: builds Keltavox and the benchmark programs in Release (in
# build-bench/), then measures keltavox against the floor of its work and
# prints each figure with PASS or MISS against its goal.  bench/README.md
# says what is measured.  Not part of the tests or CI.
#   bench/run.sh [--runs N] [--quick] [--keep]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh hyperfine python3 strace
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVOX_TESTS=OFF \
  -DKVOX_BENCH=ON >/dev/null
cmake --build build-bench -j "$(nproc)" >/dev/null
exec python3 bench/bench.py "$@"
