#include "app/heif.h"

#include <cstring>

namespace {

// Big-endian writes into a growing byte vector, and boxes whose size is filled
// in when they are closed.
struct box_writer {
    std::vector<uint8_t> bytes;
};

// n_bytes is 1 to 8.
void put(box_writer* w, uint64_t value, int n_bytes)
{
    for (int i = n_bytes - 1; i >= 0; i--)
        w->bytes.push_back((uint8_t)(value >> (8 * i)));
}

void put_4cc(box_writer* w, const char* code)
{
    w->bytes.insert(w->bytes.end(), code, code + 4);
}

void put_bytes(box_writer* w, const std::vector<uint8_t>& data)
{
    w->bytes.insert(w->bytes.end(), data.begin(), data.end());
}

// Opens a box: returns where its size goes.
size_t open_box(box_writer* w, const char* type)
{
    size_t at = w->bytes.size();
    put(w, 0, 4);
    put_4cc(w, type);
    return at;
}

size_t open_full_box(box_writer* w, const char* type, uint8_t version, uint32_t flags)
{
    size_t at = open_box(w, type);
    put(w, version, 1);
    put(w, flags, 3);
    return at;
}

void close_box(box_writer* w, size_t at)
{
    uint32_t size = (uint32_t)(w->bytes.size() - at);
    for (int i = 0; i < 4; i++)
        w->bytes[at + i] = (uint8_t)(size >> (8 * (3 - i)));
}

std::vector<uint8_t> nal_bytes(const nvx_nal* n)
{
    return std::vector<uint8_t>(n->data, n->data + n->size);
}

// The RBSP of a NAL unit: its header removed, emulation prevention undone.
std::vector<uint8_t> rbsp_of(const std::vector<uint8_t>& nal)
{
    std::vector<uint8_t> rbsp;
    int zeros = 0;
    for (size_t i = 2; i < nal.size(); i++) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        rbsp.push_back(nal[i]);
    }
    return rbsp;
}

// The general profile, tier and level of the VPS: the 12 bytes after its
// first 4 (id, layer and sub-layer counts, reserved 0xffff).
constexpr size_t VPS_PTL_OFFSET = 4;
constexpr size_t GENERAL_PTL_BYTES = 12;

// HEVCDecoderConfigurationRecord.
void put_hvcc(box_writer* w, const heif_image_file* f)
{
    size_t box = open_box(w, "hvcC");
    std::vector<uint8_t> vps = rbsp_of(f->vps);
    uint8_t ptl[GENERAL_PTL_BYTES] = {};
    if (vps.size() >= VPS_PTL_OFFSET + GENERAL_PTL_BYTES)
        memcpy(ptl, vps.data() + VPS_PTL_OFFSET, GENERAL_PTL_BYTES);
    put(w, 1, 1);                                  // configurationVersion
    w->bytes.insert(w->bytes.end(), ptl, ptl + GENERAL_PTL_BYTES);   // profile, flags, constraints, level
    put(w, 0xF000, 2);                             // min_spatial_segmentation_idc 0
    put(w, 0xFC, 1);                               // parallelismType 0: unknown
    put(w, 0xFC | 1, 1);                           // chromaFormat 4:2:0
    put(w, 0xF8, 1);                               // bitDepthLumaMinus8 0
    put(w, 0xF8, 1);                               // bitDepthChromaMinus8 0
    put(w, 0, 2);                                  // avgFrameRate
    put(w, (1 << 3) | (1 << 2) | 3, 1);            // one temporal layer, nested, 4-byte NAL lengths
    const std::vector<uint8_t>* sets[3] = {&f->vps, &f->sps, &f->pps};
    put(w, 3, 1);                                  // numOfArrays
    for (const std::vector<uint8_t>* nal : sets) {
        put(w, 0x80 | (((*nal)[0] >> 1) & 0x3F), 1);   // array_completeness, NAL_unit_type
        put(w, 1, 2);                              // numNalus
        put(w, nal->size(), 2);
        put_bytes(w, *nal);
    }
    close_box(w, box);
}

