#!/usr/bin/env bash
# One large photograph on every processor: a 12-megapixel photograph (the
# largest of the development media, scaled up to 4032x3024) to HEIF at
# -preset medium as one picture (-heif_tile 0) and as a grid of tiles, on 1
# and on all processors (taskset). Prints the fastest wall time of runs, the
# file's size and the luma PSNR of the reconstruction against the source;
# then, for each tile size, the grid's size at equal PSNR against the whole
# picture (Bjøntegaard delta rate over four QPs).
#   bench/heif_grid.sh [build-dir] ["512x512 1008x1008"] [runs]
# (1008x1008 is the automatic choice for 4032x3024.)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
tiles=${2:-512x512 1008x1008}
runs=${3:-3}
app=$build/nuvex_app
cache=${NUVEX_MEDIA:-$HOME/.cache/nuvex-media}
size=4032x3024
photo=$cache/photo_$size.y4m
if [ ! -f "$photo" ]; then
  # shared/ beside the checkout (or beside the folder of worktrees)
  media=$top/../shared/media/dev_media.sh
  [ -f "$media" ] || media=$top/../../shared/media/dev_media.sh
  source=$(bash "$media" | grep photo_motorcycle_)
  ffmpeg -hide_banner -loglevel error -i "$source" -vf "scale=${size/x/:}:flags=lanczos" -frames:v 1 -y "$photo"
fi
all=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The fastest wall seconds of runs limited to the first n processors: on a
# shared machine the other users only ever add time.
seconds() {
  local n=$1; shift
  : > "$work/times"
  local t0 t1
  for r in $(seq "$runs"); do
    # to the millisecond: time's two decimals are 5 % of a 0.2 s run
    t0=$(date +%s.%N)
    taskset -c "0-$((n - 1))" "$@" > /dev/null 2>&1
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f\n", b - a }' >> "$work/times"
  done
  sort -n "$work/times" | head -1
}

# bytes and luma PSNR of one coding: tile (0: whole picture) and QP
code() {
  local tile=$1 qp=$2
  "$app" -i "$photo" -o "$work/p.heic" -recon "$work/rec.yuv" -preset medium -qp "$qp" -heif_tile "$tile" -quiet \
    > /dev/null 2>&1
  local psnr
  psnr=$(ffmpeg -hide_banner -f rawvideo -pix_fmt yuv420p -s $size -i "$work/rec.yuv" -i "$photo" -lavfi psnr -f null - 2>&1 |
    grep -o 'y:[0-9.]*' | head -1 | cut -d: -f2)
  echo "$(stat -c %s "$work/p.heic") $psnr"
}

echo "photograph $size, -preset medium -qp 32, $runs runs, $all processors"
printf '%-10s %4s %8s %9s %8s %8s\n' tiles N seconds bytes psnr_y speed-up
base=
for tile in 0 $tiles; do
  read -r bytes psnr <<< "$(code "$tile" 32)"
  for n in 1 "$all"; do
    s=$(seconds "$n" "$app" -i "$photo" -o "$work/t.heic" -preset medium -qp 32 -heif_tile "$tile" -quiet)
    [ "$tile/$n" = 0/1 ] && base=$s
    printf '%-10s %4s %8.3f %9d %8.3f %7.2fx\n' "$tile" "$n" "$s" "$bytes" "$psnr" "$(awk -v a="$base" -v b="$s" 'BEGIN { print a / b }')"
  done
done

echo "size at equal PSNR against the whole picture (QP 22 27 32 37)"
curve() {
  for qp in 22 27 32 37; do
    read -r bytes psnr <<< "$(code "$1" $qp)"
    printf '%s,%s ' "$((bytes * 8 / 1000))" "$psnr"
  done
}
whole=$(curve 0)
for tile in $tiles; do
  printf '%-10s %s\n' "$tile" "$(python3 "$top/bench/bdrate.py" "$whole" "$(curve "$tile")")"
done
