#!/usr/bin/env bash
# Installs what the build, the tests, the fault sweep and the sample run
# need (Debian packages), when any of it is missing; packages named as
# arguments too.
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev
          libncurses-dev libbenchmark-dev zlib1g-dev libbz2-dev pkg-config
          zip unzip libarchive-tools p7zip-full 7zip pigz python3 tmux valgrind strace "$@")
# The Debian package: CPack's dependency rules run dpkg-shlibdeps; lintian
# checks the package (scripts/package.sh).
packages+=(dpkg-dev lintian file)
# The systemd units: systemd-analyze verify checks them (no running systemd
# needed), man finds the page their Documentation= names.
packages+=(systemd man-db)
# The units under a real systemd (scripts/systemd-session.sh): the user
# manager's D-Bus session bus for systemd-run --user, and useradd for the
# tests' temporary user.
packages+=(dbus-user-session passwd)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  # Another installation may still hold the package manager's lock (common
  # on a machine just started): wait for it rather than fail.
  wait_lock=(-o DPkg::Lock::Timeout=900)
  $sudo_cmd apt-get "${wait_lock[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get "${wait_lock[@]}" install -y -qq "${missing[@]}"
fi
