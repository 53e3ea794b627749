#!/usr/bin/env bash
# Runs a command with a virtual display of its own, a private session bus and a fresh
# HOME/XDG tree, all gone afterwards. Xvfb picks a free display number itself and says when
# it accepts clients, so parallel runs never share or reuse a display.
# Usage: with-display.sh COMMAND [ARGS...]
set -euo pipefail

# Listing the tests of a program needs no display.
for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then exec "$@"; fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/qm-display.XXXXXX")
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 143' INT TERM HUP

# Only clients with this run's cookie may use the display. The server takes every cookie in
# its file whatever the display number.
cookie=$(mcookie)
xauth -q -f "$tmp/server-auth" add :0 . "$cookie" 2>/dev/null
mkfifo "$tmp/displayfd"
Xvfb -displayfd 3 -auth "$tmp/server-auth" -nolisten tcp -screen 0 1920x1200x24 \
  3>"$tmp/displayfd" </dev/null >"$tmp/xvfb.log" 2>&1 &
xvfb=$!
# Xvfb writes its display number once it is ready; end of file means it has died.
if ! read -r -t 60 number <"$tmp/displayfd" || [ -z "$number" ]; then
  echo "with-display: Xvfb did not start:" >&2
  tail -n 20 "$tmp/xvfb.log" >&2 || true
  exit 1
fi
export DISPLAY=":$number" XAUTHORITY="$tmp/Xauthority"
xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie" 2>/dev/null

export HOME="$tmp/home"
export XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/runtime"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
# No accessibility bus: it only adds noise and start-up time here.
export NO_AT_BRIDGE=1
# Not exec: the clean-up above must still run when the command ends.
status=0
dbus-run-session -- "$@" || status=$?
exit "$status"
