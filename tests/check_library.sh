#!/usr/bin/env bash
# libnuvex as other programs use it, from the installed tree: C clients built
# with pkg-config and with find_package(nuvex) code streams both decoders
# reproduce and that equal the program's; eight encoders at once each code
# the stream they code alone; input pictures lent to other threads code as
# copied ones; the shared library exports only the public
# calls, and the static one defines nothing beyond them and namespace nuvex;
# the program reads its options through the library's table and reaches no
# header but the public one; and libheif's own programs code photographs
# through the plugin.
source "$(dirname "$0")/lib.sh"
build=$(dirname "$app")
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" > /dev/null
export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name nuvex.pc)")
libdir=$(pkg-config --variable=libdir nuvex)
header_version=$(sed -n 's/^#define NVX_VERSION_STRING "\(.*\)"$/\1/p' "$prefix/include/nuvex/nuvex.h")
[ "$(pkg-config --modversion nuvex)" = "$header_version" ] || fail "nuvex.pc says $(pkg-config --modversion nuvex), the header $header_version"
cc=(gcc -std=c11 -Wall -Wextra -pedantic -Werror)
"${cc[@]}" "$src/tests/library/encode.c" $(pkg-config --cflags --libs nuvex) -o encode
"${cc[@]}" -pthread "$src/tests/library/threads.c" $(pkg-config --cflags --libs nuvex) -o threads
"${cc[@]}" "$src/tests/library/options.c" $(pkg-config --cflags --libs nuvex) -o options
"${cc[@]}" -pthread "$src/tests/library/lend.c" $(pkg-config --cflags --libs nuvex) -o lend
export LD_LIBRARY_PATH=$libdir
# (Outputs go to files before grep -q reads them: a grep that stops at its
# match would end the writer with SIGPIPE, which pipefail counts.)
ldd encode > ldd.txt
grep -q "$libdir/libnuvex.so.0 " ldd.txt || fail "encode does not run with the installed libnuvex.so.0"

# Only the public calls leave the shared library.
others=$(nm -D --defined-only "$libdir/libnuvex.so" | awk '$3 !~ /^nvx_/ {print $3}')
[ -z "$others" ] || fail "libnuvex.so exports more than nvx_ names: $(echo $others | head -c 300)"
[ "$(readelf -d "$libdir/libnuvex.so" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')" = libnuvex.so.0 ] || fail "SONAME"

# The static library makes every name visible to the program it joins, so
# each one it defines is a public C call (an nvx_ name without a C++
# signature) or the core's own, in namespace nuvex. Allowed besides: the C++
# library's template instances (std::..., with their vtables and typeinfo),
# which are the same in every program that makes them, and the compiler's
# hidden DW.ref.* anchors for the exception personality and typeinfo.
nm -C --defined-only -g "$libdir/libnuvex.a" > static_names.txt
strays=$(awk 'NF >= 3 {$1 = $2 = ""; print substr($0, 3)}' static_names.txt | sort -u |
  grep -Ev '^(nvx_[a-z0-9_]*$|nuvex::|std::|(vtable|typeinfo|typeinfo name|guard variable) for (nuvex|std)::|DW\.ref\.)' || true)
[ -z "$strays" ] || fail "libnuvex.a defines names outside namespace nuvex: $(echo $strays | head -c 300)"

lavfi testsrc2=size=416x240 -frames:v 4 -pix_fmt yuv420p -f rawvideo clip.yuv
lavfi mandelbrot=size=200x136 -frames:v 3 -pix_fmt yuv420p -f rawvideo odd.yuv

# Each case through the C client: both decoders reconstruct what it
# reconstructed, and the program codes the same stream from the same options.
# (The cases come on the loop's standard input: ffmpeg reads none of it.)
while read -r clip size settings; do
  ./encode "$clip" "$size" lib.265 lib_rec.yuv $settings > /dev/null || fail "encode $clip $settings"
  ffmpeg -nostdin -v error -i lib.265 -f rawvideo -pix_fmt yuv420p -y ff.yuv
  libde265-dec265 -q -o de.yuv lib.265 2> /dev/null
  cmp -s ff.yuv lib_rec.yuv || fail "ffmpeg's decoding differs from the reconstruction: $clip $settings"
  cmp -s de.yuv lib_rec.yuv || fail "libde265's decoding differs from the reconstruction: $clip $settings"
  "$app" -i "$clip" -widthxheight "$size" -frames 0 -o app.265 $(sed 's/-*\([a-z_0-9]*\)=/-\1 /g' <<< "$settings") > /dev/null
  cmp -s app.265 lib.265 || fail "the program's stream differs from the library's: $clip $settings"