// The item forms a file needs: 16-bit item IDs and 32-bit offsets, today's
// and the widest read, unless the count or the size does not fit them.
struct heif_forms {
    bool wide_ids;       // more than 65,535 items: 32-bit item IDs and counts
    bool wide_offsets;   // a file past 4 GiB: 64-bit iloc offsets and lengths, mdat largesize
};

constexpr uint64_t MAX_16BIT_ITEMS = 0xFFFF;
constexpr uint64_t MAX_32BIT_SIZE = 0xFFFFFFFF;

void put_item_id(box_writer* w, const heif_forms* forms, uint64_t id)
{
    put(w, id, forms->wide_ids ? 4 : 2);
}

// With a grid, the items come in runs: the grid item, then its tiles.
size_t grid_run(const heif_image_file* f)
{
    return (size_t)heif_grid_tiles(&f->grid) + 1;
}

bool is_grid_item(const heif_image_file* f, size_t k)
{
    return heif_grid_used(&f->grid) && k % grid_run(f) == 0;
}

void put_ispe(box_writer* w, int width, int height)
{
    size_t ispe = open_full_box(w, "ispe", 0, 0);
    put(w, (uint32_t)width, 4);
    put(w, (uint32_t)height, 4);
    close_box(w, ispe);
}

// The properties: hvcC (1), ispe (2), colr; with a grid, the tiles' ispe
// (2) and the grid's (3) before colr.
void put_properties(box_writer* w, const heif_image_file* f, size_t count, const heif_forms* forms)
{
    const bool grid = heif_grid_used(&f->grid);
    size_t iprp = open_box(w, "iprp");
    size_t ipco = open_box(w, "ipco");
    put_hvcc(w, f);
    if (grid)
        put_ispe(w, f->grid.tile_width, f->grid.tile_height);
    put_ispe(w, f->width, f->height);
    if (f->colour.present) {
        size_t colr = open_box(w, "colr");
        put_4cc(w, "nclx");
        put(w, f->colour.colour_primaries, 2);
        put(w, f->colour.transfer_characteristics, 2);
        put(w, f->colour.matrix_coeffs, 2);
        put(w, f->colour.full_range ? 0x80 : 0, 1);
        close_box(w, colr);
    }
    if (!f->icc.empty()) {
        size_t colr = open_box(w, "colr");
        put_4cc(w, "prof");
        put_bytes(w, f->icc);
        close_box(w, colr);
    }
    close_box(w, ipco);
    // Every coded item has hvcC (1, essential), its ispe (2) and the colr
    // boxes (nclx, prof) there are; a grid item its ispe (3) and the colr
    // boxes. Version 1 carries 32-bit item IDs.
    const int first_colr = grid ? 4 : 3;
    const int colrs = f->colour.present + !f->icc.empty();
    size_t ipma = open_full_box(w, "ipma", forms->wide_ids ? 1 : 0, 0);
    put(w, count, 4);
    for (size_t k = 0; k < count; k++) {
        put_item_id(w, forms, k + 1);
        const bool grid_item = is_grid_item(f, k);
        put(w, (grid_item ? 1 : 2) + colrs, 1);
        if (grid_item) {
            put(w, 3, 1);
        } else {
            put(w, 0x80 | 1, 1);
            put(w, 2, 1);
        }
        for (int c = 0; c < colrs; c++)
            put(w, first_colr + c, 1);
    }
    close_box(w, ipma);
    close_box(w, iprp);
}

// Each grid item references its tiles (dimg), in rows from the top left;
// version 1 has 32-bit item IDs.
void put_item_references(box_writer* w, const heif_image_file* f, size_t count, const heif_forms* forms)
{
    size_t iref = open_full_box(w, "iref", forms->wide_ids ? 1 : 0, 0);
    const size_t tiles = grid_run(f) - 1;
    for (size_t k = 0; k < count; k += tiles + 1) {
        size_t dimg = open_box(w, "dimg");
        put_item_id(w, forms, k + 1);
        put(w, tiles, 2);                          // reference_count
        for (size_t t = 0; t < tiles; t++)
            put_item_id(w, forms, k + 2 + t);
        close_box(w, dimg);
    }
    close_box(w, iref);
}

