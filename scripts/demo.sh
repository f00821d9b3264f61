#!/usr/bin/env bash
# Installs what is missing, builds, and plays a few seconds of the game with
# every library loaded by name: the movies, snapshots and contact sheet go
# into out/demo, or into the folder given as the first argument or with
# --out; other arguments go to the demo (e.g. --seconds 12). Then every
# movie written is played through ffprobe, GStreamer and mkvmerge.
#   scripts/demo.sh [<folder>] [--out <folder>] [--seconds <s>]
#   scripts/demo.sh --window [--out <folder>]
# --window plays in a window on the display until the player quits (see
# the README's "Playing it"), and fails with a message when there is none.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default > /dev/null
cmake --build --preset default --target hollowmere-demo
# The folder: a first argument that is not an option, or the last --out;
# the movies checked below are the ones this run wrote there.
out=out/demo
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  out="$1"
  shift
fi
args=()
window=no
while [ $# -gt 0 ]; do
  if [ "$1" = --window ]; then
    window=yes
    args+=("$1")
    shift
  elif [ "$1" = --out ] && [ $# -gt 1 ]; then
    out="$2"
    shift 2
  else
    args+=("$1")
    shift
  fi
done
began=$(date +%s.%N)
./build/bin/hollowmere-demo --out "$out" ${args[@]+"${args[@]}"}

# Each movie, decoded to the end by each tool; a tool that cannot play it
# fails the script.
echo "playing the movies:"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
movies=("$out/play.mp4" "$out/timelapse.mp4")
if [ "$window" = yes ]; then movies=("$out"/play*.mp4 "$out/timelapse.mp4"); fi
for movie in "${movies[@]}"; do
  [ -f "$movie" ] || continue
  name=$(basename "$movie")
  frames=$(ffprobe -v error -count_frames -select_streams v:0 \
    -show_entries stream=nb_read_frames -of csv=p=0 "$movie")
  duration=$(gst-discoverer-1.0 "$movie" | sed -n 's/^ *Duration: //p')
  decoded=$(gst-launch-1.0 -v filesrc location="$movie" ! qtdemux ! avdec_h264 \
    ! fakesink silent=false 2>&1 | grep -c 'fakesink0.*chain' || true)
  mkvmerge -q -o "$scratch/$name.mkv" "$movie"
  tracks=$(mkvmerge --identify "$scratch/$name.mkv" | grep -c '^Track ID')
  echo "  $name: ffprobe decodes $frames frames; GStreamer finds $duration and decodes $decoded frames;" \
    "mkvmerge remuxes $tracks track"
  if [ "$decoded" != "$frames" ] || [ -z "$duration" ] || [ "$tracks" != 1 ]; then
    echo "hollowmere-demo: $name does not play the same everywhere" >&2
    exit 1
  fi
done
awk -v a="$began" -v b="$(date +%s.%N)" 'BEGIN { printf "hollowmere-demo: done in %.1f s\n", b - a }'
