// The media module (nuvex_media.so, built from app/media/ when FFmpeg's
// libraries are there) and its loading. FFmpeg's libraries bring some 130
// shared libraries, and loading them costs each run tens of milliseconds and
// some 200 MB of address space: only a run that reads or writes a media file
// loads the module, so raw YUV, Y4M, Annex B and HEIF runs stay as they were.
#pragma once

#include <cstddef>
#include <cstdint>

#include "app/media_input.h"
#include <nuvex/nuvex.h>

struct media_output;

// The module's calls; see media_input.h and media_output.h for what each does.
struct media_module {
    media_input* (*open_input_file)(const char* path, bool sequence, const media_request* request, media_source* source,
                                    char* msg, size_t msg_size);
    media_read (*read_picture)(media_input* in, uint8_t* const planes[3], char* msg, size_t msg_size);
    int64_t (*skip_pictures)(media_input* in, int64_t n, bool* more, char* msg, size_t msg_size);
    void (*close_input)(media_input* in);
    media_output* (*open_output)(const char* name, const char* file, const char* muxer, int width, int height,
                                 int fps_num, int fps_den, char* msg, size_t msg_size);
    bool (*write_picture)(media_output* out, const nvx_nal* nals, uint32_t count, char* msg, size_t msg_size);
    bool (*finish_output)(media_output* out, char* msg, size_t msg_size);
    void (*close_output)(media_output* out);
};

// The module's one exported name.
#define NUVEX_MEDIA_MODULE_ENTRY "nuvex_media_module"
extern "C" const media_module* nuvex_media_module();

// Loads the module on first use, from beside the program or from
// ../lib/nuvex/ (where it is installed): nullptr after writing into msg what
// is missing, as the end of "this nuvex_app was ...": "built without ...".
const media_module* media_module_load(char* msg, size_t msg_size);
