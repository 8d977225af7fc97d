#!/usr/bin/env bash
# Builds nuvex_app, makes a 1280x720 sample clip from ffmpeg's test source and
# codes it with the default settings: sample/sample_720p.yuv -> sample/sample.265
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh"
cmake -S "$top" -B "$top/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$top/build" -j "$(nproc)" --target nuvex_app
mkdir -p "$top/sample"
clip="$top/sample/sample_720p.yuv"
if [ ! -f "$clip" ]; then
  ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=50 -frames:v 40 \
    -pix_fmt yuv420p -f rawvideo -y "$clip"
fi
"$top/build/nuvex_app" -i "$clip" -o "$top/sample/sample.265" "$@"
echo
echo "wrote $top/sample/sample.265; play it with: ffplay $top/sample/sample.265"
