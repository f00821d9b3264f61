#!/usr/bin/env bash
# Where the resident memory of a long HMTimelapse_EncodeJpegs goes over time:
# FRAMES distinct snapshots of timelapse_scene (1920x1080, 30 fps, 5 Mbit/s),
# the process's anonymous memory sampled every half second, and at two
# moments (SNAP_A and SNAP_B seconds in) the anonymous memory of each mapping,
# so that what grew between them shows by its address and size. Mappings that
# start and end on 2 MiB boundaries and fill up to all 2048 KiB between the
# two moments are memory that asked for huge pages (x264's own large buffers
# do) and that the kernel's khugepaged has since made whole.
# Beside it: the machine's transparent huge page settings.
# Usage: bench/timelapse/memory_over_time.sh [build folder]
#        (default build-bench; FRAMES=3000, SNAP_A=1.5, SNAP_B=8)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build-bench}
FRAMES=${FRAMES:-3000}
SNAP_A=${SNAP_A:-1.5}
SNAP_B=${SNAP_B:-8}
if [ "$BUILD" = build-bench ] && [ ! -d build-bench ]; then cmake --preset bench >/dev/null; fi
cmake --build "$BUILD" --target timelapse_bench timelapse_scene >/dev/null
WORK=$(mktemp -d /tmp/hm-timelapse-memory-time-XXXXXX)
trap 'rm -rf "$WORK"' EXIT

echo "huge pages: enabled $(cat /sys/kernel/mm/transparent_hugepage/enabled)," \
  "khugepaged max_ptes_none $(cat /sys/kernel/mm/transparent_hugepage/khugepaged/max_ptes_none)," \
  "scan every $(cat /sys/kernel/mm/transparent_hugepage/khugepaged/scan_sleep_millisecs) ms"
echo "making $FRAMES snapshots..."
mkdir -p "$WORK/src"
"$BUILD/bin/timelapse_scene" "$WORK/src" "$FRAMES" 1920 1080
JPEGS=()
for i in $(seq -f %03g 1 "$FRAMES"); do JPEGS+=("$WORK/src/$i.jpg"); done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg)"

mappings() {  # pid -> "range anonymous-KiB" for each mapping with anonymous pages
  awk '/^[0-9a-f]+-[0-9a-f]+ /{m = $1} /^Anonymous:/{if ($2 > 0) print m, $2}' "/proc/$1/smaps"
}
"$BUILD/bin/timelapse_bench" encode "$WORK/out.mp4" 30 5000000 1920 1080 "${JPEGS[@]}" \
  >"$WORK/result" &
pid=$!
start=$(date +%s%N)
: >"$WORK/samples"
took_a=0 took_b=0
while kill -0 $pid 2>/dev/null; do
  t=$(awk -v ns=$(($(date +%s%N) - start)) 'BEGIN { printf "%.1f", ns / 1e9 }')
  anon=$(awk '/^Anonymous:/{print $2}' /proc/$pid/smaps_rollup 2>/dev/null || true)
  [ -n "$anon" ] && echo "$t $anon" >>"$WORK/samples"
  if [ $took_a = 0 ] && awk -v t="$t" -v a="$SNAP_A" 'BEGIN { exit !(t >= a) }'; then
    mappings $pid >"$WORK/a" 2>/dev/null || true
    took_a=1
  fi
  if [ $took_b = 0 ] && awk -v t="$t" -v b="$SNAP_B" 'BEGIN { exit !(t >= b) }'; then
    mappings $pid >"$WORK/b" 2>/dev/null || true
    took_b=1
  fi
  sleep 0.5
done
wait $pid
read -r wall processor peak _ <"$WORK/result"
echo "encode: wall $wall s, processor $processor s, peak $((peak / 1024)) MiB"
echo "anonymous memory (KiB) where it changed, at seconds from the start:"
awk 'NR > 1 && $2 != last { printf "  %5.1f s  %7d  (%+d)\n", $1, $2, $2 - last } { last = $2 }' \
  "$WORK/samples"
if [ $took_a = 1 ] && [ $took_b = 1 ]; then
  echo "mappings that grew between ${SNAP_A} s and ${SNAP_B} s (KiB):"
  python3 - "$WORK/a" "$WORK/b" <<'PY'
import sys
def read(path):
    return {line.split()[0]: int(line.split()[1]) for line in open(path) if line.strip()}
a, b = read(sys.argv[1]), read(sys.argv[2])
for m, kib in sorted(b.items()):
    if kib > a.get(m, 0):
        lo, hi = (int(x, 16) for x in m.split('-'))
        aligned = '2 MiB-aligned' if lo % (2 << 20) == 0 and hi % (2 << 20) == 0 else ''
        print(f"  {m}  {a.get(m, 0):6d} -> {kib:6d} of {(hi - lo) // 1024:7d}  {aligned}")
PY
fi
