#include "picture/wnd.h"

#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace nuvex {

namespace {

// Blocks of a large page and more (a window of 1080p and up, the CTU records
// of a large frame) are touched once per picture by many threads and freed
// together at the close. Mapped on their own at a 2 MiB boundary and advised
// into 2 MiB pages (Linux), they take one page fault per 2 MiB instead of
// 512, and give their pages back about 8 times faster. The end of a block
// short of a whole large page stays in small pages unless it is at least a
// quarter of one (a 1080p window's last 0.97 MiB took a third of its freeing
// time in small pages), so a block costs at most 1.5 MiB more than it asks
// for (under two thirds again). Smaller blocks stay with calloc: rounded up to a large
// page, a 720p window (1.4 MB) cost more to clear than its small pages, which
// the system hands out already backed. Under the address sanitizer every
// block comes from calloc, which it checks.
#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
constexpr size_t LARGE_BLOCK = (size_t)2 << 20;
#else
constexpr size_t LARGE_BLOCK = SIZE_MAX;
#endif
constexpr size_t LARGE_PAGE = (size_t)2 << 20;
constexpr size_t SMALL_PAGE = (size_t)4 << 10;
// The 8 bytes before a block hold calloc's pointer, or the length of the
// block's own mapping with the lowest bit set (mappings are whole pages).
constexpr uintptr_t MAPPED = 1;

size_t round_up(size_t n, size_t unit)
{
    return (n + unit - 1) / unit * unit;
}

#if defined(__linux__) && defined(MADV_HUGEPAGE)
// A zero-filled mapping of at least bytes at a 2 MiB boundary, where the
// block starts, with one small page before it for the block's tag. Writing
// the tag into the block's own first page would clear a whole large page in
// the allocating thread, holding the address space's lock that every other
// frame thread's allocation then waits on (at 2160p the frames' set-up ran
// one after another); a small page costs a 4 KiB clear, and the large pages
// are first cleared where the picture's samples are first written.
void* map_large(size_t bytes)
{
    size_t length = round_up(bytes, SMALL_PAGE);
    if (bytes % LARGE_PAGE >= LARGE_PAGE / 4)
        length = round_up(bytes, LARGE_PAGE);
    // One large page more than needed, then the unaligned ends given back.
    const size_t mapped = SMALL_PAGE + length + LARGE_PAGE;
    uint8_t* raw = (uint8_t*)mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    uint8_t* base = (uint8_t*)round_up((uintptr_t)raw + SMALL_PAGE, LARGE_PAGE);
    uint8_t* head = base - SMALL_PAGE;
    if (head > raw)
        munmap(raw, (size_t)(head - raw));
    munmap(base + length, (size_t)(raw + mapped - (base + length)));
    madvise(base, length, MADV_HUGEPAGE);
    const uintptr_t tag = (uintptr_t)length | MAPPED;
    memcpy(base - 8, &tag, sizeof(tag));
    return base;
}

void unmap_large(void* p, uintptr_t tag)
{
    munmap((uint8_t*)p - SMALL_PAGE, SMALL_PAGE + (size_t)(tag & ~MAPPED));
}
#else
void* map_large(size_t)
{
    return nullptr;
}
void unmap_large(void*, uintptr_t) {}
#endif

} // namespace

// Zero-filled, through calloc or a mapping of its own: large blocks come as
// untouched zero pages, so a picture's windows cost nothing until they are
// written, by the threads that code it, rather than a memset of every plane
// at start.
void* alloc_aligned64(size_t count, size_t elem_size)
{
    const size_t bytes = count * elem_size;
    if (bytes >= LARGE_BLOCK)
        return map_large(bytes);
    uint8_t* raw = (uint8_t*)calloc(bytes + 64 + 8, 1);
    if (!raw)
        return nullptr;
    uintptr_t aligned = ((uintptr_t)raw + 72) & ~(uintptr_t)63;
    memcpy((uint8_t*)aligned - 8, &raw, sizeof(raw));
    return (void*)aligned;
}

void free_aligned64(void* p)
{
    if (!p)
        return;
    uintptr_t tag;
    memcpy(&tag, (uint8_t*)p - 8, sizeof(tag));
    if (tag & MAPPED)
        return unmap_large(p, tag);
    free((void*)tag);
}

