#!/usr/bin/env bash
# Builds the Debian package dist/keltavox_<version>_<arch>.deb: a Release
# build with Debian's own flags (-O2 and hardening) in build-package/, packed
# by CPack.
#   scripts/package.sh           build the package
#   scripts/package.sh --check   build it, run lintian on it (failing on any
#                                error) and install it into a throw-away root,
#                                where its keltavox must show the help screen
#                                and its systemd units must stand, not enabled;
#                                the machine's own packages are not touched
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) echo "usage: scripts/package.sh [--check]" >&2; exit 2 ;;
esac
scripts/setup.sh

dir=build-package
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKVOX_TESTS=OFF \
  -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$dir" -j "$(nproc)"
rm -f "$dir"/*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
debs=("$dir"/*.deb)
[ -f "${debs[0]}" ] || { echo "package.sh: CPack made no package" >&2; exit 1; }
mkdir -p dist
deb=dist/$(basename "${debs[0]}")
mv -f "${debs[0]}" "$deb"
version=$(dpkg-deb --field "$deb" Version)
[ "$(dpkg-parsechangelog -l docs/changelog -S Version)" = "$version" ] ||
  { echo "package.sh: docs/changelog has no entry for version $version" >&2; exit 1; }
echo "$deb"
[ "$check" -eq 1 ] || exit 0

dpkg-deb --info "$deb" control
dpkg-deb --contents "$deb"
lintian --fail-on error --display-info "$deb"

# The dependencies come from the programs' shared libraries and the Info-ZIP
# tools they run: an empty or partial list installs a keltavox that fails.
depends=$(dpkg-deb --field "$deb" Depends)
for need in libc6 zlib1g libbz2-1.0 unzip; do
  [[ ",$depends" =~ [,\ ]$need([\ \(,]|$) ]] ||
    { echo "package.sh: Depends lacks $need: $depends" >&2; exit 1; }
done

# Installed by dpkg into a root of its own, with its own package database
# (there the dependencies are missing: they are checked above).
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/log"
: >"$root/var/lib/dpkg/status"
in_root() {  # in_root DPKG-ARGUMENT...: dpkg on the throw-away root, quiet unless it fails
  dpkg --root="$root" --log="$root/var/log/dpkg.log" "$@" \
    >"$tmp/dpkg.out" 2>&1 || { cat "$tmp/dpkg.out" >&2; exit 1; }
}
in_root --force-depends -i "$deb"
status=0
env -i PATH=/usr/bin:/bin TERM=dumb "$root/usr/bin/keltavox" '?' </dev/null >"$tmp/help" 2>&1 ||
  status=$?
if [ "$status" -ne 10 ] || ! grep -q 'Keltavox Version' "$tmp/help" ||
   ! grep -q 'To print this screen\.' "$tmp/help"; then
  echo "package.sh: the installed keltavox ? ended with status $status, saying:" >&2
  cat "$tmp/help" >&2
  exit 1
fi
for tool in kvzip kvunzip; do
  [ -x "$root/usr/bin/$tool" ] || { echo "package.sh: no $tool installed" >&2; exit 1; }
done
# The systemd units, not enabled (nothing in /etc), run the installed program
# through the installed kvsettle.
units=$root/usr/lib/systemd/system
for unit in keltavox@.service keltavox@.path keltavox@.timer; do
  [ -f "$units/$unit" ] || { echo "package.sh: no $unit installed" >&2; exit 1; }
done
grep -qx 'ExecStart=/usr/lib/keltavox/kvsettle 5 10 %f/MAILOUT /usr/bin/keltavox log' "$units/keltavox@.service" &&
  [ -x "$root/usr/lib/keltavox/kvsettle" ] ||
  { echo "package.sh: keltavox@.service does not run /usr/bin/keltavox through kvsettle" >&2; exit 1; }
[ ! -e "$root/etc" ] || { echo "package.sh: the package put files in /etc" >&2; exit 1; }
in_root --purge keltavox
leftover=$(find "$root" -mindepth 1 -path "$root/var" -prune -o -print)
[ -z "$leftover" ] || { echo "package.sh: the purge left $leftover" >&2; exit 1; }
echo "package.sh: $deb passes lintian, installs, shows the help screen and purges cleanly"
