#!/usr/bin/env bash
# The command line: usage text and messages byte for byte, refusals with exit
# status 1 before any file is touched, and the 40 access units of a run.
set -euo pipefail
app=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

expect_output() {   # expected-status expected-bytes-file args...
  local status=$1 expected=$2; shift 2
  set +e; "$app" "$@" > got.txt; local rc=$?; set -e
  [ "$rc" -eq "$status" ] || fail "'$*' exited $rc, expected $status"
  cmp -s got.txt "$expected" || { od -c got.txt | head; fail "'$*' printed something else"; }
}

printf '\r\ntype -h for extended help' > hint.txt
printf '%s' \
  $'\r\nnuvex_app [-option] [value]...\r\n' \
  $'options:\r\n' \
  $'-h: \t\t\t help\r\n' \
  $'-i: \t\t\t input yuv file\r\n' \
  $'-o: \t\t\t output 265 file\r\n' \
  $'-widthxheight: \t\t default = 1280x720\r\n' \
  $'-cu_size: \t\t cu size[16,32 or 64], default = 64\r\n' \
  $'-qp: \t\t\t fixed qp[0-51], default = 32\r\n' \
  $'-n_wpp_threads: \t 0:no wpp, >0-number of wpp threads, default = 1\r\n' \
  $'-max_intra_pred_depth: \t [0-4], default = 4\r\n' \
  $'-max_intra_tr_depth: \t [0-4], default = 4\r\n' \
  $'-sign_hiding: \t\t 0=off, 1=on, default = 1\r\n' \
  $'-performance_mode: \t 0=full computation, 1=fast , 2= ultra fast\r\n' \
  $'-rd: \t\t\t 0=off, 1=full rd , 2= fast rd\r\n' \
  $'\r\nexamples:\r\n\r\n' \
  $'nuvex_app -i /home/vardo/Patrones/720p5994_parkrun_ter.yuv -o output0.265 -widthxheight 1280x720 -n_wpp_threads 10 -performance_mode 2 -rd_mode 2\r\n' \
  $'nuvex_app -i /home/vardo/Patrones/720p5994_parkrun_ter.yuv -o output0.265 -widthxheight 1280x720 -n_wpp_threads 10 -performance_mode 1 -rd_mode 2\r\n' \
  $'nuvex_app -i /home/vardo/Patrones/720p5994_parkrun_ter.yuv -o output0.265 -widthxheight 1280x720 -n_wpp_threads 10 -performance_mode 1 -rd_mode 1\r\n' \
  > usage.txt
# Our own options follow the original lines.
printf '%s' \
  $'\r\nmore options:\r\n' \
  $'-frames: \t\t pictures to code, 0 = the whole input (the input\'s end then ends the run)\r\n' \
  $'-recon: \t\t write the reconstructed pictures (raw yuv 4:2:0, coding order) to a file\r\n' \
  $'-kernels: \t\t auto, portable or sse42 kernel set, default = auto (sse42 where the processor has it)\r\n' \
  $'-csv: \t\t\t write one line of statistics per coded picture to a file\r\n' \
  $'-fps: \t\t\t frame rate of raw input, N or N/D (for the csv bitrate), default = none\r\n' \
  $'-i - / -o -: \t\t read standard input / write the stream to standard output\r\n' \
  $'input files that begin with YUV4MPEG2 are read as Y4M (4:2:0 8-bit): size and rate from their header\r\n' \
  $'-satd: \t\t\t 0=rank intra mode candidates by SAD, 1=by SATD (Hadamard), default = 0\r\n' \
  $'-all_modes: \t\t 0=13-mode luma search pattern, 1=all 35 luma modes, default = 0\r\n' \
  $'-rd_candidates: \t K best luma modes (plus the MPMs) and all chroma modes coded and compared by D+lambda*R, 0=only the best, default = 0\r\n' \
  $'-rdoq: \t\t\t 0=quantise by rounding, 1=rate-distortion optimised quantisation, 2=the same only for the chosen modes (rounding while -rd_candidates are compared), default = 0\r\n' \
  $'-rd_tree_check: \t 1=RD candidates coded through the whole transform tree, 0=as the largest transform blocks only, default = 1\r\n' \
  $'-rd_chroma_candidates: \t chroma modes in the RD check: 5=all, 1-4=that many of the best by SAD/SATD (at most 3) and the derived mode, default = 5\r\n' \
  $'-preset: \t\t ultrafast, superfast, veryfast, faster, fast, medium, slow, slower, veryslow or placebo: sets -performance_mode, -rd_mode and the options above; options after it override it\r\n' \
  >> usage.txt

