#!/usr/bin/env bash
# Unpacking a 1 GiB archive (16 files of mostly incompressible audio-like data), Deflate
# against bsdtar -xf and Deflate64 against 7zz x, in one run:
#   extraction: extract_zip_ftp into an empty folder, against the peer's extraction;
#   preview:    the ftp_zip_release_preview command (unpacking, structure, tags, removal),
#               against the peer's extraction followed by rm -rf.
# Three interleaved rounds; prints each median and the ratio peer time / ours (goal >= 1.00).
#   bench/unzip/run.sh [WORK-FOLDER]   (default: a folder in $TMPDIR; needs ~4 GiB free)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=${1:-$(mktemp -d)}
rounds=${KESTRUM_BENCH_ROUNDS:-3}
mkdir -p "$work"
trap 'rm -rf "$work/out" "$work/tmp"' EXIT

# An optimised build of its own, without the window, and without -Werror: GCC 12 gives
# false array-bounds warnings at -O3 that are no concern of a benchmark.
build="$root/out/bench-unzip"
cmake --preset release -B "$build" -DKESTRUM_WERROR=OFF -DKESTRUM_SHELL=OFF >/dev/null
cmake --build "$build" -j3 --target zip_unzip_bench kestrum-command >/dev/null
extract="$build/zip_unzip_bench"
command="$build/kestrum-command"

if [ ! -f "$work/deflate.zip" ] || [ ! -f "$work/deflate64.zip" ]; then
  echo "making the archives in $work ..."
  rm -rf "$work/data"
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
  rm -f "$work/deflate.zip" "$work/deflate64.zip"
  (cd "$work/data" && zip -q -1 -r "$work/deflate.zip" .)
  (cd "$work/data" && 7zz a -tzip -mm=Deflate64 -mx=1 "$work/deflate64.zip" . >/dev/null)
  rm -rf "$work/data"
fi

# Prints the seconds that the command takes, started in an empty output folder.
timed() {
  rm -rf "$work/out" "$work/tmp"
  mkdir -p "$work/out" "$work/tmp"
  sync
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}

ours_extract() { "$extract" "$1" "$work/out"; }
ours_preview() {
  local answer
  answer=$(TMPDIR="$work/tmp" "$command" ftp_zip_release_preview "{\"zipPath\":\"$1\"}" 2>/dev/null)
  case $answer in ok*) ;; *) echo "preview failed: $answer" >&2; return 1 ;; esac
  [ -z "$(ls -A "$work/tmp")" ] || { echo "preview left its temporary folder" >&2; return 1; }
}
peer_extract() {
  case $1 in
    *deflate.zip) bsdtar -xf "$1" -C "$work/out" ;;
    *) 7zz x -y "-o$work/out" "$1" ;;
  esac
}
peer_preview() { peer_extract "$1" && rm -rf "$work/out"; }

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

results=$(mktemp)
# One warm-up read so that every tool finds the archives in the page cache.
cat "$work/deflate.zip" "$work/deflate64.zip" >/dev/null
for round in $(seq "$rounds"); do
  for method in deflate deflate64; do
    archive="$work/$method.zip"
    for what in extract preview; do
      echo "$method $what ours $(timed "ours_$what" "$archive")" >>"$results"
      echo "$method $what peer $(timed "peer_$what" "$archive")" >>"$results"
    done
  done
done

for method in deflate deflate64; do
  peer=$([ $method = deflate ] && echo "bsdtar -xf" || echo "7zz x")
  for what in extract preview; do
    ours=$(awk -v m=$method -v w=$what '$1 == m && $2 == w && $3 == "ours" { print $4 }' "$results" | median)
    theirs=$(awk -v m=$method -v w=$what '$1 == m && $2 == w && $3 == "peer" { print $4 }' "$results" | median)
    awk -v m=$method -v w=$what -v p="$peer" -v o="$ours" -v t="$theirs" -v n="$rounds" 'BEGIN {
      printf "%-9s %-7s ours %6.2f s   %-10s %6.2f s   ratio %.2f (median of %d)\n", m, w, o, p, t, t / o, n }'
  done
done
rm -f "$results"
