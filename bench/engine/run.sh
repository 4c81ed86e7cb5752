#!/usr/bin/env bash
# Whole-process figures of the engine against peers measured in the same run:
#   apply of a 33³ LUT to a 20 MP JPEG at the default --max-side vs ffmpeg's scale + lut3d;
#   --self-test wall time against the floor of starting /bin/true.
# Usage: bench/engine/run.sh [runs]   (build the release preset first)
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${1:-7}
ENGINE=build/release/lumivane-engine
CORPUS=../shared/corpus
PHOTO=$CORPUS/photos_full/full_nuthatch_tree_6028x3391.jpg
LUT=$CORPUS/luts/teal_punch_33.cube
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
[ -x "$ENGINE" ] || { echo "build the release preset first: cmake --preset release && cmake --build --preset release"; exit 1; }
[ -f "$PHOTO" ] || { echo "corpus not found at $CORPUS"; exit 1; }

# Median wall seconds of RUNS runs of a command (after one warm-up run).
median() {
  "$@" >/dev/null 2>&1
  local times=()
  for _ in $(seq "$RUNS"); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'
}

ours=$(median "$ENGINE" -m lumivane.cli apply "$LUT" "$PHOTO" "$OUT/ours.png")
peer=$(median ffmpeg -v error -y -i "$PHOTO" -vf "scale=1600:-2:flags=lanczos,lut3d=file=$LUT:interp=tetrahedral" "$OUT/ffmpeg.png")
printf 'apply 20 MP -> 1600 px: engine %.3f s, ffmpeg %.3f s, ratio %.2f (goal <= 0.35)\n' "$ours" "$peer" "$(echo "$ours / $peer" | bc -l)"

st=$(median "$ENGINE" --self-test)
floor=$(median /bin/true)
printf 'self-test: %.4f s wall, of which %.4f s is starting any program here (/bin/true); own time %.4f s (goal <= 0.020)\n' \
  "$st" "$floor" "$(echo "$st - $floor" | bc -l)"
