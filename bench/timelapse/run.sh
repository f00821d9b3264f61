#!/usr/bin/env bash
# Timelapse benchmarks, each beside what a user would run instead:
#  1. a whole movie from 100 JPEGs of 1920x1080 with HMTimelapse_EncodeJpegs
#     against the ffmpeg command with the same size, rate and bit rate
#     (wall time, and PSNR of both movies against the source JPEGs);
#  2. HMTimelapse_AppendJpeg on a 300-frame movie against copying that movie
#     with cp plus encoding one frame, and against encoding all 301 anew.
# Usage: bench/timelapse/run.sh [build folder]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
cmake --build "$BUILD" --target timelapse_bench >/dev/null
BENCH="$BUILD/bin/timelapse_bench"
W=1920 H=1080 FPS=30 RATE=5000000 N=100
WORK=$(mktemp -d /tmp/hm-timelapse-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }
elapsed() { calc "$2 - $1"; }
psnr() {  # movie -> average PSNR over RGB against the source JPEGs
  ffmpeg -nostats -i "$1" -framerate $FPS -i "$WORK/src/%d.jpg" \
    -lavfi "[0:v]format=rgb24[a];[1:v]format=rgb24[b];[a][b]psnr" -f null - 2>&1 |
    sed -n 's/.*PSNR r:.* average:\([0-9.]*\).*/\1/p'
}

echo "making $N JPEGs of ${W}x${H}..."
mkdir -p "$WORK/src"
ffmpeg -v error -f lavfi -i "testsrc2=s=${W}x${H}:r=$FPS,noise=alls=8:allf=t" -frames:v $N \
  -q:v 2 "$WORK/src/%d.jpg"
JPEGS=()
for i in $(seq 1 $N); do JPEGS+=("$WORK/src/$i.jpg"); done

echo
echo "== whole movie: $N frames, ${W}x${H}, $FPS fps, $RATE bit/s =="
T_OURS=$("$BENCH" encode "$WORK/ours.mp4" $FPS $RATE $W $H "${JPEGS[@]}")
T0=$(now)
ffmpeg -v error -y -framerate $FPS -i "$WORK/src/%d.jpg" -c:v libx264 -g 1 -bf 0 -profile:v high \
  -b:v $RATE -pix_fmt yuv420p "$WORK/ffmpeg.mp4"
T_FF=$(elapsed "$T0" "$(now)")
P_OURS=$(psnr "$WORK/ours.mp4")
P_FF=$(psnr "$WORK/ffmpeg.mp4")
printf "HMTimelapse_EncodeJpegs  %7.3f s  %6.2f fps  PSNR %s dB  %s bytes\n" "$T_OURS" \
  "$(calc "$N / $T_OURS")" "$P_OURS" "$(stat -c %s "$WORK/ours.mp4")"
printf "ffmpeg -c:v libx264      %7.3f s  %6.2f fps  PSNR %s dB  %s bytes\n" "$T_FF" \
  "$(calc "$N / $T_FF")" "$P_FF" "$(stat -c %s "$WORK/ffmpeg.mp4")"
printf "wall-time ratio (ours / ffmpeg): %.2f\n" "$(calc "$T_OURS / $T_FF")"

echo
echo "== append one frame to a 300-frame movie =="
LIST=("${JPEGS[@]}" "${JPEGS[@]}" "${JPEGS[@]}")
"$BENCH" encode "$WORK/movie300.mp4" $FPS $RATE $W $H "${LIST[@]}" >/dev/null
NEW="$WORK/src/1.jpg"
best() { sort -n | head -1; }
T_APP=$(for i in 1 2 3; do
  rm -f "$WORK/out301.mp4"
  "$BENCH" append "$WORK/movie300.mp4" "$NEW" "$WORK/out301.mp4" $FPS $RATE $W $H 300
done | best)
T_CP=$(for i in 1 2 3; do
  rm -f "$WORK/copy.mp4"
  T0=$(now); cp "$WORK/movie300.mp4" "$WORK/copy.mp4"; elapsed "$T0" "$(now)"
done | best)
T_ONE=$(for i in 1 2 3; do
  rm -f "$WORK/one.mp4"; "$BENCH" encode "$WORK/one.mp4" $FPS $RATE $W $H "$NEW"
done | best)
T_ALL=$("$BENCH" encode "$WORK/all301.mp4" $FPS $RATE $W $H "${LIST[@]}" "$NEW")
printf "movie: %s bytes; output frames: %s\n" "$(stat -c %s "$WORK/movie300.mp4")" \
  "$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
     -of csv=p=0 "$WORK/out301.mp4")"
printf "HMTimelapse_AppendJpeg        %7.3f s (best of 3)\n" "$T_APP"
printf "cp of the movie               %7.3f s\n" "$T_CP"
printf "encode of one frame           %7.3f s\n" "$T_ONE"
printf "cp + one frame                %7.3f s   append / (cp + one frame): %.2f\n" \
  "$(calc "$T_CP + $T_ONE")" "$(calc "$T_APP / ($T_CP + $T_ONE)")"
printf "encode all 301 anew           %7.3f s   append / anew: %.3f\n" "$T_ALL" \
  "$(calc "$T_APP / $T_ALL")"
