#!/usr/bin/env bash
# Runs a command with a virtual display of its own (see xvfb.sh), a private session bus and a
# fresh HOME/XDG tree, all gone afterwards.
# Usage: with-display.sh COMMAND [ARGS...]
set -euo pipefail

# Listing the tests of a program needs no display.
for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then exec "$@"; fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qm-display.XXXXXX")
xvfb_pid=""
session=""
cleanup() {
  # What is left of the session's process group: services the bus started on demand outlive
  # it and would hold the command's output open.
  if [ -n "$session" ]; then kill -TERM -- "-$session" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' INT TERM HUP

# shellcheck source=xvfb.sh
source "$(dirname "$0")/xvfb.sh"
start_xvfb "$tmp" || { echo "with-display: no display" >&2; exit 1; }
export DISPLAY="$xvfb_display" XAUTHORITY="$tmp/Xauthority"

export HOME="$tmp/home"
export XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/runtime"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# Temporary files of the command, and of helper processes that outlive it, go with the rest.
export TMPDIR="$tmp/tmp"
mkdir -p "$TMPDIR"
unset DBUS_SESSION_BUS_ADDRESS
# No accessibility bus: it only adds noise and start-up time here.
export NO_AT_BRIDGE=1
# Not exec: the clean-up above must still run when the command ends. The session gets a
# process group of its own, for the clean-up.
status=0
exec 3<&0
setsid -w dbus-run-session -- "$@" <&3 3<&- &
session=$!
wait "$session" || status=$?
exit "$status"
