#!/usr/bin/env bash
# The demo, played short, as a user meets it: its command line, what its
# summary says, and what its movies and contact sheet carry.
#   short_play.sh <demo> <scratch folder>
set -euo pipefail
demo="$1" scratch="$2"
rm -rf "$scratch"
mkdir -p "$scratch"
fail() { echo "short_play: $*" >&2; exit 1; }

# The command line: --help exits 0 and says what --seconds takes; a number
# out of range, or no number, is refused with status 2.
help=$("$demo" --help) || fail "--help exited $?"
grep -qF -- "--seconds <s>" <<< "$help" && grep -qF "2 to 50" <<< "$help" ||
  fail "--help does not say what --seconds takes: $help"
for bad in 1.9 51 3x ""; do
  status=0
  "$demo" --seconds "$bad" --out "$scratch/refused" 2> "$scratch/err" > /dev/null || status=$?
  [ "$status" = 2 ] || fail "--seconds '$bad' exited $status"
  grep -qF "takes 2 to 50" "$scratch/err" || fail "--seconds '$bad' said: $(cat "$scratch/err")"
  [ ! -e "$scratch/refused" ] || fail "--seconds '$bad' made the out folder"
done

# Three seconds of play: every library this build has does its part, and
# the demo checks each of its steps (exit 1 when one failed).
out="$scratch/out"
summary=$("$demo" --seconds 3 --out "$out") || fail "the play exited $?: $summary"
echo "$summary"
expect() { grep -qE -- "$1" <<< "$summary" || fail "the summary lacks /$1/"; }
# Grouped by library, in the order they are loaded.
order=$(grep -E '^  (HollowmereCritters|HollowmereTimelapse|ReportCapture|GesturePad)$' \
  <<< "$summary" | tr -d ' ' | paste -sd, || true)
[ "$order" = HollowmereCritters,HollowmereTimelapse,ReportCapture,GesturePad ] ||
  fail "libraries in the summary: $order"
# Three seconds are 90 frames: the GPU error of frame 100 has not come.
expect '[0-9]+ finished, 0 of them with a GPU error and [0-9]+ without; [0-9]+ still in flight; last GPU error: none$'
expect 'the movie encoded once, appended (once|twice|[0-9]+ times)$'
expect 'gestures: [0-9]+ events sent; [0-9]+ records read \([0-9]+ pinch, [0-9]+ scroll\), 0 dropped$'
expect 'shown as a sheet on the game window, answered Quit; the terminate handler ended the play$'
# Six frames; fewer where the machine renders too few frames to fill each
# slot (as under a sanitizer).
expect 'contact_sheet.png: [1-6] frames with their times and captions$'
! grep -qE '1 times|""' <<< "$summary" || fail "the summary says '1 times' or an empty text"

# The status line is in the recorded frames: a dark strip along the top of
# the first frame with light text in it, over a sky that has neither.
ffmpeg -v error -i "$out/play.mp4" -frames:v 1 -f rawvideo -pix_fmt gray - > "$scratch/first.gray"
python3 - "$scratch/first.gray" <<'PY'
import sys
px = open(sys.argv[1], "rb").read()
w = 1280
strip = px[2 * w:20 * w]
sky = px[30 * w:48 * w]
mean = lambda rows: sum(rows) / len(rows)
light = sum(1 for v in strip if v > 200)
print(f"status strip: mean {mean(strip):.0f}, {light} light pixels; sky below: mean {mean(sky):.0f}, max {max(sky)}")
if not (mean(strip) < mean(sky) - 40 and light > 200 and max(sky) < 200):
    sys.exit("short_play: the first recorded frame carries no status line")
PY

# The contact sheet: frames of a quarter the window's size in rows of
# three, each with a caption below it, under a title line.
frames=$(sed -n 's/.*contact_sheet.png: \([0-9]*\) frames.*/\1/p' <<< "$summary")
rows=$(( (frames + 2) / 3 ))
size=$(ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$out/contact_sheet.png")
[ "$size" = "1000,$(( 30 + rows * 220 + (rows + 1) * 10 ))" ] || fail "contact sheet is $size"
