#!/usr/bin/env bash
# Installs what building, testing and the sample clip need, when it is missing.
# Debian packages only; runs apt-get when a tool is absent and we are root.
set -euo pipefail

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
command -v make >/dev/null || need+=(make)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
command -v ffmpeg >/dev/null || need+=(ffmpeg)
command -v libde265-dec265 >/dev/null || need+=(libde265-examples)
command -v heif-info >/dev/null || need+=(libheif-examples)
# The libheif plugin: libheif's headers.
[ -f /usr/include/x86_64-linux-gnu/libheif/heif_plugin.h ] || [ -f /usr/include/libheif/heif_plugin.h ] || need+=(libheif-dev)
command -v python3 >/dev/null || need+=(python3)
command -v pkg-config >/dev/null || need+=(pkg-config)
# FFmpeg's libraries for media files in and out (the media module).
for lib in libavformat libavcodec libswscale libavutil; do
  pkg-config --exists "$lib" 2>/dev/null || need+=("$lib-dev")
done
# nuvex-farm runs on Dask distributed, with Debian's python3.
/usr/bin/python3 -c "import distributed" 2>/dev/null || need+=(python3-distributed)

if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${need[*]} (run as root, or install them with apt-get)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
