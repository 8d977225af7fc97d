#!/usr/bin/env bash
# Runs that must end: a run that stops early (an output that fails, a reader
# that goes away, an input broken part-way) while pictures are in flight with
# several wavefront workers, and rate control with several pictures in flight
# when the first pictures are flat. Each run is under a timeout; a hang is a
# failure, never a wait.
source "$(dirname "$0")/lib.sh"
runs=${NUVEX_HANG_RUNS:-4}

slices() {
  python3 - "$1" "$src/tests" <<'PY'
import sys
sys.path.insert(0, sys.argv[2])
from annexb import nal_units
data = open(sys.argv[1], 'rb').read()
print(sum(1 for _, t, _ in nal_units(data) if t in (1, 19)))
PY
}

# Stopping early: 9 CTU rows of 16x16, so that every worker has rows to code
# when the stop comes.
lavfi testsrc2=size=256x144:rate=25 -frames:v 40 -pix_fmt yuv420p -f rawvideo stop.yuv
lavfi testsrc2=size=256x144:rate=25 -frames:v 20 -pix_fmt yuv420p -f yuv4mpegpipe stop.y4m
# The 10th FRAME line spoilt, so reading stops with an error at picture 9.
python3 - stop.y4m broken.y4m <<'PY'
import sys
data = bytearray(open(sys.argv[1], 'rb').read())
at = -1
for _ in range(10):
    at = data.index(b'FRAME', at + 1)
data[at:at + 5] = b'FRAMX'
open(sys.argv[2], 'wb').write(data)
PY
stop_ways=(
  "full|-i stop.yuv -widthxheight 256x144 -o /dev/full"
  "reader|-i stop.yuv -widthxheight 256x144 -o -"
  "broken|-i broken.y4m -o stop.265"
)
threads=(
  "-frame_threads 1 -n_wpp_threads 4"
  "-frame_threads 4 -n_wpp_threads 2"
  ""
)
for w in "${stop_ways[@]}"; do
  IFS='|' read -r way io <<< "$w"
  for t in "${threads[@]}"; do
    for r in $(seq "$runs"); do
      status=0
      if [ "$way" = reader ]; then
        # shellcheck disable=SC2086
        { s=0; timeout 30 "$app" $io -frames 0 -cu_size 16 -quiet $t 2> log.txt || s=$?; echo $s > status.txt; } |
          head -c 1000 > /dev/null
        status=$(cat status.txt)
      else
        # shellcheck disable=SC2086
        timeout 30 "$app" $io -frames 0 -cu_size 16 -quiet $t > /dev/null 2> log.txt || status=$?
      fi
      [ "$status" = 1 ] || fail "$way '$t' run $r: status $status (124: a hang)"
    done
  done
done

# Rate control with pictures in flight: flat pictures teach the model nothing,
# so the first pictures wait; QPs are still chosen in picture order and the
# buffer is checked in order, so nothing waits on a later picture.
lavfi color=black:size=192x128:rate=25 -frames:v 30 -pix_fmt yuv420p -f rawvideo black.yuv
lavfi "nullsrc=size=8x8:rate=25,geq=lum='random(1)*255':cb=128:cr=128" -frames:v 30 -pix_fmt yuv420p -f rawvideo noise.yuv
lavfi color=black:size=192x128:rate=25 -frames:v 12 -pix_fmt yuv420p -f rawvideo dark.yuv
lavfi mandelbrot=size=192x128:rate=25 -frames:v 18 -pix_fmt yuv420p -f rawvideo detail.yuv
cat dark.yuv detail.yuv > black_then_detail.yuv
inputs=("black.yuv|192x128" "noise.yuv|8x8" "black_then_detail.yuv|192x128")
for i in "${inputs[@]}"; do
  IFS='|' read -r input size <<< "$i"
  for n in 2 4 15; do
    status=0
    timeout 60 "$app" -i "$input" -widthxheight "$size" -o rc.265 -fps 25 -frames 0 -quiet -frame_threads $n \
      -bitrate 200 -vbv_maxrate 200 -vbv_bufsize 400 > /dev/null 2> log.txt || status=$?
    [ "$status" = 0 ] || fail "$input at $n in flight: status $status (124: a hang)"
    [ "$(slices rc.265)" = 30 ] || fail "$input at $n in flight: $(slices rc.265) pictures, not 30"
  done
done
echo "check_hangs: all passed"
