#!/usr/bin/env bash
# The demo with only some of the libraries: it plays what is there, says
# which features it skips, and still exits 0.
#   partial_build.sh <demo> <plug-in folder> <scratch folder>
set -euo pipefail
demo="$1" plugins="$2" scratch="$3"
rm -rf "$scratch"
mkdir -p "$scratch/plugins"
# The platform library and the overlay alone, under the names the demo opens.
cp "$plugins/libhmplatform.so" "$plugins/libHollowmereCritters.so" "$scratch/plugins/"
ln -s libHollowmereCritters.so "$scratch/plugins/HollowmereCritters.so"
output=$("$demo" --plugins "$scratch/plugins" --seconds 2 --out "$scratch/out")
echo "$output"
for line in "skipped: recording into play.mp4: ReportCapture is not in this build" \
            "skipped: timelapse: HollowmereTimelapse is not in this build" \
            "skipped: gestures: GesturePad is not in this build" \
            "hollowmere-demo: summary after"; do
  grep -qF "$line" <<< "$output" || { echo "missing: $line" >&2; exit 1; }
done
[ ! -e "$scratch/out/play.mp4" ] && [ -f "$scratch/out/contact_sheet.png" ]
