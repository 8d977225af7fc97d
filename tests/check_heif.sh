#!/usr/bin/env bash
# HEIF output: the boxes of the file, each image item decoding to the
# encoder's reconstruction, and libheif (Debian's libheif-examples) opening
# and decoding the file.
source "$(dirname "$0")/lib.sh"
common=(-cu_size 16 -qp 30 -quiet)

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
