#!/usr/bin/env bash
# Whole-process figures of the engine against peers measured in the same run:
#   apply of a 33³ LUT to a 20 MP JPEG at the default --max-side vs ffmpeg's scale + lut3d + PNG;
#   --self-test wall time against the floor of starting /bin/true.
# The two commands of a comparison run in turn (A B A B …) and the ratio is taken pair by pair,
# so a machine that speeds up or slows down during the run moves both sides alike. Printed:
# the median and the best of each side and the median of the pair ratios.
# apply works on two threads where it can (decoding beside resampling, the LUT and the PNG
# blocks split), ffmpeg on as many as it likes: on a busy machine both lose, ffmpeg more.
# Usage: bench/engine/run.sh [runs]   (build the release preset first)
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${1:-9}
ENGINE=build/release/lumivane-engine
CORPUS=../shared/corpus
PHOTO=$CORPUS/photos_full/full_nuthatch_tree_6028x3391.jpg
LUT=$CORPUS/luts/teal_punch_33.cube
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
[ -x "$ENGINE" ] || { echo "build the release preset first: cmake --preset release && cmake --build --preset release"; exit 1; }
[ -f "$PHOTO" ] || { echo "corpus not found at $CORPUS"; exit 1; }

seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
best() { sort -g | head -1; }

# race NAME A… -- B…: one warm-up of each, then RUNS pairs; prints the figures.
race() {
  local name=$1; shift
  local a=() b=()
  while [ "$1" != "--" ]; do a+=("$1"); shift; done
  shift
  b=("$@")
  "${a[@]}" >/dev/null 2>&1
  "${b[@]}" >/dev/null 2>&1
  local ta=() tb=() ratios=()
  for _ in $(seq "$RUNS"); do
    local x y
    x=$(seconds "${a[@]}")
    y=$(seconds "${b[@]}")
    ta+=("$x"); tb+=("$y")
    ratios+=("$(echo "$x / $y" | bc -l)")
  done
  local ma mb
  ma=$(printf '%s\n' "${ta[@]}" | median)
  mb=$(printf '%s\n' "${tb[@]}" | median)
  printf '%s: median %.4f s (best %.4f) vs %.4f s (best %.4f); difference of medians %.4f s; ratio of pairs, median %.2f\n' \
    "$name" "$ma" "$(printf '%s\n' "${ta[@]}" | best)" "$mb" "$(printf '%s\n' "${tb[@]}" | best)" \
    "$(echo "$ma - $mb" | bc -l)" "$(printf '%s\n' "${ratios[@]}" | median)"
}

race "apply 20 MP -> 1600 px, engine vs ffmpeg (goal <= 0.35)" \
  "$ENGINE" -m lumivane.cli apply "$LUT" "$PHOTO" "$OUT/ours.png" -- \
  ffmpeg -v error -y -i "$PHOTO" -vf "scale=1600:-2:flags=lanczos,lut3d=file=$LUT:interp=tetrahedral" "$OUT/ffmpeg.png"

# The two pictures must agree closely (ffmpeg's Lanczos is not ours; a wrong LUT or a broken
# PNG shows as a large difference).
if command -v compare >/dev/null 2>&1; then
  printf 'apply vs ffmpeg picture: mean absolute error %s (of 65535)\n' \
    "$(compare -metric MAE "$OUT/ours.png" "$OUT/ffmpeg.png" null: 2>&1 | cut -d' ' -f1)"
fi

# The floor includes starting a process from this script; the difference is the engine's own time.
race "self-test wall, engine vs /bin/true (goal: engine <= 0.020 s)" "$ENGINE" --self-test -- /bin/true
