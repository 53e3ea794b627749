# Sourced by bash scripts that need a virtual display of their own.
# start_xvfb DIR [SIZE]: starts Xvfb with a fresh cookie, its files in DIR. Xvfb picks a free
# display number itself and writes it once it accepts clients, so parallel runs never share
# or reuse a display. Sets xvfb_pid, xvfb_display (":N") and xvfb_cookie; DIR/Xauthority lets
# clients in. Returns 1 with Xvfb's last words when it does not start.
start_xvfb() {
  local dir=$1 size=${2:-1920x1200x24}
  xvfb_cookie=$(mcookie)
  # The server takes every cookie in its file whatever the display number.
  xauth -q -f "$dir/server-auth" add :0 . "$xvfb_cookie" 2>/dev/null
  rm -f "$dir/displayfd"
  mkfifo "$dir/displayfd"
  Xvfb -displayfd 3 -auth "$dir/server-auth" -nolisten tcp -screen 0 "$size" \
    3>"$dir/displayfd" </dev/null >"$dir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  local number=""
  # End of file before a number means Xvfb has died.
  if ! read -r -t 60 number <"$dir/displayfd" || [ -z "$number" ]; then
    echo "Xvfb did not start:" >&2
    tail -n 20 "$dir/xvfb.log" >&2 || true
    return 1
  fi
  xvfb_display=":$number"
  xauth -q -f "$dir/Xauthority" add "$xvfb_display" . "$xvfb_cookie" 2>/dev/null
}
