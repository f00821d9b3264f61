#!/usr/bin/env bash
# Picture overlay benchmarks, each beside what a user would run instead:
#  1. open to shown of a 12-megapixel and a 48-megapixel JPEG (decode, redraw,
#     upload) with peak memory and the main thread's longest stall, beside
#     djpeg decoding the same file, vipsthumbnail making a 1920x1080 view of
#     it, and ImageMagick's convert doing the same (wall time, peak memory);
#  2. the cost of a 1920x1080 frame with the picture, its mask and the
#     critters.
# Usage: bench/picture/run.sh [build folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
cmake --build "$BUILD" --target bench_picture >/dev/null
BENCH="$BUILD/bin/bench_picture"
WORK=$(mktemp -d /tmp/hm-picture-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT

measure() {  # label command... -> wall time and peak memory of the command
  local label=$1
  shift
  /usr/bin/time -f "%e %M" -o "$WORK/time" "$@" >/dev/null 2>&1
  read -r secs kb <"$WORK/time"
  printf '  %-34s %8.1f ms  peak %5.0f MB\n' "$label" "$(awk "BEGIN{print $secs*1000}")" \
    "$(awk "BEGIN{print $kb/1024}")"
}

for size in 4000x3000 8000x6000; do
  file="$WORK/photo-$size.jpg"
  ffmpeg -v error -f lavfi -i "testsrc2=s=$size,noise=alls=12:allf=t" -frames:v 1 -q:v 2 "$file"
  echo "== $size JPEG ($(du -k "$file" | cut -f1) KB) =="
  echo "  picture overlay: $("$BENCH" open "$file")"
  measure "picture overlay, whole process" "$BENCH" open "$file"
  measure "djpeg to /dev/null" djpeg -outfile /dev/null "$file"
  measure "vipsthumbnail to 1920x1080" vipsthumbnail "$file" -s 1920x1080 -o "$WORK/v.jpg"
  measure "convert -resize 1920x1080" convert "$file" -resize 1920x1080 "$WORK/c.ppm"
done
echo "== frame cost =="
"$BENCH" render "$WORK/photo-4000x3000.jpg" | sed 's/^/  12 MP picture: /'
