#!/usr/bin/env bash
# Runs a command beside a systemd user manager for root that has the units
# of the Debian package, on a machine where PID 1 is not systemd.  Where it
# is, PID 1 gives the manager its cgroup (a delegated scope) and runs the
# journal, and its /run/systemd stays (that way is untried: the machines
# this project is built on do not boot systemd).  All of
# it happens in a private mount namespace, so the machine's files stay as
# they are:
#   /etc       an overlay (a readable passwd; users, environment files and
#              drop-ins made there vanish with the namespace)
#   /usr       an overlay holding the package, unpacked by dpkg-deb -x, with
#              its units also in /usr/lib/systemd/user, where a user
#              manager reads them
#   /srv       an empty tmpfs for the drives (the units' PrivateTmp hides
#              /tmp), /root, /var/log, /run/log, /run/user and
#              /run/systemd tmpfs too
# with systemd-journald and the manager (logging to the journal) started
# here, the manager in a cgroup of its own, the rest of the session in
# another.  The command runs as root in the
# namespace with XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS set for
# `systemctl --user`, and KVOX_SYSTEMD_SESSION=user.  Afterwards the
# manager and journald are stopped by their ids, any process left in the
# cgroup is killed, and the cgroups and every file made are removed, also
# when the command failed or the script was interrupted.
#   scripts/systemd-session.sh [--deb DEB] [--limit SECONDS] COMMAND [ARGUMENT...]
# DEB: dist/keltavox_1.0_amd64.deb by default (scripts/package.sh).  The
# command is stopped after SECONDS (240 by default), so that the cleanup
# still runs under a caller's own time limit.  A session that was killed
# outright (SIGKILL) leaves its cgroups and files: the next one removes
# them first.  Ends
# with the command's status; with 77, saying why, where no session can be
# made here (not root, no systemd installed, no mount namespace).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
me=$root/scripts/systemd-session.sh
uid=0
manager_cg=user.slice/user-$uid.slice/user@$uid.service
say() { echo "systemd-session: $*" >&2; }
skip() { say "skipped: $*"; exit 77; }

# ------------------------------------------------------ inside the namespace
if [ "${1:-}" = --inside ]; then
  work=$2 pid1=$3 limit=$4
  shift 4
  manager='' journald=''
  stop() {
    set +e
    if [ -n "$manager" ]; then
      XDG_RUNTIME_DIR=/run/user/$uid systemctl --user exit 2>/dev/null
      for _ in $(seq 100); do kill -0 "$manager" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$manager" 2>/dev/null
      wait "$manager" 2>/dev/null
    fi
    if [ -n "$journald" ]; then
      kill -TERM "$journald" 2>/dev/null
      wait "$journald" 2>/dev/null
    fi
  }
  trap stop EXIT
  trap 'exit 130' INT TERM HUP

  # Users made for a test exist only in the overlay; passwd is readable.
  mkdir -p "$work/etc/upper" "$work/etc/work"
  cp -p /etc/passwd "$work/etc/upper/passwd"
  chmod 644 "$work/etc/upper/passwd"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc/upper,workdir=$work/etc/work" /etc
  mount -t overlay overlay -o "lowerdir=$work/pkg/usr:/usr" /usr
  for dir in /srv /var/log /run/user /run/log; do mount -t tmpfs -o mode=755 tmpfs "$dir"; done
  # Root's home, where systemctl --user enable writes.
  mount -t tmpfs -o mode=700 tmpfs /root
  mkdir -m 700 /run/user/$uid
  mkdir -p /var/log/journal

  if [ "$pid1" = no ]; then
    # What PID 1 makes at boot: the mark that systemd runs, and what the
    # sandboxed services' mount namespaces are built with.
    mount -t tmpfs -o mode=755 tmpfs /run/systemd
    mkdir /run/systemd/system
    mkdir -m 400 /run/systemd/unit-root
    i=/run/systemd/inaccessible
    mkdir -m 755 "$i"
    mkdir -m 0 "$i/dir"
    install -m 0 /dev/null "$i/reg"
    mkfifo -m 0 "$i/fifo"
    mknod -m 0 "$i/chr" c 0 0
    mknod -m 0 "$i/blk" b 0 0
    python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$i/sock"
    chmod 0 "$i/sock"
    # A journal of this session only: the kernel's log is neither read nor
    # written.
    mkdir -p /etc/systemd/journald.conf.d
    printf '[Journal]\nStorage=volatile\nReadKMsg=no\n' >/etc/systemd/journald.conf.d/kvox-session.conf
    SYSTEMD_LOG_TARGET=null /lib/systemd/systemd-journald &
    journald=$!
    for _ in $(seq 100); do [ -S /run/systemd/journal/stdout ] && break; sleep 0.1; done
    [ -S /run/systemd/journal/stdout ] || { say "systemd-journald did not start"; exit 1; }
  fi

  (
    cd /
    # Under PID 1 the manager gets a delegated scope of its own from it,
    # named as a session's, so that the journal knows its units.
    in_cgroup=()
    if [ "$pid1" = yes ]; then
      in_cgroup=(systemd-run --scope --quiet --unit="session-kvox$$.scope" --slice=user-$uid.slice
                 --property=Delegate=yes --)
    else
      for cg in $(cat "$work/cgroups"); do echo "$BASHPID" >"$cg/cgroup.procs"; done
    fi
    exec "${in_cgroup[@]}" env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/sh \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      XDG_RUNTIME_DIR=/run/user/$uid SYSTEMD_LOG_TARGET=journal /lib/systemd/systemd --user
  ) </dev/null &
  manager=$!
  export XDG_RUNTIME_DIR=/run/user/$uid DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$uid/bus
  for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/systemd/private" ] && break; sleep 0.1; done
  state=$(timeout 60 systemctl --user is-system-running --wait 2>&1) || true
  if [ "$state" != running ]; then
    say "the user manager did not start: $state"
    systemctl --user --failed --no-pager >&2 || true
    journalctl --no-pager -n 30 >&2 || true
    exit 1
  fi
  # Ended in time for the cleanup, before a caller's own limit kills it all.
  KVOX_SYSTEMD_SESSION=user timeout --kill-after=10 "$limit" "$@"
  exit $?
