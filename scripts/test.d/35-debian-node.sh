#!/usr/bin/env bash
# The set-up and the page build where Debian 12's own Node.js and npm are the only ones: their
# packages (and those of their dependencies this machine lacks) are unpacked, not installed,
# and laid over /usr in a mount namespace of this run, which hides any other Node.js. A copy
# of scripts/ and ui/ is set up and built there; its page must equal the tree's byte for byte.
# Needs root (mount namespace); skips cleanly otherwise.
set -euo pipefail
root=${KESTRUM_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
if [ "$(id -u)" -ne 0 ]; then
  echo "Debian Node.js set-up: skipped (needs root)"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Debian 12's nodejs (the newest bookworm version in the package lists) with npm, resolved as
# on a machine without either.
version=$(apt-cache madison nodejs | awk -F' *[|] *' '$3 ~ / bookworm/ { print $2; exit }')
[ -n "$version" ] || { echo "no Debian 12 nodejs in the package lists (apt-get update)" >&2; exit 1; }
mapfile -t resolved < <(apt-get -s -q -o Dir::State::status=/dev/null install --no-install-recommends \
  "nodejs=$version" npm | sed -n 's/^Inst \([^ ]*\) \(\[[^]]*\] \)\?(\([^ ]*\) .*/\1=\3/p')
# The packages are kept in out/debian-node, so a later run downloads only what changed; the
# files of packages no longer wanted are removed, so the cache holds one set.
cache="$root/out/debian-node"
mkdir -p "$cache" "$work/debian"
# The cached file of NAME=VERSION, when it is there.
cached() {
  local name=${1%%=*} version=${1#*=}
  local found=("$cache/${name}_${version//:/%3a}_"*.deb)
  [ -f "${found[0]}" ] && echo "${found[0]}"
}
wanted=()
missing=()
for pkg in "${resolved[@]}"; do
  name=${pkg%%=*}
  # What the machine has already stays its own; nodejs and npm are always Debian's.
  if [ "$name" = nodejs ] || [ "$name" = npm ] || ! dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'ok installed'; then
    wanted+=("$pkg")
    cached "$pkg" >/dev/null || missing+=("$pkg")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  (cd "$cache" && apt-get download -q "${missing[@]}" >"$work/download.log" 2>&1) || {
    tail -20 "$work/download.log" >&2
    echo "downloading Debian's nodejs and npm failed" >&2
    exit 1
  }
fi
debs=()
declare -A in_use=()
for pkg in "${wanted[@]}"; do
  deb=$(cached "$pkg") || { echo "no package file for $pkg in $cache" >&2; exit 1; }
  debs+=("$deb")
  in_use[$deb]=1
done
for file in "$cache"/*.deb; do
  [ -n "${in_use[$file]:-}" ] || rm -f "$file"
done
for deb in "${debs[@]}"; do
  dpkg-deb -x "$deb" "$work/debian"
done

# The copy the set-up and the build run in; the tree's page is built from the same sources.
mkdir -p "$work/tree"
tar -C "$root" --exclude=node_modules --exclude=.svelte-kit -cf - scripts ui | tar -C "$work/tree" -xf -
"$root/scripts/build-page"

unshare --mount --propagation private env PATH=/usr/bin:/bin:/usr/sbin:/sbin work="$work" \
  bash -euo pipefail -c '
  mount -t overlay overlay -o "lowerdir=$work/debian/usr:/usr" /usr
  # Another npm and its global packages (an image'"'"'s own Node.js) are hidden.
  [ ! -d /usr/lib/node_modules ] || mount -t tmpfs tmpfs /usr/lib/node_modules
  case "$(node --version)" in v18.*) ;; *) echo "node is not Debian 12'"'"'s: $(node --version)" >&2; exit 1 ;; esac
  echo "machine Node.js $(node --version), npm $(npm --version)"
  "$work/tree/scripts/setup"
  "$work/tree/scripts/page" npm run --silent build >/dev/null
'
if ! diff -r "$root/build" "$work/tree/build" >"$work/diff.txt"; then
  head -20 "$work/diff.txt" >&2
  echo "the page built with Debian's Node.js differs from the tree's" >&2
  exit 1
fi
echo "Debian Node.js set-up: the set-up and the page build passed; the page equals the tree's"
