/*
 * Parses the bytes that heif_head_bytes returns with a small box reader and compares every field
 * it reads with values worked out in the tests. The reader descends one level at a time: boxes
 * splits a byte range into boxes, find picks one by type, and its payload range goes back into
 * boxes. Two readers build on that, one for item locations and one for item types, references and
 * properties. The last test leaves the box format aside and checks the grid arithmetic by cutting
 * small pictures into tiles and putting them together again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app/heif.h"

// The HEIF boxes before the items' data, for item sizes alone: files past
// 4 GiB and past 65,535 items are laid out without coding them.
namespace {

// Positions are absolute offsets into the head, not relative to the parent, so body and end can be
// passed straight back to boxes to read the children. For a box with version and flags, body is at
// the version byte and the fields start 4 bytes later.
struct box {
    std::string type;
    size_t start, body, end;   // the box's first byte, its payload's, and its end
};

// Big-endian, most significant byte first: the bytes 01 02 with n = 2 give 0x0102 = 258. The
// result holds at most 8 bytes, the widest field read here.
uint64_t read_be(const std::vector<uint8_t>& b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | b[at + i];
    return v;
}

// The boxes from pos to end; a box of size 1 has a 64-bit largesize. The
// last may reach past the bytes (mdat, whose data follow the head).
std::vector<box> boxes(const std::vector<uint8_t>& b, size_t pos, size_t end)
{
    std::vector<box> out;
    while (pos < end) {
        uint64_t size = read_be(b, pos, 4);
        size_t header = 8;
        if (size == 1) {
            size = read_be(b, pos + 8, 8);
            header = 16;
        }
        // The type sits at bytes 4 to 7 in both header forms, so only body depends on the header
        // size. The end comes from the declared size and is not cut to the bytes at hand:
        // read_layout relies on this to learn the full size of mdat from its header alone.
        out.push_back({std::string(b.begin() + pos + 4, b.begin() + pos + 8), pos, pos + header, (size_t)(pos + size)});
        pos += size;
    }
    return out;
}

// Gives the first box of that type, or null if there is none. The pointer is into the list, so the
// list must outlive it and must not grow meanwhile.
const box* find(const std::vector<box>& list, const char* type)
{
    for (const box& x : list)
        if (x.type == type)
            return &x;
    return nullptr;
}

heif_image_file small_file()
{
    heif_image_file f{};
    f.width = f.height = 2;
    // The NAL unit type is the six bits above the lowest one: 0x40 >> 1 = 32, 0x42 >> 1 = 33, 0x44
    // >> 1 = 34.
    f.vps = std::vector<uint8_t>(20, 0x40);   // NAL unit types 32, 33, 34 in the first byte
    f.sps = std::vector<uint8_t>(20, 0x42);
    f.pps = std::vector<uint8_t>(8, 0x44);
    return f;
}

// What the iloc and mdat boxes say about the items. The vectors ids, offsets and lengths run in
// parallel, one entry per item in iloc order; mdat_size counts the box's own header too.
struct layout {
    int pitm, iinf, iloc, ipma;   // versions
    int offset_size, length_size;
    std::vector<uint64_t> ids, offsets, lengths;
    uint64_t mdat_start, mdat_size;
    int mdat_header;
};

layout read_layout(const std::vector<uint8_t>& head)
{
    layout l{};
    std::vector<box> top = boxes(head, 0, head.size());
    EXPECT_EQ(top.size(), 3u);
    const box* meta = find(top, "meta");
    const box* mdat = find(top, "mdat");
    // The children of meta start after its 4 bytes of version and flags; iprp below has none, so
    // its children start at the body itself.
    std::vector<box> in_meta = boxes(head, meta->body + 4, meta->end);
    const box* pitm = find(in_meta, "pitm");
    const box* iinf = find(in_meta, "iinf");
    const box* iloc = find(in_meta, "iloc");
    const box* iprp = find(in_meta, "iprp");
    const std::vector<box> properties = boxes(head, iprp->body, iprp->end);
    const box* ipma = find(properties, "ipma");
    l.pitm = head[pitm->body];
    l.iinf = head[iinf->body];
    l.ipma = head[ipma->body];
    l.iloc = head[iloc->body];
    const bool wide = l.iloc == 2;
    size_t pos = iloc->body + 4;
    // Two 4-bit sizes share this byte: 0x44 means 4-byte offsets and lengths, 0x88 means 8-byte
    // ones. The byte after it is skipped, and the loop reads no base offset, so it counts on a
    // base offset size of 0.
    l.offset_size = head[pos] >> 4;
    l.length_size = head[pos] & 15;
    pos += 2;
    uint64_t count = read_be(head, pos, wide ? 4 : 2);
    pos += wide ? 4 : 2;
    // Each entry is read as having a single extent. With 4-byte offsets and lengths an entry takes
    // 2 + 2 + 2 + 4 + 4 = 14 bytes in version 0 and 4 + 2 + 2 + 2 + 4 + 4 = 18 in version 2.
    for (uint64_t k = 0; k < count; k++) {
        l.ids.push_back(read_be(head, pos, wide ? 4 : 2));
        pos += (wide ? 4 : 2) + (wide ? 2 : 0) + 2 + 2;   // construction_method, data_reference_index, extent_count
        l.offsets.push_back(read_be(head, pos, l.offset_size));
        pos += l.offset_size;
        l.lengths.push_back(read_be(head, pos, l.length_size));
        pos += l.length_size;
    }
    // Landing exactly on the end confirms the assumptions of the walk: a second extent, a base
    // offset or a wrong field width would leave pos elsewhere.
    EXPECT_EQ(pos, iloc->end);
    l.mdat_start = mdat->start;
    l.mdat_header = (int)(mdat->body - l.mdat_start);
    l.mdat_size = mdat->end - l.mdat_start;
    EXPECT_EQ((size_t)mdat->body, head.size()) << "the head ends with the mdat header";
    return l;
}

} // namespace

TEST(Heif, FormsFollowTheItemCountAndTheFileSize)
{
    const heif_image_file f = small_file();
    // The head of a one-item file in the 32-bit forms: an item of the rest
    // of 4 GiB just fits them.
    const uint64_t head_bytes = heif_head_bytes(&f, {1}).size();
    // The sizes are stored in fixed-width fields, so the head measured with an item of 1 byte is
    // as long with this one, and the file ends at byte 0xFFFFFFFF exactly.
    const uint64_t fits = 0xFFFFFFFFull - head_bytes;
    struct row {
        const char* what;
        std::vector<uint64_t> sizes;
        bool wide_ids, wide_offsets;
    };
    // The two limits are crossed separately and then together. With one byte more, the item's
    // offset and length would each still fit 32 bits; only the end of the file does not. In the 6
    // GiB row the third item starts past 4 GiB, and 65,536 items of 65,536 bytes make 4 GiB before
    // the head is counted.
    const row rows[] = {
        {"two small items", {100, 200}, false, false},
        {"a file of exactly 4 GiB - 1", {fits}, false, false},
        {"one byte more", {fits + 1}, false, true},
        {"6 GiB in three items", {1ull << 31, 1ull << 31, 1ull << 31}, false, true},
        {"65,535 items", std::vector<uint64_t>(65535, 7), false, false},
        {"65,536 items", std::vector<uint64_t>(65536, 7), true, false},
        {"65,536 items past 4 GiB", std::vector<uint64_t>(65536, 1ull << 16), true, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<uint8_t> head = heif_head_bytes(&f, r.sizes);
        const layout l = read_layout(head);
        EXPECT_EQ(l.pitm, r.wide_ids ? 1 : 0);
        EXPECT_EQ(l.iinf, r.wide_ids ? 1 : 0);
        // The iloc version follows the item count alone: 8-byte offsets with few items are still
        // expected in version 0.
        EXPECT_EQ(l.iloc, r.wide_ids ? 2 : 0);
        EXPECT_EQ(l.ipma, r.wide_ids ? 1 : 0);
        EXPECT_EQ(l.offset_size, r.wide_offsets ? 8 : 4);
        // Lengths widen along with offsets, even where every length would fit in 4 bytes, as in
        // the 6 GiB row.
        EXPECT_EQ(l.length_size, r.wide_offsets ? 8 : 4);
        EXPECT_EQ(l.mdat_header, r.wide_offsets ? 16 : 8);
        // Item k + 1 at its place: the data follow the head in order, and
        // mdat ends with the last.
        ASSERT_EQ(l.ids.size(), r.sizes.size());
        // With sizes 100 and 200 after a head of H bytes, item 1 is at H, item 2 at H + 100, and
        // mdat must end at H + 300.
        uint64_t at = head.size();
        for (size_t k = 0; k < r.sizes.size(); k++) {
            ASSERT_EQ(l.ids[k], k + 1);
            ASSERT_EQ(l.offsets[k], at);
            ASSERT_EQ(l.lengths[k], r.sizes[k]);
            at += r.sizes[k];
        }
        EXPECT_EQ(l.mdat_start + l.mdat_size, at);
    }
}

namespace {

// The item boxes of a head, read in the forms the item count asks for.
struct item_info {
    uint64_t id;
    uint32_t flags;
    std::string type;
    // One byte per entry: the top bit marks the property as essential, the low seven are its
    // 1-based place in ipco, so 0x81 is the first property, essential.
    std::vector<uint8_t> properties;   // the ipma entries, essential bit included
};

// All lists keep the order of the file. An iref_version of -1 means the head had no iref box; ispe
// holds width and height pairs in ipco order.
struct grid_layout {
    std::vector<item_info> items;
    std::vector<std::pair<uint64_t, std::vector<uint64_t>>> dimg;   // from, to
    int iref_version = -1;
    std::vector<std::pair<uint64_t, uint64_t>> ispe;
};

// Takes the ID width from the iinf version and uses it for infe, iref and ipma alike, so a box
// written with another width is misread and fails the comparisons in the test.
grid_layout read_grid_layout(const std::vector<uint8_t>& head)
{
    grid_layout g;
    const std::vector<box> top = boxes(head, 0, head.size());
    const box* meta = find(top, "meta");
    const std::vector<box> in_meta = boxes(head, meta->body + 4, meta->end);
    const box* iinf = find(in_meta, "iinf");
    const bool wide = head[iinf->body] == 1;
    const int id_bytes = wide ? 4 : 2;
    for (const box& infe : boxes(head, iinf->body + 4 + id_bytes, iinf->end)) {
        item_info it;
        it.flags = (uint32_t)read_be(head, infe.body + 1, 3);
        it.id = read_be(head, infe.body + 4, id_bytes);
        // The 2 bytes between the ID and the type are the protection index: the type is 8 bytes
        // into the payload with 16-bit IDs, 10 with 32-bit ones.
        const size_t type_at = infe.body + 4 + id_bytes + 2;
        it.type = std::string(head.begin() + type_at, head.begin() + type_at + 4);
        g.items.push_back(it);
    }
    if (const box* iref = find(in_meta, "iref")) {
        g.iref_version = head[iref->body];
        for (const box& ref : boxes(head, iref->body + 4, iref->end)) {
            EXPECT_EQ(ref.type, "dimg");
            const uint64_t from = read_be(head, ref.body, id_bytes);
            // The reference count stays 2 bytes wide whatever the width of the IDs.
            const uint64_t n = read_be(head, ref.body + id_bytes, 2);
            std::vector<uint64_t> to;
            for (uint64_t k = 0; k < n; k++)
                to.push_back(read_be(head, ref.body + id_bytes + 2 + k * id_bytes, id_bytes));
            g.dimg.push_back({from, to});
        }
    }
    const box* iprp = find(in_meta, "iprp");
    const std::vector<box> properties = boxes(head, iprp->body, iprp->end);
    for (const box& p : boxes(head, find(properties, "ipco")->body, find(properties, "ipco")->end))
        if (p.type == "ispe")
            g.ispe.push_back({read_be(head, p.body + 4, 4), read_be(head, p.body + 8, 4)});
    const box* ipma = find(properties, "ipma");
    // Skips version and flags and the 4-byte entry count. Each entry is then an ID, a count byte
    // and that many one-byte associations, and there must be one per item, in the order of iinf.
    size_t pos = ipma->body + 8;
    for (item_info& it : g.items) {
        EXPECT_EQ(read_be(head, pos, id_bytes), it.id);
        pos += id_bytes;
        const size_t n = head[pos++];
        it.properties.assign(head.begin() + pos, head.begin() + pos + n);
        pos += n;
    }
    return g;
}

} // namespace

// Every picture a grid item referencing its tiles, which are hidden hvc1
// items: the grid has the picture's ispe, the tiles theirs and hvcC, and
// the item IDs and references widen with the item count.
TEST(Heif, GridItemsReferenceTheirTiles)
{
    struct row {
        const char* what;
        int width, height, tile_width, tile_height;
        size_t pictures;
        bool colour, wide_ids;
    };
    // A 1000x700 picture in 512x512 tiles needs 2 x 2 tiles, so two pictures make 2 * (4 + 1) = 10
    // items. In the last row each picture has 2 tiles, and 21,846 * 3 = 65,538 items pass the
    // 16-bit limit.
    const row rows[] = {
        {"1000x700 in 512x512 tiles, two pictures", 1000, 700, 512, 512, 2, false, false},
        {"a single tile larger than the picture", 96, 64, 128, 128, 1, true, false},
        {"a grid wider than 8192", 8400, 96, 512, 512, 1, false, false},
        {"65,538 items: 32-bit IDs in iref too", 1000, 500, 512, 512, 21846, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        heif_image_file f = small_file();
        f.width = r.width;
        f.height = r.height;
        f.colour.present = r.colour;
        const heif_grid g = heif_grid_of(r.width, r.height, r.tile_width, r.tile_height);
        heif_set_grid(&f, &g);
        const size_t tiles = (size_t)g.columns * g.rows;
        // The tiles of all pictures stand in one list, picture after picture; the grid items are
        // not in it but do appear in the sizes below.
        f.pictures.assign(r.pictures * tiles, std::vector<uint8_t>(5, 0));
        const std::vector<uint64_t> sizes = heif_item_sizes(&f);
        ASSERT_EQ(sizes.size(), r.pictures * (tiles + 1));
        const grid_layout l = read_grid_layout(heif_head_bytes(&f, sizes));
        EXPECT_EQ(l.iref_version, r.wide_ids ? 1 : 0);
        ASSERT_EQ(l.items.size(), sizes.size());
        ASSERT_EQ(l.dimg.size(), r.pictures);
        // Exactly two ispe boxes are expected however many pictures there are: all tiles share the
        // first and all grids the second.
        const std::vector<std::pair<uint64_t, uint64_t>> ispe = {
            {(uint64_t)r.tile_width, (uint64_t)r.tile_height}, {(uint64_t)r.width, (uint64_t)r.height}};
        EXPECT_EQ(l.ispe, ispe);
        // Indices into ipco: 1 is hvcC, 2 the tile's ispe, 3 the picture's ispe, and 4 the colour
        // property, there only when colour is present.
        const std::vector<uint8_t> grid_props = r.colour ? std::vector<uint8_t>{3, 4} : std::vector<uint8_t>{3};
        const std::vector<uint8_t> tile_props =
            r.colour ? std::vector<uint8_t>{0x81, 2, 4} : std::vector<uint8_t>{0x81, 2};
        for (size_t p = 0; p < r.pictures; p++) {
            // Each grid item comes right before its tiles. With 4 tiles, picture 1 has its grid at
            // ID 6 and its tiles at 7 to 10; an item's index in the list is its ID less 1.
            const uint64_t grid_id = p * (tiles + 1) + 1;
            const item_info& grid = l.items[grid_id - 1];
            ASSERT_EQ(grid.id, grid_id);
            ASSERT_EQ(grid.type, "grid");
            ASSERT_EQ(grid.flags, 0u);
            ASSERT_EQ(grid.properties, grid_props);
            ASSERT_EQ(sizes[grid_id - 1], 8u);
            ASSERT_EQ(l.dimg[p].first, grid_id);
            ASSERT_EQ(l.dimg[p].second.size(), tiles);
            for (size_t t = 0; t < tiles; t++) {
                const item_info& tile = l.items[grid_id + t];
                ASSERT_EQ(l.dimg[p].second[t], grid_id + 1 + t);
                ASSERT_EQ(tile.id, grid_id + 1 + t);
                ASSERT_EQ(tile.type, "hvc1");
                ASSERT_EQ(tile.flags, 1u) << "a tile is a hidden item";
                ASSERT_EQ(tile.properties, tile_props);
            }
        }
        // ImageGrid: version, flags, rows - 1, columns - 1, output size.
        const std::vector<uint8_t> payload = {0, 0, (uint8_t)(g.rows - 1), (uint8_t)(g.columns - 1),
                                              (uint8_t)(r.width >> 8), (uint8_t)r.width,
                                              (uint8_t)(r.height >> 8), (uint8_t)r.height};
        EXPECT_EQ(*heif_items(&f)[0], payload);
    }
}

// Cutting a picture into tiles and placing them back gives the picture; the
// parts of edge tiles past it repeat its last column and row.
TEST(HeifGrid, TilesCutPaddedAndPlacedBack)
{
    struct row {
        int width, height, tile_width, tile_height, columns, rows;
    };
    // 10x6 in 4x4 tiles pads on the right and at the bottom, 6x2 lies inside one larger tile, and
    // the other two divide evenly.
    const row rows[] = {{10, 6, 4, 4, 3, 2}, {8, 8, 8, 8, 1, 1}, {6, 2, 16, 16, 1, 1}, {12, 4, 4, 2, 3, 2}};
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height) + " in " + std::to_string(r.tile_width) +
                     "x" + std::to_string(r.tile_height));
        const heif_grid g = heif_grid_of(r.width, r.height, r.tile_width, r.tile_height);
        ASSERT_EQ(g.columns, r.columns);
        ASSERT_EQ(g.rows, r.rows);
        std::vector<uint8_t> source[3], placed[3], tile[3];
        const uint8_t* source_planes[3];
        uint8_t *placed_planes[3], *tile_planes[3];
        // Plane 0 has full size, planes 1 and 2 half of it each way. Samples start at 0, 80 and
        // 160, and no plane here has more than 64, so a sample from the wrong plane never has the
        // right value.
        for (int c = 0; c < 3; c++) {
            const int shift = c ? 1 : 0;
            const int w = r.width >> shift, h = r.height >> shift;
            for (int i = 0; i < w * h; i++)
                source[c].push_back((uint8_t)(c * 80 + i));
            placed[c].assign(source[c].size(), 0);
            tile[c].assign((size_t)(r.tile_width >> shift) * (r.tile_height >> shift), 0);
            source_planes[c] = source[c].data();
            placed_planes[c] = placed[c].data();
            tile_planes[c] = tile[c].data();
        }
        for (int t = 0; t < g.columns * g.rows; t++) {
            heif_grid_cut(&g, source_planes, t, tile_planes);
            for (int c = 0; c < 3; c++) {
                const int shift = c ? 1 : 0;
                const int w = r.width >> shift, h = r.height >> shift;
                const int tw = r.tile_width >> shift, th = r.tile_height >> shift;
                for (int y = 0; y < th; y++)
                    for (int x = 0; x < tw; x++) {
                        // Clamping makes the padding: in the 10x6 picture, tile 2 at x = 2 asks
                        // for luma column 2 * 4 + 2 = 10 and gets column 9, the last.
                        const int sx = std::min(t % g.columns * tw + x, w - 1);
                        const int sy = std::min(t / g.columns * th + y, h - 1);
                        ASSERT_EQ(tile[c][(size_t)y * tw + x], source[c][(size_t)sy * w + sx])
                            << "tile " << t << " plane " << c << " at " << x << "," << y;
                    }
            }
            // The placed planes have room for the picture only, so the padding has to be dropped
            // here.
            heif_grid_place(&g, tile_planes, t, placed_planes);
        }
        for (int c = 0; c < 3; c++)
            EXPECT_EQ(placed[c], source[c]) << "plane " << c;
    }
}
