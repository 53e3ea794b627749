#!/usr/bin/env bash
# Registers the built program for the current user: a desktop entry that opens quillomar://
# links with it (they reach a running instance as deep links).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The program to register: the argument, else the build of `make run`.
exec_path=$(realpath "${1:-$root/build/quillomar}")
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
entry="$apps/app.quillomar.client.desktop"
# Quote the path as the desktop entry format wants it.
quoted="\"$(printf '%s' "$exec_path" | sed 's/[\\"`$]/\\\\&/g')\""
sed -e "s|@EXEC@|$quoted|" -e "s|@ICON@|$root/config/icons/icon.png|" \
  "$root/config/linux/app.quillomar.client.desktop.in" > "$entry.tmp"
mv "$entry.tmp" "$entry"
# Links come over the session bus (DBusActivatable): the bus starts the app from this file.
services="${XDG_DATA_HOME:-$HOME/.local/share}/dbus-1/services"
mkdir -p "$services"
sed -e "s|@EXEC@|$quoted|" "$root/config/linux/app.quillomar.client.service.in" > "$services/app.quillomar.client.service"
if command -v update-desktop-database >/dev/null 2>&1; then update-desktop-database "$apps" >/dev/null 2>&1 || true; fi
if command -v xdg-mime >/dev/null 2>&1; then xdg-mime default app.quillomar.client.desktop x-scheme-handler/quillomar || true; fi
echo "install-desktop-entry: $entry"
