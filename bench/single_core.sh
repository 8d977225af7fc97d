#!/usr/bin/env bash
# Single-core speed of whole encodes: one worker thread and one picture at a
# time (-n_wpp_threads 1 -frame_threads 1), 40 pictures of the
# film clip of the development media scaled up to 1280x720, the three example
# command lines of the usage text (without their -n_wpp_threads 10), for each
# kernel set given. Prints fps (40 / mean wall time, hyperfine) with the ratio
# to the sse42 set, then perf's top 15 functions (self time) of each set for
# the slowest example.
#   bench/single_core.sh [build-dir] ["portable sse42 avx2"] [runs] [cpu]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
sets=${2:-portable sse42 avx2}
runs=${3:-5}
cpu=${4:-2}
app=$build/nuvex_app
clip=$top/sample/film_1280x720_40.yuv
mkdir -p "$top/sample"
if [ ! -f "$clip" ]; then
  film=$(bash /work/shared/media/dev_media.sh | grep '/film_' | head -1)
  ffmpeg -hide_banner -loglevel error -i "$film" -vf scale=1280:720:flags=bicubic -frames:v 40 \
    -pix_fmt yuv420p -f rawvideo -y "$clip"
fi
examples=("-performance_mode 2 -rd_mode 2" "-performance_mode 1 -rd_mode 2" "-performance_mode 1 -rd_mode 1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
run_line() {   # set example
  echo "taskset -c $cpu $app -i $clip -o $work/out.265 -widthxheight 1280x720 -n_wpp_threads 1 -frame_threads 1 $2 -kernels $1"
}

declare -A fps
for ex in "${examples[@]}"; do
  for set in $sets; do
    hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/h.json" "$(run_line "$set" "$ex")" \
      > /dev/null 2>&1
    fps["$set|$ex"]=$(python3 -c "import json,sys; print('%.2f' % (40 / json.load(open(sys.argv[1]))['results'][0]['mean']))" \
      "$work/h.json")
  done
done
printf '%-34s' options
for set in $sets; do printf ' %9s' "$set"; done
for set in $sets; do [ "$set" = sse42 ] || printf ' %11s' "$set/sse42"; done
echo
for ex in "${examples[@]}"; do
  printf '%-34s' "$ex"
  for set in $sets; do printf ' %9s' "${fps[$set|$ex]}"; done
  for set in $sets; do
    [ "$set" = sse42 ] && continue
    if [ -n "${fps[sse42|$ex]:-}" ]; then
      printf ' %11s' "$(python3 -c "print('%.2fx' % (${fps[$set|$ex]} / ${fps[sse42|$ex]}))")"
    fi
  done
  echo
done

for set in $sets; do
  echo
  echo "perf top 15, -kernels $set ${examples[2]}:"
  perf record -q -g -o "$work/perf.data" $(run_line "$set" "${examples[2]}") > /dev/null 2>&1
  perf report -i "$work/perf.data" --no-children --sort symbol --stdio 2>/dev/null |
    awk '/^ +[0-9.]+%/ && ++n <= 15' | sed 's/ *- *- *$//'
done
