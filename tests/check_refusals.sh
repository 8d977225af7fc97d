#!/usr/bin/env bash
# Inputs and outputs a careless user gives: outputs that would write over the
# input or each other, broken Y4M framing and header numbers, a partial last
# picture, too little memory, closed standard descriptors. Each refused run
# ends with status 1 and one line, leaves the input as it was and creates no
# output file.
source "$(dirname "$0")/lib.sh"

lavfi testsrc2=size=16x16:rate=25 -frames:v 3 -pix_fmt yuv420p -f rawvideo io.yuv
lavfi testsrc2=size=16x16:rate=25 -frames:v 3 -pix_fmt yuv420p -f yuv4mpegpipe good.y4m
small=(-widthxheight 16x16 -cu_size 16 -kernels portable)

# Y4M files with one fault each, made from good.y4m: the stream header, then
# three pictures of "FRAME\n" and 384 bytes.
python3 - <<'PY'
data = open('good.y4m', 'rb').read()
header, rest = data.split(b'\n', 1)
pictures = [p for p in rest.split(b'FRAME\n') if p]
assert len(pictures) == 3 and all(len(p) == 384 for p in pictures)
def y4m(name, head=header, frames=None, eol=b'\n'):
    frames = frames if frames is not None else [b'FRAME' + eol + p for p in pictures]
    open(name, 'wb').write(head + eol + b''.join(frames))
y4m('framx.y4m', frames=[b'FRAME\n' + pictures[0], b'FRAMX\n' + pictures[1], b'FRAME\n' + pictures[2]])
y4m('no_marker.y4m', frames=[b'FRAME\n' + pictures[0], pictures[1], b'FRAME\n' + pictures[2]])
y4m('marker_cut.y4m', frames=[b'FRAME\n' + pictures[0], b'FRAME\n' + pictures[1], b'FRAME'])
y4m('marker_glued.y4m', frames=[b'FRAME\n' + pictures[0], b'FRAMEX\n' + pictures[1]])
# The colour tag last, where a kept CR would spoil it.
y4m('crlf.y4m', head=header.replace(b' XYSCSS=420JPEG', b''), eol=b'\r\n')
y4m('params.y4m', frames=[b'FRAME Ixyz\n' + p for p in pictures])
y4m('partial.y4m', frames=[b'FRAME\n' + pictures[0], b'FRAME\n' + pictures[1], b'FRAME\n' + bytes(100)])
for name, field, bad in [('w_wraps', b'W16', b'W4294967312'), ('w_suffix', b'W16', b'W16abc'),
                         ('w_zero', b'W16', b'W0'), ('w_sign', b'W16', b'W+16'), ('w_large', b'W16', b'W8194'),
                         ('h_empty', b'H16', b'H'), ('f_text', b'F25:1', b'F25:x'), ('f_zero', b'F25:1', b'F25:0'),
                         ('a_text', b'A1:1', b'A1')]:
    y4m(name + '.y4m', head=header.replace(field, bad))
y4m('header_only.y4m', frames=[])
y4m('frame_only.y4m', frames=[b'FRAME\n' + pictures[0][:10]])
PY
: > empty.yuv
head -c 300 io.yuv > short.yuv
ln -s io.yuv symlink.yuv
ln io.yuv hardlink.yuv
mkdir sub adir
cp io.yuv pristine.yuv

