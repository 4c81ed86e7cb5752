#!/usr/bin/env bash
# Whole-process figures of the engine against peers measured in the same run:
#   apply of a 33³ LUT at the default --max-side vs ffmpeg's scale + lut3d + PNG, on the 20 MP
#   corpus JPEG (the decoder first reduces it by 1/2 in the DCT) and on a 6 MP one of 3000 px
#   that the decoder cannot reduce before resampling (1/2 would leave less than twice 1600 px):
#   the 3000 x 2000 middle of the corpus's 3264 x 2448 mountain photo, cut out losslessly with
#   jpegtran (no new compression) into the run's temporary folder;
#   --self-test wall time against the floor of starting /bin/true.
# The two commands of a comparison run in turn (A B A B …) and the ratio is taken pair by pair,
# so a machine that speeds up or slows down during the run moves both sides alike. Printed:
# the median and the best of each side and the median of the pair ratios.
# apply works on two threads where it can (decoding beside resampling, the LUT and the PNG
# blocks split), ffmpeg on as many as it likes: on a busy machine both lose, ffmpeg more.
# Usage: bench/engine/run.sh [runs]   (build the release preset first)
#   ENGINE=path measures another build; BASELINE=path also races the 6 MP apply of ENGINE
#   against that build's, and each build's ratio to ffmpeg is then taken in the same run.
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${1:-9}
ENGINE=${ENGINE:-build/release/lumivane-engine}
CORPUS=${LUMIVANE_CORPUS_DIR:-../shared/corpus}
PHOTO=$CORPUS/photos_full/full_nuthatch_tree_6028x3391.jpg
MOUNTAINS=$CORPUS/photos_full/full_mountains_3264x2448.jpg
LUT=$CORPUS/luts/teal_punch_33.cube
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
[ -x "$ENGINE" ] || { echo "build the release preset first: cmake --preset release && cmake --build --preset release"; exit 1; }
[ -f "$PHOTO" ] && [ -f "$MOUNTAINS" ] || { echo "corpus not found at $CORPUS"; exit 1; }
command -v jpegtran >/dev/null || { echo "jpegtran not found (Debian package libjpeg-turbo-progs, see scripts/setup)"; exit 1; }
PHOTO6=$OUT/mountains_3000x2000.jpg
jpegtran -crop 3000x2000+128+224 -copy none -outfile "$PHOTO6" "$MOUNTAINS"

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

race "apply 20 MP -> 1600 px, engine vs ffmpeg" \
  "$ENGINE" -m lumivane.cli apply "$LUT" "$PHOTO" "$OUT/ours.png" -- \
  ffmpeg -v error -y -i "$PHOTO" -vf "scale=1600:-2:flags=lanczos,lut3d=file=$LUT:interp=tetrahedral" "$OUT/ffmpeg.png"

# The two pictures must agree closely (ffmpeg's Lanczos is not ours; a wrong LUT or a broken
# PNG shows as a large difference).
compare_pictures() {
  if command -v compare >/dev/null 2>&1; then
    printf '%s: mean absolute error %s (of 65535)\n' "$1" \
      "$(compare -metric MAE "$OUT/ours.png" "$OUT/ffmpeg.png" null: 2>&1 | cut -d' ' -f1)"
  fi
}
compare_pictures "apply vs ffmpeg picture, 20 MP"

race "apply 6 MP of 3000 px -> 1600 px, no DCT reduction, engine vs ffmpeg (goal <= 0.35)" \
  "$ENGINE" -m lumivane.cli apply "$LUT" "$PHOTO6" "$OUT/ours.png" -- \
  ffmpeg -v error -y -i "$PHOTO6" -vf "scale=1600:-2:flags=lanczos,lut3d=file=$LUT:interp=tetrahedral" "$OUT/ffmpeg.png"
compare_pictures "apply vs ffmpeg picture, 6 MP"

if [ -n "${BASELINE:-}" ]; then
  race "apply 6 MP, baseline build vs ffmpeg" \
    "$BASELINE" -m lumivane.cli apply "$LUT" "$PHOTO6" "$OUT/base.png" -- \
    ffmpeg -v error -y -i "$PHOTO6" -vf "scale=1600:-2:flags=lanczos,lut3d=file=$LUT:interp=tetrahedral" "$OUT/ffmpeg.png"
  race "apply 6 MP, engine vs baseline build" \
    "$ENGINE" -m lumivane.cli apply "$LUT" "$PHOTO6" "$OUT/ours.png" -- \
    "$BASELINE" -m lumivane.cli apply "$LUT" "$PHOTO6" "$OUT/base.png"
  # Pixels, not bytes: the PNG stream may be packed differently.
  if command -v compare >/dev/null 2>&1; then
    printf 'engine vs baseline picture: %s pixels differ\n' \
      "$(compare -metric AE "$OUT/ours.png" "$OUT/base.png" null: 2>&1 | cut -d' ' -f1)"
  fi
fi

# The floor includes starting a process from this script; the difference is the engine's own time.
race "self-test wall, engine vs /bin/true (goal: engine <= 0.020 s)" "$ENGINE" --self-test -- /bin/true
