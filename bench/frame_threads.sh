#!/usr/bin/env bash
# Scaling over threads: nuvex with pictures in flight chosen automatically
# (-frame_threads 0) against x265 ultrafast, both limited to the same first N
# processors with taskset, on real content: the film clip of the development
# media scaled to 1280x720 and 1920x1080 (40 pictures) and 3840x2160 (8
# pictures). Prints fps, speed-up over one thread, efficiency (speed-up /
# threads) and peak RSS, the median of runs whole-process wall times.
#   bench/frame_threads.sh [build-dir] ["1 2 4 8 all"] [runs]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
counts=${2:-1 2 4 8 all}
runs=${3:-3}
app=$build/nuvex_app
command -v x265 >/dev/null || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq x265 >/dev/null; }
film=$(bash "$top/../shared/media/dev_media.sh" | grep film_)
cache=${NUVEX_MEDIA:-$HOME/.cache/nuvex-media}
declare -A pictures=([1280x720]=40 [1920x1080]=40 [3840x2160]=8)
for size in 1280x720 1920x1080 3840x2160; do
  [ -f "$cache/film_$size.y4m" ] || ffmpeg -hide_banner -loglevel error -i "$film" -vf "scale=${size/x/:}:flags=bicubic" \
    -frames:v "${pictures[$size]}" -y "$cache/film_$size.y4m"
done
all=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# median wall seconds and peak KiB of runs of a command limited to n processors
measure() {
  local n=$1; shift
  for r in $(seq "$runs"); do
    /usr/bin/time -f '%e %M' -o "$work/t" taskset -c "0-$((n - 1))" "$@" > /dev/null 2>&1
    cat "$work/t"
  done | sort -n | awk -v k="$runs" 'NR == int((k + 1) / 2) { print }'
}

printf '%-10s %-28s %4s %9s %8s %6s %9s\n' size encoder N fps speedup eff peak_MiB
for size in 1280x720 1920x1080 3840x2160; do
  clip=$cache/film_$size.y4m
  n_pics=${pictures[$size]}
  for enc in "nuvex -performance_mode 2 -rd_mode 2" "nuvex -performance_mode 1 -rd_mode 1" "x265 ultrafast"; do
    base=""
    for c in $counts; do
      n=$c; [ "$c" = all ] && n=$all
      if [ "${enc%% *}" = nuvex ]; then
        read -r secs kib < <(measure "$n" "$app" -i "$clip" -o "$work/o.265" -frames "$n_pics" ${enc#nuvex })
      elif [ "$n" = 1 ]; then
        read -r secs kib < <(measure 1 x265 --input "$clip" --preset ultrafast --keyint 1 --ipratio 1 --qp 32 \
          --frames "$n_pics" --pools 1 --frame-threads 1 --no-wpp --lookahead-slices 0 -o "$work/o.hevc")
      else
        read -r secs kib < <(measure "$n" x265 --input "$clip" --preset ultrafast --keyint 1 --ipratio 1 --qp 32 \
          --frames "$n_pics" --pools "$n" -o "$work/o.hevc")
      fi
      fps=$(awk -v p="$n_pics" -v s="$secs" 'BEGIN { printf "%.2f", p / s }')
      [ -n "$base" ] || base=$fps
      awk -v size="$size" -v e="$enc" -v n="$n" -v f="$fps" -v b="$base" -v k="$kib" \
        'BEGIN { printf "%-10s %-28s %4d %9.2f %8.2f %6.2f %9.1f\n", size, e, n, f, f / b, f / b / n, k / 1024 }'
    done
  done
done
