#!/usr/bin/env bash
# Picture overlay benchmarks, each beside what a user would run instead, in
# paired runs (every tool once per round, the rounds one after another):
#  1. open to shown of a 12-megapixel and a 48-megapixel JPEG (decode, redraw,
#     hand-back, the first frame) with peak memory and the main thread's
#     longest turn, beside djpeg decoding the same file, vipsthumbnail making
#     a 1920x1080 view of it and ImageMagick's convert doing the same (wall
#     time, peak memory); with an earlier build beside it when one is given;
#  2. the cost of a 1920x1080 frame with the picture, its mask and the
#     critters.
# Each figure is min / median over the rounds; the load average is printed
# before and after.
# Usage: bench/picture/run.sh [build folder] [earlier build folder]
#        (default: build; RUNS=5 rounds)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
EARLIER=${2:-}
RUNS=${RUNS:-5}
cmake --build "$BUILD" --target bench_picture >/dev/null
WORK=$(mktemp -d /tmp/hm-picture-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT

timed() {  # command... -> "wall_ms peak_mb" of the command (the wall time to the microsecond)
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$WORK/time" "$@" >"$WORK/out" 2>&1
  t1=$(date +%s%N)
  awk -v ns=$((t1 - t0)) '{printf "%.1f %.0f\n", ns / 1e6, $1 / 1024}' "$WORK/time"
}
ours() {  # bench binary, file -> "open_to_shown_ms peak_mb longest_turn_ms"
  "$1" open "$2" | sed -E 's/.*open to shown ([0-9.]+) ms.*while decoding ([0-9.]+) ms; peak ([0-9]+) MB.*/\1 \3 \2/'
}
stats() {  # column of numbers on stdin -> "min / median"
  sort -g | awk '{v[NR] = $1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                                   printf "%.2f / %.2f", v[1], m}'
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg); $RUNS rounds"
for size in 4000x3000 8000x6000; do
  file="$WORK/photo-$size.jpg"
  ffmpeg -v error -f lavfi -i "testsrc2=s=$size,noise=alls=12:allf=t" -frames:v 1 -q:v 2 "$file"
  : >"$WORK/rounds"
  for ((i = 0; i < RUNS; i++)); do
    o=$(ours "$BUILD/bin/bench_picture" "$file")
    e="- - -"
    [ -n "$EARLIER" ] && e=$(ours "$EARLIER/bin/bench_picture" "$file")
    d=$(timed djpeg -outfile /dev/null "$file")
    v=$(timed vipsthumbnail "$file" -s 1920x1080 -o "$WORK/v.jpg")
    c=$(timed convert "$file" -resize 1920x1080 "$WORK/c.ppm")
    echo "$o $e $d $v $c" >>"$WORK/rounds"
  done
  # Columns: ours (ms, MB, turn), earlier (ms, MB, turn), djpeg, vips, convert (ms, MB).
  col() { awk -v c="$1" '{print $c}' "$WORK/rounds" | stats; }
  ratio() { awk -v a="$1" -v b="$2" '{print $a / $b}' "$WORK/rounds" | stats; }
  echo "== $size JPEG ($(du -k "$file" | cut -f1) KB), min / median of $RUNS rounds =="
  echo "  picture overlay, open to shown  $(col 1) ms, peak $(col 2) MB, longest main-thread turn $(col 3) ms"
  [ -n "$EARLIER" ] &&
    echo "  earlier build, open to shown    $(col 4) ms, peak $(col 5) MB, longest main-thread turn $(col 6) ms"
  echo "  djpeg to /dev/null              $(col 7) ms, peak $(col 8) MB"
  echo "  vipsthumbnail to 1920x1080      $(col 9) ms, peak $(col 10) MB"
  echo "  convert -resize 1920x1080       $(col 11) ms, peak $(col 12) MB"
  echo "  open to shown / djpeg (paired)  $(ratio 1 7)"
  [ -n "$EARLIER" ] && echo "  earlier / djpeg (paired)        $(ratio 4 7)"
  echo "  open to shown / vipsthumbnail   $(ratio 1 9)"
done
tiny="$WORK/tiny.jpg"
ffmpeg -v error -f lavfi -i "color=red:s=64x48" -frames:v 1 "$tiny"
echo "  (the process itself, a 64x48 picture: peak $(ours "$BUILD/bin/bench_picture" "$tiny" | cut -d' ' -f2) MB)"
echo "== frame cost =="
"$BUILD/bin/bench_picture" render "$WORK/photo-4000x3000.jpg" | sed 's/^/  12 MP picture: /'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
