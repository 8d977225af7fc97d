#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/heif.h"

// The HEIF boxes before the items' data, for item sizes alone: files past
// 4 GiB and past 65,535 items are laid out without coding them.
namespace {

struct box {
    std::string type;
    size_t start, body, end;   // the box's first byte, its payload's, and its end
};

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
        out.push_back({std::string(b.begin() + pos + 4, b.begin() + pos + 8), pos, pos + header, (size_t)(pos + size)});
        pos += size;
    }
    return out;
}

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
    f.vps = std::vector<uint8_t>(20, 0x40);   // NAL unit types 32, 33, 34 in the first byte
    f.sps = std::vector<uint8_t>(20, 0x42);
    f.pps = std::vector<uint8_t>(8, 0x44);
    return f;
}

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
    l.offset_size = head[pos] >> 4;
    l.length_size = head[pos] & 15;
    pos += 2;
    uint64_t count = read_be(head, pos, wide ? 4 : 2);
    pos += wide ? 4 : 2;
    for (uint64_t k = 0; k < count; k++) {
        l.ids.push_back(read_be(head, pos, wide ? 4 : 2));
        pos += (wide ? 4 : 2) + (wide ? 2 : 0) + 2 + 2;   // construction_method, data_reference_index, extent_count
        l.offsets.push_back(read_be(head, pos, l.offset_size));
        pos += l.offset_size;
        l.lengths.push_back(read_be(head, pos, l.length_size));
        pos += l.length_size;
    }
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
    const uint64_t fits = 0xFFFFFFFFull - head_bytes;
    struct row {
        const char* what;
        std::vector<uint64_t> sizes;
        bool wide_ids, wide_offsets;
    };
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
        EXPECT_EQ(l.iloc, r.wide_ids ? 2 : 0);
        EXPECT_EQ(l.ipma, r.wide_ids ? 1 : 0);
        EXPECT_EQ(l.offset_size, r.wide_offsets ? 8 : 4);
        EXPECT_EQ(l.length_size, r.wide_offsets ? 8 : 4);
        EXPECT_EQ(l.mdat_header, r.wide_offsets ? 16 : 8);
        // Item k + 1 at its place: the data follow the head in order, and
        // mdat ends with the last.
        ASSERT_EQ(l.ids.size(), r.sizes.size());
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
