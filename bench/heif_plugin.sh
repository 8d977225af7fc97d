#!/usr/bin/env bash
# Seconds per photograph written as HEIC: heif-enc with x265 (libheif's
# default HEVC encoder without the plugin) against heif-enc -e nuvex at three
# presets, and Kvazaar's own program on the same 4:2:0 pictures (libheif 1.15
# has no Kvazaar plugin), on the development photographs scaled to 12
# megapixels. Each row: seconds per photograph with all processors for one
# image at a time, then for a batch of one image per processor (each encode
# pinned to its own processor), the mean file size and the mean luma PSNR of
# the decoded picture (heif-convert's RGB as gray against the source's).
#
#   bash bench/heif_plugin.sh [build-dir] [qualities] [presets]
# e.g. bash bench/heif_plugin.sh build 30,50,70 ultrafast,fast,medium
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
qualities=${2:-30,50,70}
presets=${3:-ultrafast,fast,medium}
plugins=$build/heif_plugins
[ -f "$plugins/libheif-nuvex.so" ] || { echo "no $plugins/libheif-nuvex.so: build with libheif-dev" >&2; exit 1; }
kvazaar=${KVAZAAR:-/work/shared/peers/kvazaar}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cpus=$(nproc)

# The photographs, scaled to about 12 megapixels at their own aspect, even sizes.
n=0
for y4m in $(bash /work/shared/media/dev_media.sh | grep '/photo_'); do
  size=$(head -c 200 "$y4m" | tr ' ' '\n' | sed -n 's/^W//p;s/^H//p' | paste -sd x)
  read -r w h <<< "$(python3 -c "import math; w,h=map(int,'$size'.split('x')); s=math.sqrt(12e6/(w*h)); print(round(w*s/2)*2, round(h*s/2)*2)")"
  ffmpeg -nostdin -v error -i "$y4m" -frames:v 1 -vf "scale=$w:$h:flags=lanczos" -y "$work/p$n.png"
  ffmpeg -nostdin -v error -i "$work/p$n.png" -pix_fmt yuv420p -f rawvideo -y "$work/p$n.yuv"
  echo "${w}x${h}" > "$work/p$n.size"
  n=$((n + 1))
done
echo "$n photographs at about 12 megapixels, $cpus processors"

luma_psnr() {   # source decoded
  ffmpeg -nostdin -hide_banner -i "$1" -i "$2" -lavfi '[0]format=gray[a];[1]format=gray[b];[a][b]psnr' -f null - 2>&1 |
    sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p'
}

# The command that codes photograph $1 into $2 for an encoder label.
encode() {   # label photo-index output
  local label=$1 i=$2 out=$3
  case $label in
    x265) heif-enc -q "$quality" "$work/p$i.png" -o "$out" > /dev/null ;;
    nuvex-*) heif-enc --plugin-directory "$plugins" -e nuvex -q "$quality" -p "preset=${label#nuvex-}" "$work/p$i.png" -o "$out" > /dev/null ;;
    kvazaar) "$kvazaar" -i "$work/p$i.yuv" --input-res "$(cat "$work/p$i.size")" -o "$out" --preset medium \
               --qp "$(( (51 * (100 - quality) + 50) / 100 ))" --period 1 --threads "$cpus" 2> /dev/null ;;
  esac
}

row() {   # label
  local label=$1 start end bytes=0 psnr_sum=0
  start=$(date +%s.%N)
  for i in $(seq 0 $((n - 1))); do encode "$label" "$i" "$work/$label.$i.out"; done
  end=$(date +%s.%N)
  local single=$(python3 -c "print(f'{($end - $start) / $n:.3f}')")
  for i in $(seq 0 $((n - 1))); do
    bytes=$((bytes + $(stat -c %s "$work/$label.$i.out")))
    if [ "$label" = kvazaar ]; then
      ffmpeg -nostdin -v error -i "$work/$label.$i.out" -f rawvideo -pix_fmt yuv420p -y "$work/dec.yuv"
      p=$(ffmpeg -nostdin -hide_banner -f rawvideo -pix_fmt yuv420p -s "$(cat "$work/p$i.size")" -i "$work/p$i.yuv" \
            -f rawvideo -pix_fmt yuv420p -s "$(cat "$work/p$i.size")" -i "$work/dec.yuv" -lavfi psnr -f null - 2>&1 |
            sed -n 's/.*PSNR y:\([0-9.inf]*\).*/\1/p')
    else
      heif-convert "$work/$label.$i.out" "$work/dec.png" > /dev/null
      p=$(luma_psnr "$work/p$i.png" "$work/dec.png")
    fi
    psnr_sum=$(python3 -c "print($psnr_sum + $p)")
  done
  # The batch: one photograph per processor, each encode on its own processor.
  start=$(date +%s.%N)
  for c in $(seq 0 $((cpus - 1))); do
    taskset -c "$c" bash -c "$(declare -f encode); quality=$quality plugins=$plugins kvazaar=$kvazaar work=$work cpus=1 \
      encode $label $((c % n)) $work/batch.$c.out" &
  done
  wait
  end=$(date +%s.%N)
  local batch=$(python3 -c "print(f'{($end - $start) / $cpus:.3f}')")
  printf "| %-16s | %3d | %8s | %8s | %9d | %6.2f |\n" "$label" "$quality" "$single" "$batch" $((bytes / n)) \
    "$(python3 -c "print($psnr_sum / $n)")"
}

echo "| encoder          | quality | s/photo | s/photo, batch of $cpus | bytes | luma PSNR |"
echo "|---|---:|---:|---:|---:|---:|"
for quality in ${qualities//,/ }; do
  row x265
  for p in ${presets//,/ }; do row "nuvex-$p"; done
  if [ -x "$kvazaar" ]; then row kvazaar; fi
done
echo "(kvazaar: its own program on the same 4:2:0 pictures, PSNR against them; the others through libheif, PSNR of the decoded RGB's luma)"
