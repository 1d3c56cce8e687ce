#!/usr/bin/env bash
# Unpacks one 1 GiB archive (deflate, mostly incompressible audio-like data) with
# extract_zip_ftp and with unzip -q, bsdtar -xf and 7zz x, in one run, and prints each
# time and our time's ratio to the fastest peer (below 1.00 means faster than all).
#   bench/unzip/run.sh [WORK-FOLDER]   (default: a folder in $TMPDIR; needs ~3 GiB free)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$(mktemp -d)}
mkdir -p "$work"
trap 'rm -rf "$work/out"' EXIT

# An optimised build of its own, without the window, and without -Werror: GCC 12 gives
# false array-bounds warnings at -O3 that are no concern of a benchmark.
build="$root/out/bench-unzip"
cmake --preset release -B "$build" -DKESTRUM_WERROR=OFF -DKESTRUM_SHELL=OFF >/dev/null
cmake --build "$build" -j3 --target zip_unzip_bench >/dev/null
ours="$build/zip_unzip_bench"

archive="$work/bench.zip"
if [ ! -f "$archive" ]; then
  echo "making $archive ..."
  mkdir -p "$work/data"
  # 16-bit samples whose high bytes keep to a small range: deflate saves a little, as
  # it does on real audio, and keeps every entry compressed.
  /usr/bin/python3 - "$work/data" <<'PY'
import os, random, sys
rnd = random.Random(1)
table = bytes((b % 48) for b in range(256))
for i in range(16):
    block = bytearray(rnd.randbytes(64 << 20))
    block[1::2] = block[1::2].translate(table)
    with open(os.path.join(sys.argv[1], "track%02d.wav" % i), "wb") as f:
        f.write(block)
PY
  (cd "$work/data" && zip -q -1 -r "$archive" .)
  rm -rf "$work/data"
fi

run() {
  local name=$1
  shift
  rm -rf "$work/out"
  mkdir -p "$work/out"
  sync
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$name $(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')"
}

# One warm-up read so that every tool finds the archive in the page cache.
cat "$archive" >/dev/null
results=$(
  run extract_zip_ftp "$ours" "$archive" "$work/out"
  run "unzip -q" unzip -q "$archive" -d "$work/out"
  run "bsdtar -xf" bsdtar -xf "$archive" -C "$work/out"
  run "7zz x" 7zz x -y "-o$work/out" "$archive"
)
echo "$results" | awk '{ t = $NF; $NF = ""; printf "%-16s %8.2f s\n", $0, t }'
echo "$results" | awk '
  /^extract_zip_ftp/ { ours = $NF; next }
  { if (best == "" || $NF < best) { best = $NF; who = $0; sub(/ [^ ]*$/, "", who) } }
  END { printf "ratio extract_zip_ftp / fastest peer (%s): %.2f\n", who, ours / best }'