// Where blocks go into large pages, a window's three planes share one block:
// a 1080p picture's chroma planes (half a megabyte each) would otherwise stay
// in small pages, a third of the window. Elsewhere each plane has its own
// block, which the address sanitizer bounds.
constexpr bool PLANES_IN_ONE_BLOCK = LARGE_BLOCK != SIZE_MAX;

bool wnd_alloc(wnd* w, int width, int height, int margin_x, int margin_y, int sample_size)
{
    int left_bytes = (margin_x * sample_size) % 16 == 0 ? 0 : 16;
    w->sample_size = sample_size;
    w->pad_x = left_bytes / sample_size;
    w->pad_y = margin_y;
    size_t bytes[3], offset[4] = {0, 0, 0, 0};
    for (int c = 0; c < 3; c++) {
        int pw = c == 0 ? width : width >> 1;
        int ph = c == 0 ? height : height >> 1;
        int right_bytes = (pw * sample_size) % 16 == 0 ? 0 : 16;
        w->stride[c] = w->pad_x + pw + right_bytes / sample_size;
        w->rows[c] = ph + w->pad_y;
        bytes[c] = (size_t)w->stride[c] * w->rows[c] * sample_size;
        offset[c + 1] = round_up(offset[c] + bytes[c], 64);
    }
    if (PLANES_IN_ONE_BLOCK) {
        uint8_t* block = (uint8_t*)alloc_aligned64(offset[3], 1);
        for (int c = 0; c < 3; c++)
            w->pwnd[c] = block ? block + offset[c] : nullptr;
        return block != nullptr;
    }
    bool ok = true;
    for (int c = 0; c < 3; c++) {
        w->pwnd[c] = alloc_aligned64(bytes[c], 1);
        ok = ok && w->pwnd[c];
    }
    return ok;
}

// Freeing a block unmaps it with the address space's lock held for writing,
// so frees on several threads take turns; giving back its pages first
// (MADV_DONTNEED) holds it only for reading, and several threads clear their
// windows side by side. The whole pages inside the block only: a calloc
// block's first and last page may hold the allocator's records.
void wnd_give_back(const wnd* w)
{
#if defined(__linux__) && defined(MADV_DONTNEED)
    if (!PLANES_IN_ONE_BLOCK || !w->pwnd[0])
        return;
    const uintptr_t start = round_up((uintptr_t)w->pwnd[0], SMALL_PAGE);
    const uintptr_t end =
        ((uintptr_t)w->pwnd[2] + (size_t)w->stride[2] * w->rows[2] * w->sample_size) / SMALL_PAGE * SMALL_PAGE;
    if (end > start)
        madvise((void*)start, end - start, MADV_DONTNEED);
#else
    (void)w;
#endif
}

void wnd_free(wnd* w)
{
    for (int c = 0; c < 3; c++) {
        if (c == 0 || !PLANES_IN_ONE_BLOCK)
            free_aligned64(w->pwnd[c]);
        w->pwnd[c] = nullptr;
    }
}

namespace {

// Rows of a fixed width: the copy of each row is a few register moves
// rather than a call.
template <int W>
void copy_rows(const uint8_t* s, uint8_t* d, int rows, int src_pitch, int dst_pitch)
{
    for (int y = 0; y < rows; y++, s += src_pitch, d += dst_pitch)
        memcpy(d, s, W);
}

} // namespace

void copy_block_2d(const void* src, void* dst, int row_bytes, int rows, int src_pitch, int dst_pitch)
{
    const uint8_t* s = (const uint8_t*)src;
    uint8_t* d = (uint8_t*)dst;
    switch (row_bytes) {
    case 1:   // the left neighbour column of a CTU
        return copy_rows<1>(s, d, rows, src_pitch, dst_pitch);
    case 4:
        return copy_rows<4>(s, d, rows, src_pitch, dst_pitch);
    case 8:
        return copy_rows<8>(s, d, rows, src_pitch, dst_pitch);
    case 16:
        return copy_rows<16>(s, d, rows, src_pitch, dst_pitch);
    case 32:
        return copy_rows<32>(s, d, rows, src_pitch, dst_pitch);
    case 64:
        return copy_rows<64>(s, d, rows, src_pitch, dst_pitch);
    default:
        break;
    }
    for (int y = 0; y < rows; y++) {
        memcpy(d, s, (size_t)row_bytes);
        s += src_pitch;
        d += dst_pitch;
    }
}

}  // namespace nuvex
