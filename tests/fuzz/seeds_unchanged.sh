#!/bin/sh
# Runs fuzz_make_seeds over a copy of the committed corpus and regression
# folders and fails if it changed, added or removed a file there: running it
# on a checkout must leave the tree as it was.
# Usage: seeds_unchanged.sh FUZZ_MAKE_SEEDS CORPUS_FOLDER CRASHES_FOLDER
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$2" "$work/corpus"
cp -r "$3" "$work/crashes"
"$1" "$work/corpus" "$work/crashes"
diff -r "$2" "$work/corpus"
diff -r "$3" "$work/crashes"
