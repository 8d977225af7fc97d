#!/usr/bin/env bash
# HEIF output: the boxes of the file, each image item decoding to the
# encoder's reconstruction, and libheif (Debian's libheif-examples) opening
# and decoding the file.
source "$(dirname "$0")/lib.sh"
common=(-cu_size 16 -qp 30 -quiet)

# The NAL units of an hvcC box whose payload starts at cb, for the checks
# below.
cat > hvcc.py <<'PY'
import struct

def parameter_sets(data, cb):
    sets, pos = [], cb + 23
    for _ in range(data[cb + 22]):
        n = struct.unpack('>H', data[pos + 1:pos + 3])[0]
        pos += 3
        for _ in range(n):
            size = struct.unpack('>H', data[pos:pos + 2])[0]
            sets.append(data[pos + 2:pos + 2 + size])
            pos += 2 + size
    return sets
PY

lavfi testsrc2=size=96x64 -frames:v 1 -pix_fmt yuv420p -f yuv4mpegpipe one.y4m
lavfi mandelbrot=size=96x64 -frames:v 3 -pix_fmt yuv420p -f yuv4mpegpipe three.y4m

# The items of a file, checked box by box: up to 65,535 items the forms
# with 16-bit item IDs, beyond them the 32-bit forms (iinf 1, infe 3, iloc 2,
# pitm 1, ipma 1), and 32-bit offsets in a file below 4 GiB. Each item is
# written out as an Annex B stream of the hvcC parameter sets and its slices,
# items/<k>.265, or, given a stream coded with -keyint 1, compared with that
# stream's parameter sets and slices picture by picture.
items() {   # file expected-items colour(0|1) [stream]
  mkdir -p items && rm -f items/*
  python3 - "$@" <<'PY'
import re, struct, sys
from hvcc import parameter_sets
data, want, colour = open(sys.argv[1], 'rb').read(), int(sys.argv[2]), sys.argv[3] == '1'
stream = open(sys.argv[4], 'rb').read() if len(sys.argv) > 4 else None
wide = want > 65535

def boxes(buf, pos=0, end=None):
    end = len(buf) if end is None else end
    while pos < end:
        size, kind = struct.unpack('>I4s', buf[pos:pos + 8])
        header = 8
        if size == 1:
            size, header = struct.unpack('>Q', buf[pos + 8:pos + 16])[0], 16
        yield kind.decode(), pos + header, pos + size
        pos += size

def uint(pos, n):
    return int.from_bytes(data[pos:pos + n], 'big'), pos + n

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
assert data[pb] == (1 if wide else 0), data[pb]
assert uint(pb + 4, 4 if wide else 2)[0] == 1
ib, ie = meta['iinf']
assert data[ib] == (1 if wide else 0), data[ib]
count, pos = uint(ib + 4, 4 if wide else 2)
assert count == want, count
infe = list(boxes(data, pos, ie))
assert len(infe) == want, len(infe)
for k, (kind, x, _) in enumerate(infe):
    assert kind == 'infe' and data[x] == (3 if wide else 2), (k, kind, data[x])
    item_id, q = uint(x + 4, 4 if wide else 2)
    assert item_id == k + 1 and data[q + 2:q + 6] == b'hvc1', (k, item_id, data[q + 2:q + 6])
lb, _ = meta['iloc']
assert data[lb] == (2 if wide else 0), data[lb]
mdat_begin, mdat_end = top['mdat']
field = 8 if len(data) > 0xFFFFFFFF else 4
assert data[lb + 4] == field << 4 | field and data[lb + 5] == 0, data[lb + 4:lb + 6]
count, pos = uint(lb + 6, 4 if wide else 2)
assert count == want, count
extents = []
for k in range(count):
    item_id, pos = uint(pos, 4 if wide else 2)
    if wide:
        method, pos = uint(pos, 2)
        assert method == 0, method
    reference, pos = uint(pos, 2)
    n, pos = uint(pos, 2)
    offset, pos = uint(pos, field)
    length, pos = uint(pos, field)
    assert (item_id, reference, n) == (k + 1, 0, 1), (k, item_id, reference, n)
    assert mdat_begin <= offset and offset + length <= mdat_end, (offset, length)
    extents.append((offset, length))
pb, pe = meta['iprp']
props = list(boxes(data, pb, pe))
assert [k for k, _, _ in props] == ['ipco', 'ipma'], props
ipco = list(boxes(data, props[0][1], props[0][2]))
assert [k for k, _, _ in ipco] == ['hvcC', 'ispe'] + (['colr'] if colour else []), ipco
_, ab, _ = props[1]
assert data[ab] == (1 if wide else 0) and data[ab + 1:ab + 4] == b'\0\0\0', data[ab:ab + 4]
count, pos = uint(ab + 4, 4)
assert count == want, count
links = bytes([0x81, 2, 3] if colour else [0x81, 2])
for k in range(count):
    item_id, pos = uint(pos, 4 if wide else 2)
    assert item_id == k + 1 and data[pos] == len(links) and data[pos + 1:pos + 1 + len(links)] == links, k
    pos += 1 + len(links)
_, cb, ce = ipco[0]
sets = parameter_sets(data, cb)
assert [(s[0] >> 1) & 63 for s in sets] == [32, 33, 34], sets
_, sb, _ = ipco[1]
print(*struct.unpack('>II', data[sb + 4:sb + 12]))   # the ispe size

def slices(offset, length):
    out, pos = [], offset
    while pos < offset + length:
        size = struct.unpack('>I', data[pos:pos + 4])[0]
        out.append(data[pos + 4:pos + 4 + size])
        pos += 4 + size
    assert pos == offset + length, (offset, length)
    return out

if stream is None:
    for item, (offset, length) in enumerate(extents, 1):
        out = b''.join(b'\0\0\0\1' + s for s in sets + slices(offset, length))
        open(f'items/{item}.265', 'wb').write(out)
    sys.exit(0)
# The stream: each picture its VPS, SPS, PPS and slices. The zero bytes
# stripped belong to the next start code: a NAL unit ends in a nonzero byte.
nals = [n.rstrip(b'\0') for n in re.split(b'\0\0\1', stream)[1:]]
pictures = []
for n in nals:
    if (n[0] >> 1) & 63 == 32:
        pictures.append([])
    pictures[-1].append(n)
assert len(pictures) == want, len(pictures)
for k, (offset, length) in enumerate(extents):
    assert pictures[k] == sets + slices(offset, length), f'item {k + 1} holds other NAL units than picture {k}'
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
    ffmpeg -v error -i items/$k.265 -f rawvideo -y item.yuv   # as decoded, in its own range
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
# Many items: 65,535 with the 16-bit forms, 65,536 with the 32-bit ones, the
# slices of each those of a stream coded alike. libheif reads at most 20,000
# items, which the run warns of beyond (heif-info takes a minute for 20,000
# items, time growing with their square: it reads 2,000 here, and refuses
# 20,001). 2x2 pictures of one grey, so that tens of thousands take about a
# second.
head -c $((6 * 65536)) /dev/zero | tr '\0' '\200' > grey.yuv
for want in 2000 20000 20001 65535 65536; do
  head -c $((6 * want)) grey.yuv > many.yuv
  "$app" -i many.yuv -widthxheight 2x2 -o many.heic -quiet > /dev/null 2> log.txt || fail "$want items: $(cat log.txt)"
  "$app" -i many.yuv -widthxheight 2x2 -o many.265 -keyint 1 -frames 0 -quiet > /dev/null 2>&1
  [ "$(items many.heic $want 0 many.265)" = "2 2" ] || fail "$want items: the boxes"
  warning="Warning: many.heic holds more than 20000 images: libheif (heif-info, heif-convert) reads files of at most 20000"
  [ "$(grep -c "$warning" log.txt)" = $((want > 20000)) ] || fail "$want items: $(cat log.txt)"
  if [ $want = 2000 ]; then
    heif-info many.heic > info.txt 2>&1 && [ "$(grep -c '^image: 2x2 (id=' info.txt)" = 2000 ] ||
      fail "2000 items: heif-info says $(head -c 300 info.txt)"
  elif [ $want = 20001 ]; then
    ! heif-info many.heic > /dev/null 2>&1 || fail "heif-info reads 20001 items: the warning is wrong"
  fi
done

# libheif cannot show the 32-bit forms on a file of more than 20,000 items,
# nor the 64-bit offsets below 4 GiB: three.heif laid out again in exactly
# the forms checked above (32-bit item IDs) with 64-bit offsets and an mdat
# largesize must decode to the same pictures.
python3 - three.heif wide.heic <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()

def boxes(pos, end):
    while pos < end:
        size, kind = struct.unpack('>I4s', data[pos:pos + 8])
        yield kind, pos, pos + size
        pos += size

def box(kind, payload, version=None):
    head = b'' if version is None else bytes([version, 0, 0, 0])
    return struct.pack('>I4s', 8 + len(head) + len(payload), kind) + head + payload

top = {k: (b, e) for k, b, e in boxes(0, len(data))}
ftyp = data[slice(*top[b'ftyp'])]
meta = {k: (b, e) for k, b, e in boxes(top[b'meta'][0] + 12, top[b'meta'][1])}
hdlr = data[slice(*meta[b'hdlr'])]
ib, _ = meta[b'iinf']
n = struct.unpack('>H', data[ib + 12:ib + 14])[0]
lb, _ = meta[b'iloc']
extents = [struct.unpack('>HHHII', data[lb + 16 + 14 * k:lb + 30 + 14 * k]) for k in range(n)]
props = {k: (b, e) for k, b, e in boxes(meta[b'iprp'][0] + 8, meta[b'iprp'][1])}
pos = props[b'ipma'][0] + 16
links = b''
for k in range(n):
    item, m = struct.unpack('>HB', data[pos:pos + 3])
    links += struct.pack('>IB', item, m) + data[pos + 3:pos + 3 + m]
    pos += 3 + m
pitm = box(b'pitm', struct.pack('>I', 1), 1)
infes = b''.join(box(b'infe', struct.pack('>IH4sB', k + 1, 0, b'hvc1', 0), 3) for k in range(n))
iinf = box(b'iinf', struct.pack('>I', n) + infes, 1)
iprp = box(b'iprp', data[slice(*props[b'ipco'])] + box(b'ipma', struct.pack('>I', n) + links, 1))

def meta_box(offset):   # iloc 2: 32-bit IDs, construction_method 0, 8-byte offsets and lengths
    locations = bytes([0x88, 0x00]) + struct.pack('>I', n)
    for item, _, _, _, length in extents:
        locations += struct.pack('>IHHHQQ', item, 0, 0, 1, offset, length)
        offset += length
    return box(b'meta', hdlr + pitm + iinf + box(b'iloc', locations, 2) + iprp, 0)

items = b''.join(data[offset:offset + length] for _, _, _, offset, length in extents)
mdat = struct.pack('>I4sQ', 1, b'mdat', 16 + len(items))   # size 1: the largesize follows
head = len(ftyp) + len(meta_box(0)) + len(mdat)
open(sys.argv[2], 'wb').write(ftyp + meta_box(head) + mdat + items)
PY
heif-convert --quiet three.heif narrow.png > /dev/null && heif-convert --quiet wide.heic wide.png > /dev/null ||
  fail "heif-convert refused the 32-bit forms"
for k in 1 2 3; do cmp -s narrow-$k.png wide-$k.png || fail "the 32-bit forms: image $k decodes otherwise"; done

# Grid images: each picture a grid item whose dimg references name its
# tiles, hidden hvc1 items of the tile size with their own ispe, the grid's
# ispe and ImageGrid the picture's size. The tiles, decoded one by one by
# ffmpeg, put side by side and cropped to the grid's output size, are the
# run's reconstruction exactly; heif-info shows the grid as the one image of
# each picture, and heif-convert decodes it to the source size.
grid_items() {   # file pictures columns rows tile-width tile-height level colour(0|1)
  mkdir -p tiles && rm -f tiles/*
  python3 - "$@" <<'PY'
import struct, sys
from hvcc import parameter_sets
data = open(sys.argv[1], 'rb').read()
pictures, columns, rows, tw, th, level = map(int, sys.argv[2:8])
colour = sys.argv[8] == '1'
tiles = columns * rows

def boxes(pos, end):
    while pos < end:
        size, kind = struct.unpack('>I4s', data[pos:pos + 8])
        yield kind.decode(), pos + 8, pos + size
        pos += size

top = {k: (b, e) for k, b, e in boxes(0, len(data))}
meta = {k: (b, e) for k, b, e in boxes(top['meta'][0] + 4, top['meta'][1])}
assert list(meta) == ['hdlr', 'pitm', 'iinf', 'iref', 'iloc', 'iprp'], list(meta)
assert struct.unpack('>H', data[meta['pitm'][0] + 4:meta['pitm'][0] + 6])[0] == 1
ib, ie = meta['iinf']
count = struct.unpack('>H', data[ib + 4:ib + 6])[0]
assert count == pictures * (tiles + 1), count
kinds = []
for k, (_, x, _) in enumerate(boxes(ib + 6, ie)):
    flags = int.from_bytes(data[x + 1:x + 4], 'big')
    item_id = struct.unpack('>H', data[x + 4:x + 6])[0]
    kind = data[x + 8:x + 12].decode()
    grid = k % (tiles + 1) == 0
    assert item_id == k + 1 and kind == ('grid' if grid else 'hvc1') and flags == (0 if grid else 1), \
        (k, item_id, kind, flags)
    kinds.append(kind)
rb, re_ = meta['iref']
refs = {}
for kind, x, e in boxes(rb + 4, re_):
    source, n = struct.unpack('>HH', data[x:x + 4])
    assert kind == 'dimg' and n == tiles, (kind, n)
    refs[source] = list(struct.unpack(f'>{n}H', data[x + 4:x + 4 + 2 * n]))
assert refs == {p * (tiles + 1) + 1: list(range(p * (tiles + 1) + 2, (p + 1) * (tiles + 1) + 1))
                for p in range(pictures)}, refs
lb, _ = meta['iloc']
extents, pos = {}, lb + 8
for _ in range(count):
    item_id, _, n, offset, length = struct.unpack('>HHHII', data[pos:pos + 14])
    extents[item_id] = (offset, length)
    pos += 14
props = list(boxes(*meta['iprp']))
ipco = list(boxes(props[0][1], props[0][2]))
assert [k for k, _, _ in ipco] == ['hvcC', 'ispe', 'ispe'] + (['colr'] if colour else []), ipco
ispe = [struct.unpack('>II', data[b + 4:b + 12]) for k, b, _ in ipco if k == 'ispe']
_, cb, _ = ipco[0]
assert data[cb + 12] == level, f'the tiles have level_idc {data[cb + 12]}'
ab = props[1][1]
pos = ab + 8
for k in range(count):
    item_id, m = struct.unpack('>HB', data[pos:pos + 3])
    want = ([3] if kinds[k] == 'grid' else [0x81, 2]) + ([4] if colour else [])
    assert list(data[pos + 3:pos + 3 + m]) == want, (item_id, list(data[pos + 3:pos + 3 + m]))
    pos += 3 + m
sets = parameter_sets(data, cb)
for item_id, (offset, length) in extents.items():
    payload = data[offset:offset + length]
    if kinds[item_id - 1] == 'grid':
        version, flags, r1, c1, w, h = struct.unpack('>BBBBHH', payload)
        assert (version, flags, r1 + 1, c1 + 1) == (0, 0, rows, columns), payload
        assert ispe[0] == (tw, th) and ispe[1] == (w, h), (ispe, w, h)
        continue
    out, pos = b'', offset
    for s in sets:
        out += b'\0\0\0\1' + s
    while pos < offset + length:
        size = struct.unpack('>I', data[pos:pos + 4])[0]
        out += b'\0\0\0\1' + data[pos + 4:pos + 4 + size]
        pos += 4 + size
    open(f'tiles/{item_id}.265', 'wb').write(out)
print(*ispe[1])   # the grid's output size
PY
}

# The tiles of each grid decoded and placed: the pictures of the file, as
# raw 4:2:0, in tiled.yuv.
assemble() {   # pictures columns rows tile-width tile-height width height
  local pictures=$1 columns=$2 rows=$3
  for k in $(seq 1 $((pictures * (columns * rows + 1)))); do
    [ -f tiles/$k.265 ] && ffmpeg -v error -i tiles/$k.265 -f rawvideo -y tiles/$k.yuv
  done
  python3 - "$@" <<'PY'
import sys
pictures, columns, rows, tw, th, width, height = map(int, sys.argv[1:8])
out = bytearray()
for p in range(pictures):
    for c, shift in ((0, 0), (1, 1), (2, 1)):
        w, h, cw, ch = width >> shift, height >> shift, tw >> shift, th >> shift
        plane = bytearray(w * h)
        for t in range(columns * rows):
            tile = open(f'tiles/{p * (columns * rows + 1) + 2 + t}.yuv', 'rb').read()
            assert len(tile) == tw * th * 3 // 2, len(tile)
            start = 0 if c == 0 else tw * th + (c - 1) * cw * ch
            x0, y0 = t % columns * cw, t // columns * ch
            for y in range(min(ch, h - y0)):
                n = min(cw, w - x0)
                plane[(y0 + y) * w + x0:(y0 + y) * w + x0 + n] = tile[start + y * cw:start + y * cw + n]
        out += plane
open('tiled.yuv', 'wb').write(out)
PY
}

lavfi testsrc2=size=1000x700 -frames:v 2 -pix_fmt yuv420p -f yuv4mpegpipe odd.y4m
lavfi testsrc2=size=8400x64 -frames:v 1 -pix_fmt yuv420p -f yuv4mpegpipe wide.y4m
# Full range and BT.601, which heif-convert converts to, as above; a row
# without a colour description has no colr.
# input|options|pictures|columns|rows|tile|level|colour
full="-range full -colormatrix smpte170m"
for row in "odd.y4m|-heif_tile 512x512 $full|2|2|2|512x512|90|1" "one.y4m|-heif_tile 128x128 $full|1|1|1|128x128|30|1" \
           "odd.y4m|-heif_tile 320x256 -frames 1 $full|1|4|3|320x256|60|1" "wide.y4m|$full|1|9|1|936x64|60|1" \
           "odd.y4m|-heif_tile 512x512 -frames 1|1|2|2|512x512|90|0"; do
  IFS='|' read -r input opts pictures columns rows tile level colour <<< "$row"
  tw=${tile%x*} th=${tile#*x}
  # shellcheck disable=SC2086
  "$app" -i $input -o grid.heic -recon rec.yuv $opts "${common[@]}" 2> log.txt > /dev/null || fail "$row: $(cat log.txt)"
  size=$(grid_items grid.heic $pictures $columns $rows $tw $th $level $colour) || fail "$row: the boxes"
  width=${size% *} height=${size#* }
  [ "$(head -c 40 $input | head -1 | grep -o 'W[0-9]* H[0-9]*')" = "W$width H$height" ] || fail "$row: grid size $size"
  assemble $pictures $columns $rows $tw $th $width $height
  cmp -s tiled.yuv rec.yuv || fail "$row: the tiles decode to something else than the reconstruction"
  # Each tile cut from its place in the source: the reconstruction is near it.
  ffmpeg -v error -i $input -f rawvideo -y source.yuv
  python3 - source.yuv rec.yuv <<'PY' || fail "$row: the reconstruction is not the source's"
import math, sys
a, b = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read()
a = a[:len(b)]
mse = sum((x - y) ** 2 for x, y in zip(a, b)) / len(b)
assert mse < 255 ** 2 / 10 ** 3.5, mse   # above 35 dB
PY
  heif-info grid.heic > info.txt 2>&1 || fail "$row: heif-info refused it"
  grep -q "^image: ${width}x${height} (id=1), primary" info.txt &&
    [ "$(grep -c "^image: ${width}x${height} (id=" info.txt)" = "$pictures" ] &&
    [ "$(grep -c '^image: ' info.txt)" = "$pictures" ] || fail "$row: heif-info says $(cat info.txt)"
  heif-info -d grid.heic > dump.txt
  grep -q "reference with type 'dimg' from ID: 1 to IDs: 2 " dump.txt || fail "$row: heif-info -d shows no grid"
  [ "$colour" = 1 ] || continue
  rm -f converted*.y4m
  heif-convert --quiet grid.heic converted.y4m > /dev/null || fail "$row: heif-convert refused it"
  [ -f converted.y4m ] || mv converted-1.y4m converted.y4m
  # libheif converts through RGB: close to the reconstruction, not exact.
  python3 - converted.y4m rec.yuv "$width" "$height" <<'PY' || fail "$row: heif-convert decodes something else"
import math, sys
data = open(sys.argv[1], 'rb').read()
width, height = int(sys.argv[3]), int(sys.argv[4])
assert data.split(b'\n', 1)[0].split()[1:3] == [b'W%d' % width, b'H%d' % height], data[:40]
frame = data.index(b'FRAME')
a = data[data.index(b'\n', frame) + 1:][:width * height]
b = open(sys.argv[2], 'rb').read()[:width * height]
mse = sum((x - y) ** 2 for x, y in zip(a, b)) / len(b)
assert mse == 0 or 10 * math.log10(255 ** 2 / mse) > 45, mse
PY
done

# Tiles only for HEIF output, of sizes a picture may have, at most 256 a
# side and 65,535 in all (256x256 is one too many for dimg's count); a
# picture wider than 8192 only as a grid.
for row in "-o x.265 -heif_tile 512x512|-heif_tile needs HEIF output: -heif, or -o *.heic or *.heif" \
           "-o x.heic -heif_tile 17x16|-heif_tile 17x16 is not valid: use WxH of even sizes from 16 to 8192, e.g. 512x512, or 0 for the whole picture" \
           "-o x.heic -heif_tile 8194x512|-heif_tile 8194x512 is not valid" \
           "-i wide.y4m -o x.heic -heif_tile 16x16|-heif_tile 16x16 is too small for 8400x64: an HEIF grid has at most 256 tiles a side, 65535 in all" \
           "-i grey.yuv -widthxheight 4096x4096 -o x.heic -heif_tile 16x16|-heif_tile 16x16 is too small for 4096x4096" \
           "-i wide.y4m -o x.heic -heif_tile 0|wide.y4m: the YUV4MPEG2 header field W8400 is not valid: use a whole number from 1 to 8192" \
           "-i wide.y4m -o x.265|wide.y4m: the YUV4MPEG2 header field W8400 is not valid: use a whole number from 1 to 8192"; do
  IFS='|' read -r opts message <<< "$row"
  # shellcheck disable=SC2086
  ! "$app" -i one.y4m $opts -quiet > /dev/null 2> log.txt && grep -qF "Error: $message" log.txt && [ ! -e x.heic ] ||
    fail "$opts: $(cat log.txt)"
done
# Automatically a grid of tiles only above 4096x2160 samples: at
# that size the picture is one item, one row more makes it a grid.
for row in "4096x2160|hvc1" "4096x2162|grid"; do
  IFS='|' read -r size kind <<< "$row"
  head -c $((${size%x*} * ${size#*x} * 3 / 2)) /dev/zero | tr '\0' '\200' > flat.yuv
  "$app" -i flat.yuv -widthxheight $size -o auto.heic -preset ultrafast -quiet > /dev/null 2>&1 || fail "$size: refused"
  heif-info -d auto.heic > dump.txt
  [ "$(grep -m1 -o 'item_type: [a-z0-9]*' dump.txt)" = "item_type: $kind" ] || fail "$size: not $kind"
done
# No grid, and the file is as without the option.
"$app" -i three.y4m -o whole.heic -heif_tile 0 "${common[@]}" > /dev/null 2>&1
cmp -s whole.heic three.heif || fail "-heif_tile 0 changes the file"

# A run that fails leaves no HEIF file: not the one named, not its temporary,
# and an older file of that name stays as it was.
mkdir fails && cp one.heic fails/old.heic && cp one.heic fails/pristine.heic
for output in fails/new.heic fails/old.heic; do
  set +e
  (ulimit -f 4; "$app" -i grey.yuv -widthxheight 2x2 -frames 2000 -o $output -quiet > /dev/null 2> log.txt)
  rc=$?; set -e
  [ $rc = 1 ] && grep -q "Error writing $output: File too large" log.txt || fail "$output: status $rc, $(cat log.txt)"
  [ "$(ls -A fails | tr '\n' ' ')" = "old.heic pristine.heic " ] || fail "$output: left $(ls -A fails)"
  cmp -s fails/old.heic fails/pristine.heic || fail "$output: the older file changed"
done
echo "check_heif: all passed"
