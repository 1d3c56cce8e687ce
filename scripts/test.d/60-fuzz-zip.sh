# The ZIP fuzz target: its own small clang-16 + libFuzzer build, run for a bounded time
# on a seed corpus of the ZIP fixtures. The target stops on a crash, a hang, or any file
# written outside its destination folder; afterwards nothing may be left beside its
# scratch folder in the private TMPDIR it runs with.
set -euo pipefail
root=${KESTRUM_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
seconds=${KESTRUM_FUZZ_SECONDS:-60}

cmake -S tests/fuzz -B out/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 >/dev/null
cmake --build out/fuzz -j3 >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/fixtures" "$work/seeds" "$work/corpus" "$work/tmp" "$work/small"
/usr/bin/python3 tests/fixtures/zip/make_fixtures.py "$work/fixtures"
# Small archives only: libFuzzer cuts inputs at -max_len, which would cut off the
# central directory of the large ones. Small files of every method stand in for them.
find "$work/fixtures" -name '*.zip' -size -64k -exec cp {} "$work/seeds/" \;
head -c 3000 "$work/fixtures/src/text.txt" >"$work/small/small.txt"
head -c 2000 "$work/fixtures/src/noise.bin" >"$work/small/small.bin"
for method in Copy Deflate Deflate64 BZip2 LZMA; do
  (cd "$work/small" && 7zz a -tzip -mm=$method "$work/seeds/small_$method.zip" small.txt small.bin >/dev/null)
done
(cd "$work/small" && zip -q -X -fz "$work/seeds/small_zip64.zip" small.txt && zip -q -X -P secret "$work/seeds/small_encrypted.zip" small.txt)

(cd "$work" && TMPDIR="$work/tmp" "$root/out/fuzz/zip_fuzz" \
  -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  "$work/corpus" "$work/seeds" 2>"$work/fuzz.log") || { tail -40 "$work/fuzz.log"; echo "zip fuzz: FAILED"; exit 1; }

left=$(find "$work/tmp" -mindepth 1 -maxdepth 1 ! -name 'kestrum-zip-fuzz-*' | wc -l)
if [ "$left" -ne 0 ]; then
  find "$work/tmp" -mindepth 1 -maxdepth 1
  echo "zip fuzz: FAILED (files left outside the scratch folder)"
  exit 1
fi
runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/fuzz.log" | grep -o '[0-9]*$' || echo '?')
echo "zip fuzz: passed, $runs inputs in ${seconds}s, $(ls "$work/seeds" | wc -l) seeds"
