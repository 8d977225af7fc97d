#include "app/input_buffers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "app/interrupt.h"
#include "app/memory.h"

bool allocate_pictures(picture_buffers* p, size_t luma_bytes)
{
    // Each chroma buffer is half the luma size; a quarter is used.
    const size_t sizes[3] = {luma_bytes, luma_bytes / 2, luma_bytes / 2};
    for (int c = 0; c < 3; c++) {
        p->last[c] = (uint8_t*)allocate(sizes[c], "the input pictures");
        p->next[c] = p->last[c] ? (uint8_t*)allocate(sizes[c], "the input pictures") : nullptr;
        if (!p->next[c])
            return false;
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

bool read_next_picture(picture_input* in, picture_buffers* p, int width, int height, bool* ended)
{
    char msg[256];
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
    fprintf(stderr, "\r\nError reading input file %s: %s\r\n", in->name, strerror(errno));
    return false;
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
