#!/usr/bin/env bash
# Critter overlay benchmarks, min / median of paired runs with the load
# average: one chunk submission beside per-frame updates and beside the
# memory floor of its values (at 200 to 3200 layers, to show how it grows),
# and a full HD frame with 400 critter layers beside cairo drawing the same
# sprites itself.
# Usage: bench/critters/run.sh [build folder] [earlier build folder] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
EARLIER=${2:-}
RUNS=${3:-5}
cmake --build "$BUILD" --target bench_critters >/dev/null
programs=("now=$BUILD/bin/bench_critters")
[ -n "$EARLIER" ] && programs+=("earlier=$EARLIER/bin/bench_critters")
ratios=()
for n in 200 400 800 1600 3200; do
  ratios+=(--ratio "BM_Submit60Frames/$n:BM_MemoryFloor/$n")
  ratios+=(--ratio "BM_SubmitAndTurn60Frames/$n:BM_MemoryFloor/$n")
done
exec python3 bench/support/paired_runs.py --runs "$RUNS" \
  --ratio "BM_Submit60Frames/400|BM_Submit60Frames400Layers:BM_PerFrameUpdates60Frames400Layers" \
  --ratio "BM_Submit60Frames400Layers:BM_MemoryFloor60kValues" \
  "${ratios[@]}" \
  --ratio "BM_RenderFullHDWith400Layers:BM_CairoFullHD400Sprites" \
  "${programs[@]}"
