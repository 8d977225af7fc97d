#!/usr/bin/env bash
# Scaling over threads: nuvex (-preset ultrafast and medium, threads chosen
# automatically) against x265 ultrafast and Kvazaar medium, all four in the
# same run and each limited to the same first N processors with taskset, on
# real content: the film clip of the development media scaled to 1280x720 and
# 1920x1080 (40 pictures) and 3840x2160 (16 pictures), all intra at QP 32.
# Prints fps, speed-up over one thread, efficiency (speed-up / threads) and
# peak RSS, the median of runs whole-process wall times; and eff_cpu, the
# efficiency against the one-thread run's processor time (user + system),
# which a machine shared with other work slows less than its wall time.
#   bench/frame_threads.sh [build-dir] ["1 2 4 8 all"] [runs] ["sizes"]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
counts=${2:-1 2 4 8 all}
runs=${3:-3}
sizes=${4:-1280x720 1920x1080 3840x2160}
app=$build/nuvex_app
# the shared folder beside the checkout (or beside a worktree's parent)
shared=$top/../shared; [ -d "$shared" ] || shared=$top/../../shared
kvazaar=${KVAZAAR:-$shared/peers/kvazaar}
command -v x265 >/dev/null || { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq x265 >/dev/null; }
film=$(bash "$shared/media/dev_media.sh" | grep film_)
cache=${NUVEX_MEDIA:-$HOME/.cache/nuvex-media}
declare -A pictures=([1280x720]=40 [1920x1080]=40 [3840x2160]=16)
for size in $sizes; do
  n=${pictures[$size]}
  [ -f "$cache/film_${size}_$n.y4m" ] || ffmpeg -hide_banner -loglevel error -i "$film" \
    -vf "scale=${size/x/:}:flags=bicubic" -frames:v "$n" -y "$cache/film_${size}_$n.y4m"
done
all=$(nproc)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# median wall seconds, peak KiB and median processor seconds of runs of a
# command limited to n processors
measure() {
  local n=$1; shift
  for r in $(seq "$runs"); do
    # time's wall seconds have two decimals, too coarse for runs of 0.1 s
    local t0 t1
    t0=$(date +%s.%N)
    /usr/bin/time -f '%M %U %S' -o "$work/t" taskset -c "0-$((n - 1))" "$@" > /dev/null 2>&1
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" '{ printf "%.4f %s %s %s\n", b - a, $1, $2, $3 }' "$work/t"
  done > "$work/runs"
  local cpu
  cpu=$(awk '{ print $3 + $4 }' "$work/runs" | sort -n | awk -v k="$runs" 'NR == int((k + 1) / 2) { print }')
  sort -n "$work/runs" | awk -v k="$runs" -v c="$cpu" 'NR == int((k + 1) / 2) { print $1, $2, c }'
}

# the command line of encoder e on clip with n pictures and t threads
command_of() {
  local e=$1 clip=$2 n=$3 t=$4
  case $e in
    "nuvex ultrafast"|"nuvex medium")
      echo "$app -i $clip -o $work/o.265 -frames $n -qp 32 -quiet -preset ${e#nuvex }" ;;
    "x265 ultrafast")
      if [ "$t" = 1 ]; then threads="--pools 1 --frame-threads 1 --no-wpp --lookahead-slices 0"; else threads="--pools $t"; fi
      echo "x265 --input $clip --preset ultrafast --keyint 1 --ipratio 1 --qp 32 --frames $n $threads -o $work/o.hevc" ;;
    "kvazaar medium")
      if [ "$t" = 1 ]; then threads="--threads 0 --owf 0"; else threads="--threads $t"; fi
      echo "$kvazaar -i $clip --input-fps 25 -n $n -p 1 --qp 32 --preset medium $threads -o $work/o.hevc" ;;
  esac
}

printf '%-10s %-16s %4s %9s %8s %6s %8s %9s\n' size encoder N fps speedup eff eff_cpu peak_MiB
for size in $sizes; do
  n_pics=${pictures[$size]}
  clip=$cache/film_${size}_$n_pics.y4m
  for enc in "nuvex ultrafast" "nuvex medium" "x265 ultrafast" "kvazaar medium"; do
    base=""
    for c in $counts; do
      n=$c; [ "$c" = all ] && n=$all
      read -r secs kib cpu < <(measure "$n" $(command_of "$enc" "$clip" "$n_pics" "$n"))
      fps=$(awk -v p="$n_pics" -v s="$secs" 'BEGIN { printf "%.2f", p / s }')
      [ -n "$base" ] || { base=$fps; base_cpu=$(awk -v p="$n_pics" -v s="$cpu" 'BEGIN { printf "%.4f", p / s }'); }
      awk -v size="$size" -v e="$enc" -v n="$n" -v f="$fps" -v b="$base" -v bc="$base_cpu" -v k="$kib" \
        'BEGIN { printf "%-10s %-16s %4d %9.2f %8.2f %6.2f %8.2f %9.1f\n", size, e, n, f, f / b, f / b / n, f / bc / n, k / 1024 }'
    done
  done
done
