#!/usr/bin/env bash
# The decisions benchmark: nuvex's presets next to x265 (Debian's package)
# and Kvazaar (../shared/peers/kvazaar) ultrafast, medium and veryslow, every
# encoder pinned with taskset, one thread each and (--all-processors) then
# with every processor, QP 22/27/32/37, 40 pictures (all of shorter clips) of
# the film (scaled to 1280x720), street and photograph files of the
# development media; BD-rate of ffmpeg-decoded luma PSNR against x265
# ultrafast, and fps.
#   bench/decisions.sh [build-dir] [options of bench/decisions.py ...]
# e.g. bench/decisions.sh build --jobs 6 --pictures 10 --contents film720,photos --all-processors
set -euo pipefail
top=$(CDPATH= cd -- "$(dirname "$0")/.." && pwd)
build=$top/build
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then build=$1; shift; fi
kvazaar=${KVAZAAR:-$top/../shared/peers/kvazaar}
[ -x "$kvazaar" ] || kvazaar=/work/shared/peers/kvazaar
command -v x265 >/dev/null || { echo "x265 is missing: apt-get install x265" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$top/bench/decisions.py" --app "$build/nuvex_app" --kvazaar "$kvazaar" --work "$work" "$@"
