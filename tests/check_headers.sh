#!/usr/bin/env bash
# The VPS, SPS, PPS and slice segment headers of our streams, as an
# independent parser (ffmpeg's trace_headers) reads them.
source "$(dirname "$0")/lib.sh"
# 40 coded pictures of an all-zero picture.
head -c $((1280 * 720 * 3 / 2)) /dev/zero > zero720.yuv
head -c $((1366 * 768 * 3 / 2)) /dev/zero > zero768.yuv
"$app" -i zero720.yuv -o default.265 > /dev/null
python3 "$src/tests/check_headers.py" default.265 1280 720 0 3 3 3 3 12 32 93
"$app" -i zero768.yuv -o padded.265 -widthxheight 1366x768 -cu_size 64 -max_intra_pred_depth 3 -qp 22 > /dev/null
python3 "$src/tests/check_headers.py" padded.265 1366 768 10 4 2 3 3 12 22 120
echo "check_headers: all passed"
