#!/usr/bin/env bash
# The units under a real systemd: the Debian package made from this build
# by CPack (as scripts/package.sh makes it, from the same install rules),
# then service_test's tests of the units and of the unit's sandbox, run
# inside scripts/systemd-session.sh.  A test that skips in there fails this.
# Ends with 77, saying why, where no session can be made here, in the
# sanitizer build and under scripts/valgrind.sh: the units run the
# package's programs, which neither watches, and the plain build runs these
# tests.
#   tests/systemd_units.sh CPACK BUILD-DIR SOURCE-DIR SANITIZE
set -euo pipefail
cpack=$1 build=$2 source=$3 sanitize=$4
if [ "$sanitize" = ON ]; then
  echo "skipped: the sanitizer build's programs are not what the package holds; the plain build runs the units"
  exit 77
fi
if [ -n "${KVOX_TEST_WRAPPER:-}" ]; then
  echo "skipped: under $KVOX_TEST_WRAPPER the units would still run the package's programs unwatched; the plain build runs them"
  exit 77
fi
out=$build/units-package
rm -rf "$out"
"$cpack" -G DEB -B "$out" --config "$build/CPackConfig.cmake" >"$build/units-package.log" 2>&1 ||
  { cat "$build/units-package.log"; exit 1; }
debs=("$out"/*.deb)
status=0
"$source/scripts/systemd-session.sh" --deb "${debs[0]}" "$build/service_test" \
  --gtest_filter='Units.*:Service.RunsInTheUnitsSandboxUnderSystemd' | tee "$out/said" || status=$?
[ "$status" -eq 0 ] || exit "$status"
if grep -q '^\[  SKIPPED \]' "$out/said"; then
  echo "a test skipped under the session"
  exit 1
fi
