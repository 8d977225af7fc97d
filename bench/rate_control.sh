#!/usr/bin/env bash
# Rate control on real content: the film and street clips of the development
# media (all 60 pictures), at the bitrates that fixed QPs 27, 32 and 37 give.
# For each target: the achieved bitrate, the luma PSNR of ffmpeg's decoded
# output against the fixed-QP run of about that size, the fps of both (one
# picture at a time, so the cost of the rate model shows), and with a buffer
# of one second at the target rate, the lowest fullness the pictures left.
#   bench/rate_control.sh [build-dir]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
app=${1:-$top/build}/nuvex_app
media=$(bash "$top/../shared/media/dev_media.sh")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

psnr_y() {   # luma PSNR (of the mean squared error) of ffmpeg's decoded output against the source
  local size
  size=$(head -c 200 "$2" | head -1 | tr ' ' '\n' | sed -n 's/^W//p;s/^H//p' | paste -sd x)
  ffmpeg -v error -y -i "$1" -f rawvideo -pix_fmt yuv420p "$work/dec.yuv"
  [ -f "$work/src_$size.yuv" ] || ffmpeg -v error -y -i "$2" -f rawvideo -pix_fmt yuv420p "$work/src_$size.yuv"
  ffmpeg -hide_banner -f rawvideo -pix_fmt yuv420p -s "$size" -i "$work/dec.yuv" -f rawvideo -pix_fmt yuv420p \
    -s "$size" -i "$work/src_$size.yuv" -lavfi psnr -f null - 2>&1 | sed -n 's/.*PSNR y:\([0-9.]*\).*/\1/p' | tail -1
}
run() {   # clip csv options...: prints fps
  local clip=$1 csv=$2; shift 2
  "$app" -i "$clip" -o "$work/o.265" -frames 0 -frame_threads 1 -csv "$csv" "$@" | tr '\r' '\n' |
    sed -n 's/.* \([0-9.]*\) fps$/\1/p' | tail -1
}
min_fullness() {   # csv maxrate bufsize fps: the lowest fullness in kbit, the buffer's rule
  python3 - "$@" <<'PY'
import sys
rows = [l.split(',') for l in open(sys.argv[1]).read().splitlines()[1:] if l[0].isdigit()]
rate, size, fps = float(sys.argv[2]) * 1000, float(sys.argv[3]) * 1000, float(sys.argv[4])
full = lowest = 0.9 * size
for r in rows:
    full -= int(r[1]) * 8
    lowest = min(lowest, full)
    full = min(size, full + rate / fps)
print(f'{lowest / 1000:.1f}')
PY
}

printf '%-8s %4s %10s %10s %7s %8s %8s %8s %8s %11s\n' clip qp target_kbps got_kbps err_% psnr_qp psnr_rc fps_qp fps_rc vbv_min_kbit
for clip in $(echo "$media" | grep -E 'film_720x528_60|street_768x576_60'); do
  name=$(basename "$clip" .y4m); name=${name%%_*}
  fps=$(head -c 200 "$clip" | head -1 | tr ' ' '\n' | sed -n 's/^F\([0-9]*\):\([0-9]*\)$/\1 \2/p' | awk '{ print $1 / $2 }')
  for qp in 27 32 37; do
    fps_qp=$(run "$clip" "$work/q.csv" -qp "$qp")
    psnr_qp=$(psnr_y "$work/o.265" "$clip")
    target=$(tail -1 "$work/q.csv" | cut -d, -f2 | cut -d. -f1)
    fps_rc=$(run "$clip" "$work/r.csv" -bitrate "$target")
    psnr_rc=$(psnr_y "$work/o.265" "$clip")
    got=$(tail -1 "$work/r.csv" | cut -d, -f2)
    run "$clip" "$work/v.csv" -bitrate "$target" -vbv_maxrate "$target" -vbv_bufsize "$target" > /dev/null
    lowest=$(min_fullness "$work/v.csv" "$target" "$target" "$fps")
    awk -v c="$name" -v q="$qp" -v t="$target" -v g="$got" -v pq="$psnr_qp" -v pr="$psnr_rc" -v fq="$fps_qp" \
      -v fr="$fps_rc" -v l="$lowest" \
      'BEGIN { printf "%-8s %4d %10d %10.1f %7.2f %8.2f %8.2f %8.2f %8.2f %11s\n", c, q, t, g, 100 * (g - t) / t, pq, pr, fq, fr, l }'
  done
done
