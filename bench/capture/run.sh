#!/usr/bin/env bash
# Recorder benchmarks in one run, each beside what a user would pick instead:
#  1. HMCapture_Append at 1080p (and with flip) against memcpy of the frame;
#  2. a sustained 1080p60 recording of SECONDS (default 60) on a real 60 Hz
#     clock: dropped frames and CPU, against
#     ffmpeg -f rawvideo -pix_fmt rgba -s 1920x1080 -r 60 -i - -c:v libx264
#     -preset veryfast fed the same frames, and the PSNR of both movies
#     against the frames;
#  3. the start of a recording at 2560x1440, 3200x1800 and 3840x2160, 60 Hz, STARTS
#     (default 5) paired runs of 3 s each: the frames dropped in the first
#     second and after it, beside the frames that ffmpeg (the same command,
#     fed through a pipe on the same clock) takes more than a frame late;
#     with an EARLIER build (one whose capture_bench has the start mode:
#     build bench/capture from this source there), its runs alternate with
#     this build's, one each at a time;
#  4. the BGRA to 4:2:0 conversions (libswscale now and before, libyuv).
# Usage: bench/capture/run.sh [build folder] [seconds] [starts] [earlier build]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
SECONDS_RUN=${2:-60}
STARTS=${3:-5}
EARLIER=${4:-}
cmake --build "$BUILD" --target capture_bench >/dev/null
BENCH="$BUILD/bin/capture_bench"
WORK=$(mktemp -d /tmp/hm-capture-bench-XXXXXX)
trap 'rm -rf "$WORK"' EXIT
N=60  # distinct frames, cycled

echo "making $N frames of 1920x1080 RGBA..."
ffmpeg -v error -f lavfi -i "testsrc2=s=1920x1080:r=60" -frames:v $N -pix_fmt rgba \
  -f rawvideo "$WORK/frames.rgba"

psnr() {  # movie -> average PSNR against the cycled frames; a dropped frame shows
          # the one before it, as a player shows it
  ffmpeg -nostats -i "$1" -f rawvideo -pix_fmt rgba -s 1920x1080 -r 60 -stream_loop -1 \
    -i "$WORK/frames.rgba" \
    -lavfi "[0:v]fps=60,format=rgb24[a];[1:v]format=rgb24[b];[a][b]psnr=shortest=1" \
    -fps_mode passthrough -f null - 2>&1 | sed -n 's/.*PSNR r:.* average:\([0-9.inf]*\).*/\1/p'
}

echo
echo "== HMCapture_Append at 1920x1080, frames on a 60 Hz clock =="
"$BENCH" append "$WORK/frames.rgba" "$WORK/append"

echo
echo "== sustained 1080p60 for $SECONDS_RUN s =="
"$BENCH" sustained "$WORK/frames.rgba" "$WORK/ours.mp4" "$WORK/ffmpeg.mp4" "$SECONDS_RUN"
for m in ours ffmpeg; do
  printf "%-7s %s frames, %s bytes, PSNR %s dB\n" "$m:" \
    "$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets \
       -of csv=p=0 "$WORK/$m.mp4")" "$(stat -c %s "$WORK/$m.mp4")" "$(psnr "$WORK/$m.mp4")"
done

for size in 2560x1440 3200x1800 3840x2160; do
  echo
  echo "== the start of a recording at ${size}, 60 Hz, $STARTS paired runs (load: $(cut -d' ' -f1-3 /proc/loadavg)) =="
  ffmpeg -v error -f lavfi -i "testsrc2=s=$size:r=60" -frames:v 12 -pix_fmt rgba \
    -f rawvideo "$WORK/start.rgba"
  if [ -z "$EARLIER" ]; then
    "$BENCH" start "$WORK/start.rgba" "${size%x*}" "${size#*x}" 3 "$STARTS" "$WORK/start-ours.mp4" \
      "$WORK/start-ffmpeg.mp4"
  else
    for run in $(seq "$STARTS"); do
      for b in "$EARLIER" "$BUILD"; do
        echo "-- $b, run $run (load: $(cut -d' ' -f1-3 /proc/loadavg))"
        "$b/bin/capture_bench" start "$WORK/start.rgba" "${size%x*}" "${size#*x}" 3 1 \
          "$WORK/start-ours.mp4" "$WORK/start-ffmpeg.mp4" | head -n 2
      done
    done
  fi
  rm -f "$WORK/start.rgba"
done

echo
echo "== BGRA to 4:2:0, one 1920x1080 frame =="
"$BENCH" convert
