#!/usr/bin/env bash
# Compositor benchmark, min / median of paired runs with the load average:
# a full HD window with 400 animated layers beside cairo drawing the same
# sprites itself (nearest and linear), the same window with nearest filters,
# and the presentation lookups alone.
# Usage: bench/compositor/run.sh [build folder] [earlier build folder] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
EARLIER=${2:-}
RUNS=${3:-5}
cmake --build "$BUILD" --target bench_compositor >/dev/null
programs=("now=$BUILD/bin/bench_compositor")
[ -n "$EARLIER" ] && programs+=("earlier=$EARLIER/bin/bench_compositor")
exec python3 bench/support/paired_runs.py --runs "$RUNS" \
  --ratio "RenderWindow:CairoDirect" \
  --ratio "RenderWindow:CairoDirectLinear" \
  --ratio "RenderWindowNearest:CairoDirect" \
  --ratio "Presentation:RenderWindow" \
  "${programs[@]}"