fi

# --------------------------------------------------------------- outside
deb=$root/dist/keltavox_1.0_amd64.deb
limit=240
while [ $# -gt 0 ]; do
  case $1 in
    --deb) deb=$2; shift 2 ;;
    --limit) limit=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: scripts/systemd-session.sh [--deb DEB] [--limit SECONDS] COMMAND [ARGUMENT...]" >&2; exit 2; }
[ "$(id -u)" = 0 ] || skip "a systemd session for root needs root"
for program in /lib/systemd/systemd /lib/systemd/systemd-journald /usr/bin/systemctl \
               /usr/bin/unshare /usr/bin/dpkg-deb; do
  [ -x "$program" ] || skip "$program is not installed"
done
unshare --mount --propagation private true 2>/dev/null || skip "no mount namespace can be made here"
[ -f "$deb" ] || { say "no package $deb (scripts/package.sh builds it)"; exit 1; }

pid1=no
[ -d /run/systemd/system ] && pid1=yes
# The cgroup hierarchies the manager needs a cgroup of its own in: the
# unified one and, on a hybrid machine, systemd's named one.
hierarchies=()
if [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then
  hierarchies=(/sys/fs/cgroup)
else
  for h in /sys/fs/cgroup/unified /sys/fs/cgroup/systemd; do
    [ -d "$h" ] && hierarchies+=("$h")
  done
fi
[ ${#hierarchies[@]} -gt 0 ] || skip "no cgroup hierarchy for systemd here"

# One session at a time on the machine, from any checkout, since the
# cgroup is root's manager's: a lock on /var/tmp, where the sessions keep
# their files, so that no lock file is left.
exec 9</var/tmp
flock -w 900 9 || { say "another session has held /var/tmp's lock for 15 minutes"; exit 1; }

# Removes what a session made: its cgroups, innermost first (killing what
# the stopped manager left in them: processes of this session only), and
# its files.
remove_session() {  # remove_session WORK-DIR
  local cgs cg pid i
  mapfile -t cgs < <(cat "$1/made" 2>/dev/null)
  for ((i = ${#cgs[@]} - 1; i >= 0; i--)); do
    cg=${cgs[i]}
    for _ in 1 2 3 4 5; do
      [ -d "$cg" ] || break
      for pid in $(find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null); do
        kill -KILL "$pid" 2>/dev/null
      done
      find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
      [ -d "$cg" ] && sleep 0.2
    done
    [ -d "$cg" ] && say "could not remove the cgroup $cg"
  done
  rm -rf "$1"
}
# What a session killed outright (SIGKILL) left: no other session runs
# while the lock is held.
for stale in /var/tmp/kvox-session.*; do
  [ -d "$stale" ] || continue
  say "removing what a session that was killed left: $stale"
  remove_session "$stale"
done

work=$(mktemp -d /var/tmp/kvox-session.XXXXXX)
cleanup() {
  set +e
  remove_session "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

dpkg-deb -x "$deb" "$work/pkg"
mkdir -p "$work/pkg/usr/lib/systemd/user"
cp -p "$work/pkg/usr/lib/systemd/system"/keltavox@.* "$work/pkg/usr/lib/systemd/user/"

: >"$work/cgroups"
[ "$pid1" = yes ] && hierarchies=()  # PID 1 makes the manager's cgroup
for h in "${hierarchies[@]}"; do
  dir=$h
  for part in ${manager_cg//\// }; do
    dir=$dir/$part
    if [ ! -d "$dir" ]; then
      mkdir "$dir"
      echo "$dir" >>"$work/made"
    elif [ "$part" = "user@$uid.service" ] && [ -n "$(find "$dir" -name cgroup.procs -exec cat {} +)" ]; then
      say "$dir holds processes already: another manager for root runs"
      exit 1
    fi
  done
  echo "$dir" >>"$work/cgroups"
done

# Everything else of the session (journald, the command) in a cgroup of
# its own too, so that nothing outlives a session that was killed.
session_cg=()
if [ "$pid1" = no ]; then
  session_cg=("${hierarchies[0]}/kvox-session.$$")
  mkdir "${session_cg[0]}"
  echo "${session_cg[0]}" >>"$work/made"
fi
status=0
(
  for cg in "${session_cg[@]}"; do echo "$BASHPID" >"$cg/cgroup.procs"; done
  exec unshare --mount --propagation private -- "$me" --inside "$work" "$pid1" "$limit" "$@"
) || status=$?
exit $status