expect_output 0 hint.txt
expect_output 0 usage.txt -h
expect_output 0 usage.txt -qp 30 -cu_size 32 -h
expect_output 1 hint.txt -frobnicate 3
expect_output 1 hint.txt -qp 30 -cu_size
expect_output 1 hint.txt -rd 1   # the usage text's spelling is not an option
expect_output 1 hint.txt -preset quick   # not one of the ten names

: > empty.yuv
refuse() {   # message args...
  local message=$1; shift
  printf '\r\nError: %s\r\n' "$message" > refused.txt
  expect_output 1 refused.txt -i missing.yuv -o refused.265 "$@"
  [ ! -e refused.265 ] || fail "'$*' created the output file"
}
refuse "-cu_size 8 is not valid: use 16, 32 or 64" -cu_size 8
refuse "-qp 52 is not valid: use 0 to 51" -qp 52
refuse "-widthxheight 1279x720 is not valid: use even sizes from 2 to 8192" -widthxheight 1279x720
refuse "-sign_hiding 2 is not valid: use 0 to 1" -sign_hiding 2
refuse "-kernels avx is not valid: use auto, portable or sse42" -kernels avx
refuse "-n_wpp_threads -1 is not valid: use a value of 0 or more" -n_wpp_threads -1

printf 'Error opening input file: missing.yuv\r\n' > no_input.txt
expect_output 1 no_input.txt -i missing.yuv -o out.265
printf 'Error opening output file: nodir/out.265\r\n' > no_output.txt
expect_output 1 no_output.txt -i empty.yuv -o nodir/out.265

# Three 64x48 pictures give 40 coded pictures (the last one repeated).
head -c $((64 * 48 * 3 / 2 * 3)) /dev/urandom > three.yuv
"$app" -i three.yuv -o three.265 -widthxheight 64x48 -cu_size 16 > log.txt || fail "short run failed"
grep -c 'introducida en NUVEX_enc_encode' log.txt > /dev/null
[ "$(grep -o 'PSNRY' log.txt | wc -l)" -ge 80 ] || fail "expected two PSNR lines per coded picture"
grep -q $'\r\n40 frames en [0-9]* milisegundos: ' log.txt || fail "no rate line"
python3 - "$src/tests" three.265 <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from annexb import nal_units
units = list(nal_units(open(sys.argv[2], 'rb').read()))
got = [(code, t) for code, t, _ in units]
want = [(4, 32), (4, 33), (4, 34), (3, 19)] + [(4, 1)] * 39
assert got == want, got
PY
# A preset is its settings; an option after it overrides it, one before it
# does not.
head -c $((64 * 64 * 3 / 2 * 2)) /dev/urandom > two.yuv
run2() { "$app" -i two.yuv -widthxheight 64x64 -frames 0 -o "$@" > /dev/null || fail "'$*' failed"; }
run2 preset.265 -preset slow -rd_mode 2
run2 spelled.265 -performance_mode 1 -rd_mode 2 -satd 1 -rd_candidates 1 -rd_tree_check 0 -rd_chroma_candidates 2 -rdoq 1
run2 before.265 -rd_mode 2 -preset slow
run2 slow.265 -preset slow
cmp -s preset.265 spelled.265 || fail "-preset slow -rd_mode 2 differs from its settings spelled out"
cmp -s before.265 slow.265 || fail "an option before -preset was not overridden by it"
cmp -s preset.265 slow.265 && fail "-rd_mode 2 after -preset slow changed nothing"

echo "check_app: all passed"
