// Pictures from any file FFmpeg's libraries read (video files, still images,
// image sequences), decoded and converted to 8-bit 4:2:0 with libswscale.
// Raw YUV and Y4M keep their own readers (input.h); this module tells them
// apart by content. A build without the libraries still recognises the common
// formats by their first bytes, to say what is missing.
#pragma once

#include <cstddef>
#include <cstdint>

struct media_input;

// What the input says about its pictures; codes of H.273 as the VUI carries
// them, 0 where the source says nothing.
struct media_source {
    int width, height;
    int fps_num, fps_den;          // 0: not known (still images and image sequences)
    int range;                     // NVX_RANGE_*
    int colour_primaries, transfer_characteristics, matrix_coeffs;
    int64_t pictures;              // in the input; -1 when not known
    const uint8_t* icc;            // the first picture's ICC profile, while the input is open
    size_t icc_size;               // 0: none
};

// How the caller wants the input read.
struct media_request {
    int stream;                    // as ffprobe numbers them; -1: the first video stream
    int rgb_matrix;                // matrix for RGB and grey pictures: its code, 0 for smpte170m
    int rgb_range;                 // NVX_RANGE_* for RGB and grey pictures; 0 for full range
};

enum media_read {
    MEDIA_PICTURE,   // a picture was converted into the planes
    MEDIA_END,       // the input has no more pictures
    MEDIA_FAILED,    // msg says why
};

// True when path is not for the program's own readers: libavformat knows the
// content (with more certainty than a file name would give it), it is an
// image sequence (a name with %d that no file has), or it is text.
bool media_recognised(const char* path);
// Opens the input, chooses the stream and decodes its first picture: nullptr
// after writing one line into msg (FFmpeg's reason when it refuses the file).
media_input* media_open(const char* path, const media_request* request, media_source* source, char* msg,
                        size_t msg_size);
// Passes over the first n pictures (decoded, not converted): how many there
// were, at most n; *more tells whether a picture follows them. A negative
// count after writing the decoder's reason into msg.
int64_t media_skip_pictures(media_input* in, int64_t n, bool* more, char* msg, size_t msg_size);
// The next picture as 4:2:0 planes of the source's size, row after row.
media_read media_read_picture(media_input* in, uint8_t* const planes[3], char* msg, size_t msg_size);
void media_close(media_input* in);
