#!/usr/bin/env bash
# Runs a command with a virtual display, a private session bus and a fresh HOME/XDG tree,
# so that test discovery and every test run see a clean desktop of their own.
set -euo pipefail
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qm-display.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home"
export XDG_CONFIG_HOME="$tmp/config" XDG_DATA_HOME="$tmp/data" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/runtime"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# No accessibility bus: it only adds noise and start-up time here.
export NO_AT_BRIDGE=1
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1200x24" "$@"