# Status, a piece of the one line expected, then the arguments. An output
# named fresh* must not exist after a run refused with status 1.
cases=(
  "1|-o io.yuv is the same file as -i io.yuv|-i io.yuv -o io.yuv"
  "1|-recon io.yuv is the same file as -i io.yuv|-i io.yuv -o fresh.265 -recon io.yuv"
  "1|-csv ./io.yuv is the same file as -i io.yuv|-i io.yuv -o fresh.265 -csv ./io.yuv"
  "1|-o symlink.yuv is the same file as -i io.yuv|-i io.yuv -o symlink.yuv"
  "1|-o io.yuv is the same file as -i hardlink.yuv|-i hardlink.yuv -o io.yuv -frames 0"
  "1|-recon fresh.265 is the same file as -o fresh.265|-i io.yuv -o fresh.265 -recon fresh.265"
  "1|-csv sub/../fresh.yuv is the same file as -recon fresh.yuv|-i io.yuv -o fresh.265 -recon fresh.yuv -csv sub/../fresh.yuv"
  "0|3 frames en|-i io.yuv -o /dev/null -recon /dev/null -frames 0"
  "1|framx.y4m: picture 1 does not begin with a well-formed FRAME line|-i framx.y4m -o framx.265"
  "1|picture 1 does not begin with a well-formed FRAME line|-i framx.y4m -o framx.265 -frames 0"
  "1|picture 1 does not begin with a well-formed FRAME line|-i no_marker.y4m -o no_marker.265"
  "1|picture 2 does not begin with a well-formed FRAME line|-i marker_cut.y4m -o marker_cut.265 -frames 0"
  "1|picture 1 does not begin with a well-formed FRAME line|-i marker_glued.y4m -o marker_glued.265"
  "1|header field W4294967312 is not valid: use a whole number from 1 to 8192|-i w_wraps.y4m -o fresh.265"
  "1|header field W16abc is not valid|-i w_suffix.y4m -o fresh.265"
  "1|header field W0 is not valid|-i w_zero.y4m -o fresh.265"
  "1|header field W+16 is not valid|-i w_sign.y4m -o fresh.265"
  "1|header field W8194 is not valid|-i w_large.y4m -o fresh.265"
  "1|header field H is not valid|-i h_empty.y4m -o fresh.265"
  "1|header field F25:x is not valid: use N:D with whole numbers above 0 (or 0:0)|-i f_text.y4m -o fresh.265"
  "1|header field F25:0 is not valid|-i f_zero.y4m -o fresh.265"
  "1|header field A1 is not valid|-i a_text.y4m -o fresh.265"
  "1|Error opening output file: adir: Is a directory|-i io.yuv -o adir"
  "1|Error: empty.yuv holds no complete picture of 16x16|-i empty.yuv -o fresh.265"
  "1|Error: empty.yuv holds no complete picture of 16x16|-i empty.yuv -o fresh.265 -frames 0"
  "1|Error: short.yuv holds no complete picture of 16x16|-i short.yuv -o fresh.265"
  "1|Error: header_only.y4m holds no complete picture of 16x16|-i header_only.y4m -o fresh.265"
  "1|Error: frame_only.y4m holds no complete picture of 16x16|-i frame_only.y4m -o fresh.265 -frames 0"
  "1|Error opening input file: missing.yuv: No such file or directory|-i missing.yuv -o fresh.265"
)
for row in "${cases[@]}"; do
  IFS='|' read -r status message args <<< "$row"
  rm -f fresh*
  set +e; "$app" $args "${small[@]}" > log.txt 2>&1; rc=$?; set -e
  [ "$rc" = "$status" ] || { cat log.txt; fail "'$args' exited $rc, expected $status"; }
  grep -qF -- "$message" log.txt || { cat log.txt; fail "'$args' did not say: $message"; }
  cmp -s io.yuv pristine.yuv || fail "'$args' changed the input"
  if [ "$status" = 1 ]; then
    [ "$(grep -c 'Error' log.txt)" = 1 ] || { cat log.txt; fail "'$args': not one error line"; }
    ! ls fresh* > /dev/null 2>&1 || fail "'$args' created an output file"
  fi
done

