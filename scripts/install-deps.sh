#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Quillomar needs.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  # toolchain and build
  g++ cmake ninja-build make pkg-config
  clang-format                # the layout check run with the tests
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nodejs                      # page-script tests and URL test oracle; Debian's own (18.x)
  # desktop framework: GTK 3 and WebKitGTK 4.1
  libgtk-3-dev libwebkit2gtk-4.1-dev libgdk-pixbuf-2.0-dev
  # core libraries
  libcurl4-openssl-dev        # HTTP client
  libfmt-dev                  # text formatting (g++ 12 has no <format>)
  nlohmann-json3-dev          # JSON
  libtomlplusplus-dev         # TOML (local agent configurations)
  libssl-dev                  # SHA-256, CSPRNG, test certificates
  libbrotli-dev               # compressed embedded pages
  libidn2-dev                 # IDNA host names in URLs
  libsecret-1-dev             # device registration in the Secret Service
  libnotify-dev               # desktop notifications
  libcpp-httplib-dev          # fake service in tests, loopback media server
  libarchive-dev              # unpacking update packages
  ca-certificates             # system root authorities for HTTPS
  # running under a display in tests: X server and its cookie, session bus (dbus-run-session),
  # keyring and secret-tool, window manager
  xvfb xauth dbus gnome-keyring libsecret-tools openbox
  libglib2.0-bin              # gdbus: menu actions over the session bus in tests
  # local tools of the agent and their helpers
  bubblewrap                  # command sandbox
  zsh                         # the shell that sandboxed commands run in
  pandoc                      # document to text
  catdoc                      # old Word (.doc) documents to text: pandoc has no reader for them
  minisign                    # update signatures
  # thumbnails
  libgdk-pixbuf2.0-bin ffmpegthumbnailer poppler-utils
  # desktop integration: the quillomar:// link handler
  xdg-utils desktop-file-utils
  # end-to-end tests: screenshots (import), window control (xdotool), window icons (xprop)
  imagemagick xdotool x11-utils
  curl                        # upload benchmark baseline
  unzip python3               # read packed skill archives back in tests
  # media playback in the web view
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  gstreamer1.0-tools          # makes the test video clip
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: Quillomar needs these Debian packages to build, run and test it:"
echo "  ${missing[*]}" | fold -s -w 100 | sed '2,$s/^/  /'
admin_hint() {
  echo "install-deps: ask an administrator of this computer to run, as root:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  echo "install-deps: then run this command again." >&2
}

# Installing packages needs administrator rights: root, or sudo for anyone else.
SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: installing them needs administrator rights, and sudo is not installed." >&2
    admin_hint
    exit 1
  fi
  echo "install-deps: installing them needs administrator rights: sudo may ask for your password."
  # Without a terminal, sudo can ask through the SUDO_ASKPASS program when one is named.
  SUDO=(sudo)
  if ! [ -t 0 ] && [ -n "${SUDO_ASKPASS:-}" ]; then SUDO=(sudo -A); fi
  if ! "${SUDO[@]}" -v; then
    echo "install-deps: sudo did not give administrator rights to $(id -un)." >&2
    admin_hint
    exit 1
  fi
fi
if ! "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq ||
   ! "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
  echo "install-deps: installing the packages failed (see apt-get's message above)." >&2
  exit 1
fi
