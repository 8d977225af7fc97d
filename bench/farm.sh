#!/usr/bin/env bash
# nuvex-farm on one machine: nuvex_app alone on every processor against the
# farm's default LocalCluster (fps and the farm's overhead), then 1, 2, 4 and
# 8 workers of one processor each (taskset) against one worker. The clip is the
# development film and street clips scaled to 1280x720, looped to PICTURES.
#   bench/farm.sh [build-dir] [presets, default "ultrafast medium"] [pictures, default 2000]
#                 [scaling pictures, default all] [scaling preset, default ultrafast]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$top/build}")
presets=${2:-ultrafast medium}
pictures=${3:-2000}
scaling_pictures=${4:-$pictures}
scaling_preset=${5:-ultrafast}
app=$build/nuvex_app
farm=$top/farm/nuvex-farm
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
media=$(bash /work/shared/media/dev_media.sh)
film=$(grep film_ <<< "$media" | head -1)
street=$(grep street_ <<< "$media" | head -1)
clip=$work/dev_720p_$pictures.y4m
ffmpeg -hide_banner -loglevel error -i "$film" -i "$street" \
  -filter_complex "[0:v]scale=1280:720,setsar=1,setpts=N/(30*TB)[a];[1:v]scale=1280:720,setsar=1,setpts=N/(30*TB)[b];[a][b]concat=n=2:v=1,loop=-1:size=32767,setpts=N/(30*TB)" \
  -frames:v "$pictures" -r 30 -pix_fmt yuv420p -f yuv4mpegpipe "$clip"

seconds() { /usr/bin/python3 -c 'import sys; print(f"{float(sys.argv[2]) - float(sys.argv[1]):.2f}")' "$@"; }
now() { date +%s.%N; }

echo "processors: $(nproc), clip: $pictures pictures of 1280x720, load: $(cut -d" " -f1-3 /proc/loadavg)"
printf '%-10s %-34s %8s %8s %9s\n' preset run seconds fps overhead
for preset in $presets; do
  t0=$(now); "$app" -i "$clip" -o "$work/alone.265" -frames 0 -quiet -progress 0 -preset "$preset" > /dev/null 2>&1; t1=$(now)
  alone=$(seconds "$t0" "$t1")
  printf '%-10s %-34s %8s %8.1f %9s\n' "$preset" "nuvex_app alone" "$alone" "$(bc -l <<< "$pictures / $alone")" "-"
  t0=$(now); /usr/bin/python3 "$farm" --nuvex-app "$app" --quiet -i "$clip" -o "$work/farm.265" -- -preset "$preset" 2> /dev/null; t1=$(now)
  farmed=$(seconds "$t0" "$t1")
  printf '%-10s %-34s %8s %8.1f %8.1f%%\n' "$preset" "nuvex-farm LocalCluster (default)" "$farmed" \
    "$(bc -l <<< "$pictures / $farmed")" "$(bc -l <<< "($farmed / $alone - 1) * 100")"
  rm -f "$work"/*.265
done

# Workers of one processor each: the farm's LocalCluster splits the processors
# taskset gives it into one group per worker.
echo
echo "scaling: $scaling_pictures pictures, -preset $scaling_preset, the default ranges"
printf '%-8s %8s %8s %9s %10s\n' workers seconds fps speed-up efficiency
one=
for w in 1 2 4 8; do
  [ "$w" -le "$(nproc)" ] || break
  t0=$(now)
  taskset -c "0-$((w - 1))" /usr/bin/python3 "$farm" --nuvex-app "$app" --workers "$w" --quiet \
    -i "$clip" -o "$work/scale.265" -- -seek 0 -frames "$scaling_pictures" -preset "$scaling_preset" 2> /dev/null
  t1=$(now)
  s=$(seconds "$t0" "$t1")
  one=${one:-$s}
  printf '%-8s %8s %8.1f %9.2f %10.2f\n' "$w" "$s" "$(bc -l <<< "$scaling_pictures / $s")" "$(bc -l <<< "$one / $s")" \
    "$(bc -l <<< "$one / $s / $w")"
  rm -f "$work/scale.265"
done
echo "load after: $(cut -d" " -f1-3 /proc/loadavg)"