done <<'CASES'
clip.yuv 416x240 preset=medium
clip.yuv 416x240 qp=22 cu_size=32 sao=1 hash=1 frame_threads=3
odd.yuv 200x136 preset=ultrafast n_wpp_threads=3
odd.yuv 200x136 --preset=slow qp=37 -deblocking=0 keyint=1
CASES

./threads clip.yuv 416x240 odd.yuv 200x136 3 > /dev/null || fail "eight encoders at once"
lavfi testsrc2=size=192x128 -frames:v 7 -pix_fmt yuv420p -f rawvideo seven.yuv
./lend seven.yuv 192x128 7 > /dev/null || fail "pictures lent and filled by other threads"

# The program is a client of the public header alone (its build's include
# path holds no more; this says so where the build cannot): every include of
# app/ names nuvex/nuvex.h, a system header or one of app/'s own.
grep -Hn '^#include' "$src"/app/*.cpp "$src"/app/*.h "$src"/app/media/*.cpp "$src"/app/media/*.h |
  grep -v -E '#include (<[^>]*>|"app/[a-z_/]*\.h")$' > includes.txt || true
[ ! -s includes.txt ] || fail "app/ includes more than the public header: $(cat includes.txt)"
grep -E '#include <(encoder|bitstream|entropy|picture|analysis|transform|kernels|filter)/' "$src"/app/*.* "$src"/app/media/*.* > includes.txt || true
[ ! -s includes.txt ] || fail "app/ includes a header of the coding core: $(cat includes.txt)"
# One table: the program's usage text and refusals are the library's.
./options usage > lib_usage.txt || fail "the option table's reading calls"
"$app" -h > app_usage.txt
cmp -s lib_usage.txt app_usage.txt || fail "nuvex_app -h differs from the library's usage lines"
while read -r args; do
  ./options $args > lib_refusal.txt || fail "options $args"
  "$app" $args > /dev/null 2> app_refusal.txt && fail "nuvex_app $args was taken"
  printf '\r\nError: %s\r\n' "$(cat lib_refusal.txt)" > want.txt
  cmp -s want.txt app_refusal.txt || fail "nuvex_app $args: $(cat app_refusal.txt), the library: $(cat lib_refusal.txt)"
done <<'CASES'
-frames -1
--qp abc
-heif_tile 15x16
--progress 2
-widthxheight 12
-qp 60
-o x.265 -cu_size 48
CASES

# find_package(nuvex): the shared and the static library, from C.
mkdir -p pkg
cat > pkg/CMakeLists.txt <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(client C)
find_package(nuvex 0.1 REQUIRED)
add_executable(shared_client $src/tests/library/encode.c)
target_link_libraries(shared_client PRIVATE nuvex::nuvex)
add_executable(static_client $src/tests/library/encode.c)
target_link_libraries(static_client PRIVATE nuvex::nuvex_static)
CMAKE
cmake -S pkg -B pkg/build -DCMAKE_PREFIX_PATH="$prefix" > /dev/null || fail "find_package(nuvex)"
cmake --build pkg/build > /dev/null || fail "the find_package clients do not build"
for client in shared_client static_client; do
  pkg/build/$client odd.yuv 200x136 cm.265 cm_rec.yuv qp=30 > /dev/null || fail "$client"
  "$app" -i odd.yuv -widthxheight 200x136 -frames 0 -qp 30 -o app.265 > /dev/null
  cmp -s app.265 cm.265 || fail "$client: the stream differs from the program's"
done

# The libheif plugin, when it was built.
plugins=$build/heif_plugins
if [ ! -f "$plugins/libheif-nuvex.so" ]; then
  echo "check_library: passed (no libheif-dev: the plugin is not built)"
  exit 0
fi
[ -f "$(find "$prefix" -path '*libheif/plugins/libheif-nuvex.so')" ] || fail "the plugin is not installed into libheif/plugins"
heif-enc --plugin-directory "$plugins" --list-encoders > encoders.txt
grep -q '^- nuvex = .*\[default\]' encoders.txt ||
  fail "heif-enc does not list nuvex as the default HEVC encoder"
# A photograph with an alpha channel (PNG) at an odd size, and one with EXIF
# (JPEG: an APP1 segment with one orientation entry put after the SOI).
lavfi "testsrc2=size=333x201,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='128+127*sin(X/20)'" -frames:v 1 alpha.png
lavfi mandelbrot=size=640x480 -frames:v 1 -q:v 2 plain.jpg
python3 - <<'PY'
import struct
tiff = b'MM\x00\x2a' + struct.pack('>I', 8) + struct.pack('>H', 1) + struct.pack('>HHII', 0x0112, 3, 1, 1 << 16) + struct.pack('>I', 0)
app1 = b'Exif\x00\x00' + tiff
jpeg = open('plain.jpg', 'rb').read()
open('exif.jpg', 'wb').write(jpeg[:2] + b'\xff\xe1' + struct.pack('>H', len(app1) + 2) + app1 + jpeg[2:])
PY
# The luma of the decoded RGB against the source's: the colour planes lose
# what 4:2:0 leaves out whatever the encoder does.
psnr() {   # source decoded
  ffmpeg -nostdin -hide_banner -i "$1" -i "$2" -lavfi '[0]format=gray[a];[1]format=gray[b];[a][b]psnr' -f null - 2>&1 |
    sed -n 's/.*PSNR.* average:\([0-9.inf]*\).*/\1/p'
}
while read -r source quality min_psnr want_alpha want_meta; do
  heif-enc --plugin-directory "$plugins" -e nuvex -q "$quality" "$source" -o out.heic > /dev/null ||
    fail "heif-enc -e nuvex $source"
  heif-info out.heic > info.txt
  size=$(ffprobe -v error -show_entries stream=width,height -of csv=p=0:s=x "$source")
  grep -q "^image: $size (id=[0-9]*), primary" info.txt || fail "$source: heif-info shows no $size image: $(cat info.txt)"
  grep -q "alpha channel: $want_alpha" info.txt || fail "$source: alpha channel not $want_alpha"
  [ "$want_meta" = none ] || grep -q "$want_meta" info.txt || fail "$source: no $want_meta metadata: $(cat info.txt)"
  heif-convert out.heic dec.png > /dev/null || fail "heif-convert $source"
  [ "$(ffprobe -v error -show_entries stream=width,height -of csv=p=0:s=x dec.png)" = "$size" ] || fail "$source: decoded size"
  got=$(psnr "$source" dec.png)
  python3 -c "import sys; sys.exit(0 if float('$got') >= $min_psnr else 1)" ||
    fail "$source at quality $quality: decoded PSNR $got dB, below $min_psnr"
done <<'CASES'
alpha.png 60 38 yes none
exif.jpg 50 38 no Exif
CASES

# Settings by name, and their refusals in the command line's words.
heif-enc --plugin-directory "$plugins" -e nuvex -p preset=fast -p threads=2 -p nuvex:sao=1 -p qp=20 exif.jpg -o set.heic > /dev/null ||
  fail "heif-enc -p preset, threads and options by name"
while read -r param message; do
  if heif-enc --plugin-directory "$plugins" -e nuvex -p "$param" exif.jpg -o bad.heic > bad.txt 2>&1; then
    fail "heif-enc -p $param was taken"
  fi
  grep -qF -- "$message" bad.txt || fail "heif-enc -p $param: $(cat bad.txt)"
done <<'CASES'
nuvex:bogus=1 -bogus is not an option
nuvex:qp=99 -qp 99 is not valid: use 0 to 51
preset=fastest -preset fastest is not valid: use ultrafast, superfast
CASES
heif-enc --plugin-directory "$plugins" -e nuvex -L exif.jpg -o lossless.heic > lossless.txt 2>&1
grep -q "does not support lossless" lossless.txt ||
  fail "heif-enc -L: the plugin claims lossless coding"
echo "check_library: all passed"
