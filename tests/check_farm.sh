#!/usr/bin/env bash
# Ranges of one input: nuvex_app -seek codes the right pictures from raw, Y4M
# and piped input and refuses a start beyond the end; nuvex-farm joins ranges
# coded on a LocalCluster, and on a dask-scheduler with two dask-workers, into
# the bytes of one long run, also when a worker dies mid-range, and fails a
# refused run with nuvex_app's message and no file left behind.
set -euo pipefail
app=$(realpath "$1")
src=$2
farm=$src/farm/nuvex-farm
py=/usr/bin/python3
work=$(mktemp -d)
started=()   # processes this test started in the background
cleanup() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
pic=$((64 * 48 * 3 / 2))

# --- -seek -------------------------------------------------------------------
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=64x48:rate=25 -frames:v 30 -pix_fmt yuv420p s.y4m
ffmpeg -hide_banner -loglevel error -i s.y4m -f rawvideo s.yuv
# The whole clip once: its reconstruction, picture by picture, is what a range
# coded after -seek must reconstruct (intra pictures at a fixed QP).
"$app" -i s.yuv -widthxheight 64x48 -frames 0 -qp 27 -quiet -recon whole.yuv -o whole.265 > /dev/null 2>&1
# source: how nuvex_app is given the input; seek frames
cases=(
  "raw_file 10 5"
  "y4m_file 10 5"
  "raw_pipe 10 5"
  "y4m_pipe 10 5"
  "raw_file 29 1"
  "y4m_pipe 29 3"
  "y4m_file 0 30"
)
for c in "${cases[@]}"; do
  read -r how seek frames <<< "$c"
  opts=(-seek "$seek" -frames "$frames" -qp 27 -quiet -recon r.yuv -o r.265)
  case $how in
    raw_file) "$app" -i s.yuv -widthxheight 64x48 "${opts[@]}" ;;
    y4m_file) "$app" -i s.y4m "${opts[@]}" ;;
    raw_pipe) { cat s.yuv || true; } | "$app" -i - -widthxheight 64x48 "${opts[@]}" ;;
    y4m_pipe) { cat s.y4m || true; } | "$app" -i - "${opts[@]}" ;;
  esac > /dev/null 2>&1
  coded=$(( frames < 30 - seek ? frames : 30 - seek ))
  dd if=whole.yuv of=expect.yuv bs=$pic skip="$seek" count="$coded" status=none
  cmp -s r.yuv expect.yuv || fail "-seek $seek -frames $frames ($how) coded other pictures"
done

# Beyond the end, counted from 0: refused before any output, naming the count.
for how in raw_file y4m_file raw_pipe y4m_pipe; do
  for seek in 30 31 1000; do
    rm -f r.265
    set +e
    case $how in
      raw_file) "$app" -i s.yuv -widthxheight 64x48 -seek "$seek" -o r.265 ;;
      y4m_file) "$app" -i s.y4m -seek "$seek" -o r.265 ;;
      raw_pipe) { cat s.yuv || true; } | "$app" -i - -widthxheight 64x48 -seek "$seek" -o r.265 ;;
      y4m_pipe) { cat s.y4m || true; } | "$app" -i - -seek "$seek" -o r.265 ;;
    esac > out.txt 2> err.txt
    rc=$?
    set -e
    [ "$rc" -eq 1 ] || fail "-seek $seek ($how) exited $rc"
    grep -q "^Error: -seek $seek is beyond the end of .*: it holds 30 pictures of 64x48 (use -seek 0 to 29)" err.txt ||
      fail "-seek $seek ($how) said: $(cat err.txt)"
    [ ! -e r.265 ] || fail "-seek $seek ($how) created the output"
  done
done
set +e; "$app" -i s.y4m -seek -1 -o r.265 2> err.txt; rc=$?; set -e
[ "$rc" -eq 1 ] && grep -q "^Error: -seek -1 is not valid: use 0 or more" err.txt || fail "-seek -1 accepted"

# --- nuvex-farm ----------------------------------------------------------------
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=96x64:rate=25 -frames:v 150 -pix_fmt yuv420p c.y4m
"$app" -i c.y4m -frames 0 -keyint 40 -qp 30 -quiet -recon long.yuv -o long.265 > /dev/null 2>&1

