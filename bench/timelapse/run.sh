#!/usr/bin/env bash
# Timelapse benchmarks on snapshots of a drawn game scene (timelapse_scene:
# 1920x1080 JPEGs at quality 90, 4:2:0), each beside what a user would run
# instead, in one run, paired and repeated (min and median of REPEAT runs,
# the load average printed before and after each part):
#  1. a whole movie of 100 snapshots with HMTimelapse_EncodeJpegs against
#     ffmpeg -framerate 30 -i %03d.jpg -c:v libx264 -g 1 -bf 0 -b:v 5M -pix_fmt yuv420p:
#     wall time, processor time (user + system, all threads), peak memory,
#     bytes written against the movie's size, PSNR over RGB against the
#     snapshots, size; and ffmpeg again at the bit rate that gives our
#     movie's size, for PSNR at the same bit rate;
#  2. HMTimelapse_AppendJpeg on a 3000-frame movie against copying that
#     movie with cp plus encoding one frame (ours, and ffmpeg's), and
#     against encoding all 3001 anew; bytes written against the movie's size;
#  3. peak memory of whole movies of MEMORY_FRAMES distinct snapshots
#     (default 100 1000 3000), MEMORY_REPEAT paired runs each (default 1),
#     beside ffmpeg on the same files.
# Beside the whole movie, x264 alone, with the session's settings for the
# first frame of a key-frame-only movie (copied here from
# platform/media/compression_session.cpp), one frame at a time on x264's own
# four slice threads (which the session uses for its first frame only, and
# then bands, which also leave 8x8 intra blocks unsearched: a setting that
# ffmpeg's options cannot ask for), fed the snapshots already decoded to
# 4:2:0, so with no JPEG decoding at all.
# With a second build folder (an earlier build of the project), its
# EncodeJpegs and AppendJpeg are measured in the same pairs.
# Usage: bench/timelapse/run.sh [build folder] [earlier build folder]
#        (REPEAT=5 paired runs; MEMORY_ONLY=1 runs part 3 alone)
# The build folder defaults to build-bench, the Release build of the bench
# preset (cmake --preset bench), which this makes when it is missing.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build-bench}
BEFORE=${2:-}
REPEAT=${REPEAT:-5}
MEMORY_FRAMES=${MEMORY_FRAMES:-100 1000 3000}
MEMORY_REPEAT=${MEMORY_REPEAT:-1}
if [ "$BUILD" = build-bench ] && [ ! -d build-bench ]; then cmake --preset bench >/dev/null; fi
cmake --build "$BUILD" --target timelapse_bench timelapse_scene >/dev/null
BENCH="$BUILD/bin/timelapse_bench"
OLD=""
if [ -n "$BEFORE" ]; then OLD="$BEFORE/bin/timelapse_bench"; fi
W=1920 H=1080 FPS=30 RATE=5000000 N=100
WORK=$(mktemp -d /tmp/hm-timelapse-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT

calc() { awk "BEGIN { print $1 }"; }
stats() {  # numbers on stdin -> "min median"
  sort -n | awk '{ v[NR] = $1 } END { printf "%.3f %.3f", v[1], v[int((NR + 1) / 2)] }'
}
psnr() {  # movie -> average PSNR over RGB against the snapshots
  ffmpeg -nostats -i "$1" -framerate $FPS -i "$WORK/src/%03d.jpg" \
    -lavfi "[0:v]format=rgb24[a];[1:v]format=rgb24[b];[a][b]psnr" -f null - 2>&1 |
    sed -n 's/.*PSNR r:.* average:\([0-9.]*\).*/\1/p'
}
ffmpeg_encode() {  # out bitrate [snapshot folder] -> "wall processor peak-KiB"
  /usr/bin/time -f "%e %U %S %M" -o "$WORK/time" ffmpeg -v error -y -framerate $FPS \
    -i "${3:-$WORK/src}/%03d.jpg" -c:v libx264 -g 1 -bf 0 -b:v "$2" -pix_fmt yuv420p "$1"
  awk '{ printf "%.3f %.3f %d\n", $1, $2 + $3, $4 }' "$WORK/time"
}
load() { echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"; }

echo "making $N snapshots of a game scene, ${W}x${H}..."
mkdir -p "$WORK/src"
"$BUILD/bin/timelapse_scene" "$WORK/src" $N $W $H
JPEGS=()
for i in $(seq -f %03g 1 $N); do JPEGS+=("$WORK/src/$i.jpg"); done
echo "machine: $(nproc) cores, $(load)"
ffmpeg -v error -framerate $FPS -i "$WORK/src/%03d.jpg" -pix_fmt yuv420p -f rawvideo "$WORK/frames.yuv"
x264_alone() {  # -> "wall processor"
  /usr/bin/time -f "%e %U %S" -o "$WORK/time" ffmpeg -v error -f rawvideo -pix_fmt yuv420p \
    -s ${W}x${H} -r $FPS -i "$WORK/frames.yuv" -c:v libx264 -preset veryfast -threads 4 -g 1 -bf 0 \
    -b:v $RATE -forced-idr 1 -rc-lookahead 0 -x264-params \
    "force-cfr=1:sync-lookahead=0:sliced-threads=1:mbtree=0:subme=6:psy-rd=0:trellis=0:aq-mode=0:deadzone-intra=8:chroma-qp-offset=-2" \
    -f null -
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' "$WORK/time"
}

# MEMORY_ONLY=1 leaves out parts 1 and 2.
if [ -z "${MEMORY_ONLY:-}" ]; then
echo
echo "== whole movie: $N frames, ${W}x${H}, $FPS fps, $RATE bit/s, $REPEAT paired runs =="
load
: >"$WORK/ours" >"$WORK/ff" >"$WORK/old" >"$WORK/alone"
for r in $(seq $REPEAT); do
  rm -f "$WORK/ours.mp4" "$WORK/ffmpeg.mp4" "$WORK/old.mp4"
  "$BENCH" encode "$WORK/ours.mp4" $FPS $RATE $W $H "${JPEGS[@]}" >>"$WORK/ours"
  ffmpeg_encode "$WORK/ffmpeg.mp4" $RATE >>"$WORK/ff"
  x264_alone >>"$WORK/alone"
  if [ -n "$OLD" ]; then "$OLD" encode "$WORK/old.mp4" $FPS $RATE $W $H "${JPEGS[@]}" >>"$WORK/old"; fi
done
SIZE_OURS=$(stat -c %s "$WORK/ours.mp4")
SIZE_FF=$(stat -c %s "$WORK/ffmpeg.mp4")
# ffmpeg's bit rate for our movie's size: its rate control overshoots, so the
# rate is corrected by the size each try gives, until the two sizes are
# within 0.3 % of each other (at most four tries); the PSNR of the two tries
# nearest our size either side, or the last two, give ffmpeg's PSNR at our
# size exactly, by linear interpolation.
MATCHED=$(calc "int($RATE * $SIZE_OURS / $SIZE_FF)")
: >"$WORK/tries"
for try in 1 2 3 4; do
  ffmpeg_encode "$WORK/matched.mp4" $MATCHED >/dev/null
  MATCHED_MOVIE_RATE=$MATCHED
  SIZE_M=$(stat -c %s "$WORK/matched.mp4")
  echo "$SIZE_M $(psnr "$WORK/matched.mp4")" >>"$WORK/tries"
  awk -v a=$SIZE_M -v b=$SIZE_OURS 'BEGIN { d = (a - b) / b; exit !(d < 0.003 && d > -0.003) }' && break
  MATCHED=$(calc "int($MATCHED * $SIZE_OURS / $SIZE_M)")
done
PSNR_FF_AT_OURS=$(sort -n "$WORK/tries" | awk -v s=$SIZE_OURS '
  { z[NR] = $1; p[NR] = $2 }
  END {
    lo = 1; hi = NR
    for (i = 1; i <= NR; i++) if (z[i] <= s) lo = i
    for (i = NR; i >= 1; i--) if (z[i] >= s) hi = i
    if (lo == hi) { if (hi < NR) hi++; else lo-- }
    if (lo < 1 || z[hi] == z[lo]) { printf "%.3f", p[NR]; exit }
    printf "%.3f", p[lo] + (s - z[lo]) * (p[hi] - p[lo]) / (z[hi] - z[lo])
  }')
report() {  # label times-file [movie [its PSNR, when already measured]]
  read -r WMIN WMED <<<"$(cut -d' ' -f1 "$2" | stats)"
  read -r CMIN CMED <<<"$(cut -d' ' -f2 "$2" | stats)"
  printf "%-34s wall %s / %s s  processor %s / %s s" "$1" "$WMIN" "$WMED" "$CMIN" "$CMED"
  if [ -n "$(cut -d' ' -f3 "$2" | head -n 1)" ]; then
    printf "  peak %s MiB" "$(cut -d' ' -f3 "$2" | awk '{ print $1 / 1024 }' | stats | cut -d' ' -f2)"
  fi
  if [ -n "${3:-}" ]; then printf "  PSNR %s dB  %s bytes" "${4:-$(psnr "$3")}" "$(stat -c %s "$3")"; fi
  if [ -n "${3:-}" ] && [ -n "$(cut -d' ' -f4 "$2" | head -n 1)" ]; then
    printf "  written %.3fx" "$(calc "$(cut -d' ' -f4 "$2" | stats | cut -d' ' -f2) / $(stat -c %s "$3")")"
  fi
  echo
}
PSNR_OURS=$(psnr "$WORK/ours.mp4")
report "HMTimelapse_EncodeJpegs" "$WORK/ours" "$WORK/ours.mp4" "$PSNR_OURS"
report "ffmpeg -c:v libx264 (default)" "$WORK/ff" "$WORK/ffmpeg.mp4"
# The matched movie is the last try, whose PSNR is already measured.
printf "%-34s %56s PSNR %s dB  %s bytes\n" "ffmpeg at ${MATCHED_MOVIE_RATE} bit/s" "" \
  "$(tail -n 1 "$WORK/tries" | cut -d' ' -f2)" "$SIZE_M"
report "x264 alone, decoded frames" "$WORK/alone"
printf "PSNR at our movie's size: ours %s dB, ffmpeg %s dB (from %s tries), ours - ffmpeg %+.3f dB\n" \
  "$PSNR_OURS" "$PSNR_FF_AT_OURS" "$(wc -l <"$WORK/tries")" "$(calc "$PSNR_OURS - $PSNR_FF_AT_OURS")"
if [ -n "$OLD" ]; then report "EncodeJpegs of the earlier build" "$WORK/old" "$WORK/old.mp4"; fi
med() { cut -d' ' -f"$2" "$1" | stats | cut -d' ' -f2; }
printf "ours / ffmpeg, medians: wall %.2f, processor %.2f, peak memory %.2f\n" \
  "$(calc "$(med "$WORK/ours" 1) / $(med "$WORK/ff" 1)")" \
  "$(calc "$(med "$WORK/ours" 2) / $(med "$WORK/ff" 2)")" \
  "$(calc "$(med "$WORK/ours" 3) / $(med "$WORK/ff" 3)")"
paired() {  # ours-file theirs-file field -> "min median" of the run-by-run ratios
  paste -d' ' <(cut -d' ' -f"$3" "$1") <(cut -d' ' -f"$3" "$2") | awk '{ print $1 / $2 }' | stats
}
printf "ours / ffmpeg, run by run (min / median): wall %s, processor %s\n" \
  "$(paired "$WORK/ours" "$WORK/ff" 1)" "$(paired "$WORK/ours" "$WORK/ff" 2)"
load

echo
A=${APPEND_FRAMES:-3000}
echo "== append one frame to a $A-frame movie, $REPEAT paired runs =="
LIST=()
for _ in $(seq $((A / N))); do LIST+=("${JPEGS[@]}"); done
"$BENCH" encode "$WORK/movie.mp4" $FPS $RATE $W $H "${LIST[@]}" >/dev/null
if [ -n "$OLD" ]; then "$OLD" encode "$WORK/oldmovie.mp4" $FPS $RATE $W $H "${LIST[@]}" >/dev/null; fi
NEW="${JPEGS[0]}"
mkdir -p "$WORK/one"
cp "$NEW" "$WORK/one/001.jpg"
load
: >"$WORK/app" >"$WORK/oldapp" >"$WORK/cp" >"$WORK/one.t" >"$WORK/ffone"
for r in $(seq $REPEAT); do
  rm -f "$WORK/out.mp4" "$WORK/oldout.mp4" "$WORK/copy.mp4" "$WORK/one.mp4" "$WORK/ffone.mp4"
  "$BENCH" append "$WORK/movie.mp4" "$NEW" "$WORK/out.mp4" $FPS $RATE $W $H $A >>"$WORK/app"
  if [ -n "$OLD" ]; then
    "$OLD" append "$WORK/oldmovie.mp4" "$NEW" "$WORK/oldout.mp4" $FPS $RATE $W $H $A >>"$WORK/oldapp"
  fi
  T0=$(date +%s.%N); cp "$WORK/movie.mp4" "$WORK/copy.mp4"; T1=$(date +%s.%N)
  calc "$T1 - $T0" >>"$WORK/cp"
  "$BENCH" encode "$WORK/one.mp4" $FPS $RATE $W $H "$NEW" | cut -d' ' -f1 >>"$WORK/one.t"
  ffmpeg_encode "$WORK/ffone.mp4" $RATE "$WORK/one" | cut -d' ' -f1 >>"$WORK/ffone"
done
load
T_ALL=$("$BENCH" encode "$WORK/all.mp4" $FPS $RATE $W $H "${LIST[@]}" "$NEW" | cut -d' ' -f1)
printf "movie: %s bytes; output frames: %s\n" "$(stat -c %s "$WORK/movie.mp4")" \
  "$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
     -of csv=p=0 "$WORK/out.mp4")"
written() {  # times-file movie -> median bytes written / the movie's size
  calc "$(cut -d' ' -f4 "$1" | stats | cut -d' ' -f2) / $(stat -c %s "$2")"
}
printf "%-34s %s s (min / median)  written %.3fx\n" "HMTimelapse_AppendJpeg" \
  "$(cut -d' ' -f1 "$WORK/app" | stats)" "$(written "$WORK/app" "$WORK/out.mp4")"
if [ -n "$OLD" ]; then
  printf "%-34s %s s" "AppendJpeg of the earlier build" "$(cut -d' ' -f1 "$WORK/oldapp" | stats)"
  if [ -n "$(cut -d' ' -f4 "$WORK/oldapp" | head -n 1)" ]; then
    printf "  written %.3fx" "$(written "$WORK/oldapp" "$WORK/oldout.mp4")"
  fi
  echo
fi
printf "%-34s %s s\n" "cp of the movie" "$(stats <"$WORK/cp")"
printf "%-34s %s s\n" "our encode of one frame" "$(stats <"$WORK/one.t")"
printf "%-34s %s s\n" "ffmpeg encode of one frame" "$(stats <"$WORK/ffone")"
CPM=$(stats <"$WORK/cp" | cut -d' ' -f2)
printf "%-34s %.3f s\n" "encode all $((A + 1)) anew" "$T_ALL"
printf "append / (cp + one frame), medians: %.2f with our encode, %.2f with ffmpeg's\n" \
  "$(calc "$(med "$WORK/app" 1) / ($CPM + $(stats <"$WORK/one.t" | cut -d' ' -f2))")" \
  "$(calc "$(med "$WORK/app" 1) / ($CPM + $(stats <"$WORK/ffone" | cut -d' ' -f2))")"
if [ -n "$OLD" ]; then
  printf "the earlier build's, with our encode: %.2f\n" \
    "$(calc "$(med "$WORK/oldapp" 1) / ($CPM + $(stats <"$WORK/one.t" | cut -d' ' -f2))")"
fi
fi  # MEMORY_ONLY

echo
echo "== peak memory of whole movies of distinct snapshots: $MEMORY_FRAMES frames, $MEMORY_REPEAT paired run(s) each =="
MOST=$(echo $MEMORY_FRAMES | tr ' ' '\n' | sort -n | tail -n 1)
mkdir -p "$WORK/many"
"$BUILD/bin/timelapse_scene" "$WORK/many" "$MOST" $W $H
rm -f "$WORK/movie.mp4" "$WORK/oldmovie.mp4" "$WORK/all.mp4" "$WORK"/*.yuv
load
mib() {  # KiB, one a line -> "min / median" in MiB
  sort -n "$1" | awk '{ v[NR] = $1 / 1024 } END { printf "%.1f / %.1f", v[1], v[int((NR + 1) / 2)] }'
}
for n in $MEMORY_FRAMES; do
  mkdir -p "$WORK/m$n"
  for i in $(seq -f %03g 1 "$n"); do ln -s "$WORK/many/$i.jpg" "$WORK/m$n/$i.jpg"; done
  FILES=()
  for i in $(seq -f %03g 1 "$n"); do FILES+=("$WORK/m$n/$i.jpg"); done
  : >"$WORK/mem.ours" >"$WORK/mem.ff" >"$WORK/mem.old"
  for r in $(seq "$MEMORY_REPEAT"); do
    rm -f "$WORK/mem.mp4" "$WORK/memff.mp4" "$WORK/memold.mp4"
    "$BENCH" encode "$WORK/mem.mp4" $FPS $RATE $W $H "${FILES[@]}" | cut -d' ' -f3 >>"$WORK/mem.ours"
    ffmpeg_encode "$WORK/memff.mp4" $RATE "$WORK/m$n" | cut -d' ' -f3 >>"$WORK/mem.ff"
    if [ -n "$OLD" ]; then
      "$OLD" encode "$WORK/memold.mp4" $FPS $RATE $W $H "${FILES[@]}" | cut -d' ' -f3 >>"$WORK/mem.old"
    fi
  done
  printf "%6s frames: ours %s MiB, ffmpeg %s MiB, ours / ffmpeg %.2f (medians)" "$n" \
    "$(mib "$WORK/mem.ours")" "$(mib "$WORK/mem.ff")" \
    "$(calc "$(stats <"$WORK/mem.ours" | cut -d' ' -f2) / $(stats <"$WORK/mem.ff" | cut -d' ' -f2)")"
  if [ -n "$OLD" ]; then printf ", earlier build %s MiB" "$(mib "$WORK/mem.old")"; fi
  echo
  rm -rf "$WORK/m$n"
done
load
