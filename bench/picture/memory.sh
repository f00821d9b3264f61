#!/usr/bin/env bash
# Peak memory of quick opens of a picture that declares a huge size: a JPEG
# of under 2 KB whose header says 11585 x 11585 (just within the pixel
# budget; the scan runs out at once and the decoder fills the rest), opened
# once, and opened eight times 50 ms apart, each open replacing the one
# before; beside vips decoding the same file whole (vips avg) and making a
# 1920x1080 view of it (vipsthumbnail), all in one run.
# Usage: bench/picture/memory.sh [build folder] [earlier build folder]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
EARLIER=${2:-}
cmake --build "$BUILD" --target bench_picture >/dev/null
WORK=$(mktemp -d /tmp/hm-picture-memory-XXXXXX)
trap 'rm -rf "$WORK"' EXIT

# A small baseline JPEG, its frame header made to declare 11585 x 11585.
ffmpeg -v error -f lavfi -i "testsrc2=s=64x48" -frames:v 1 -q:v 4 "$WORK/small.jpg"
python3 - "$WORK/small.jpg" "$WORK/huge.jpg" <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
at = 2
while at + 4 <= len(data):
    marker, length = data[at + 1], int.from_bytes(data[at + 2:at + 4], 'big')
    if marker in (0xC0, 0xC1, 0xC2):
        data[at + 5:at + 9] = (11585).to_bytes(2, 'big') * 2
        break
    at += 2 + length
open(sys.argv[2], 'wb').write(data)
PY
file="$WORK/huge.jpg"
echo "load average $(cut -d' ' -f1-3 /proc/loadavg); the file: $(stat -c %s "$file") bytes, $(identify -format '%wx%h' "$file" 2>/dev/null || echo 11585x11585)"
peak() {  # command... -> "peak MB (wall ms)"
  /usr/bin/time -f "%M %e" -o "$WORK/time" "$@" >"$WORK/out" 2>&1 || true
  awk '{printf "peak %5.0f MB  (%.0f ms)", $1 / 1024, $2 * 1000}' "$WORK/time"
}
for b in "$BUILD" $EARLIER; do
  echo "== $b =="
  echo "  one open                      $(peak "$b/bin/bench_picture" open "$file")  $(cat "$WORK/out" | sed -E 's/.*(open to shown [0-9.]+ ms).*/\1/')"
  if { "$b/bin/bench_picture" 2>&1 || true; } | grep -q opens; then
    echo "  eight opens 50 ms apart       $(peak "$b/bin/bench_picture" opens "$file" 8 50)  $(cat "$WORK/out")"
  else
    echo "  (eight opens need a build whose bench_picture has 'opens')"
  fi
done
echo "  vips avg (decodes every pixel) $(peak vips avg "$file")"
echo "  vipsthumbnail to 1920x1080     $(peak vipsthumbnail "$file" -s 1920x1080 -o "$WORK/t.jpg")"
