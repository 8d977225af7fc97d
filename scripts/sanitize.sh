#!/usr/bin/env bash
# Builds nuvex_app with ThreadSanitizer, then with AddressSanitizer and
# UndefinedBehaviorSanitizer, and codes multi-row pictures with several
# wavefront workers and several pictures in flight under each (the shared
# pool with few and with many workers), then the
# stress loop of tiny pictures and the runs that must end (stopped early,
# rate control in flight), and eight encoders of the library at once in one
# process (tests/library/threads.c). Any report fails the run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=416x240 -frames:v 3 -pix_fmt yuv420p -f rawvideo "$work/clip.yuv"
ffmpeg -hide_banner -loglevel error -f lavfi -i mandelbrot=size=200x136 -frames:v 2 -pix_fmt yuv420p -f rawvideo "$work/odd.yuv"
# windows of a megabyte and more, which are mapped on their own
ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=1280x720 -frames:v 3 -pix_fmt yuv420p -f rawvideo "$work/large.yuv"

run_suite() {   # build-dir sanitizer-flags
  local dir=$1 flags=$2
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUVEX_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer" >/dev/null
  cmake --build "$dir" -j "$(nproc)" --target nuvex_app nuvex >/dev/null
  gcc -std=c11 $flags -fno-omit-frame-pointer -g -pthread -I"$top/include" "$top/tests/library/threads.c" \
    "$dir/libnuvex.a" -lstdc++ -lm -o "$dir/library_threads"
  "$dir/library_threads" "$work/clip.yuv" 416x240 "$work/odd.yuv" 200x136 2 > /dev/null
  for args in "-cu_size 16 -n_wpp_threads 4" "-cu_size 32 -n_wpp_threads 3 -rd_mode 2" \
              "-cu_size 64 -n_wpp_threads 2 -performance_mode 0" "-cu_size 16 -n_wpp_threads 0 -rd_mode 0" \
              "-cu_size 16 -n_wpp_threads 3 -frame_threads 3 -sao 1 -hash 1" "-cu_size 32 -n_wpp_threads 0 -frame_threads 8 -sao 1" \
              "-cu_size 64 -n_wpp_threads 4 -sao 1 -hash 2"; do
    "$dir/nuvex_app" -i "$work/clip.yuv" -o "$work/out.265" -widthxheight 416x240 -frames 0 $args > /dev/null
  done
  "$dir/nuvex_app" -i "$work/odd.yuv" -o "$work/out.265" -widthxheight 200x136 -frames 0 -cu_size 32 -n_wpp_threads 5 > /dev/null
  "$dir/nuvex_app" -i "$work/clip.yuv" -o "$work/out.265" -widthxheight 416x240 -cu_size 64 -n_wpp_threads 4 -frame_threads 2 > /dev/null
  # The shared pool: rows of several pictures at once, put aside and taken up
  # by other workers, with many workers and with two for many pictures.
  "$dir/nuvex_app" -i "$work/clip.yuv" -o "$work/out.265" -widthxheight 416x240 -frames 0 -cu_size 16 -n_wpp_threads 15 -frame_threads 3 -sao 1 > /dev/null
  taskset -c 0,1 "$dir/nuvex_app" -i "$work/clip.yuv" -o "$work/out.265" -widthxheight 416x240 -frames 0 -cu_size 16 -n_wpp_threads 8 -frame_threads 3 -hash 1 > /dev/null
  "$dir/nuvex_app" -i "$work/odd.yuv" -o "$work/out.265" -widthxheight 200x136 -frames 0 -cu_size 16 -n_wpp_threads 0 -frame_threads 2 > /dev/null
  "$dir/nuvex_app" -i "$work/large.yuv" -o "$work/out.265" -widthxheight 1280x720 -frames 0 -preset ultrafast -sao 1 > /dev/null
  # One picture for eight frames: the stop comes while the later frames may
  # still be setting up, and frames that coded nothing give their pages back.
  "$dir/nuvex_app" -i "$work/large.yuv" -o "$work/out.265" -widthxheight 1280x720 -frames 1 -frame_threads 8 -n_wpp_threads 4 > /dev/null
  NUVEX_STRESS_RUNS=2 bash "$top/tests/check_stress.sh" "$dir/nuvex_app" "$top" > /dev/null
  NUVEX_HANG_RUNS=1 bash "$top/tests/check_hangs.sh" "$dir/nuvex_app" "$top" > /dev/null
}

export TSAN_OPTIONS="halt_on_error=1 exitcode=66"
export ASAN_OPTIONS="halt_on_error=1 detect_leaks=1 exitcode=66"
export UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1 exitcode=66"
run_suite "$top/build-tsan" "-fsanitize=thread"
echo "ThreadSanitizer: nothing reported"
run_suite "$top/build-asan" "-fsanitize=address,undefined -fno-sanitize-recover=undefined"
echo "AddressSanitizer and UndefinedBehaviorSanitizer: nothing reported"
