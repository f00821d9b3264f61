#!/usr/bin/env bash
# Peak memory of HMTimelapse_EncodeJpegs on JPEGs whose few hundred bytes
# declare huge sizes, beside djpeg (libjpeg-turbo's own decoder) on the same
# files. The budgeted frame is 2^27 pixels of 4 bytes (512 MiB); a call must
# stay under 4 times that. Each run is one process under /usr/bin/time -v.
# Usage: bench/timelapse/memory.sh [build folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
cmake --build "$BUILD" --target timelapse_bench fuzz_make_seeds >/dev/null
WORK=$(mktemp -d /tmp/hm-timelapse-memory-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
"$BUILD/bin/fuzz_make_seeds" "$WORK/corpus" "$WORK/regressions" >/dev/null

# A JPEG's frame header rewritten to declare width x height.
declare_size() {  # in out width height
  python3 - "$@" <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
w, h = int(sys.argv[3]), int(sys.argv[4])
i = 2
while i + 9 < len(data):
    marker, length = data[i + 1], (data[i + 2] << 8) | data[i + 3]
    if 0xC0 <= marker <= 0xC2:
        data[i + 5:i + 9] = bytes([h >> 8, h & 255, w >> 8, w & 255])
        break
    i += 2 + length
open(sys.argv[2], 'wb').write(data)
PY
}
R="$WORK/regressions/image_decode"
declare_size "$WORK/corpus/image_decode/baseline.jpg" "$WORK/budget-16384x8192.jpg" 16384 8192
declare_size "$WORK/corpus/image_decode/progressive.jpg" "$WORK/progressive-16384x8192.jpg" 16384 8192
FILES=("$R/header-65500x65500.jpg" "$R/progressive-header-30000x30000.jpg"
       "$R/baseline-12000x12000.jpg" "$WORK/budget-16384x8192.jpg" "$WORK/progressive-16384x8192.jpg")

peak() {  # command... -> "<max RSS in MiB> <exit status>"
  local status=0
  /usr/bin/time -v -o "$WORK/time.txt" "$@" >/dev/null 2>&1 || status=$?
  local kb
  kb=$(sed -n 's/.*Maximum resident set size (kbytes): \([0-9]*\).*/\1/p' "$WORK/time.txt")
  echo "$((kb / 1024)) $status"
}

printf "%-38s %8s %12s %8s %14s\n" file bytes "ours MiB" result "djpeg MiB"
for f in "${FILES[@]}"; do
  read -r ours _ < <(peak "$BUILD/bin/timelapse_bench" encode "$WORK/out.mp4" 1 0 640 480 "$f")
  result=$([ -f "$WORK/out.mp4" ] && echo movie || echo refused)
  rm -f "$WORK/out.mp4"
  read -r theirs status < <(peak djpeg -outfile /dev/null "$f")
  printf "%-38s %8s %12s %8s %10s (%s)\n" "$(basename "$f")" "$(stat -c %s "$f")" "$ours" "$result" \
    "$theirs" "exit $status"
done
echo "budgeted frame: 512 MiB; limit (4 x): 2048 MiB"
