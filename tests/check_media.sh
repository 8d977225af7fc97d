#!/usr/bin/env bash
# Media in and out through FFmpeg's libraries (the media module): video
# files, still images and image sequences coded with the source's rate and
# colour; MP4, QuickTime and Matroska files that ffmpeg and libde265 decode to
# exactly -recon; and the refusals, each one line, status 1 and no output file.
source "$(dirname "$0")/lib.sh"
probe() { ffprobe -v error -select_streams v:0 -show_entries "stream=$1" -of csv=p=0 "$2"; }
common=(-cu_size 16 -qp 22 -quiet)
size=128x96

# refuse EXPECTED-LINE OUTPUT ARGS...: status 1, that one line (a pattern:
# * stands for any text) and nothing else on standard error, and no output
# file.
refuse() {
  local line=$1 output=$2
  shift 2
  rm -f "$output"
  set +e; "$app" "$@" > out.txt 2> err.txt; local rc=$?; set -e
  local said
  said=$(tr -d '\r' < err.txt | grep -v '^$' || true)
  [ $rc = 1 ] || fail "$*: status $rc"
  # shellcheck disable=SC2053
  [[ $said == "Error: "$line ]] || fail "$*: said '$said', not 'Error: $line'"
  [ ! -e "$output" ] || fail "$*: $output was written"
}

lavfi testsrc2=size=$size -frames:v 1 photo.png

# A build without FFmpeg's libraries has no media module beside the program:
# it says what is missing, and codes nothing.
if [ ! -e "$(dirname "$app")/nuvex_media.so" ]; then
  missing="this nuvex_app was built without FFmpeg's libraries (libavformat, libavcodec, libswscale, libavutil; bash scripts/deps.sh installs them)"
  refuse "photo.png is neither raw YUV nor Y4M, and $missing" out.265 -i photo.png -o out.265
  lavfi testsrc2=size=$size -frames:v 2 -pix_fmt yuv420p -f yuv4mpegpipe two.y4m
  refuse "-o out.mp4: $missing" out.mp4 -i two.y4m -o out.mp4
  echo "check_media: no media module; the refusals say what is missing"
  exit 0
fi

