#!/bin/sh
# Runs a command inside a private D-Bus session bus with an unlocked gnome-keyring (the
# Secret Service), HOME and the XDG folders in a fresh temp folder removed afterwards.
# Usage: with-session.sh COMMAND [ARGS...]
set -u
# Listing the tests of a program needs no bus.
for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then exec "$@"; fi
done
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qm-session-XXXXXX") || exit 1
session=""
cleanup() {
  if [ -n "$session" ]; then kill -TERM -- "-$session" 2>/dev/null; fi
  # A daemon started as the bus ended may have made a session of its own and so left the
  # group, yet it holds the test's output open: it is found by this run's folder in its
  # environment.
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" = "$$" ] && continue
    if grep -qzxF "XDG_RUNTIME_DIR=$tmp/runtime" "$p/environ" 2>/dev/null; then kill -TERM "${p#/proc/}" 2>/dev/null; fi
  done
  # The keyring daemon may still be writing its files for a moment after the bus has gone.
  for _ in 1 2 3 4 5; do rm -rf "$tmp" 2>/dev/null && return; sleep 0.2; done
}
trap cleanup EXIT
trap "exit 143" INT TERM
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
       XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/runtime"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL
# The daemon makes and unlocks the "login" keyring with this password, then serves the
# Secret Service on the session bus; it ends with the bus. Its output would spoil test
# discovery, which reads the command's standard output.
# The session runs in a process group of its own: a service that the bus started on demand
# (a second keyring daemon) outlives the bus and would hold the test's output open, so the
# clean-up ends whatever is left of the group.
exec 3<&0
setsid -w dbus-run-session -- sh -c '
  printf %s test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || {
    echo "with-session: gnome-keyring-daemon failed to start" >&2; exit 1; }
  exec "$@"' with-session "$@" <&3 3<&- &
session=$!
wait "$session"
exit $?
