#!/usr/bin/env bash
# The options for pipelines: -frames, Y4M input, pipes, -csv and -fps, and
# failures that end the run with status 1.
source "$(dirname "$0")/lib.sh"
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

# An input that ends inside a picture: that picture is dropped with a warning,
# wherever in its planes the input ends (each plane is read in one go): inside
# the luma, at its end, inside Cb, at Cb's end and one byte short of Cr's end.
luma=$((96 * 64)); chroma=$((48 * 32)); picture=$((luma + 2 * chroma))
for cut in 100 $luma $((luma + 7)) $((luma + chroma)) $((picture - 1)); do
  head -c $((picture * 2 + cut)) seven.yuv > partial.yuv
  "$app" -i partial.yuv -o partial.265 -widthxheight 96x64 -frames 0 "${common[@]}" > /dev/null 2> log.txt
  [ "$(frames_of partial.265)" = 2 ] || fail "partial picture (cut $cut bytes in) not dropped"
  [ "$(grep -c 'Warning: the input ends inside picture 2' log.txt)" = 1 ] || fail "no warning for the partial picture (cut $cut)"
done

# Y4M and the same raw file at the same rate give identical streams; the
# header's size wins.
"$app" -i seven.yuv -o raw25.265 -widthxheight 96x64 -frames 0 -fps 25 "${common[@]}" > /dev/null
"$app" -i seven.y4m -o y4m.265 -frames 0 "${common[@]}" > /dev/null
cmp -s y4m.265 raw25.265 || fail "Y4M and raw input give different streams"
"$app" -i seven.y4m -o y4m2.265 -widthxheight 320x240 -frames 0 "${common[@]}" > /dev/null 2> log.txt
cmp -s y4m2.265 raw25.265 || fail "the Y4M header did not win over -widthxheight"
grep -q 'Warning: the YUV4MPEG2 header gives 96x64; -widthxheight 320x240 is ignored' log.txt || fail "no size warning"
for colour in yuv422p yuv444p yuv420p10le gray; do
  lavfi testsrc2=size=96x64 -frames:v 1 -pix_fmt $colour -strict -1 -f yuv4mpegpipe bad.y4m
  set +e; "$app" -i bad.y4m -o bad.265 -frames 0 > /dev/null 2> log.txt; rc=$?; set -e
  [ $rc = 1 ] || fail "$colour Y4M accepted"
  grep -q 'is not supported: use 4:2:0 8-bit' log.txt || fail "$colour: no clear line"
done
lavfi testsrc2=size=96x64 -frames:v 2 -pix_fmt yuv420p -vf setfield=tff -f yuv4mpegpipe interlaced.y4m
set +e; "$app" -i interlaced.y4m -o bad.265 -frames 0 > /dev/null 2> log.txt; rc=$?; set -e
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
assert lines[0] == 'picture,nal_bytes,psnr_y,psnr_u,psnr_v,coding_ms,qp', lines[0]
rows = [l.split(',') for l in lines[1:-1]]
assert [int(r[0]) for r in rows] == list(range(7)), rows
assert all(int(r[1]) > 0 and 20 < float(r[2]) < 100 and int(r[6]) == 30 for r in rows), rows
name, kbps = lines[-1].split(',')
size = len(open(sys.argv[2], 'rb').read())
assert name == 'bitrate_kbps' and abs(float(kbps) - size * 8 / (7 / 25) / 1000) < 0.01, lines[-1]
PY

# Console: the summary line's figures are those of -csv and of the stream.
"$app" -i seven.yuv -o sum.265 -widthxheight 96x64 -frames 0 -csv sum.csv -fps 25 "${common[@]}" > out.txt 2> err.txt
! grep -q 'encoded' out.txt || fail "the summary line went to standard output"
python3 - err.txt sum.csv sum.265 <<'PY'
import re, sys
line = [l for l in open(sys.argv[1]).read().splitlines() if l.startswith('encoded')]
assert len(line) == 1, line
m = re.fullmatch(r'encoded (\d+) pictures in ([\d.]+) s, ([\d.]+) fps, ([\d.]+) kb/s, (\d+) bytes, '
                 r'PSNR Y ([\d.]+) U ([\d.]+) V ([\d.]+)', line[0])
