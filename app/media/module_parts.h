// The media module's calls, gathered into its table by module.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/media_module.h"

media_input* av_open_input(const char* path, bool sequence, const media_request* request, media_source* source,
                           char* msg, size_t msg_size);
media_read av_read_picture(media_input* in, uint8_t* const planes[3], char* msg, size_t msg_size);
int64_t av_skip_pictures(media_input* in, int64_t n, bool* more, char* msg, size_t msg_size);
void av_close_input(media_input* in);
// name appears only in messages; file is the path opened for writing. The rate is fps_num /
// fps_den pictures a second.
media_output* av_open_output(const char* name, const char* file, const char* muxer, int width, int height,
                             int fps_num, int fps_den, char* msg, size_t msg_size);
bool av_write_picture(media_output* out, const nvx_nal* nals, uint32_t count, char* msg, size_t msg_size);
// Writes the trailer and closes the file; out itself still has to go to av_close_output.
bool av_finish_output(media_output* out, char* msg, size_t msg_size);
// Also ends an output that was never finished; null is accepted.
void av_close_output(media_output* out);