decoded_by_both() {   # stream: both decoders give back the long run's reconstruction
  ffmpeg -hide_banner -v error -i "$1" -f rawvideo -pix_fmt yuv420p -y ff.yuv
  libde265-dec265 -q -o de.yuv "$1" > /dev/null 2>&1
  cmp -s ff.yuv long.yuv || fail "ffmpeg does not reproduce $1"
  cmp -s de.yuv long.yuv || fail "libde265 does not reproduce $1"
}
no_leftovers() {   # what a run leaves in the work directory: nothing but the output
  local left
  left=$(find farmwork -mindepth 1 | grep -v '/out.265$' || true)
  [ -z "$left" ] || fail "$1 left files behind: $left"
}

# Installed beside nuvex_app, the farm runs the nuvex_app next to it.
cmake --install "$(dirname "$app")" --prefix "$work/inst" > /dev/null
[ -x inst/bin/nuvex-farm ] && [ -x inst/bin/nuvex_app ] || fail "cmake --install did not install nuvex-farm beside nuvex_app"
mkdir farmwork
inst/bin/nuvex-farm --workers 3 --chunk 40 --quiet -i c.y4m -o farmwork/out.265 -- -qp 30 > /dev/null 2> farm_err.txt ||
  fail "nuvex-farm failed: $(cat farm_err.txt)"
cmp -s farmwork/out.265 long.265 || fail "the LocalCluster farm's stream differs from one run with -keyint 40"
grep -q '^encoded 150 pictures in .* fps, .* kb/s, [0-9]* bytes$' farm_err.txt || fail "no summary line: $(cat farm_err.txt)"
decoded_by_both farmwork/out.265
no_leftovers "the LocalCluster run"

# A worker killed while it codes the range at picture 40 (once: the marker
# says it was done): Dask gives the range to a worker again.
cat > killer.sh <<EOF
#!/usr/bin/env bash
case " \$* " in
  *" -seek 40 "*) if mkdir "$work/killed" 2>/dev/null; then kill -9 \$PPID; sleep 10; exit 1; fi ;;
esac
exec "$app" "\$@"
EOF
chmod +x killer.sh
rm farmwork/out.265
"$py" "$farm" --nuvex-app "$work/killer.sh" --workers 3 --chunk 40 --quiet -i c.y4m -o farmwork/out.265 -- -qp 30 \
  > /dev/null 2> farm_err.txt || fail "nuvex-farm did not survive a killed worker: $(cat farm_err.txt)"
[ -d killed ] || fail "no worker was killed"
cmp -s farmwork/out.265 long.265 || fail "the stream after a killed worker differs from one run"
no_leftovers "the run with a killed worker"

# A bad option: status 1 at once, nuvex_app's message, no output, no chunk.
rm farmwork/out.265
set +e
"$py" "$farm" --nuvex-app "$app" --workers 3 --chunk 40 --quiet -i c.y4m -o farmwork/out.265 -- -qp 99 > /dev/null 2> farm_err.txt
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "a bad option exited $rc"
grep -q '^Error: -qp 99 ' farm_err.txt || fail "nuvex_app's message is missing: $(cat farm_err.txt)"
[ ! -e farmwork/out.265 ] || fail "a refused run left an output"
no_leftovers "the refused run"
# Ctrl-C while every worker codes: status 130, no output, no chunk files, no
# range left running. The farm is started with SIGINT at its default, as from
# a terminal (a background job of this script would inherit it ignored).
cat > slow.sh <<EOF
#!/usr/bin/env bash
echo \$\$ >> "$work/slow.pids"
sleep 60
EOF
chmod +x slow.sh
"$py" -c 'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.argv[1], sys.argv[1:])' \
  "$py" "$farm" --nuvex-app "$work/slow.sh" --workers 2 --chunk 40 --quiet -i c.y4m -o farmwork/out.265 -- -qp 30 \
  > /dev/null 2> farm_err.txt &
