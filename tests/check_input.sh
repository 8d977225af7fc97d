#!/usr/bin/env bash
# Pictures of a regular file are read ahead at their offsets, side by side,
# into the encoder's frames; a pipe is read one picture after another. Both
# must code the same stream and say the same: wherever the read-ahead stops
# (FRAME parameters, a spoilt FRAME line, a partial last picture, -frames),
# and when a run without -frames repeats the last picture.
source "$(dirname "$0")/lib.sh"

lavfi testsrc2=size=128x64:rate=25 -frames:v 50 -pix_fmt yuv420p -f rawvideo fifty.yuv
picture=$((128 * 64 * 3 / 2))
head -c $((picture * 20)) fifty.yuv > twenty.yuv
head -c $((picture * 13 + 5000)) fifty.yuv > partial.yuv
python3 - <<'PY'
raw = open('twenty.yuv', 'rb').read()
n = 128 * 64 * 3 // 2
pictures = [raw[i:i + n] for i in range(0, len(raw), n)]
def y4m(name, lines, tail=b''):
    with open(name, 'wb') as f:
        f.write(b'YUV4MPEG2 W128 H64 F25:1 Ip C420jpeg\n')
        for line, p in zip(lines, pictures):
            f.write(line + p)
        f.write(tail)
plain = [b'FRAME\n'] * 20
y4m('plain.y4m', plain)
y4m('params.y4m', plain[:6] + [b'FRAME Ixyz\n'] * 14)      # read-ahead stops at picture 6
y4m('spoilt.y4m', plain[:8] + [b'FRAMX\n'] + plain[9:])     # an error at picture 8
y4m('partial.y4m', plain[:11], b'FRAME\n' + bytes(700))     # picture 11 cut short
PY

same_as_pipe() {   # file, then the options
  local file=$1; shift
  local common=(-quiet -frame_threads 6 -n_wpp_threads 2 "$@")
  set +e
  "$app" -i "$file" -o file.265 "${common[@]}" > /dev/null 2> file_err.txt; local file_rc=$?
  "$app" -i - -o pipe.265 "${common[@]}" < <(cat "$file") > /dev/null 2> pipe_err.txt; local pipe_rc=$?
  set -e
  [ "$file_rc" = "$pipe_rc" ] || fail "$file $*: status $file_rc from the file, $pipe_rc from a pipe"
  # After an error the pictures written depend on the threads' timing.
  [ "$file_rc" != 0 ] || cmp -s file.265 pipe.265 || fail "$file $*: the file and a pipe code different streams"
  # The summary's time aside, and what only a file's size tells.
  said() { tr -d '\r' < "$1" | sed "s/^Error: $file:/Error: -:/" | grep -v -e '^$' -e fps -e '^Note' -e 'not a whole number' || true; }
  cmp -s <(said file_err.txt) <(said pipe_err.txt) ||
    fail "$file $*: the file and a pipe say different things: $(cat file_err.txt)"
}

cases=(
  "twenty.yuv|-widthxheight 128x64 -frames 0"
  "twenty.yuv|-widthxheight 128x64"                    # 40 pictures: the last repeated
  "twenty.yuv|-widthxheight 128x64 -frames 7 -seek 3"
  "partial.yuv|-widthxheight 128x64"                   # the last whole one repeated after the warning
  "plain.y4m|-frames 0"
  "plain.y4m|-frames 25"
  "params.y4m|-frames 0"
  "params.y4m|"
  "spoilt.y4m|-frames 0"
  "partial.y4m|-frames 0"
)
for row in "${cases[@]}"; do
  IFS='|' read -r file opts <<< "$row"
  # shellcheck disable=SC2086
  same_as_pipe "$file" $opts
  case $file in
    spoilt.y4m) grep -q 'Error: spoilt.y4m: picture 8 does not begin with a well-formed FRAME line' file_err.txt ||
                  fail "the spoilt FRAME line was not reported: $(cat file_err.txt)" ;;
    partial.y4m) [ "$(grep -c 'the input ends inside picture 11; that picture is dropped' file_err.txt)" = 1 ] ||
                   fail "the partial picture: $(cat file_err.txt)" ;;
  esac
done

# The input's position after the run counts the pictures not coded.
"$app" -i fifty.yuv -o f.265 -widthxheight 128x64 -quiet -frame_threads 6 > /dev/null 2> err.txt
grep -q '^Note: 40 of the 50 pictures of fifty.yuv were coded' err.txt || fail "no note of 40 of 50: $(cat err.txt)"
echo "check_input: all passed"
