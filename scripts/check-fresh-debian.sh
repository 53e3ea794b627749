#!/usr/bin/env bash
# Tries the README's two set-up commands the way a new user would: in a minimal Debian 12
# (debootstrap --variant=minbase bookworm, with bookworm-updates and bookworm-security) that
# holds nothing but git, sudo and a clone of this repository's current commit, in the
# environment such a system has (no LANG: the C locale):
#   1. as an ordinary user with sudo rights (its password from a file, through SUDO_ASKPASS):
#      `./dev test`, the whole suite (sudo installs the packages), then `./dev run` with a
#      virtual display from this machine: waits for the app's window, takes a screenshot,
#      asks the app to quit;
#   2. as root: `./dev run` first (the time to the first window from a fresh clone), then
#      `./dev test`.
# After each command it checks that nothing of the run is left in /tmp, /var/tmp or /dev/shm.
# Needs root, debootstrap, Xvfb, xauth and xdotool here, and a Debian mirror.
# Usage: scripts/check-fresh-debian.sh
#   QM_FRESH_BASE=FILE.tar  start from this tar of a debootstrap result instead of a new one
#   KEEP=1                  keep the chroot afterwards (logs are always kept)
#   MIRROR=URL              the Debian mirror (default http://deb.debian.org/debian)
# Only committed changes are checked: the clone is of HEAD.
# The braces make bash read the whole script before running it, so editing it meanwhile is safe.
{
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
mirror=${MIRROR:-http://deb.debian.org/debian}
jobs=${JOBS:-3}
if [ "$(id -u)" -ne 0 ]; then echo "check-fresh-debian: needs root (debootstrap, chroot)" >&2; exit 1; fi
for tool in debootstrap Xvfb xauth mcookie xdotool git; do
  command -v "$tool" >/dev/null || { echo "check-fresh-debian: $tool is missing here" >&2; exit 1; }
done

work=$(mktemp -d /var/tmp/qm-fresh.XXXXXX)
root="$work/root"
mkdir "$root"
xvfb_pid=""
run=""

still_mounted() { awk -v r="$root" '$2 == r || index($2, r "/") == 1 { found = 1 } END { exit !found }' /proc/mounts; }
cleanup() {
  local status=$?
  if [ -n "$run" ]; then kill "$run" 2>/dev/null || true; wait "$run" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  # Anything the suite left running inside would keep the mounts busy.
  for p in /proc/[0-9]*; do
    if [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ]; then kill -9 "${p#/proc/}" 2>/dev/null || true; fi
  done
  for m in dev sys proc; do
    if mountpoint -q "$root/$m"; then umount -R "$root/$m" || umount -R -l "$root/$m" || true; fi
  done
  if mountpoint -q "$root"; then umount "$root" || umount -l "$root" || true; fi
  if still_mounted; then
    echo "check-fresh-debian: something is still mounted under $root; not removing it" >&2
  elif [ "${KEEP:-0}" != 1 ]; then
    rm -rf "$root"
  fi
  echo "check-fresh-debian: logs in $work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 143' INT TERM HUP

say() { echo "check-fresh-debian: $*"; }

if [ -n "${QM_FRESH_BASE:-}" ]; then
  say "minimal Debian 12 from $QM_FRESH_BASE"
  tar -C "$root" -xf "$QM_FRESH_BASE"
else
  say "debootstrap --variant=minbase bookworm (log: $work/debootstrap.log)"
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1
fi
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://security.debian.org/debian-security bookworm-security main
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
# No services start inside a chroot.
printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
chmod +x "$root/usr/sbin/policy-rc.d"
# What systemd-tmpfiles makes at boot on an installed system (x11.conf), and a chroot never
# boots: the X servers' socket folder, which an X server creates and never removes.
install -d -m 1777 "$root/tmp/.X11-unix"

# The new system's root is a mount point, as on a real machine (bubblewrap needs that).
mount --bind "$root" "$root"
mount --make-private "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sys "$root/sys"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"

# A fresh system's environment: no LANG or LC_* (the C locale).
fresh_env=(env -i TERM=dumb CMAKE_BUILD_PARALLEL_LEVEL="$jobs" PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
in_root() { chroot "$root" "${fresh_env[@]}" HOME=/root "$@"; }
# The ordinary user: sudo rights, the password in a file that sudo's askpass program reads.
as_user() {
  chroot --userspec=newbie:newbie "$root" "${fresh_env[@]}" HOME=/home/newbie \
    SUDO_ASKPASS=/home/newbie/askpass "$@"
}

say "installing git and sudo; an ordinary user with sudo rights"
in_root bash -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends git ca-certificates sudo' \
  >"$work/git.log" 2>&1
in_root useradd -m -s /bin/bash -G sudo newbie
password=$(head -c 12 /dev/urandom | base64)
printf 'newbie:%s\n' "$password" | in_root chpasswd
printf '%s\n' "$password" >"$root/home/newbie/.password"
printf '#!/bin/sh\ncat "$HOME/.password"\n' >"$root/home/newbie/askpass"
chmod 700 "$root/home/newbie/askpass"; chmod 600 "$root/home/newbie/.password"
in_root chown newbie:newbie /home/newbie/.password /home/newbie/askpass

branch=$(git -C "$src" rev-parse --abbrev-ref HEAD)
for home in /home/newbie /root; do
  git clone -q --no-local --branch "$branch" "$src" "$root$home/quillomar"
done
in_root chown -R newbie:newbie /home/newbie/quillomar
say "cloned $branch at $(git -C "$root/root/quillomar" rev-parse --short HEAD)"

# What a run leaves in the new system's temporary folders.
tmp_listing() { (cd "$root" && find tmp var/tmp dev/shm -mindepth 1 -maxdepth 1 2>/dev/null | sort); }
check_tmp() {
  local left
  left=$(comm -13 <(printf '%s\n' "$1") <(tmp_listing))
  if [ -n "$left" ]; then
    echo "check-fresh-debian: FAILED: $2 left these behind:" >&2
    printf '  %s\n' $left >&2
    exit 1
  fi
  say "$2 left nothing in /tmp, /var/tmp or /dev/shm"
}

# A display for the app, from this machine: the chroot reaches it through its abstract socket.
source "$src/tests/support/xvfb.sh"

# `./dev run` as WHO (root or user) until the app's window is up, then asks it to quit.
try_run() {
  local who=$1 home=$2 runner=$3 before
  before=$(tmp_listing)
  start_xvfb "$work" 1600x1000x24 || exit 1
  local display=$xvfb_display
  xauth -q -f "$root$home/.Xauthority" add "$display" . "$xvfb_cookie" 2>/dev/null
  [ "$who" = root ] || in_root chown newbie:newbie "$home/.Xauthority"
  # The app opens a loopback address where nothing answers: no traffic leaves this machine.
  say "./dev run as $who (log: $work/run-$who.log)"
  $runner env DISPLAY="$display" XAUTHORITY="$home/.Xauthority" QUILLOMAR_URL=http://127.0.0.1:9/ \
    bash -c "cd $home/quillomar && ./dev run" >"$work/run-$who.log" 2>&1 &
  run=$!
  local window="" started=$SECONDS
  while [ -z "$window" ]; do
    if ! kill -0 "$run" 2>/dev/null; then
      wait "$run" && code=0 || code=$?
      run=""
      echo "check-fresh-debian: FAILED: ./dev run as $who ended ($code) before a window came up" >&2
      tail -n 30 "$work/run-$who.log" >&2
      exit 1
    fi
    if [ $((SECONDS - started)) -gt 5400 ]; then
      echo "check-fresh-debian: FAILED: no window after 90 minutes" >&2
      exit 1
    fi
    sleep 5
    window=$(DISPLAY="$display" XAUTHORITY="$work/Xauthority" xdotool search --onlyvisible --name '^Quillomar$' 2>/dev/null | head -n 1 || true)
  done
  say "./dev run as $who: the app's window is up after $((SECONDS - started)) s (window $window)"
  sleep 3
  if command -v import >/dev/null; then
    DISPLAY="$display" XAUTHORITY="$work/Xauthority" import -window root "$work/run-$who.png" || true
  fi
  local pid
  pid=$(DISPLAY="$display" XAUTHORITY="$work/Xauthority" xdotool getwindowpid "$window")
  if [ "$(readlink "/proc/$pid/root")" != "$root" ]; then
    echo "check-fresh-debian: FAILED: the window does not belong to the chroot's app" >&2
    exit 1
  fi
  kill -TERM "$pid"
  wait "$run" && code=0 || code=$?
  run=""
  say "./dev run as $who ended with $code after the app was asked to quit"
  if [ "$code" -ne 0 ]; then
    echo "check-fresh-debian: FAILED: the app did not quit cleanly" >&2
    exit 1
  fi
  kill "$xvfb_pid"; wait "$xvfb_pid" 2>/dev/null || true; xvfb_pid=""
  check_tmp "$before" "./dev run as $who"
}

try_test() {
  local who=$1 home=$2 runner=$3 before started=$SECONDS
  before=$(tmp_listing)
  say "./dev test as $who (log: $work/test-$who.log)"
  if $runner bash -c "cd $home/quillomar && ./dev test" >"$work/test-$who.log" 2>&1; then
    say "./dev test as $who PASSED in $((SECONDS - started)) s: $(grep -E 'tests passed' "$work/test-$who.log" | tail -n 1)"
  else
    echo "check-fresh-debian: FAILED: ./dev test as $who" >&2
    grep -E 'tests passed|\(Failed\)|\(Timeout\)|Error|install-deps' "$work/test-$who.log" | tail -n 30 >&2
    exit 1
  fi
  check_tmp "$before" "./dev test as $who"
}

# The ordinary user comes first: the packages are still missing, so sudo installs them.
try_test newbie /home/newbie as_user
try_run newbie /home/newbie as_user
# Root starts with `./dev run`: the time to the first window of a build from nothing.
try_run root /root in_root
try_test root /root in_root
say "PASSED"
exit 0
}