assert m, line[0]
rows = [l.split(',') for l in open(sys.argv[2]).read().splitlines()[1:]]
pictures, kbps = rows[:-1], float(rows[-1][1])
assert int(m[1]) == len(pictures) == 7, m[1]
assert abs(float(m[4]) - kbps) < 0.01, (m[4], kbps)
assert int(m[5]) == len(open(sys.argv[3], 'rb').read()), m[5]
for k in range(3):
    mean = sum(float(r[2 + k]) for r in pictures) / len(pictures)
    assert abs(float(m[6 + k]) - mean) < 0.006, (k, m[6 + k], mean)
PY
# The progress line: when, and how it looks. Each row: options, whether a
# pseudo-terminal runs it, whether the progress line is expected.
for row in "-quiet|tty|yes" "|tty|no" "-quiet -progress 0|tty|no" "-progress 1|file|yes" "-quiet|file|no"; do
  IFS='|' read -r opts where want <<< "$row"
  cmd="$app -i seven.yuv -o prog.265 -widthxheight 96x64 -frames 0 -fps 25 ${common[*]} $opts"
  if [ $where = tty ]; then script -qec "$cmd" /dev/null > log.txt; else $cmd > /dev/null 2> log.txt; fi
  got=no
  grep -aq $'\r\[100.0%\] 7/7 pictures, [0-9.]* fps, [0-9.]* kb/s, eta 0:00:00\e\[K' log.txt && got=yes
  [ $got = $want ] || { od -c log.txt | head -20; fail "progress '$opts' on $where: $got"; }
  cmp -s prog.265 sum.265 || fail "'$opts' changed the stream"
done
"$app" -i seven.yuv -o quiet.265 -widthxheight 96x64 -frames 0 -quiet "${common[@]}" > log.txt 2> /dev/null
! grep -aq 'PSNRY\|input_frame\|tenemos' log.txt || fail "-quiet printed per-picture lines"
grep -aq $'\r\n7 frames en' log.txt || fail "-quiet: no rate line"
set +e; "$app" -i seven.yuv -o x.265 -widthxheight 96x64 -progress 2 > out.txt 2> err.txt; rc=$?; set -e
[ $rc = 1 ] && [ ! -s out.txt ] && grep -q 'Error: -progress 2 is not valid: use 0 or 1' err.txt || fail "-progress 2"

# VUI: the frame rate survives a pipe into MP4; range and colour codes as
# ffprobe reads them; the decoders still reproduce -recon.
lavfi testsrc2=size=96x64:rate=24000/1001 -frames:v 5 -pix_fmt yuv420p -f yuv4mpegpipe ntsc.y4m
"$app" -i - -o - -frames 0 -quiet "${common[@]}" < ntsc.y4m 2> /dev/null | ffmpeg -v error -i - -c copy -y ntsc.mp4
probe() { ffprobe -v error -select_streams v:0 -show_entries "stream=$1" -of csv=p=0 "$2"; }
[ "$(probe r_frame_rate ntsc.mp4)" = 24000/1001 ] || fail "Y4M rate into MP4: $(probe r_frame_rate ntsc.mp4)"
awk -v d="$(probe duration ntsc.mp4)" 'BEGIN { exit !(d > 0.2080 && d < 0.2090) }' ||
  fail "Y4M rate into MP4: duration $(probe duration ntsc.mp4), expected 5 x 1001/24000 s"
