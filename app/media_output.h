// The coded pictures in an MP4, QuickTime or Matroska file, written by
// libavformat: an hvc1 sample entry whose hvcC holds the parameter sets, one
// sample per picture timed by the frame rate, every IRAP picture a sync
// sample. A build without FFmpeg's libraries refuses these names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nuvex/nuvex.h>

enum output_format {
    OUTPUT_ANNEX_B,     // "-", .265, .hevc, ..., and any name that names no other format
    OUTPUT_HEIF,        // .heic, .heif
    OUTPUT_CONTAINER,   // .mp4, .mov, .mkv
    OUTPUT_UNKNOWN,     // a format libavformat knows but this program does not write (.avi, .ts, .yuv)
};

// What a name asks for, by its extension, in any case.
output_format output_format_of(const std::string& path);
// Why a name's format cannot be written (one line into msg), or nullptr.
const char* output_refusal(const std::string& path, char* msg, size_t msg_size);

struct media_output;

// Writes the container path names into file (created already, e.g. under a
// temporary name); the header follows with the first picture, whose
// parameter sets it holds. nullptr after one line into msg.
media_output* media_output_open(const std::string& path, const std::string& file, int width, int height, int fps_num,
                                int fps_den, char* msg, size_t msg_size);
// One coded picture: its slice and SEI NAL units become a sample; parameter
// sets equal to the first picture's are left to the sample entry.
bool media_output_write(media_output* out, const nvx_nal* nals, uint32_t count, char* msg, size_t msg_size);
// Writes the index (the trailer) after the last picture: false after one line.
bool media_output_finish(media_output* out, char* msg, size_t msg_size);
// Closes the file, finished or not.
void media_output_close(media_output* out);