# Outputs that reach the input or each other by other names, and outputs
# that cannot all be opened: refused before any file is touched. Standard
# input, a piece of the one line, then the arguments; every file in the
# folder (names, link targets and bytes) is the same after the run, and no
# other appears.
ln -s fresh_target.yuv dangling.265
ln -s dangling.265 dangling2.265
ln -s sub/fresh_deep.yuv dangling_sub.265
cp good.y4m kept.265 && cp good.y4m kept.yuv && cp good.y4m kept.heic
snapshot() {   # the logs (*.txt) left out
  find . \( -type f -o -type l \) ! -name '*.txt' -printf '%p -> %l\n' | sort
  find . -type f ! -name '*.txt' -exec md5sum {} + | sort
}
protect=(
  "io.yuv|-o io.yuv is the same file as -i -|-i - -o io.yuv"
  "io.yuv|-o /proc/self/fd/0 is the same file as -i -|-i - -o /proc/self/fd/0"
  "io.yuv|-recon hardlink.yuv is the same file as -i -|-i - -o fresh.265 -recon hardlink.yuv"
  "good.y4m|-csv good.y4m is the same file as -i -|-i - -o fresh.265 -csv good.y4m"
  "/dev/null|-recon fresh_target.yuv is the same file as -o dangling.265|-i io.yuv -o dangling.265 -recon fresh_target.yuv"
  "/dev/null|-recon fresh_target.yuv is the same file as -o dangling2.265|-i io.yuv -recon fresh_target.yuv -o dangling2.265"
  "/dev/null|-csv ./sub/fresh_deep.yuv is the same file as -o dangling_sub.265|-i io.yuv -o dangling_sub.265 -csv ./sub/fresh_deep.yuv"
  "/dev/null|Error opening csv file: missing/x.csv: No such file or directory|-i io.yuv -o kept.265 -csv missing/x.csv"
  "/dev/null|Error opening recon file: adir: Is a directory|-i io.yuv -o kept.265 -recon adir"
  "/dev/null|Error opening csv file: adir: Is a directory|-i io.yuv -o kept.265 -recon kept.yuv -csv adir"
  "/dev/null|Error opening csv file: adir: Is a directory|-i io.yuv -o fresh.265 -recon fresh.yuv -csv adir"
  "/dev/null|Error opening csv file: adir: Is a directory|-i io.yuv -o kept.heic -csv adir"
  "/dev/null|Error opening output file: adir: Is a directory|-i io.yuv -o adir -heif"
)
for row in "${protect[@]}"; do
  IFS='|' read -r stdin message args <<< "$row"
  snapshot > before.txt
  set +e; "$app" $args "${small[@]}" < $stdin > log.txt 2>&1; rc=$?; set -e
  snapshot > after.txt
  [ $rc = 1 ] && [ "$(grep -c 'Error' log.txt)" = 1 ] || { cat log.txt; fail "'$args' exited $rc"; }
  grep -qF -- "$message" log.txt || { cat log.txt; fail "'$args' did not say: $message"; }
  diff before.txt after.txt > /dev/null || fail "'$args' changed files: $(diff before.txt after.txt)"
done
rm before.txt after.txt

# CRLF line ends and FRAME parameters read as the plain file does.
"$app" -i good.y4m -o lf.265 -frames 0 "${small[@]}" > /dev/null
for y in crlf params; do
  "$app" -i $y.y4m -o $y.265 -frames 0 "${small[@]}" > /dev/null || fail "$y.y4m refused"
  cmp -s $y.265 lf.265 || fail "$y.y4m coded differently"
done