lavfi testsrc2=size=96x64 -frames:v 2 -pix_fmt yuvj420p -color_range pc -strict -1 -f yuv4mpegpipe full.y4m
grep -q 'XCOLORRANGE=FULL' full.y4m || fail "ffmpeg wrote no colour-range tag"
fields=color_range,color_space,color_transfer,color_primaries   # in the order ffprobe prints them
# (A VUI without -range says video_full_range_flag 0: limited, "tv".)
for row in "seven.yuv|-fps 30|30/1|tv,unknown,unknown,unknown" \
           "seven.yuv|-range full|25/1|pc,unknown,unknown,unknown" \
           "full.y4m||25/1|pc,unknown,unknown,unknown" \
           "full.y4m|-range limited|25/1|tv,unknown,unknown,unknown" \
           "seven.yuv|-colorprim bt709 -transfer bt709 -colormatrix bt709|25/1|tv,bt709,bt709,bt709" \
           "seven.yuv|-colorprim bt2020 -transfer smpte2084 -colormatrix bt2020nc -range limited -fps 50|50/1|tv,bt2020nc,smpte2084,bt2020" \
           "seven.yuv|-transfer arib-std-b67|25/1|tv,unknown,arib-std-b67,unknown"; do
  IFS='|' read -r input opts rate colour <<< "$row"
  # shellcheck disable=SC2086
  "$app" -i $input -o vui.265 -recon vui_rec.yuv -widthxheight 96x64 -frames 0 -quiet $opts "${common[@]}" 2> /dev/null
  [ "$(probe $fields vui.265)" = "$colour" ] || fail "$opts: colour $(probe $fields vui.265)"
  ffmpeg -v error -i vui.265 -c copy -y vui.mp4
  [ "$(probe r_frame_rate vui.mp4)" = "$rate" ] || fail "$opts: rate $(probe r_frame_rate vui.mp4)"
  libde265-dec265 -q -o vui_dec.yuv vui.265 2> /dev/null
  cmp -s vui_dec.yuv vui_rec.yuv || fail "$opts: libde265 decodes something else"
done
for row in "-range tv|use limited or full" "-colorprim bt601|use bt709, bt470m" "-colormatrix gbr|use bt709, fcc"; do
  IFS='|' read -r opts message <<< "$row"
  # shellcheck disable=SC2086
  set +e; "$app" -i seven.yuv -o fresh.265 $opts > /dev/null 2> err.txt; rc=$?; set -e
  [ $rc = 1 ] && grep -qF -- "Error: $opts is not valid: $message" err.txt || fail "$opts: $(cat err.txt)"
done

# Seek points: -keyint 1 makes every packet a key packet in MP4; with
# -keyint 3 the stream cut before its second IDR picture decodes alone.
"$app" -i seven.yuv -o key1.265 -widthxheight 96x64 -frames 0 -keyint 1 -quiet "${common[@]}" 2> /dev/null
ffmpeg -v error -i key1.265 -c copy -y key1.mp4
flags=$(ffprobe -v error -show_entries packet=flags -of csv=p=0 key1.mp4 | tr -d '_' | sort | uniq -c | tr -s ' ')
[ "$flags" = " 7 K" ] || fail "-keyint 1: packet flags $flags"
"$app" -i seven.yuv -o key3.265 -recon key3_rec.yuv -widthxheight 96x64 -frames 0 -keyint 3 -quiet "${common[@]}" 2> /dev/null
python3 - "$src/tests" key3.265 tail.265 <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from annexb import nal_units
data = open(sys.argv[2], 'rb').read()
units = list(nal_units(data))
types = [t for _, t, _ in units]
idr = [32, 33, 34, 19]
assert types == idr + [1, 1] + idr + [1, 1] + idr, types
# The tail from the second VPS on: its start code, then everything after.
second_vps = [k for k, t in enumerate(types) if t == 32][1]
offset = sum(code + len(p) for code, _, p in units[:second_vps])
open(sys.argv[3], 'wb').write(data[offset:])
PY
"$app" -i seven.yuv -o key3_frames.265 -widthxheight 96x64 -frames 0 -keyint 3 -frame_threads 4 -quiet "${common[@]}" 2> /dev/null
cmp -s key3.265 key3_frames.265 || fail "-keyint 3: pictures coded side by side give another stream"
tail -c $((96 * 64 * 3 / 2 * 4)) key3_rec.yuv > tail_rec.yuv
ffmpeg -v error -i tail.265 -f rawvideo -pix_fmt yuv420p -y tail_dec.yuv
cmp -s tail_dec.yuv tail_rec.yuv || fail "-keyint 3: the cut stream decodes to something else"
libde265-dec265 -q -o tail_de.yuv tail.265 2> /dev/null
cmp -s tail_de.yuv tail_rec.yuv || fail "-keyint 3: libde265 decodes the cut stream to something else"
set +e; "$app" -i seven.yuv -o fresh.265 -keyint -1 > /dev/null 2> err.txt; rc=$?; set -e
[ $rc = 1 ] && grep -q 'Error: -keyint -1 is not valid: use a value of 0 or more' err.txt || fail "-keyint -1"

