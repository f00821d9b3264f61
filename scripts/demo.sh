#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo: it writes rendered
# frames as PNG files into out/demo (or the folder given as the argument).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default
cmake --build --preset default --target hollowmere-demo
out="${1:-out/demo}"
mkdir -p "$out"
./build/bin/hollowmere-demo "$out"
