#!/usr/bin/env bash
# Rate control: a target bitrate and a leaky bucket (VBV) instead of a fixed
# QP. Refusals, the first picture's QP, every slice QP as the stream carries
# it, the average bitrate and a buffer no picture breaks.
source "$(dirname "$0")/lib.sh"

lavfi testsrc2=size=192x128:rate=25 -frames:v 30 -pix_fmt yuv420p -f rawvideo clip.yuv
lavfi testsrc2=size=192x128:rate=25 -frames:v 30 -pix_fmt yuv420p -f yuv4mpegpipe clip.y4m
common=(-widthxheight 192x128 -cu_size 16 -frames 0)

# Refusals: status 1 and one line naming what is wrong.
refusals=(
  "-bitrate 500|-bitrate needs the frame rate: use Y4M input or give -fps"
  "-vbv_maxrate 500 -vbv_bufsize 100|-vbv_maxrate needs the frame rate"
  "-fps 25 -vbv_maxrate 500|-vbv_maxrate and -vbv_bufsize go together"
  "-fps 25 -bitrate 0|-bitrate 0 is not valid: use a value above 0"
  "-fps 25 -bitrate -300|-bitrate -300 is not valid"
  "-fps 25 -vbv_maxrate 0 -vbv_bufsize 100|-vbv_maxrate 0 is not valid: use a value above 0"
)
for r in "${refusals[@]}"; do
  IFS='|' read -r opts want <<< "$r"
  set +e
  # shellcheck disable=SC2086
  "$app" -i clip.yuv -o bad.265 "${common[@]}" $opts > log.txt 2>&1; rc=$?
  set -e
  [ $rc = 1 ] || fail "$opts: status $rc"
  grep -q -- "$want" log.txt || fail "$opts: no line saying '$want'"
done

# The slice QPs the stream carries (26 + init_qp_minus26 + slice_qp_delta).
stream_qps() {
  ffmpeg -hide_banner -v trace -i "$1" -c copy -bsf:v trace_headers -f null - 2>&1 | python3 -c '
import re, sys
text = sys.stdin.read()
init = int(re.search(r"init_qp_minus26\s.*=\s*(-?\d+)", text).group(1))
print(" ".join(str(26 + init + int(d)) for d in re.findall(r"slice_qp_delta\s.*=\s*(-?\d+)", text)))'
}
csv_qps() { awk -F, 'NR > 1 && $1 ~ /^[0-9]+$/ { printf "%s%s", sep, $7; sep = " " }' "$1"; }

# A target bitrate from the Y4M header's rate: -qp is the first picture's QP,
# every slice QP is in range and the one the csv gives, and the average is
# near the target.
"$app" -i clip.y4m -o rate.265 -cu_size 16 -frames 0 -qp 30 -bitrate 600 -csv rate.csv -frame_threads 1 > /dev/null
qps=$(csv_qps rate.csv)
[ "$(stream_qps rate.265)" = "$qps" ] || fail "slice QPs $(stream_qps rate.265) differ from the csv's $qps"
[ "${qps%% *}" = 30 ] || fail "the first picture's QP is ${qps%% *}, not -qp 30"
for q in $qps; do [ "$q" -ge 0 ] && [ "$q" -le 51 ] || fail "slice QP $q"; done
kbps=$(tail -1 rate.csv | cut -d, -f2)
python3 -c "import sys; k = float('$kbps'); sys.exit(0 if abs(k - 600) < 0.1 * 600 else 1)" || fail "average $kbps kb/s for 600"
[ "$(echo "$qps" | tr ' ' '\n' | sort -u | wc -l)" -gt 1 ] || fail "one QP for every picture: $qps"
# One picture at a time, the run is deterministic.
"$app" -i clip.y4m -o rate2.265 -cu_size 16 -frames 0 -qp 30 -bitrate 600 -frame_threads 1 > /dev/null
cmp -s rate.265 rate2.265 || fail "two runs at -frame_threads 1 differ"