// iinf version 1 counts in 32 bits; infe version 3 has a 32-bit item_ID.
// A grid's tiles are hidden items (flags 1): only the grid is an image to
// show.
void put_item_infos(box_writer* w, const heif_image_file* f, size_t count, const heif_forms* forms)
{
    size_t iinf = open_full_box(w, "iinf", forms->wide_ids ? 1 : 0, 0);
    put(w, count, forms->wide_ids ? 4 : 2);
    for (size_t k = 0; k < count; k++) {
        const bool grid_item = is_grid_item(f, k);
        const bool hidden = heif_grid_used(&f->grid) && !grid_item;
        size_t infe = open_full_box(w, "infe", forms->wide_ids ? 3 : 2, hidden ? 1 : 0);
        put_item_id(w, forms, k + 1);
        put(w, 0, 2);                              // item_protection_index
        put_4cc(w, grid_item ? "grid" : "hvc1");
        put(w, 0, 1);                              // item_name: empty
        close_box(w, infe);
    }
    close_box(w, iinf);
}

// One extent per item, at its place in mdat. Version 2 has 32-bit item IDs
// and counts, and the construction_method (0: file offsets) of version 1.
void put_item_locations(box_writer* w, const uint64_t* sizes, size_t count, uint64_t mdat_data,
                        const heif_forms* forms)
{
    size_t iloc = open_full_box(w, "iloc", forms->wide_ids ? 2 : 0, 0);
    const int field = forms->wide_offsets ? 8 : 4;
    put(w, field << 4 | field, 1);                 // offset_size, length_size
    put(w, 0x00, 1);                               // base_offset_size 0 (and index_size 0)
    put(w, count, forms->wide_ids ? 4 : 2);
    uint64_t offset = mdat_data;
    for (size_t k = 0; k < count; k++) {
        put_item_id(w, forms, k + 1);
        if (forms->wide_ids)
            put(w, 0, 2);                          // construction_method 0
        put(w, 0, 2);                              // data_reference_index: this file
        put(w, 1, 2);                              // extent_count
        put(w, offset, field);
        put(w, sizes[k], field);
        offset += sizes[k];
    }
    close_box(w, iloc);
}

// meta, with the items' data placed from mdat_data on.
void put_meta(box_writer* w, const heif_image_file* f, const uint64_t* sizes, size_t count, uint64_t mdat_data,
              const heif_forms* forms)
{
    size_t meta = open_full_box(w, "meta", 0, 0);
    size_t hdlr = open_full_box(w, "hdlr", 0, 0);
    put(w, 0, 4);                                  // pre_defined
    put_4cc(w, "pict");
    for (int k = 0; k < 3; k++)
        put(w, 0, 4);                              // reserved
    put(w, 0, 1);                                  // name: empty
    close_box(w, hdlr);
    size_t pitm = open_full_box(w, "pitm", forms->wide_ids ? 1 : 0, 0);
    put_item_id(w, forms, 1);                      // the first picture (or its grid) is the primary image
    close_box(w, pitm);
    put_item_infos(w, f, count, forms);
    if (heif_grid_used(&f->grid))
        put_item_references(w, f, count, forms);
    put_item_locations(w, sizes, count, mdat_data, forms);
    put_properties(w, f, count, forms);
    close_box(w, meta);
}

void put_ftyp(box_writer* w)
{
    size_t ftyp = open_box(w, "ftyp");
    put_4cc(w, "heic");
    put(w, 0, 4);                                  // minor_version
    put_4cc(w, "mif1");
    put_4cc(w, "heic");
    close_box(w, ftyp);
}

