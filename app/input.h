// Picture input: raw planar YUV 4:2:0 or YUV4MPEG2 (4:2:0, 8-bit), from a
// file or from standard input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "app/media_input.h"

struct picture_input {
    FILE* file;
    const char* name;        // for messages
    bool is_y4m;
    int width, height;       // from the Y4M header
    int max_side;            // the largest width and height the header may give
    int fps_num, fps_den;    // from the Y4M header; 0 when absent
    int range;               // from the Y4M header's XCOLORRANGE tag: NVX_RANGE_*
    int pictures;            // whole pictures read so far, after those skipped
    int64_t skipped;         // pictures passed over by input_skip_pictures
    size_t frame_line_bytes; // of the last Y4M FRAME line
    uint8_t peeked[10];      // bytes read to tell the formats apart
    size_t peeked_len;
    size_t peeked_pos;
    // Anything else FFmpeg's libraries read (media_input.h): opened by
    // input_read_header with request, which fills source.
    bool is_media;
    media_request request;
    media_source source;
    media_input* media;
};

enum read_result {
    READ_PICTURE,      // a whole picture
    READ_END,          // the input ended before the picture began
    READ_PARTIAL,      // the input ended inside the picture
    READ_BAD_FRAMING,  // a Y4M picture without a well-formed FRAME line
    READ_FAILED,       // a read error (errno says which)
    READ_UNDECODABLE,  // a picture the media decoder could not give (msg says why)
};

// Opens path ("-": standard input) and tells raw from Y4M and media input.
// Returns false when the file cannot be opened (errno says why).
bool input_open(picture_input* in, const char* path);
// For Y4M input: reads the stream header; for media input: opens it. Returns nullptr, or writes one line
// saying what is wrong into msg and returns it.
const char* input_read_header(picture_input* in, char* msg, size_t msg_size);
// Reads one picture (after its FRAME line, for Y4M) into the three planes,
// each plane in one read (its rows packed). Anything but READ_PICTURE may
// leave the planes partly written.
// For READ_BAD_FRAMING, msg holds one line naming the picture.
read_result input_read_picture(picture_input* in, uint8_t* const planes[3], int width, int height, char* msg,
                               size_t msg_size);
// Passes over the first n pictures of the input, after its header: a raw
// regular file seeks there, Y4M input steps from FRAME line to FRAME line
// (seeking over the samples in a regular file), a pipe is read and dropped,
// a media file decodes and drops them.
// Returns nullptr, or, when the input holds n pictures or fewer, writes one
// line naming its picture count into msg and returns it.
const char* input_skip_pictures(picture_input* in, int64_t n, int width, int height, char* msg, size_t msg_size);
// Bytes of the input not read yet; -1 when the input is not a regular file.
int64_t input_bytes_left(const picture_input* in);
void input_close(picture_input* in);