# A buffer smaller than the pictures at the fixed QP: pictures are coded again
# at higher QPs, and no picture drains it below empty. The buffer starts 90 %
# full, each picture takes its bits out, and maxrate / fps flows back in, up
# to the size.
"$app" -i clip.yuv -o vbv.265 "${common[@]}" -fps 25 -qp 12 -vbv_maxrate 600 -vbv_bufsize 100 -csv vbv.csv > /dev/null
python3 - vbv.csv <<'PY' || fail "the buffer was broken"
import sys
rows = [l.split(',') for l in open(sys.argv[1]).read().splitlines()[1:] if l[0].isdigit()]
size, fill = 100e3, 600e3 / 25
fullness = 0.9 * size
for r in rows:
    fullness -= int(r[1]) * 8
    assert fullness >= 0, f'picture {r[0]} breaks the buffer'
    fullness = min(size, fullness + fill)
qps = [int(r[6]) for r in rows]
assert qps[0] == 12 and max(qps) > 12, qps
PY
[ "$(stream_qps vbv.265)" = "$(csv_qps vbv.csv)" ] || fail "VBV: slice QPs differ from the csv's"
# A buffer the pictures cannot fit even at QP 51: one warning, exactly when
# the csv's sizes put through the same bucket go below empty, naming the
# smallest buffer that holds them (and that one less does not).
vbv_cases=(
  "-qp 12 -vbv_maxrate 600 -vbv_bufsize 100 -frame_threads 1"
  "-qp 12 -vbv_maxrate 600 -vbv_bufsize 100 -frame_threads 4"
  "-vbv_maxrate 2000 -vbv_bufsize 1 -frame_threads 1"
  "-vbv_maxrate 2000 -vbv_bufsize 1 -frame_threads 4"
  "-vbv_maxrate 1 -vbv_bufsize 1 -frame_threads 2"
  "-bitrate 300 -vbv_maxrate 40 -vbv_bufsize 20 -frame_threads 3"
)
for c in "${vbv_cases[@]}"; do
  # shellcheck disable=SC2086
  timeout 60 "$app" -i clip.yuv -o vbvw.265 "${common[@]}" -fps 25 $c -csv vbvw.csv > /dev/null 2> log.txt \
    || fail "$c: status $?"
  python3 - vbvw.csv log.txt $c <<'PY' || fail "$c: the warning does not match the bucket"
import re, sys
rows = [l.split(',') for l in open(sys.argv[1]).read().splitlines()[1:] if l[0].isdigit()]
log = open(sys.argv[2]).read()
opts = sys.argv[3:]
rate = float(opts[opts.index('-vbv_maxrate') + 1]) * 1e3
size = float(opts[opts.index('-vbv_bufsize') + 1]) * 1e3
sizes = [int(r[1]) * 8 for r in rows]
def underflows(size):
    fullness, n = 0.9 * size, 0
    for b in sizes:
        n += b > fullness
        fullness = min(size, fullness - b + rate / 25)
    return n
warnings = re.findall(r'Warning: (\d+) of (\d+) pictures took more than the VBV buffer held.*'
                      r'needs -vbv_bufsize (\d+) or more', log)
n = underflows(size)
assert len(warnings) == (1 if n else 0), (n, warnings)
if n:
    count, total, needed = map(int, warnings[0])
    assert (count, total) == (n, len(sizes)), (count, total, n)
    assert underflows(needed * 1e3) == 0 and underflows((needed - 1) * 1e3) > 0, needed
PY
  [ "$(stream_qps vbvw.265)" = "$(csv_qps vbvw.csv)" ] || fail "$c: slice QPs differ from the csv's"
done

# A write failure with pictures in flight that wait on the buffer's order
# still ends the run, with status 1.
set +e
timeout 30 "$app" -i clip.yuv -o /dev/full "${common[@]}" -fps 25 -qp 12 -vbv_maxrate 600 -vbv_bufsize 100 -frame_threads 8 > log.txt 2>&1
rc=$?; set -e
[ $rc = 1 ] || fail "VBV run onto /dev/full: status $rc"
echo "check_rate: all passed"
