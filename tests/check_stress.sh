#!/usr/bin/env bash
# Many short runs of tiny pictures from long inputs, with and without -frames,
# with several workers and several pictures in flight, each under a timeout:
# the hand-over of coded pictures to the writer must never hang, crash, drop
# or overwrite a picture. Every stream of a case is byte-identical to the
# case's first, and holds every picture.
source "$(dirname "$0")/lib.sh"
runs=${NUVEX_STRESS_RUNS:-12}

lavfi testsrc2=size=8x8:rate=25 -frames:v 40 -pix_fmt yuv420p -f rawvideo clip8.yuv
lavfi testsrc2=size=2x2:rate=25 -frames:v 64 -pix_fmt yuv420p -f rawvideo clip2.yuv
for i in $(seq 50); do cat clip8.yuv; done > long8.yuv
for i in $(seq 48); do cat clip2.yuv; done > long2.yuv

slices() {
  python3 - "$1" "$src/tests" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
from annexb import nal_units
data = open(sys.argv[1], 'rb').read()
print(sum(1 for _, t, _ in nal_units(data) if t in (1, 19)))
PY
}

# name | size | input | pictures expected | options
cases=(
  "frames_1500|8x8|long8.yuv|1500|-frames 1500 -cu_size 16"
  "default_40|8x8|long8.yuv|40|-cu_size 16"
  "wpp4_3072|2x2|long2.yuv|3072|-frames 0 -cu_size 16 -n_wpp_threads 4"
  "frames8_1500|8x8|long8.yuv|1500|-frames 1500 -cu_size 16 -frame_threads 8 -n_wpp_threads 2"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name size input expected opts <<< "$c"
  for r in $(seq "$runs"); do
    status=0
    # shellcheck disable=SC2086
    timeout 60 "$app" -i "$input" -o "$name.$r.265" -widthxheight "$size" $opts > "$name.log" 2>&1 || status=$?
    [ "$status" = 0 ] || fail "$name run $r: status $status"
    if [ "$r" = 1 ]; then
      [ "$(slices "$name.1.265")" = "$expected" ] || fail "$name: $(slices "$name.1.265") pictures, not $expected"
    else
      cmp -s "$name.1.265" "$name.$r.265" || fail "$name run $r: the stream differs from run 1"
      rm "$name.$r.265"
    fi
  done
done
# The same pictures, any number in flight: one stream.
for n in 1 3; do
  "$app" -i long8.yuv -o ft$n.265 -widthxheight 8x8 -frames 1500 -cu_size 16 -frame_threads $n > /dev/null
  cmp -s ft$n.265 frames_1500.1.265 || fail "-frame_threads $n changes the stream"
done
echo "stress: ${#cases[@]} cases x $runs runs"