# A partial last picture is dropped with one warning in every mode; without
# -frames the last whole picture is then repeated up to 40.
head -c $((384 * 2)) io.yuv > two.yuv
{ cat two.yuv; head -c 100 /dev/zero; } > partial.yuv
for input in partial.yuv partial.y4m; do
  for mode in "-frames 0" "-frames 5" ""; do
    "$app" -i $input -o part.265 -recon part_rec.yuv $mode "${small[@]}" > /dev/null 2> log.txt
    [ "$(grep -c 'Warning: the input ends inside picture 2; that picture is dropped' log.txt)" = 1 ] ||
      fail "$input $mode: not one warning"
    [ $input = partial.y4m ] ||
      grep -q 'Warning: partial.yuv holds 868 bytes, not a whole number of 16x16 pictures (384 bytes each)' log.txt ||
      fail "$input $mode: no warning of the size"
    rate=(); [ $input = partial.yuv ] || rate=(-fps 25)   # good.y4m's rate
    "$app" -i two.yuv -o two.265 -recon two_rec.yuv $mode "${rate[@]}" "${small[@]}" > /dev/null
    cmp -s part.265 two.265 && cmp -s part_rec.yuv two_rec.yuv || fail "$input $mode: the partial picture was coded"
  done
done
[ "$(stat -c %s two_rec.yuv)" = $((384 * 40)) ] || fail "no 40 pictures without -frames"

# Without -frames an input longer than 40 pictures is cut, with one line.
lavfi testsrc2=size=16x16:rate=25 -frames:v 50 -pix_fmt yuv420p -f rawvideo fifty.yuv
lavfi testsrc2=size=16x16:rate=25 -frames:v 50 -pix_fmt yuv420p -f yuv4mpegpipe fifty.y4m
head -c $((384 * 41)) fifty.yuv > fortyone.yuv
head -c $((384 * 40)) fifty.yuv > forty.yuv
cut_line() { echo "Note: 40 of the $1 pictures of $2 were coded; -frames 0 codes them all"; }
for row in "fifty.yuv|$(cut_line 50 fifty.yuv)" "fifty.y4m|$(cut_line 50 fifty.y4m)" \
           "fortyone.yuv|$(cut_line 41 fortyone.yuv)" "forty.yuv|" "io.yuv|"; do
  IFS='|' read -r input line <<< "$row"
  "$app" -i $input -o cut.265 "${small[@]}" > /dev/null 2> log.txt
  got=$(grep -a '^Note' log.txt | tr -d '\r' || true)
  [ "$got" = "$line" ] || fail "$input: '$got', expected '$line'"
done
"$app" -i fifty.yuv -o cut.265 -frames 0 "${small[@]}" > /dev/null 2> log.txt
! grep -q '^Note' log.txt || fail "-frames 0: a note of a cut"

# Too little memory for the picture buffers: one line, status 1, no file.
set +e
(ulimit -v 200000; "$app" -i empty.yuv -o fresh.265 -widthxheight 8192x8192 -kernels portable > log.txt 2>&1)
rc=$?; set -e
[ $rc = 1 ] && grep -q 'Error: out of memory for the input pictures' log.txt || { cat log.txt; fail "no out-of-memory line ($rc)"; }
[ ! -e fresh.265 ] || fail "out of memory: the output was created"
# Room for the front end's buffers of a 4096x4096 picture, not for the encoder.
head -c $((4096 * 4096 * 3 / 2)) /dev/zero > big.yuv
set +e
(ulimit -v 120000; "$app" -i big.yuv -o fresh.265 -widthxheight 4096x4096 -frame_threads 1 -n_wpp_threads 1 \
   -kernels portable > /dev/null 2> log.txt)
rc=$?; set -e
[ $rc = 1 ] && grep -q 'Error: out of memory for the encoder of 4096x4096 pictures' log.txt ||
  { cat log.txt; fail "no out-of-memory line for the encoder ($rc)"; }
[ ! -e fresh.265 ] || fail "out of memory in the encoder: the output was created"
rm big.yuv

# Standard descriptors closed at start: the stream stays the stream.
"$app" -i io.yuv -o ref.265 -frames 0 "${small[@]}" > /dev/null
"$app" -i io.yuv -o closed.265 -frames 0 "${small[@]}" >&- 2>&- <&- || fail "closed descriptors: run failed"
cmp -s closed.265 ref.265 || fail "closed descriptors: console text in the stream"
echo "check_refusals: all passed"