farm_pid=$!
started+=("$farm_pid")
touch slow.pids
for _ in $(seq 300); do [ "$(wc -l < slow.pids)" -ge 2 ] && break; sleep 0.1; done
[ "$(wc -l < slow.pids)" -ge 2 ] || fail "the workers did not start their ranges"
kill -INT "$farm_pid"
set +e; wait "$farm_pid"; rc=$?; set -e
[ "$rc" -eq 130 ] || fail "Ctrl-C ended the farm with status $rc: $(cat farm_err.txt)"
[ ! -e farmwork/out.265 ] || fail "an interrupted run left an output"
no_leftovers "the interrupted run"
for _ in $(seq 50); do
  alive=0
  for pid in $(cat slow.pids); do kill -0 "$pid" 2> /dev/null && alive=1; done
  [ "$alive" -eq 0 ] && break
  sleep 0.1
done
[ "$alive" -eq 0 ] || fail "ranges still run after Ctrl-C"
# The farm's own refusals, before any work.
for bad in "--chunk 50 -- -keyint 40" "-- -csv x.csv" "-- -recon x.yuv" "-- -o other.265" "--chunk 0" "--retries -1"; do
  set +e; "$py" "$farm" --workers 1 -i c.y4m -o farmwork/out.265 $bad > /dev/null 2> farm_err.txt; rc=$?; set -e
  [ "$rc" -eq 1 ] && grep -q '^nuvex-farm: ' farm_err.txt || fail "nuvex-farm $bad was not refused"
  [ ! -e farmwork/out.265 ] || fail "nuvex-farm $bad left an output"
done

# A running cluster on 127.0.0.1: one dask-scheduler, two dask-workers that
# find nuvex_app on their PATH.
mkdir bin
ln -s "$app" bin/nuvex_app
dask-scheduler --host 127.0.0.1 --port 0 --no-dashboard --scheduler-file sched.json > sched.log 2>&1 &
started+=($!)
for _ in $(seq 100); do [ -s sched.json ] && break; sleep 0.1; done
[ -s sched.json ] || fail "dask-scheduler did not start: $(cat sched.log)"
address=$("$py" -c 'import json,sys; print(json.load(open(sys.argv[1]))["address"])' sched.json)
for k in 1 2; do
  PATH="$work/bin:$PATH" dask-worker --scheduler-file sched.json --nthreads 1 --no-dashboard --host 127.0.0.1 \
    > "worker$k.log" 2>&1 &
  started+=($!)
done
"$py" - "$address" <<'PY' || fail "the two dask-workers did not join"
import sys, time
from distributed import Client
with Client(sys.argv[1], timeout="30s") as c:
    c.wait_for_workers(2, timeout=60)
PY
rm -f farmwork/out.265
"$py" "$farm" --scheduler "$address" --work-dir "$work/farmwork" --chunk 40 --quiet -i c.y4m -o farmwork/out.265 -- -qp 30 \
  > /dev/null 2> farm_err.txt || fail "nuvex-farm on the dask-scheduler failed: $(cat farm_err.txt)"
cmp -s farmwork/out.265 long.265 || fail "the dask-scheduler farm's stream differs from one run with -keyint 40"
no_leftovers "the dask-scheduler run"
# Rate control runs per range: the stream is the ranges' own runs, joined (with
# one picture in flight: with more, the QPs rate control picks depend on timing).
rm farmwork/out.265
"$py" "$farm" --scheduler "$address" --work-dir "$work/farmwork" --chunk 50 --quiet -i c.y4m -o farmwork/out.265 \
  -- -bitrate 400 -vbv_maxrate 600 -vbv_bufsize 600 -frame_threads 1 > /dev/null 2> farm_err.txt || fail "nuvex-farm -bitrate failed: $(cat farm_err.txt)"
: > ranges.265
for s in 0 50 100; do
  "$app" -i c.y4m -seek $s -frames 50 -keyint 50 -bitrate 400 -vbv_maxrate 600 -vbv_bufsize 600 -frame_threads 1 -quiet -o r.265 > /dev/null 2>&1
  cat r.265 >> ranges.265
done
cmp -s farmwork/out.265 ranges.265 || fail "the -bitrate farm's stream is not its ranges' runs joined"
no_leftovers "the -bitrate run"
echo "farm: all checks passed"
