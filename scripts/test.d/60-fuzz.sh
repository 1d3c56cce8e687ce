# The fuzz targets: their own small clang-16 + libFuzzer build, each run for a bounded
# time. The ZIP target runs on a seed corpus of the ZIP fixtures and stops on a crash, a
# hang, or any file written outside its destination folder; afterwards nothing may be left
# beside its scratch folder in the private TMPDIR it runs with. The tag target runs on the
# audio fixtures, tagged copies, FLAC in Ogg and nested structures, with a small stack so
# that parsing that recurses on a file's structure overflows it early.
set -euo pipefail
root=${KESTRUM_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
seconds=${KESTRUM_FUZZ_SECONDS:-60}
# A hang is an input that never ends; a minute for one input leaves room for a loaded
# machine. Inputs that fail are kept where the run's other artifacts go.
hang=60
keep="$root/test-artifacts/fuzz"
mkdir -p "$keep"

cmake -S tests/fuzz -B out/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 >/dev/null
cmake --build out/fuzz -j3 >/dev/null

# Runs one target in its folder DIR (seeds/, corpus/, tmp/ as its TMPDIR); the layer stops
# when it fails.
fuzz() {
  local name=$1 dir=$2
  (cd "$dir" && TMPDIR="$dir/tmp" "$root/out/fuzz/${name}_fuzz" \
    -max_total_time="$seconds" -max_len=65536 -timeout=$hang -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$keep/$name-" "$dir/corpus" "$dir/seeds" 2>"$dir/fuzz.log") ||
    { tail -40 "$dir/fuzz.log"; echo "$name fuzz: FAILED"; exit 1; }
}
# What a run reports: the inputs it ran and the seeds it started from.
report() {
  local name=$1 dir=$2 runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz.log" | grep -o '[0-9]*$' || echo '?')
  echo "$name fuzz: passed, $runs inputs in ${seconds}s, $(ls "$dir/seeds" | wc -l) seeds"
}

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

fuzz zip "$work"

left=$(find "$work/tmp" -mindepth 1 -maxdepth 1 ! -name 'kestrum-zip-fuzz-*' | wc -l)
if [ "$left" -ne 0 ]; then
  find "$work/tmp" -mindepth 1 -maxdepth 1
  echo "zip fuzz: FAILED (files left outside the scratch folder)"
  exit 1
fi
report zip "$work"

tags="$work/tags"
mkdir -p "$tags/seeds" "$tags/corpus" "$tags/tmp"
cp tests/fixtures/audio/*.{mp3,flac,ogg,opus,m4a,wav} "$tags/seeds/"
/usr/bin/python3 - "$tags/seeds" <<'PY'
import json, os, struct, subprocess, sys
seeds = sys.argv[1]
spec = []
for ext in ["mp3", "flac", "ogg", "opus", "m4a", "wav"]:
    spec.append({"src": "silence." + ext, "dst": os.path.join(seeds, "tagged." + ext),
                 "albumartist": "A", "artist": "T", "album": "Y", "picture": 200})
for kind in ["apev2", "id3v1"]:
    spec.append({"src": "silence.mp3", "dst": os.path.join(seeds, kind + ".mp3"), "artist": "T", "album": "Y", "kind": kind})
with open(os.path.join(seeds, "spec.json"), "w") as out:
    json.dump(spec, out)
subprocess.run(["/usr/bin/python3", "tests/fixtures/audio/tag.py", os.path.join(seeds, "spec.json")], check=True)
os.remove(os.path.join(seeds, "spec.json"))
# Nested structures in the target's "NEST" form (see tests/fuzz/tags_fuzz.cpp), 256 levels deep.
def nest(name, unit, offset, encoding, delta, head=b"", tail=b""):
    data = b"NEST" + bytes([len(unit) - 1, offset, encoding, delta, 1, 0, len(head)]) + head + unit + tail
    open(os.path.join(seeds, name), "wb").write(data)
nest("moov", b"\0\0\0\0moov", 0, 0, 0)
nest("chap", b"CHAP\0\0\0\0\0\0c\0" + bytes(16), 4, 1, 10, head=b"ID3\x04\0\0\0\x7f\x7f\x7f")
nest("list", b"LIST\0\0\0\0INFO", 4, 2, 8, head=b"RIFF\0\0\0\0WAVE")
# FLAC in Ogg, which no tool here writes: pages with their checksums, the mapping's first
# packet with STREAMINFO, then one metadata block per packet.
def ogg_crc(data):
    crc = 0
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = (crc << 1 ^ 0x04C11DB7 if crc & 0x80000000 else crc << 1) & 0xFFFFFFFF
    return crc
def ogg_page(packet, sequence, flags=0):
    assert len(packet) < 255 * 255
    lacing = bytes([255] * (len(packet) // 255) + [len(packet) % 255])
    page = b"OggS\0" + bytes([flags]) + bytes(8) + struct.pack("<III", 0x6B657374, sequence, 0) + bytes([len(lacing)]) + lacing + packet
    return page[:22] + struct.pack("<I", ogg_crc(page)) + page[26:]
def flac_block(kind, data, last=False):
    return bytes([kind | (0x80 if last else 0)]) + len(data).to_bytes(3, "big") + data
def vorbis_comment(*fields):
    return struct.pack("<I", 7) + b"kestrum" + struct.pack("<I", len(fields)) + b"".join(struct.pack("<I", len(f)) + f for f in fields)
streaminfo = flac_block(0, struct.pack(">HH", 4096, 4096) + bytes(6) + (48000 << 44 | 15 << 36 | 2400).to_bytes(8, "big") + bytes(16))
head = ogg_page(b"\x7fFLAC\x01\x00\x00\x02fLaC" + streaminfo, 0, 2)
head += ogg_page(flac_block(4, vorbis_comment(b"ALBUMARTIST=A", b"ARTIST=T", b"ALBUM=Y")), 1)
audio = ogg_page(b"\xff\xf8\x69\x08" + bytes(32), 3, 4)
open(os.path.join(seeds, "flac-in.ogg"), "wb").write(head + ogg_page(flac_block(1, bytes(64), True), 2) + audio)
# A flood of PADDING packets, a page each (the unit's patched field is its checksum).
nest("oggflac", ogg_page(flac_block(1, b""), 2), 22, 0, 0, head=head, tail=ogg_page(flac_block(1, b"", True), 2) + audio)
PY
# A run stops at the first crash; the stack limit applies to the target alone.
(ulimit -s 256 && fuzz tags "$tags")
report tags "$tags"
