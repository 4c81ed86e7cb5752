#!/usr/bin/env bash
# Scene batches against the same work done by separate grades, in one run:
#   16 corpus stills against a reference folder of three pictures, `batch --jobs 2` vs the 16
#   `grade` processes run two at a time by GNU parallel; the same for the corpus clips;
#   consistency: a scene of 8 shots made from one clip and one still by shifting white
#   balance (3500-7500 K) and exposure (+-1 stop) as mismatched cameras do, its spread before
#   and after the batch and every shot's texture figures (artifact_measure.py);
#   memory: the peak of the whole process tree for 4 jobs of 20 MP stills and of 4K clips.
# The two sides of a comparison run in turn (A B A B ...), the ratio is the median of the pair
# ratios. Usage: bench/batch/run.sh [runs]   (build the release preset first)
set -euo pipefail
cd "$(dirname "$0")/../.."
RUNS=${1:-3}
ENGINE=$(realpath "${ENGINE:-build/release/lumivane-engine}")
CORPUS=$(realpath "${LUMIVANE_CORPUS_DIR:-../shared/corpus}")
TOOLS=$(realpath "${LUMIVANE_TOOLS_DIR:-../shared/tools}")
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
[ -x "$ENGINE" ] || { echo "build the release preset first: cmake --preset release && cmake --build --preset release"; exit 1; }
[ -d "$CORPUS" ] || { echo "corpus not found at $CORPUS"; exit 1; }
command -v parallel >/dev/null || { echo "GNU parallel not found (Debian package parallel, see scripts/setup)"; exit 1; }
REFS=$CORPUS/refsets/warm_golden
echo '{"lut_dir": "'"$OUT"'/luts"}' >"$OUT/config.json"
LV=("$ENGINE" -m lumivane.cli --config "$OUT/config.json")

mkdir -p "$OUT/stills" "$OUT/clips"
ls "$CORPUS"/photos/*.jpg "$CORPUS"/photos/*.png | head -16 | while read -r f; do ln -s "$f" "$OUT/stills/"; done
for f in "$CORPUS"/video/*; do ln -s "$f" "$OUT/clips/"; done

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# The separate grades: one `grade` per source, two at a time, each measuring the references.
separate() {
  local folder=$1 target=$2
  rm -rf "$target"; mkdir -p "$target"
  ls "$folder"/* | parallel --will-cite -j 2 "${LV[*]}" grade {} -r "$REFS" --no-ai --json --out "$target/{/.}.cube" >/dev/null
}
together() {
  local folder=$1 name=$2
  rm -rf "$OUT/luts/$name"
  "${LV[@]}" batch "$folder" -r "$REFS" --no-ai --jobs 2 --name "$name" --json >/dev/null 2>&1 || true
}

race() {
  local label=$1 folder=$2 ratios=() a b t0 t1 t2
  together "$folder" warm >/dev/null; separate "$folder" "$OUT/warm" # warm-up
  for _ in $(seq "$RUNS"); do
    t0=$(now); together "$folder" timed; t1=$(now); separate "$folder" "$OUT/separate"; t2=$(now)
    a=$(echo "$t1 - $t0" | bc -l); b=$(echo "$t2 - $t1" | bc -l)
    ratios+=("$(echo "$a / $b" | bc -l)")
    printf '  %s: batch %.2f s, separate grades %.2f s\n' "$label" "$a" "$b"
  done
  printf '%s: batch / separate grades = %.3f (median of %d pairs)\n' "$label" \
    "$(printf '%s\n' "${ratios[@]}" | median)" "$RUNS"
}

echo "== time, jobs 2, references $REFS"
race "16 stills" "$OUT/stills"
race "$(ls "$OUT/clips" | wc -l) clips" "$OUT/clips"

echo "== consistency: 8 shifted shots of one clip and one still"
mkdir -p "$OUT/scene"
CLIP=$CORPUS/video/DJI_20240601101500_0001_D.mp4
STILL=$CORPUS/photos/landscape_meadow_autumn_1024.jpg
i=0
for shift in "3500 -0.10" "7500 0.10" "4500 0.0" "6500 -0.05"; do
  set -- $shift
  ffmpeg -v error -y -i "$CLIP" -t 3 -vf "colortemperature=temperature=$1,eq=brightness=$2" -an "$OUT/scene/clip_$i.mp4"
  ffmpeg -v error -y -i "$STILL" -vf "colortemperature=temperature=$1,eq=brightness=$2" "$OUT/scene/still_$i.png"
  i=$((i + 1))
done
"${LV[@]}" batch "$OUT/scene" -r "$REFS" --no-ai --input-transfer none --jobs 2 --name szene --json >"$OUT/scene.json" 2>/dev/null || true
python3 - "$OUT/scene.json" "$TOOLS/artifact_measure.py" <<'PY'
import json, subprocess, sys
record = json.load(open(sys.argv[1]))
scene = record["scene"]
before, after = scene["spread_before"], scene["spread_after"]
print(f"scene spread (Oklab RMS to centroid): {before:.4f} -> {after:.4f}, ratio {after / before:.3f} (goal <= 0.333)")
worst = (0.0, 0.0)
for shot in record["shots"]:
    r = shot["record"]
    if not r:
        print(f"  {shot['name']}: {shot['status']} {shot.get('message', '')}")
        continue
    out = subprocess.run([sys.argv[2], r["preview_before"], r["preview_after"], "--json"],
                         capture_output=True, text=True, check=True).stdout
    t = json.loads(out)
    worst = (max(worst[0], t["p99"]), max(worst[1], t["share_gt3"]))
    print(f"  {shot['name']}: distance to references {shot['distance_before']:.4f} -> {shot['distance_after']:.4f}, "
          f"texture p99 {t['p99']:.2f} share {t['share_gt3']:.2f} %")
print(f"worst texture: p99 {worst[0]:.2f} (goal <= 5), share {worst[1]:.2f} % (goal <= 10)")
PY

echo "== memory: peak of the process tree, 4 jobs"
mkdir -p "$OUT/big" "$OUT/4k"
for n in 1 2 3 4; do ln -sf "$CORPUS/photos_full/full_nuthatch_tree_6028x3391.jpg" "$OUT/big/nuthatch_$n.jpg"; done
for n in 1 2 3 4; do
  ffmpeg -v error -y -i "$CORPUS/video/city_night_neon.mpg" -t 4 -vf scale=3840:2160 -c:v libx264 -preset ultrafast \
    -an "$OUT/4k/city_$n.mp4"
done
peak() {
  python3 - "$@" <<'PY'
import os, subprocess, sys, time
def tree_rss(root):
    children = {}
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                ppid = int(open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(pid))
            except OSError:
                pass
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        todo += children.get(pid, [])
        try:
            for line in open(f"/proc/{pid}/status"):
                if line.startswith("VmRSS:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
best = 0
while p.poll() is None:
    best = max(best, tree_rss(p.pid))
    time.sleep(0.05)
print(f"{best / 1024:.0f} MB")
PY
}
printf '4 x 20 MP stills: %s\n' "$(peak "${LV[@]}" batch "$OUT/big" -r "$REFS" --no-ai --jobs 4 --name big)"
printf '4 x 4K clips:     %s\n' "$(peak "${LV[@]}" batch "$OUT/4k" -r "$REFS" --no-ai --jobs 4 --name clips4k)"
