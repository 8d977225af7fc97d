#!/usr/bin/env bash
# The loop filters on real clips: BD-rate of -sao 1 against -sao 0 (decoded
# luma PSNR measured by ffmpeg on the decoded stream, QP 22/27/32/37, 40
# pictures) for the three example command lines of the usage text, and the
# frame rate with deblocking and SAO off and on at 1 and 8 wavefront workers.
#   bench/loop_filters.sh [build-dir] [bd|fps|all]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
what=${2:-all}
app=$build/nuvex_app
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
media=$(bash /work/shared/media/dev_media.sh)
clips=$(echo "$media" | grep -E 'film_1280x720|street_|tree_')
film=$(echo "$media" | grep film_1280x720)
examples=("-performance_mode 2 -rd_mode 2" "-performance_mode 1 -rd_mode 2" "-performance_mode 1 -rd_mode 1")

# Luma PSNR of the decoded stream against the source, from the mean squared
# error over the pictures (the clips open with black pictures that code
# exactly, whose PSNR is infinite). Both sides go through raw files so that
# pictures pair by position, not by time stamp.
decoded_psnr() {   # stream raw-source WxH
  ffmpeg -hide_banner -v error -i "$1" -f rawvideo -pix_fmt yuv420p -y "$work/dec.yuv"
  ffmpeg -hide_banner -v error -f rawvideo -s "$3" -pix_fmt yuv420p -i "$work/dec.yuv" \
    -f rawvideo -s "$3" -pix_fmt yuv420p -i "$2" -lavfi "[0:v][1:v]psnr=stats_file=$work/psnr.log" -f null -
  awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^mse_y:/) { split($i, v, ":"); s += v[2]; n++ } }
       END { printf "%.4f", 10 * log(255 * 255 / (s / n)) / log(10) }' "$work/psnr.log"
}

if [ "$what" != fps ]; then
  results=$work/results.tsv
  for clip in $clips; do
    size=$(head -c 100 "$clip" | head -1 | sed -E 's/.* W([0-9]+) H([0-9]+) .*/\1x\2/')
    ffmpeg -hide_banner -v error -i "$clip" -frames:v 40 -f rawvideo -pix_fmt yuv420p -y "$work/src.yuv"
    for ex in "${examples[@]}"; do
      for sao in 0 1; do
        for qp in 22 27 32 37; do
          "$app" -i "$clip" -o "$work/out.265" -frames 40 -frame_threads 2 -n_wpp_threads 2 -qp "$qp" -sao "$sao" $ex \
            > /dev/null 2>&1
          printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$(basename "$clip" .y4m)" "$ex" "$sao" "$qp" \
            "$(stat -c %s "$work/out.265")" "$(decoded_psnr "$work/out.265" "$work/src.yuv" "$size")" >> "$results"
        done
      done
    done
  done
  cat "$results"
  python3 "$top/bench/loop_filters_report.py" "$results"
fi

if [ "$what" != bd ]; then
  # fps of the encoder's own rate line, best of three runs, the configurations
  # alternating so that a change of load hits them alike; one picture at a
  # time, so that the workers' count is what is measured.
  filters=("-deblocking 0 -sao 0" "-deblocking 1 -sao 0" "-deblocking 1 -sao 1")
  printf '%-8s %-36s %-22s %8s\n' workers options filters fps
  for n in 1 8; do
    for ex in "${examples[@]}"; do
      declare -A best=()
      for round in 1 2 3; do
        for f in "${filters[@]}"; do
          fps=$("$app" -i "$film" -o "$work/out.265" -frames 40 -qp 32 -n_wpp_threads "$n" -frame_threads 1 $ex $f 2> /dev/null |
                grep -ao '[0-9.]* fps' | tail -1 | cut -d' ' -f1)
          if [ -z "${best[$f]:-}" ] || awk "BEGIN { exit !($fps > ${best[$f]}) }"; then best[$f]=$fps; fi
        done
      done
      for f in "${filters[@]}"; do
        printf '%-8s %-36s %-22s %8.2f\n' "$n" "$ex" "$f" "${best[$f]}"
      done
      unset best
    done
  done
fi