# The level: the lowest the coded size and rate fit, or -level when it fits.
level_of() { ffprobe -v error -show_entries stream=level -of csv=p=0 "$1"; }
for row in "416x240||60" "416x240|-fps 60|63" "1920x1080||120" "1920x1080|-fps 60000/1001|123" \
           "8192x4320||180" "1920x1080|-level 5.1|153" "416x240|-level 8.5|255"; do
  IFS='|' read -r size opts want <<< "$row"
  head -c $((${size%x*} * ${size#*x} * 3 / 2)) /dev/zero > zero.yuv
  # shellcheck disable=SC2086
  "$app" -i zero.yuv -o level.265 -widthxheight $size -frames 1 -quiet -performance_mode 2 -rd_mode 0 $opts 2> /dev/null > /dev/null
  [ "$(level_of level.265)" = "$want" ] || fail "$size $opts: level $(level_of level.265), expected $want"
done
head -c $((1920 * 1080 * 3 / 2)) /dev/zero > zero.yuv
for row in "-level 4 -fps 60|-level 4 is too low for 1920x1080 at 60 pictures a second: the lowest level it fits is 4.1" \
           "-level 3.1|-level 3.1 is too low for 1920x1080: the lowest level it fits is 4" \
           "-level 4.3|-level 4.3 is not valid: use 1, 2, 2.1, 3, 3.1, 4, 4.1, 5, 5.1, 5.2, 6, 6.1, 6.2 or 8.5" \
           "-level 93|-level 93 is not valid"; do
  IFS='|' read -r opts message <<< "$row"
  # shellcheck disable=SC2086
  set +e; "$app" -i zero.yuv -o fresh.265 -widthxheight 1920x1080 $opts > /dev/null 2> err.txt; rc=$?; set -e
  [ $rc = 1 ] && grep -qF -- "Error: $message" err.txt && [ ! -e fresh.265 ] || fail "$opts: $(cat err.txt)"
done

# Failures: a full disk, and files that cannot be written, give status 1.
for target in "-o /dev/full" "-recon /dev/full -o ok.265" "-csv /dev/full -o ok.265"; do
  set +e; "$app" -i seven.yuv $target -widthxheight 96x64 -frames 0 "${common[@]}" > /dev/null 2> log.txt; rc=$?; set -e
  [ $rc = 1 ] || fail "$target: status $rc"
  grep -q 'Error writing /dev/full: No space left on device' log.txt || fail "$target: no message"
done
set +e; "$app" -i seven.yuv -o /dev/full -widthxheight 96x64 "${common[@]}" > log.txt; rc=$?; set -e
[ $rc = 1 ] || fail "40-picture run onto /dev/full: status $rc"
set +e; "$app" -i / -o dir.265 -widthxheight 96x64 -frames 0 > /dev/null 2> log.txt; rc=$?; set -e
[ $rc = 1 ] && grep -q 'Error reading input file /' log.txt || fail "a read error was not reported"

# Eight pictures in flight: a full disk, or a reader that closes the pipe
# early, ends the run with status 1 and one message within seconds.
lavfi testsrc2=size=320x240:rate=25 -frames:v 60 -pix_fmt yuv420p -f rawvideo sixty.yuv
set +e; timeout 30 "$app" -i sixty.yuv -o /dev/full -widthxheight 320x240 -frames 0 -frame_threads 8 > /dev/null 2> log.txt; rc=$?; set -e
[ $rc = 1 ] && grep -q 'Error writing /dev/full: No space left on device' log.txt || fail "8 in flight onto /dev/full: status $rc"
set +e
timeout 30 "$app" -i sixty.yuv -o - -widthxheight 320x240 -frames 0 -frame_threads 8 2> log.txt | head -c 100 > /dev/null
rc=${PIPESTATUS[0]}; set -e
[ $rc = 1 ] && grep -q 'Error writing standard output: Broken pipe' log.txt || fail "pipe closed early: status $rc"
# -frames 1 with more frames than pictures: the one picture is coded.
"$app" -i sixty.yuv -o one.265 -widthxheight 320x240 -frames 1 -frame_threads 8 > /dev/null
[ "$(frames_of one.265)" = 1 ] || fail "-frames 1 -frame_threads 8"
echo "check_pipeline: all passed"
