#!/usr/bin/env bash
# The options for pipelines: -frames, Y4M input, pipes, -csv and -fps, and
# failures that end the run with status 1.
set -euo pipefail
app=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
lavfi() { ffmpeg -hide_banner -loglevel error -y -f lavfi -i "$1" "${@:2}"; }
frames_of() { ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1"; }

lavfi testsrc2=size=96x64:rate=25 -frames:v 7 -pix_fmt yuv420p -f rawvideo seven.yuv
lavfi testsrc2=size=96x64:rate=25 -frames:v 7 -pix_fmt yuv420p -f yuv4mpegpipe seven.y4m
common=(-cu_size 16 -qp 30)

# -frames 0 codes the whole input: seven pictures that decode to -recon.
"$app" -i seven.yuv -o raw.265 -recon raw_rec.yuv -widthxheight 96x64 -frames 0 "${common[@]}" > log.txt
[ "$(frames_of raw.265)" = 7 ] || fail "-frames 0 on 7 pictures"
ffmpeg -hide_banner -v error -i raw.265 -f rawvideo -pix_fmt yuv420p -y dec.yuv
cmp -s dec.yuv raw_rec.yuv || fail "-frames 0: decoded pictures differ from -recon"
grep -q $'\r\n7 frames en' log.txt || fail "-frames 0: rate line"
"$app" -i seven.yuv -o three.265 -widthxheight 96x64 -frames 3 "${common[@]}" > /dev/null
[ "$(frames_of three.265)" = 3 ] || fail "-frames 3"

# An input that ends inside a picture: that picture is dropped with a warning.
head -c $((96 * 64 * 3 / 2 * 2 + 100)) seven.yuv > partial.yuv
"$app" -i partial.yuv -o partial.265 -widthxheight 96x64 -frames 0 "${common[@]}" > log.txt
[ "$(frames_of partial.265)" = 2 ] || fail "partial picture not dropped"
[ "$(grep -c 'Warning: the input ends inside picture 2' log.txt)" = 1 ] || fail "no warning for the partial picture"

# Y4M and the same raw file give identical streams; the header's size wins.
"$app" -i seven.y4m -o y4m.265 -frames 0 "${common[@]}" > /dev/null
cmp -s y4m.265 raw.265 || fail "Y4M and raw input give different streams"
"$app" -i seven.y4m -o y4m2.265 -widthxheight 320x240 -frames 0 "${common[@]}" > log.txt
cmp -s y4m2.265 raw.265 || fail "the Y4M header did not win over -widthxheight"
grep -q 'Warning: the YUV4MPEG2 header gives 96x64; -widthxheight 320x240 is ignored' log.txt || fail "no size warning"
for colour in yuv422p yuv444p yuv420p10le gray; do
  lavfi testsrc2=size=96x64 -frames:v 1 -pix_fmt $colour -strict -1 -f yuv4mpegpipe bad.y4m
  set +e; "$app" -i bad.y4m -o bad.265 -frames 0 > log.txt; rc=$?; set -e
  [ $rc = 1 ] || fail "$colour Y4M accepted"
  grep -q 'is not supported: use 4:2:0 8-bit' log.txt || fail "$colour: no clear line"
done
lavfi testsrc2=size=96x64 -frames:v 2 -pix_fmt yuv420p -vf setfield=tff -f yuv4mpegpipe interlaced.y4m
set +e; "$app" -i interlaced.y4m -o bad.265 -frames 0 > log.txt; rc=$?; set -e
[ $rc = 1 ] && grep -q 'interlaced' log.txt || fail "interlaced Y4M accepted"

# The pipe recipe: ffmpeg | nuvex_app | ffmpeg, with every message on stderr.
lavfi testsrc2=size=96x64:rate=25 -frames:v 5 -c:v mpeg4 -y any.mp4
ffmpeg -hide_banner -loglevel error -i any.mp4 -f yuv4mpegpipe - \
  | "$app" -i - -o - -frames 0 "${common[@]}" 2> pipe_log.txt \
  | ffmpeg -hide_banner -loglevel error -i - -c copy -y out.mp4
[ "$(frames_of out.mp4)" = 5 ] || fail "pipe recipe"
grep -q 'PSNRY' pipe_log.txt || fail "messages did not go to standard error"
"$app" -i seven.yuv -o - -widthxheight 96x64 -frames 0 "${common[@]}" 2>/dev/null > piped.265
cmp -s piped.265 raw.265 || fail "-o - wrote something else than the stream"

# -csv: a header, a line per picture, and the bitrate from -fps.
"$app" -i seven.yuv -o csv.265 -widthxheight 96x64 -frames 0 -csv stats.csv -fps 25 "${common[@]}" > /dev/null
python3 - stats.csv csv.265 <<'PY'
import sys
lines = open(sys.argv[1]).read().splitlines()
assert lines[0] == 'picture,nal_bytes,psnr_y,psnr_u,psnr_v,coding_ms', lines[0]
rows = [l.split(',') for l in lines[1:-1]]
assert [int(r[0]) for r in rows] == list(range(7)), rows
assert all(int(r[1]) > 0 and 20 < float(r[2]) < 100 for r in rows), rows
name, kbps = lines[-1].split(',')
size = len(open(sys.argv[2], 'rb').read())
assert name == 'bitrate_kbps' and abs(float(kbps) - size * 8 / (7 / 25) / 1000) < 0.01, lines[-1]
PY

# Failures: a full disk, and files that cannot be written, give status 1.
for target in "-o /dev/full" "-recon /dev/full -o ok.265" "-csv /dev/full -o ok.265"; do
  set +e; "$app" -i seven.yuv $target -widthxheight 96x64 -frames 0 "${common[@]}" > log.txt; rc=$?; set -e
  [ $rc = 1 ] || fail "$target: status $rc"
  grep -q 'Error writing /dev/full: No space left on device' log.txt || fail "$target: no message"
done
set +e; "$app" -i seven.yuv -o /dev/full -widthxheight 96x64 "${common[@]}" > log.txt; rc=$?; set -e
[ $rc = 1 ] || fail "40-picture run onto /dev/full: status $rc"
set +e; "$app" -i / -o dir.265 -widthxheight 96x64 -frames 0 > log.txt; rc=$?; set -e
[ $rc = 1 ] && grep -q 'Error reading input file /' log.txt || fail "a read error was not reported"

# Eight pictures in flight: a full disk, or a reader that closes the pipe
# early, ends the run with status 1 and one message within seconds.
lavfi testsrc2=size=320x240:rate=25 -frames:v 60 -pix_fmt yuv420p -f rawvideo sixty.yuv
set +e; timeout 30 "$app" -i sixty.yuv -o /dev/full -widthxheight 320x240 -frames 0 -frame_threads 8 > log.txt; rc=$?; set -e
[ $rc = 1 ] && grep -q 'Error writing /dev/full: No space left on device' log.txt || fail "8 in flight onto /dev/full: status $rc"
set +e
timeout 30 "$app" -i sixty.yuv -o - -widthxheight 320x240 -frames 0 -frame_threads 8 2> log.txt | head -c 100 > /dev/null
rc=${PIPESTATUS[0]}; set -e
[ $rc = 1 ] && grep -q 'Error writing standard output: Broken pipe' log.txt || fail "pipe closed early: status $rc"
# -frames 1 with more frames than pictures: the one picture is coded.
"$app" -i sixty.yuv -o one.265 -widthxheight 320x240 -frames 1 -frame_threads 8 > /dev/null
[ "$(frames_of one.265)" = 1 ] || fail "-frames 1 -frame_threads 8"
echo "check_pipeline: all passed"