// The bytes up to the items' data with the given forms: ftyp, meta and the
// mdat header.
std::vector<uint8_t> head_bytes(const heif_image_file* f, const uint64_t* sizes, size_t count, uint64_t data_bytes,
                                const heif_forms* forms)
{
    box_writer w;
    put_ftyp(&w);
    // The meta box's size does not depend on the offsets it holds: size it
    // once, then write it with the items' place in mdat.
    box_writer sizing;
    put_meta(&sizing, f, sizes, count, 0, forms);
    const uint64_t mdat_header = forms->wide_offsets ? 16 : 8;
    put_meta(&w, f, sizes, count, w.bytes.size() + sizing.bytes.size() + mdat_header, forms);
    if (forms->wide_offsets) {
        put(&w, 1, 4);                             // size 1: the 64-bit largesize follows
        put_4cc(&w, "mdat");
        put(&w, mdat_header + data_bytes, 8);
    } else {
        put(&w, mdat_header + data_bytes, 4);
        put_4cc(&w, "mdat");
    }
    return w.bytes;
}

} // namespace

void heif_add_picture(heif_image_file* f, const nvx_nal* nals, uint32_t count)
{
    std::vector<uint8_t> item;
    for (uint32_t i = 0; i < count; i++) {
        const nvx_nal* n = &nals[i];
        std::vector<uint8_t> bytes = nal_bytes(n);
        switch (n->type) {
        case NVX_NAL_VPS:
        case NVX_NAL_SPS:
        case NVX_NAL_PPS: {
            std::vector<uint8_t>* set = n->type == NVX_NAL_VPS ? &f->vps : n->type == NVX_NAL_SPS ? &f->sps : &f->pps;
            if (set->empty())
                *set = bytes;
            break;
        }
        default:
            for (int b = 3; b >= 0; b--)
                item.push_back((uint8_t)(bytes.size() >> (8 * b)));
            item.insert(item.end(), bytes.begin(), bytes.end());
        }
    }
    f->pictures.push_back(std::move(item));
}

void heif_set_grid(heif_image_file* f, const heif_grid* g)
{
    f->grid = *g;
    // ImageGrid: version 0, flags 0 (16-bit output sizes), rows and columns
    // less one, the output size.
    box_writer w;
    put(&w, 0, 1);
    put(&w, 0, 1);
    put(&w, g->rows - 1, 1);
    put(&w, g->columns - 1, 1);
    put(&w, g->width, 2);
    put(&w, g->height, 2);
    f->grid_data = w.bytes;
}

std::vector<const std::vector<uint8_t>*> heif_items(const heif_image_file* f)
{
    std::vector<const std::vector<uint8_t>*> items;
    const size_t tiles = (size_t)heif_grid_tiles(&f->grid);
    for (size_t k = 0; k < f->pictures.size(); k++) {
        if (heif_grid_used(&f->grid) && k % tiles == 0)
            items.push_back(&f->grid_data);
        items.push_back(&f->pictures[k]);
    }
    return items;
}

std::vector<uint64_t> heif_item_sizes(const heif_image_file* f)
{
    std::vector<uint64_t> sizes;
    for (const std::vector<uint8_t>* item : heif_items(f))
        sizes.push_back(item->size());
    return sizes;
}

std::vector<uint8_t> heif_head_bytes(const heif_image_file* f, const std::vector<uint64_t>& item_sizes)
{
    uint64_t data_bytes = 0;
    for (uint64_t size : item_sizes)
        data_bytes += size;
    heif_forms forms{item_sizes.size() > MAX_16BIT_ITEMS, false};
    std::vector<uint8_t> head = head_bytes(f, item_sizes.data(), item_sizes.size(), data_bytes, &forms);
    // Past 4 GiB an item's end, and mdat's size, no longer fit 32 bits.
    if (head.size() + data_bytes > MAX_32BIT_SIZE) {
        forms.wide_offsets = true;
        head = head_bytes(f, item_sizes.data(), item_sizes.size(), data_bytes, &forms);
    }
    return head;
}
