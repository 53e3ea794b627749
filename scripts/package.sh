#!/usr/bin/env bash
# Makes an update package: the installed bundle packed as a .tar.gz whose one top-level folder
# is "quillomar", its minisign signature and a latest.json manifest that offers it.
#
#   scripts/package.sh --key SECRET_KEY --base-url URL --out DIR
#                      [--build DIR | --bundle DIR] [--notes TEXT] [--legacy]
#
#   --key       minisign secret key that signs the package (the build's public key must match)
#   --base-url  address the package will be served under; the manifest's url is URL/<file>
#   --out       folder for quillomar-<version>-linux-<arch>.tar.gz, its .minisig and latest.json
#               (<arch>: x86_64 or aarch64, the processor the bundle's program is built for)
#   --build     build folder to install the bundle from (default: build); the component
#               "bundle" is installed stripped into a temporary prefix
#   --bundle    pack this bundle folder as it is instead
#   --notes     release notes (start them with "[major]" to mark a major release)
#   --legacy    sign in minisign's legacy form (the whole file, not a hash of it)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
key="" base_url="" out="" build="$root/build" bundle="" notes="" legacy=()
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key="$2"; shift 2 ;;
    --base-url) base_url="${2%/}"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --build) build="$2"; shift 2 ;;
    --bundle) bundle="$2"; shift 2 ;;
    --notes) notes="$2"; shift 2 ;;
    --legacy) legacy=(-l); shift ;;
    *) echo "package.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$key" ] || [ -z "$base_url" ] || [ -z "$out" ]; then
  echo "usage: package.sh --key SECRET_KEY --base-url URL --out DIR [--build DIR | --bundle DIR] [--notes TEXT] [--legacy]" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$bundle" ]; then
  cmake --install "$build" --component bundle --prefix "$work/prefix" --strip >/dev/null
  bundle="$work/prefix/quillomar"
fi
marker="$bundle/quillomar-bundle.json"
if [ ! -f "$marker" ] || [ ! -x "$bundle/bin/quillomar" ]; then
  echo "package.sh: $bundle is not a bundle (quillomar-bundle.json and bin/quillomar expected)" >&2
  exit 1
fi
version=$(sed -n 's/.*"version"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' "$marker")
if [ -z "$version" ]; then
  echo "package.sh: no version in $marker" >&2
  exit 1
fi

# The processor the bundle's program is built for, from its ELF header (64-bit, little-endian);
# a program that is no ELF file (a script) runs on this machine's processor. Packages are made
# only for the two processors the updater installs for.
header=""
if [ -f "$bundle/bin/quillomar" ]; then header=$(od -An -tx1 -N20 "$bundle/bin/quillomar" | tr -d ' \n'); fi
if [ "${header:0:8}" = 7f454c46 ]; then
  case "${header:8:4}:${header:36:4}" in
    0201:3e00) arch=x86_64 ;;
    0201:b700) arch=aarch64 ;;
    *) arch="" ;;
  esac
else
  case "$(uname -m)" in
    x86_64|amd64) arch=x86_64 ;;
    aarch64|arm64) arch=aarch64 ;;
    *) arch="" ;;
  esac
fi
if [ -z "$arch" ]; then
  echo "package.sh: updates are only made for x86_64 and aarch64 programs" >&2
  exit 1
fi
platform="linux-$arch"

# JSON string literal of a text.
json_string() {
  local s=$1
  s=${s//\\/\\\\}; s=${s//\"/\\\"}; s=${s//$'\n'/\\n}; s=${s//$'\r'/\\r}; s=${s//$'\t'/\\t}
  printf '"%s"' "$s"
}

mkdir -p "$out"
name="quillomar-$version-$platform.tar.gz"
# The top-level folder is always "quillomar", whatever the bundle folder is called here.
mkdir "$work/pack"
cp -a "$bundle" "$work/pack/quillomar"
tar -C "$work/pack" --owner=0 --group=0 --numeric-owner -czf "$out/$name" quillomar
rm -f "$out/$name.minisig"
minisign -S "${legacy[@]}" -s "$key" -m "$out/$name" -x "$out/$name.minisig" \
  -t "quillomar $version $platform" >/dev/null

{
  printf '{"version":%s,' "$(json_string "$version")"
  if [ -n "$notes" ]; then printf '"notes":%s,' "$(json_string "$notes")"; fi
  printf '"pub_date":"%s",' "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  printf '"platforms":{"%s":{"url":%s,"signature":%s}}}\n' \
    "$platform" "$(json_string "$base_url/$name")" "$(json_string "$(base64 -w0 "$out/$name.minisig")")"
} > "$out/latest.json"
echo "$out/$name"
