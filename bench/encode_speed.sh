#!/usr/bin/env bash
# Whole-encode speed and peak memory: 40 pictures of a generated 1280x720 clip
# with the three example command lines of the usage text, for each kernel set
# and wavefront worker count given (defaults: portable and sse42, 1 and 4
# workers), one picture at a time.
#   bench/encode_speed.sh [build-dir] ["portable sse42 avx2"] ["1 4"]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
sets=${2:-portable sse42}
threads=${3:-1 4}
app=$build/nuvex_app
clip=$top/sample/bench_720p.yuv
mkdir -p "$top/sample"
[ -f "$clip" ] || ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=50 -frames:v 40 \
  -pix_fmt yuv420p -f rawvideo -y "$clip"
examples=("-performance_mode 2 -rd_mode 2" "-performance_mode 1 -rd_mode 2" "-performance_mode 1 -rd_mode 1")
printf '%-9s %-8s %-36s %8s %10s %9s\n' kernels workers options fps peak_MiB bytes
for set in $sets; do
  for n in $threads; do
    for ex in "${examples[@]}"; do
      out=$(mktemp)
      /usr/bin/time -f '%M' -o "$out.mem" "$app" -i "$clip" -o "$out.265" -widthxheight 1280x720 \
        -n_wpp_threads "$n" -frame_threads 1 $ex -kernels "$set" > "$out.log"
      fps=$(grep -ao '[0-9.]* fps' "$out.log" | tail -1 | cut -d' ' -f1)
      printf '%-9s %-8s %-36s %8s %10.1f %9s\n' "$set" "$n" "$ex" "$fps" "$(($(cat "$out.mem") / 1024)).0" \
        "$(stat -c %s "$out.265")"
      rm -f "$out" "$out.mem" "$out.log" "$out.265"
    done
  done
done
