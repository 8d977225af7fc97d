#include "app/input_buffers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <unistd.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "app/interrupt.h"
#include "app/memory.h"

namespace {

// The first read into a buffer takes its page faults, on the thread that
// reads, before the first picture is coded: a 12-megapixel picture's 18 MB
// cost about 11 ms in 4 KiB pages. The whole 2 MiB pages inside the buffer are
// advised into large pages (Linux); the system may refuse.
void advise_large_pages(void* block, size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t large = (uintptr_t)2 << 20;
    const uintptr_t first = ((uintptr_t)block + large - 1) & ~(large - 1);
    const uintptr_t last = ((uintptr_t)block + bytes) & ~(large - 1);
    if (last > first)
        madvise((void*)first, last - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

} // namespace

bool allocate_pictures(picture_buffers* p, size_t luma_bytes)
{
    // Each chroma buffer is half the luma size; a quarter is used.
    const size_t sizes[3] = {luma_bytes, luma_bytes / 2, luma_bytes / 2};
    for (int c = 0; c < 3; c++) {
        p->last[c] = (uint8_t*)allocate(sizes[c], "the input pictures");
        p->next[c] = p->last[c] ? (uint8_t*)allocate(sizes[c], "the input pictures") : nullptr;
        if (!p->next[c])
            return false;
        advise_large_pages(p->last[c], sizes[c]);
        advise_large_pages(p->next[c], sizes[c]);
    }
    return true;
}

void free_pictures(picture_buffers* p)
{
    for (int c = 0; c < 3; c++) {
        free(p->last[c]);
        free(p->next[c]);
        p->last[c] = p->next[c] = nullptr;
    }
}

bool open_input(picture_input* in, const std::string& path, int max_side, const media_request& request)
{
    // After Ctrl-C the input has ended: nothing in it is wrong.
    if (!input_open(in, path.c_str())) {
        if (!interrupt_requested())
            fprintf(stderr, "Error opening input file: %s: %s\r\n", path.c_str(), strerror(errno));
        return false;
    }
    in->max_side = max_side;
    in->request = request;
    char msg[512];
    if ((in->is_y4m || in->is_media) && input_read_header(in, msg, sizeof(msg))) {
        if (!interrupt_requested())
            fprintf(stderr, "\r\nError: %s\r\n", msg);
        return false;
    }
    return !interrupt_requested();
}

namespace {

// The last whole picture, read again from the file into the kept picture:
// the readers' pictures went to the encoder, and a run without -frames
// repeats the last one when the input ends.
bool keep_last_picture(picture_input* in, picture_buffers* p, int64_t samples, int width, int height)
{
    const size_t bytes[3] = {(size_t)width * height, (size_t)(width / 2) * (height / 2),
                             (size_t)(width / 2) * (height / 2)};
    for (int c = 0; c < 3; c++) {
        for (size_t got = 0; got < bytes[c];) {
            const ssize_t r = pread(fileno(in->file), p->last[c] + got, bytes[c] - got, (off_t)samples);
            if (r <= 0) {
                if (r == 0)
                    errno = EIO;   // the file shrank under the run
                if (r == 0 || errno != EINTR)
                    return false;
                continue;
            }
            got += (size_t)r;
            samples += r;
        }
        p->read[c] = p->last[c];
    }
    return true;
}

bool read_failed(const picture_input* in)
{
    fprintf(stderr, "\r\nError reading input file %s: %s\r\n", in->name, strerror(errno));
    return false;
}

enum ahead_result { AHEAD_PICTURE, AHEAD_ENDED, AHEAD_FAILED };

// The next picture from the readers. AHEAD_ENDED: they stopped and the
// picture is read one after another from where they stopped.
ahead_result read_ahead(picture_input* in, picture_buffers* p, int width, int height, bool* ended)
{
    uint8_t* planes[3];
    const readers_result r = readers_next(p->readers, planes);
    if (r == READERS_PICTURE) {
        in->pictures++;
        if (interrupt_requested()) {
            nvx_encoder_return_input(p->lender, planes);
            *ended = true;
        }
        std::copy(planes, planes + 3, p->read);
        return AHEAD_PICTURE;
    }
    const int64_t last = readers_last_picture(p->readers);
    end_reading_ahead(p);
    if (r == READERS_FAILED)
        return AHEAD_FAILED;
    if (!p->in_place && last >= 0 && !keep_last_picture(in, p, last, width, height))
        return AHEAD_FAILED;
    return AHEAD_ENDED;
}

} // namespace

void end_reading_ahead(picture_buffers* p)
{
    readers_stop(p->readers);
    p->readers = nullptr;
}

bool read_next_picture(picture_input* in, picture_buffers* p, int width, int height, bool* ended)
{
    char msg[256];
    if (p->lender && !p->readers_tried) {
        p->readers_tried = true;
        p->readers = readers_start(in, p->lender, width, height, p->read_limit < 0 ? -1 : p->read_limit - in->pictures);
    }
    if (p->readers) {
        switch (read_ahead(in, p, width, height, ended)) {
        case AHEAD_PICTURE:
            return true;
        case AHEAD_FAILED:
            return read_failed(in);
        case AHEAD_ENDED:
            break;
        }
    }
    uint8_t* into[3] = {p->next[0], p->next[1], p->next[2]};
    const bool in_place = p->in_place && nvx_encoder_input_planes(p->in_place, into) == NVX_OK;
    read_result r = input_read_picture(in, into, width, height, msg, sizeof(msg));
    if (interrupt_requested()) {
        *ended = true;
        return true;
    }
    switch (r) {
    case READ_PICTURE:
        for (int c = 0; c < 3 && !in_place; c++)
            std::swap(p->last[c], p->next[c]);
        for (int c = 0; c < 3; c++)
            p->read[c] = in_place ? into[c] : p->last[c];
        return true;
    case READ_PARTIAL:
        // Without a whole picture before it the run is refused, in one line.
        if (in->pictures > 0)
            fprintf(stderr, "\r\nWarning: the input ends inside picture %d; that picture is dropped\r\n",
                    in->pictures);
        *ended = true;
        return true;
    case READ_END:
        *ended = true;
        return true;
    case READ_BAD_FRAMING:
    case READ_UNDECODABLE:
        fprintf(stderr, "\r\nError: %s\r\n", msg);
        return false;
    case READ_FAILED:
        break;
    }
    return read_failed(in);
}

int64_t pictures_in_input(const picture_input* in, size_t picture_bytes)
{
    if (in->is_media)   // from the seek point on, as for raw input
        return in->source.pictures < 0 ? -1 : std::max<int64_t>(0, in->source.pictures - in->skipped);
    int64_t left = input_bytes_left(in);
    return left < 0 ? -1 : in->pictures + left / (int64_t)(picture_bytes + in->frame_line_bytes);
}

void warn_of_partial_size(const picture_input* in, size_t picture_bytes, int width, int height)
{
    const int64_t bytes = input_bytes_left(in);
    if (!in->is_y4m && bytes > (int64_t)picture_bytes && bytes % (int64_t)picture_bytes)
        fprintf(stderr, "\r\nWarning: %s holds %lld bytes, not a whole number of %dx%d pictures (%zu bytes each)\r\n",
                in->name, (long long)bytes, width, height, picture_bytes);
}

void report_uncoded_pictures(const picture_input* in, size_t picture_bytes, int coded)
{
    int64_t total = pictures_in_input(in, picture_bytes);
    if (total > coded)
        fprintf(stderr, "\r\nNote: %d of the %lld pictures of %s were coded; -frames 0 codes them all\r\n", coded,
                (long long)total, in->name);
}