# Per-plane PSNR of two raw 4:2:0 files of the same pictures; prints the lowest.
psnr() {   # a b width height
  python3 - "$@" <<'PY'
import math, sys
a, b = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read()
w, h = int(sys.argv[3]), int(sys.argv[4])
assert len(a) == len(b) and len(a) % (w * h * 3 // 2) == 0, (len(a), len(b))
planes, lowest = [(0, w * h), (w * h, w * h // 4), (w * h * 5 // 4, w * h // 4)], 99.0
for start in range(0, len(a), w * h * 3 // 2):
    for off, n in planes:
        x, y = a[start + off:start + off + n], b[start + off:start + off + n]
        mse = sum((p - q) ** 2 for p, q in zip(x, y)) / n
        lowest = min(lowest, 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse))
print(f'{lowest:.2f}')
PY
}

# Inputs: each codes every picture, the reconstruction is the source within
# the PSNR of QP 22 after ffmpeg's own conversion to 4:2:0 (a wrong matrix,
# range or plane order costs far more), and the VUI says what the source
# said (RGB sources: the conversion's smpte170m full range). Rate "-": the
# source has none, and the stream carries no timing.
tags=(-vf setparams=colorspace=bt709:color_primaries=bt709:color_trc=bt709:range=tv)
lavfi testsrc2=size=$size:rate=30000/1001 -frames:v 6 -c:v libx264 -pix_fmt yuv420p "${tags[@]}" clip.mp4
lavfi testsrc2=size=$size:rate=24 -frames:v 3 -c:v prores_ks -pix_fmt yuv422p10le "${tags[@]}" master.mov
lavfi testsrc2=size=$size -frames:v 1 -pix_fmt rgb48be deep.png
lavfi testsrc2=size=$size -frames:v 1 -pix_fmt yuvj420p photo.jpg
lavfi mandelbrot=size=$size -frames:v 3 frame_%03d.png
rgb_to_yuv=(-vf scale=out_color_matrix=bt601:out_range=full -pix_fmt yuv420p)
fields=color_range,color_space,color_transfer,color_primaries   # in the order ffprobe prints them
for row in "clip.mp4|6|-pix_fmt yuv420p|tv,bt709,bt709,bt709|30000/1001" \
           "master.mov|3|-pix_fmt yuv420p|tv,bt709,bt709,bt709|24/1" \
           "photo.png|1|${rgb_to_yuv[*]}|pc,smpte170m,unknown,unknown|-" \
           "deep.png|1|${rgb_to_yuv[*]}|pc,smpte170m,unknown,unknown|-" \
           "photo.jpg|1|-pix_fmt yuvj420p|pc,bt470bg,unknown,unknown|-" \
           "frame_%03d.png|3|${rgb_to_yuv[*]}|pc,smpte170m,unknown,unknown|-"; do
  IFS='|' read -r input pictures convert colour rate <<< "$row"
  # shellcheck disable=SC2086
  ffmpeg -v error -y -i "$input" $convert -f rawvideo ref.yuv
  "$app" -i "$input" -o in.265 -recon rec.yuv -frames 0 "${common[@]}" 2> log.txt > /dev/null ||
    fail "$input: $(cat log.txt)"
  [ "$(stat -c %s rec.yuv)" = $((128 * 96 * 3 / 2 * pictures)) ] || fail "$input: not $pictures pictures"
  low=$(psnr rec.yuv ref.yuv 128 96)
  awk -v p="$low" 'BEGIN { exit !(p > 40) }' || fail "$input: PSNR $low dB against the source"
  [ "$(probe $fields in.265)" = "$colour" ] || fail "$input: colour $(probe $fields in.265), not $colour"
  if [ "$rate" != - ]; then
    ffmpeg -v error -y -i in.265 -c copy in.mp4
    [ "$(probe r_frame_rate in.mp4)" = "$rate" ] || fail "$input: rate $(probe r_frame_rate in.mp4), not $rate"
  fi
done
# Options override the source's description; RGB sources are converted with them.
"$app" -i clip.mp4 -o in.265 -frames 1 -colormatrix bt2020nc -range full "${common[@]}" 2> /dev/null > /dev/null
[ "$(probe $fields in.265)" = pc,bt2020nc,bt709,bt709 ] || fail "options over the source: $(probe $fields in.265)"
"$app" -i photo.png -o in.265 -recon rec.yuv -frames 0 -colormatrix bt709 -range limited "${common[@]}" 2> /dev/null > /dev/null
ffmpeg -v error -y -i photo.png -vf scale=out_color_matrix=bt709:out_range=tv -pix_fmt yuv420p -f rawvideo ref.yuv
low=$(psnr rec.yuv ref.yuv 128 96)
awk -v p="$low" 'BEGIN { exit !(p > 40) }' || fail "photo.png as bt709 limited: PSNR $low dB"
[ "$(probe $fields in.265)" = tv,bt709,unknown,unknown ] || fail "photo.png as bt709: $(probe $fields in.265)"
# EXIF orientation: each of the eight is applied, against ffmpeg's own flips
# and turns of the stored picture; a photograph turned a quarter becomes an
# upright HEIF image of the swapped size.
exif_jpeg() {   # orientation out.jpg: photo.jpg with an APP1 Exif segment (IFD0 Orientation) after SOI
  python3 - "$@" <<'PY'
import struct, sys
orientation, data = int(sys.argv[1]), open('photo.jpg', 'rb').read()
tiff = b'II*\0' + struct.pack('<IHHHIII', 8, 1, 0x0112, 3, 1, orientation, 0)
app1 = b'Exif\0\0' + tiff
open(sys.argv[2], 'wb').write(data[:2] + b'\xff\xe1' + struct.pack('>H', len(app1) + 2) + app1 + data[2:])
PY
}
for row in "2|hflip|128 96" "3|hflip,vflip|128 96" "4|vflip|128 96" "5|transpose=cclock_flip|96 128" \
           "6|transpose=clock|96 128" "7|transpose=clock_flip|96 128" "8|transpose=cclock|96 128"; do
  IFS='|' read -r orientation turn sides <<< "$row"
  exif_jpeg "$orientation" turned.jpg
  "$app" -i turned.jpg -o in.265 -recon rec.yuv "${common[@]}" -frames 0 2> /dev/null > /dev/null
  ffmpeg -v error -y -i photo.jpg -vf "$turn" -pix_fmt yuvj420p -f rawvideo ref.yuv
  # shellcheck disable=SC2086
  low=$(psnr rec.yuv ref.yuv $sides)
  awk -v p="$low" 'BEGIN { exit !(p > 40) }' || fail "EXIF orientation $orientation: PSNR $low dB against $turn"
done
# A phone video's rotation: the track header's matrix turned a quarter, as
# ffmpeg itself turns it when it decodes the file.
python3 - <<'PY'
import struct
data = bytearray(open('clip.mp4', 'rb').read())
at = data.find(b'tkhd') + 4
assert data[at] == 0   # version 0: the matrix follows 36 bytes of times, ids, layer and volume
data[at + 40:at + 76] = struct.pack('>9i', 0, 65536, 0, -65536, 0, 0, 0, 0, 1 << 30)
open('turned.mp4', 'wb').write(data)
PY
"$app" -i turned.mp4 -o in.265 -recon rec.yuv "${common[@]}" -frames 0 2> /dev/null > /dev/null
ffmpeg -v error -y -i turned.mp4 -pix_fmt yuv420p -f rawvideo ref.yuv
low=$(psnr rec.yuv ref.yuv 96 128)
awk -v p="$low" 'BEGIN { exit !(p > 40) }' || fail "turned.mp4: PSNR $low dB against ffmpeg's turning"
exif_jpeg 6 turned.jpg
"$app" -i turned.jpg -o photo.heic -quiet 2> /dev/null > /dev/null
heif-info photo.heic | grep -q 'image: 96x128 (id=1), primary' || fail "photo.heic: $(heif-info photo.heic)"
# An ICC profile (a JPEG's APP2 ICC_PROFILE segment) goes into the HEIF file
# as a colr box of type prof, byte for byte, beside the nclx one.
python3 - <<'PY'
import struct
data = open('photo.jpg', 'rb').read()
profile = struct.pack('>I', 48) + b'nvx \x02\x10\0\0mntrRGB XYZ ' + bytes(12) + b'acsp' + bytes(4)
app2 = b'ICC_PROFILE\0\x01\x01' + profile
open('icc.jpg', 'wb').write(data[:2] + b'\xff\xe2' + struct.pack('>H', len(app2) + 2) + app2 + data[2:])
open('icc.bin', 'wb').write(profile)
PY
"$app" -i icc.jpg -o icc.heic -quiet 2> /dev/null > /dev/null
python3 - <<'PY' || fail "icc.heic: no colr box of type prof holding the profile"
import struct, sys
data, profile = open('icc.heic', 'rb').read(), open('icc.bin', 'rb').read()
at = data.find(b'colrprof')
size = struct.unpack('>I', data[at - 4:at])[0] if at >= 4 else 0
sys.exit(not (b'colrnclx' in data and size == 12 + len(profile) and data[at + 8:at + 8 + len(profile)] == profile))
PY
heif-info icc.heic | grep -q 'color profile: prof' || fail "icc.heic: libheif sees no profile: $(heif-info icc.heic)"
# The README's recipe from a master.
"$app" -i master.mov -o master.mp4 -preset medium -quiet 2> /dev/null > /dev/null
[ "$(probe codec_name,nb_frames master.mp4)" = hevc,40 ] || fail "master.mov: $(probe codec_name,nb_frames master.mp4)"

# -seek passes over decoded pictures: a lossless video from picture 4 is the
# raw file from picture 4; beyond its end, the refusal names its count.
lavfi testsrc2=size=$size:rate=25 -frames:v 8 -c:v ffv1 ten.mkv
ffmpeg -v error -y -i ten.mkv -f rawvideo ten.yuv
"$app" -i ten.mkv -o a.265 -seek 4 -frames 0 -recon a.yuv "${common[@]}" 2> /dev/null > /dev/null
"$app" -i ten.yuv -o b.265 -widthxheight $size -seek 4 -frames 0 -recon b.yuv "${common[@]}" 2> /dev/null > /dev/null
[ "$(stat -c %s a.yuv)" = $((128 * 96 * 3 / 2 * 4)) ] && cmp -s a.yuv b.yuv || fail "-seek 4 in ten.mkv"
refuse "-seek 8 is beyond the end of ten.mkv: it holds 8 pictures of 128x96 (use -seek 0 to 7)" r.265 \
  -i ten.mkv -o r.265 -seek 8

# Recognised by content, not by name: raw YUV named .png and Y4M named .mp4
# are read by the program's own readers, stream for stream.
ffmpeg -v error -y -i clip.mp4 -f rawvideo -pix_fmt yuv420p raw.yuv
ffmpeg -v error -y -i clip.mp4 -pix_fmt yuv420p -f yuv4mpegpipe clip.y4m
cp raw.yuv raw.png
cp clip.y4m y4m.mp4
for pair in "raw.yuv raw.png -widthxheight $size" "clip.y4m y4m.mp4"; do
  read -r a b opts <<< "$pair"
  # shellcheck disable=SC2086
  "$app" -i $a -o a.265 -frames 0 $opts "${common[@]}" 2> /dev/null > /dev/null
  # shellcheck disable=SC2086
  "$app" -i $b -o b.265 -frames 0 $opts "${common[@]}" 2> /dev/null > /dev/null
  cmp -s a.265 b.265 || fail "$b is not read as $a"
done

# Outputs: the codec, its sample entry, the picture count, rate and duration
# ffprobe reads; ffmpeg decodes each file to exactly -recon; every picture a
# sync sample (an IDR), or with -keyint only the IDR pictures.
lavfi testsrc2=size=$size:rate=24000/1001 -frames:v 6 -pix_fmt yuv420p -f yuv4mpegpipe ntsc.y4m
for row in "mp4|hvc1" "mov|hvc1" "mkv|[0][0][0][0]"; do
  IFS='|' read -r ext tag <<< "$row"
  "$app" -i ntsc.y4m -o out.$ext -recon rec.yuv -frames 0 "${common[@]}" 2> log.txt > /dev/null ||
    fail "out.$ext: $(cat log.txt)"
  got=$(ffprobe -v error -count_frames -select_streams v:0 \
          -show_entries stream=codec_name,codec_tag_string,r_frame_rate,nb_read_frames -of csv=p=0 out.$ext)
  [ "$got" = "hevc,$tag,24000/1001,6" ] || fail "out.$ext: $got"
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 out.$ext)
  awk -v d="$duration" 'BEGIN { exit !(d > 0.2495 && d < 0.2515) }' || fail "out.$ext: duration $duration"
  flags=$(ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 out.$ext | tr -d '\n')
  [ "$flags" = "K_K_K_K_K_K_" ] || fail "out.$ext: packet flags $flags"
  ffmpeg -v error -y -i out.$ext -f rawvideo -pix_fmt yuv420p dec.yuv
  cmp -s dec.yuv rec.yuv || fail "out.$ext: ffmpeg decodes something else than -recon"
done
# The MP4 back to Annex B holds the NAL units the program writes with
# -keyint 1, byte for byte (start codes aside), and libde265 decodes it to
# -recon.
"$app" -i ntsc.y4m -o out.mp4 -recon rec.yuv -frames 0 -hash 1 "${common[@]}" 2> /dev/null > /dev/null
ffmpeg -v error -y -i out.mp4 -c copy -f hevc back.265
"$app" -i ntsc.y4m -o direct.265 -frames 0 -hash 1 -keyint 1 "${common[@]}" 2> /dev/null > /dev/null
same_nal_units() {
  PYTHONPATH="$src/tests" python3 -c '
import sys, annexb
a, b = (list(p for _, _, p in annexb.nal_units(open(f, "rb").read())) for f in sys.argv[1:3])
sys.exit(a != b)' "$1" "$2"
}
same_nal_units back.265 direct.265 || fail "out.mp4 holds other NAL units than -keyint 1 writes"
libde265-dec265 --check-hash -q -o de.yuv back.265 2> /dev/null > /dev/null
cmp -s de.yuv rec.yuv || fail "libde265 decodes out.mp4's stream to something else than -recon"
"$app" -i ntsc.y4m -o key.mp4 -frames 0 -keyint 3 "${common[@]}" 2> /dev/null > /dev/null
flags=$(ffprobe -v error -select_streams v:0 -show_entries packet=flags -of csv=p=0 key.mp4 | tr -d '\n')
[ "$flags" = "K_____K_____" ] || fail "-keyint 3: packet flags $flags"
# No rate known: 25 a second, with a warning.
"$app" -i raw.yuv -o raw.mkv -widthxheight $size -frames 0 "${common[@]}" 2> log.txt > /dev/null
grep -q 'Warning: the frame rate is not known: raw.mkv is timed at 25 pictures a second (-fps sets it)' log.txt ||
  fail "no warning for the unknown rate: $(cat log.txt)"
[ "$(probe r_frame_rate raw.mkv)" = 25/1 ] || fail "raw.mkv: rate $(probe r_frame_rate raw.mkv)"

# Refusals.
printf 'a list of pictures\nnot a picture\n' > notes.txt
s=$(stat -c %s clip.mp4)
head -c $((s / 2)) clip.mp4 > cut.mp4
lavfi testsrc2=size=$size:rate=25 -f lavfi -i sine -frames:v 2 -t 0.08 -map 0 -map 1 -c:v libx264 -c:a aac av.mp4
refuse "notes.txt is text, not pictures: give raw YUV 4:2:0, Y4M, or a video or image file" r.265 -i notes.txt -o r.265
refuse "-o r.avi: .avi files are not written here: use .265 or .hevc for an Annex B stream, .heic or .heif for HEIF, .mp4, .mov or .mkv for a container" \
  r.avi -i clip.mp4 -o r.avi
refuse "cut.mp4: FFmpeg cannot open it: Invalid data found when processing input (moov atom not found)" r.mp4 \
  -i cut.mp4 -o r.mp4
refuse "av.mp4: -stream 1 is not a video stream of its 2 streams" r.mp4 -i av.mp4 -o r.mp4 -stream 1
# Cut where its index is whole but its samples are not: the pictures before
# the cut are coded, but no container file appears, not even in part.
lavfi testsrc2=size=$size:rate=25 -frames:v 12 -c:v libx264 -movflags +faststart whole.mp4
s=$(stat -c %s whole.mp4)
head -c $((s * 2 / 3)) whole.mp4 > cut_late.mp4
refuse "cut_late.mp4: picture *: Invalid data found when processing input*" r.mkv -i cut_late.mp4 -o r.mkv -frames 0
ls -a | grep -q '^\.r\.mkv\.' && fail "cut_late.mp4: a temporary file is left"
echo "check_media: all passed"
