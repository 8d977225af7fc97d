#!/usr/bin/env bash
# The VPS, SPS, PPS and slice segment headers of our streams, as an
# independent parser (ffmpeg's trace_headers) reads them.
set -euo pipefail
app=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
: > empty.yuv   # 40 coded pictures of an all-zero picture
"$app" -i empty.yuv -o default.265 > /dev/null
python3 "$src/tests/check_headers.py" default.265 1280 720 0 3 3 3 3 12 32
"$app" -i empty.yuv -o padded.265 -widthxheight 1366x768 -cu_size 64 -max_intra_pred_depth 3 -qp 22 > /dev/null
python3 "$src/tests/check_headers.py" padded.265 1366 768 10 4 2 3 3 12 22
echo "check_headers: all passed"
