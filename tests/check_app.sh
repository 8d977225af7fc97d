#!/usr/bin/env bash
# The command line: usage text and messages byte for byte, refusals with exit
# status 1 before any file is touched, and the 40 access units of a run.
source "$(dirname "$0")/lib.sh"

expect_output() {   # expected-status expected-bytes-file args...
  local status=$1 expected=$2; shift 2
  set +e; "$app" "$@" > got.txt 2> got_err.txt; local rc=$?; set -e
  [ "$rc" -eq "$status" ] || fail "'$*' exited $rc, expected $status"
  cmp -s got.txt "$expected" || { od -c got.txt | head; fail "'$*' printed something else"; }
}
expect_error() {   # like expect_output, for what goes to standard error; nothing on standard output
  local status=$1 expected=$2; shift 2
  expect_output "$status" /dev/null "$@"
  cmp -s got_err.txt "$expected" || { od -c got_err.txt | head; fail "'$*' said something else"; }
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
  $'-seek: \t\t\t N: start at input picture N (0 = the first); POC, -keyint and -csv count from there, default = 0\r\n' \
  $'-recon: \t\t write the reconstructed pictures (raw yuv 4:2:0, coding order) to a file\r\n' \
  $'-kernels: \t\t auto, portable, sse42 or avx2 kernel set, default = auto (the best the processor has)\r\n' \
  $'-csv: \t\t\t write one line of statistics per coded picture to a file\r\n' \
  $'-fps: \t\t\t frame rate of raw input, N or N/D (for the csv bitrate), default = none\r\n' \
  $'-frame_threads: \t pictures coded at once, 0 = automatic (every processor busy), default = 0\r\n' \
  $'-bitrate: \t\t average bitrate in kbit/s (needs the frame rate); -qp is then the first picture\'s qp\r\n' \
  $'-vbv_maxrate, -vbv_bufsize:  leaky-bucket rate in kbit/s and size in kbit, no picture breaks it\r\n' \
  $'-progress: \t\t 0|1: a progress line on standard error, default = when it is a terminal (and not shared with per-picture lines)\r\n' \
  $'-quiet: \t\t leave out the per-picture lines (no value)\r\n' \
  $'-keyint: \t\t N: every Nth picture an IDR picture with the VPS, SPS and PPS before it (1: every picture a seek point), default = 0: only the first\r\n' \
  $'-level: \t\t level of the stream (Main tier), e.g. 4.1; refused if the stream does not fit it, default = the lowest it fits\r\n' \
  $'-range: \t\t limited or full: the sample range signalled in the VUI, default = a Y4M XCOLORRANGE tag, else none\r\n' \
  $'-colorprim: \t\t colour primaries signalled in the VUI (bt709, bt470bg, smpte170m, bt2020, ...), default = none\r\n' \
  $'-transfer: \t\t transfer characteristics signalled in the VUI (bt709, smpte2084, arib-std-b67, ...), default = none\r\n' \
  $'-colormatrix: \t\t matrix coefficients signalled in the VUI (bt709, bt470bg, smpte170m, bt2020nc, ...), default = none\r\n' \
  $'-heif: \t\t\t write an HEIF image file, each picture an image item (also for -o *.heic or *.heif; no value)\r\n' \
  $'-heif_tile: \t\t WxH: with HEIF output each picture a grid of tiles of this size, coded side by side; 0 = the whole picture, default = tiles of about 1024x1024 above 4096x2160 samples (and above 8192 a side)\r\n' \
  $'-stream: \t\t the stream of a video file to code, as ffprobe numbers them, default = the first video stream\r\n' \
  $'-version: \t\t print the version, the build type and the kernel sets this processor runs\r\n' \
  $'-deblocking: \t\t 1=deblocking filter on (in the encoder too), 0=off (signalled in the PPS), default = 1\r\n' \
  $'-sao: \t\t\t 1=sample adaptive offset on (chosen per CTU by rate-distortion cost), 0=off, default = 0\r\n' \
  $'-hash: \t\t\t decoded picture hash SEI after each picture: 0=none, 1=MD5, 2=CRC, 3=checksum, default = 0\r\n' \
  $'-satd: \t\t\t 0=rank intra mode candidates by SAD, 1=by SATD (Hadamard), default = 0\r\n' \
  $'-all_modes: \t\t 0=13-mode luma search pattern, 1=all 35 luma modes, default = 0\r\n' \
  $'-rd_candidates: \t K best luma modes (plus the MPMs) and all chroma modes coded and compared by D+lambda*R, 0=only the best, default = 0\r\n' \
  $'-rdoq: \t\t\t 0=quantise by rounding, 1=rate-distortion optimised quantisation, 2=the same only for the chosen modes (rounding while -rd_candidates are compared), 3=only for the chosen mode and transform tree (rounding while the tree is decided), default = 0\r\n' \
  $'-rd_tree_check: \t 1=RD candidates coded through the whole transform tree, 0=as the largest transform blocks only, default = 1\r\n' \
  $'-rd_chroma_candidates: \t chroma modes in the RD check: 5=all, 1-4=that many of the best by SAD/SATD (at most 3) and the derived mode, default = 5\r\n' \
  $'-split_rate: \t\t 1=a transform split priced as the sum of its blocks\' bits, each block priced once, 0=the split\'s whole tree priced again, default = 0\r\n' \
  $'-cu_rate: \t\t 1=with -rd_mode 1 the CU decisions count split_cu_flag (part_mode for the smallest CUs) at lambda, 0=not, default = 0\r\n' \
  $'-rd_refine: \t\t with -rdoq 2: the N best RD candidates on rounded levels coded again through the whole tree with RDOQ and compared, 0 or 1=only the best, default = 0\r\n' \
  $'-rdoq_fast: \t\t 1=RDOQ keeps the levels of its search, 0=they are priced again against rounding and the cheaper kept, 2=as 1 and no search where rounding leaves the block empty, 3=as 2 and none where it leaves one level of 1, default = 0\r\n' \
  $'-rdoq_rate: \t\t 1=a luma block quantised by RDOQ is priced with the rate RDOQ found for it, 0=the estimator prices its levels again, default = 0\r\n' \
  $'-rank_no_sbh: \t\t 1=with -rdoq 2 the RD candidates are quantised without sign hiding (the winner, coded again, hides signs), 0=with it, default = 0\r\n' \
  $'-split_exit: \t\t 1=sub-CUs stop once the first ones cost more than their CU (-performance_mode 0 always does), default = 0\r\n' \
  $'-empty_cu_exit: \t 1=a CU whose blocks quantise to no level is final: its sub-CUs and NxN blocks are not tried, 2=as 1, and a transform block without levels is not split, default = 0\r\n' \
  $'-skip_cu64: \t\t 1=the 64x64 CU is not tried where the variance of its quarters asks for a split, default = 0\r\n' \
  $'-lambda_scale: \t percent of lambda for the mode and partition decisions, 0-400 (0 = 100), default = 0\r\n' \
  $'-chroma_dm: \t\t 1=chroma takes the luma mode (intra_chroma_pred_mode 4) without a search, default = 0\r\n' \
  $'-neighbour_depths: \t 1=a CU two depths above both CUs left and above it is not tried, one below both is not split, default = 0\r\n' \
  $'-preset: \t\t ultrafast, superfast, veryfast, faster, fast, medium, slow, slower, veryslow or placebo: sets -performance_mode, -rd_mode and the options above; options after it override it\r\n' \
  $'-fast_rate: \t\t residual rates of the RD decisions: 0=every bin with adapting contexts, 1=every bin from the contexts\' states as they stand, 2=estimated from the levels\' counts and magnitudes, 3=as 1 for the RD candidates of -rdoq 2, else as 0, default = 0\r\n' \
  $'-transform_skip: \t 1=4x4 blocks may skip the transform (chosen per block by D+lambda*R), 0=never, default = 0\r\n' \
  $'-skip_nxn: \t\t 1=the smallest CUs do not try four NxN prediction blocks (8x8 CUs are the smallest with -cu_size 64), default = 0\r\n' \
  $'-rough_sparse: \t N: with -satd 1 the intra mode candidates of blocks of side N (16, 32 or 64) and larger are ranked by the SATD of half their 8x8 tiles, 0=never, default = 0\r\n' \
  $'-i - / -o -: \t\t read standard input / write the stream to standard output\r\n' \
  $'input files that begin with YUV4MPEG2 are read as Y4M (4:2:0 8-bit): size and rate from their header\r\n' \
  $'other video and image files (mp4, mov, mkv, png, jpeg, ..., frame_%05d.png) are read through FFmpeg\'s libraries\r\n' \
  $'-o *.mp4, *.mov, *.mkv: the stream in that container (every picture an IDR, unless -keyint)\r\n' \
  $'every option is also accepted as --name value and --name=value (--qp 30, --frames=0)\r\n' \
  >> usage.txt

expect_output 0 hint.txt
expect_output 0 usage.txt -h
expect_output 0 usage.txt -qp 30 -cu_size 32 -h
expect_output 0 usage.txt --help
expect_output 0 usage.txt --qp=30 -help
expect_output 0 usage.txt -qp abc -h   # help wins over a bad value before it
expect_output 1 hint.txt -frobnicate 3
printf '\r\nError: -frobnicate is not an option\r\n' > unknown.txt
cmp -s got_err.txt unknown.txt || fail "-frobnicate: no line naming it"
expect_output 1 hint.txt --frobnicate=3
expect_output 1 hint.txt -qp 30 -cu_size
expect_output 1 hint.txt --qp
expect_output 1 hint.txt --help=1
expect_output 1 hint.txt -qp=30   # one dash takes no =value
"$app" --version > version.txt
grep -qx 'nuvex_app [0-9.]* (.* build)' version.txt || fail "--version: $(cat version.txt)"
grep -qx 'kernel sets this processor runs: portable.*' version.txt || fail "--version: no kernel sets"

# Every added option of the usage text is in the README's option table.
for name in $(tr -d '\r' < usage.txt | sed -n '/^more options:/,$ s/^\(-[a-z_0-9]*\): .*/\1/p'); do
  grep -qF -- "| \`$name\`" "$src/README.md" || fail "README's option table lacks $name"
done

# Strict values: one line naming the option and the value, status 1, no file.
whole="use a whole number from -2147483648 to 2147483647"
strict=(
  "-qp abc is not valid: $whole|-qp abc"
  "-qp 30.7 is not valid: $whole|-qp 30.7"
  "-qp 32abc is not valid: $whole|-qp 32abc"
  "--qp \"\" is not valid: $whole|--qp="
  "--frames 2147483648 is not valid: $whole|--frames 2147483648"
  "--cu_size -9999999999 is not valid: $whole|--cu_size=-9999999999"
  "-rd 1x is not valid: $whole|-rd 1x"
  "-widthxheight 64 is not valid: use WxH, e.g. 1280x720|-widthxheight 64"
  "-widthxheight 64x48p is not valid: use WxH, e.g. 1280x720|-widthxheight 64x48p"
  "-fps 25/0 is not valid: use N or N/D with N, D above 0|-fps 25/0"
  "-fps 29.97 is not valid: use N or N/D with N, D above 0|-fps 29.97"
  "-preset quick is not valid: use ultrafast, superfast, veryfast, faster, fast, medium, slow, slower, veryslow or placebo|-preset quick"
)
for row in "${strict[@]}"; do
  IFS='|' read -r message args <<< "$row"
  printf '\r\nError: %s\r\n' "$message" > refused.txt
  # shellcheck disable=SC2086
  set -f; expect_error 1 refused.txt -i missing.yuv -o refused.265 $args; set +f
  [ ! -e refused.265 ] || fail "'$args' created the output file"
done

refuse() {   # message args...
  local message=$1; shift
  printf '\r\nError: %s\r\n' "$message" > refused.txt
  expect_error 1 refused.txt -i missing.yuv -o refused.265 "$@"
  [ ! -e refused.265 ] || fail "'$*' created the output file"
}
refuse "-cu_size 8 is not valid: use 16, 32 or 64" -cu_size 8
refuse "-qp 52 is not valid: use 0 to 51" -qp 52
refuse "-widthxheight 1279x720 is not valid: use even sizes from 2 to 8192" -widthxheight 1279x720
refuse "-sign_hiding 2 is not valid: use 0 to 1" -sign_hiding 2
refuse "-kernels avx is not valid: use auto, portable, sse42 or avx2" -kernels avx
if ! grep -qw avx2 /proc/cpuinfo; then
  refuse "-kernels avx2: this processor has no AVX2" -kernels avx2
fi
refuse "-n_wpp_threads -1 is not valid: use a value of 0 or more" -n_wpp_threads -1
refuse "-deblocking 2 is not valid: use 0 to 1" -deblocking 2
refuse "-hash 4 is not valid: use 0 to 3" -hash 4
refuse "-sao 2 is not valid: use 0 to 1" -sao 2

printf 'Error opening input file: missing.yuv: No such file or directory\r\n' > no_input.txt
expect_error 1 no_input.txt -i missing.yuv -o out.265
printf 'Error opening output file: nodir/out.265: No such file or directory\r\n' > no_output.txt
head -c $((16 * 16 * 3 / 2)) /dev/zero > one.yuv
expect_error 1 no_output.txt -i one.yuv -o nodir/out.265 -widthxheight 16x16 -kernels portable   # no "tenemos SSE42!!"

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
run2 spelled.265 -performance_mode 1 -rd_mode 2 -satd 1 -all_modes 1 -rd_candidates 3 -rd_tree_check 0 -rd_chroma_candidates 2 -rdoq 1 -sao 1 \
  -split_exit 0 -empty_cu_exit 1 -skip_cu64 1 -lambda_scale 130 -chroma_dm 0 -neighbour_depths 1
run2 before.265 -rd_mode 2 -preset slow
run2 slow.265 -preset slow
cmp -s preset.265 spelled.265 || fail "-preset slow -rd_mode 2 differs from its settings spelled out"
cmp -s before.265 slow.265 || fail "an option before -preset was not overridden by it"
cmp -s preset.265 slow.265 && fail "-rd_mode 2 after -preset slow changed nothing"

# Long options and the -rd alias code what the single-dash spellings code.
for rd in 0 2; do
  "$app" -i three.yuv -o short.265 -widthxheight 64x48 -cu_size 16 -qp 30 -rd_mode $rd -frames 2 > /dev/null
  "$app" -i three.yuv --o=long.265 --widthxheight 64x48 --cu_size=16 --qp 30 -rd $rd --frames=2 > /dev/null
  "$app" -i three.yuv -o alias.265 -widthxheight 64x48 -cu_size 16 -qp 30 --rd=$rd -frames 2 > /dev/null
  cmp -s short.265 long.265 && cmp -s short.265 alias.265 || fail "long options or -rd $rd code differently"
  cp short.265 rd$rd.265
done
! cmp -s rd0.265 rd2.265 || fail "-rd has no effect"
# The install rule puts the program in bin/ under the prefix.
cmake --install "$(dirname "$app")" --prefix "$work/inst" > /dev/null
[ -x inst/bin/nuvex_app ] && inst/bin/nuvex_app --version > /dev/null || fail "cmake --install put no nuvex_app in bin/"
echo "check_app: all passed"
