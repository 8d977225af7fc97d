#!/usr/bin/env bash
# HEIF output: the boxes of the file, each image item decoding to the
# encoder's reconstruction, and libheif (Debian's libheif-examples) opening
# and decoding the file.
set -euo pipefail
app=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }
lavfi() { ffmpeg -hide_banner -loglevel error -y -f lavfi -i "$1" "${@:2}"; }
common=(-cu_size 16 -qp 30 -quiet)

lavfi testsrc2=size=96x64 -frames:v 1 -pix_fmt yuv420p -f yuv4mpegpipe one.y4m
lavfi mandelbrot=size=96x64 -frames:v 3 -pix_fmt yuv420p -f yuv4mpegpipe three.y4m

# The items of a file, checked box by box, each written out as an Annex B
# stream of the hvcC parameter sets and its slices: items/<k>.265.
items() {   # file expected-items colour(0|1)
  mkdir -p items && rm -f items/*
  python3 - "$@" <<'PY'
import struct, sys
data, want, colour = open(sys.argv[1], 'rb').read(), int(sys.argv[2]), sys.argv[3] == '1'

def boxes(buf, pos=0, end=None):
    end = len(buf) if end is None else end
    while pos < end:
        size, kind = struct.unpack('>I4s', buf[pos:pos + 8])
        yield kind.decode(), pos + 8, pos + size
        pos += size

top = {k: (b, e) for k, b, e in boxes(data)}
assert [k for k, _, _ in boxes(data)] == ['ftyp', 'meta', 'mdat'], list(top)
b, e = top['ftyp']
assert data[b:b + 4] == b'heic' and b'mif1' in data[b + 8:e], data[b:e]
b, e = top['meta']
meta = {k: (mb, me) for k, mb, me in boxes(data, b + 4, e)}
assert list(meta) == ['hdlr', 'pitm', 'iinf', 'iloc', 'iprp'], list(meta)
hb, _ = meta['hdlr']
assert data[hb + 8:hb + 12] == b'pict'
pb, _ = meta['pitm']
assert struct.unpack('>H', data[pb + 4:pb + 6])[0] == 1
ib, ie = meta['iinf']
assert struct.unpack('>H', data[ib + 4:ib + 6])[0] == want
infe = list(boxes(data, ib + 6, ie))
assert [(k, data[x + 8:x + 12]) for k, x, _ in infe] == [('infe', b'hvc1')] * want, infe
lb, _ = meta['iloc']
count = struct.unpack('>H', data[lb + 6:lb + 8])[0]
extents = [struct.unpack('>HHHII', data[lb + 8 + 14 * k:lb + 22 + 14 * k]) for k in range(count)]
assert [x[0] for x in extents] == list(range(1, want + 1)), extents
pb, pe = meta['iprp']
props = list(boxes(data, pb, pe))
assert [k for k, _, _ in props] == ['ipco', 'ipma'], props
ipco = list(boxes(data, props[0][1], props[0][2]))
assert [k for k, _, _ in ipco] == ['hvcC', 'ispe'] + (['colr'] if colour else []), ipco
_, cb, ce = ipco[0]
arrays, pos, sets = data[cb + 22], cb + 23, []
for _ in range(arrays):
    n = struct.unpack('>H', data[pos + 1:pos + 3])[0]
    pos += 3
    for _ in range(n):
        size = struct.unpack('>H', data[pos:pos + 2])[0]
        sets.append(data[pos + 2:pos + 2 + size])
        pos += 2 + size
assert [(s[0] >> 1) & 63 for s in sets] == [32, 33, 34], sets
_, sb, _ = ipco[1]
print(*struct.unpack('>II', data[sb + 4:sb + 12]))   # the ispe size
mdat_begin, mdat_end = top['mdat']
for item, _, _, offset, length in extents:
    assert mdat_begin <= offset and offset + length <= mdat_end, (offset, length)
    out, pos = b''.join(b'\0\0\0\1' + s for s in sets), offset
    while pos < offset + length:
        size = struct.unpack('>I', data[pos:pos + 4])[0]
        out += b'\0\0\0\1' + data[pos + 4:pos + 4 + size]
        pos += 4 + size
    open(f'items/{item}.265', 'wb').write(out)
PY
}

# Each item decodes alone to its picture of -recon.
picture=$((96 * 64 * 3 / 2))
for row in "one.y4m|one.heic||1|0" "three.y4m|three.heif||3|0" "three.y4m|three.265|-heif|3|0" \
           "one.y4m|full.heic|-range full -colormatrix smpte170m|1|1" "three.y4m|two.HEIC|-frames 2|2|0"; do
  IFS='|' read -r input output opts want colour <<< "$row"
  # shellcheck disable=SC2086
  "$app" -i $input -o $output -recon rec.yuv $opts "${common[@]}" 2> log.txt > /dev/null || fail "$output: $(cat log.txt)"
  [ "$(items $output $want $colour)" = "96 64" ] || fail "$output: ispe"
  for k in $(seq 1 "$want"); do
    ffmpeg -v error -skip_loop_filter all -i items/$k.265 -f rawvideo -y item.yuv   # as decoded, in its own range
    cmp -s -i $(((k - 1) * picture)):0 -n $picture rec.yuv item.yuv ||
      fail "$output: item $k decodes to something else than picture $k"
  done
  heif-info $output > info.txt 2>&1 || fail "$output: heif-info refused it"
  grep -q "^image: 96x64 (id=1), primary" info.txt && [ "$(grep -c '^image: 96x64 (id=' info.txt)" = "$want" ] ||
    fail "$output: heif-info says $(cat info.txt)"
done

# heif-convert decodes the primary image. libheif passes it through RGB on
# the way to Y4M (pixels sharing a chroma sample move together by a step or
# two), so it matches ffmpeg's decoding of the same stream closely, not
# exactly; full range and BT.601 are what it converts to.
heif-convert --quiet full.heic converted.y4m > /dev/null
"$app" -i one.y4m -o full.265 -frames 0 -range full -colormatrix smpte170m "${common[@]}" 2> /dev/null > /dev/null
ffmpeg -v error -i full.265 -f yuv4mpegpipe -strict -1 -y ffmpeg.y4m
python3 - converted.y4m ffmpeg.y4m <<'PY'
import math, sys
def pixels(path):
    data = open(path, 'rb').read()
    frame = data.index(b'FRAME')
    return data[data.index(b'\n', frame) + 1:]
a, b = pixels(sys.argv[1]), pixels(sys.argv[2])
assert len(a) == len(b) == 96 * 64 * 3 // 2, (len(a), len(b))
luma = 96 * 64
mse = sum((x - y) ** 2 for x, y in zip(a[:luma], b[:luma])) / luma
assert mse == 0 or 10 * math.log10(255 ** 2 / mse) > 45, mse
PY
echo "check_heif: all passed"
