#!/bin/sh
# Runs a test program as the unprivileged user "nobody", with a fresh home folder under the
# given base folder (outside /tmp, so that the sandbox shows it read-only rather than hiding it).
#   as-nobody.sh BASE PROGRAM [ARGUMENT...]
set -eu
base=$1
shift
if [ "$(id -u)" -ne 0 ]; then
  exec "$@"
fi
home=$(mktemp -d "$base/qm-nobody-home-XXXXXX")
chown nobody:nogroup "$home"
trap 'rm -rf "$home"' EXIT
setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all \
  env HOME="$home" QM_TEST_OUTSIDE_DIR="$home" XDG_RUNTIME_DIR= "$@"
