/*
 * Chooses an output format from a file name and passes container writing on to the media module.
 * One table maps extensions to formats and muxer names; output_format_of and output_refusal read
 * it before anything is opened, and media_output_open takes the muxer from it. The write, finish
 * and close calls fetch the module's table again through media_module_load, which costs no second
 * load.
 */
#include "app/media_output.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "app/media_module.h"

namespace {

struct named_format {
    const char* extension;
    output_format format;
    const char* muxer;   // libavformat's name, for containers
};

constexpr named_format formats[] = {
    {"265", OUTPUT_ANNEX_B, nullptr},  {"h265", OUTPUT_ANNEX_B, nullptr}, {"hevc", OUTPUT_ANNEX_B, nullptr},
    {"hvc", OUTPUT_ANNEX_B, nullptr},  {"bin", OUTPUT_ANNEX_B, nullptr},  {"bit", OUTPUT_ANNEX_B, nullptr},
    {"es", OUTPUT_ANNEX_B, nullptr},   {"heic", OUTPUT_HEIF, nullptr},    {"heif", OUTPUT_HEIF, nullptr},
    {"mp4", OUTPUT_CONTAINER, "mp4"},  {"mov", OUTPUT_CONTAINER, "mov"},  {"mkv", OUTPUT_CONTAINER, "matroska"},
    // Names of formats this program does not write: the file would not be
    // what its name promises.
    {"avi", OUTPUT_UNKNOWN, nullptr},  {"ts", OUTPUT_UNKNOWN, nullptr},   {"m2ts", OUTPUT_UNKNOWN, nullptr},
    {"mts", OUTPUT_UNKNOWN, nullptr},  {"webm", OUTPUT_UNKNOWN, nullptr}, {"flv", OUTPUT_UNKNOWN, nullptr},
    {"m4v", OUTPUT_UNKNOWN, nullptr},  {"3gp", OUTPUT_UNKNOWN, nullptr},  {"mpg", OUTPUT_UNKNOWN, nullptr},
    {"mpeg", OUTPUT_UNKNOWN, nullptr}, {"mxf", OUTPUT_UNKNOWN, nullptr},  {"ogv", OUTPUT_UNKNOWN, nullptr},
    {"wmv", OUTPUT_UNKNOWN, nullptr},  {"264", OUTPUT_UNKNOWN, nullptr},  {"h264", OUTPUT_UNKNOWN, nullptr},
    {"yuv", OUTPUT_UNKNOWN, nullptr},  {"y4m", OUTPUT_UNKNOWN, nullptr},  {"png", OUTPUT_UNKNOWN, nullptr},
    {"jpg", OUTPUT_UNKNOWN, nullptr},  {"jpeg", OUTPUT_UNKNOWN, nullptr}, {"tif", OUTPUT_UNKNOWN, nullptr},
    {"tiff", OUTPUT_UNKNOWN, nullptr}, {"bmp", OUTPUT_UNKNOWN, nullptr},  {"gif", OUTPUT_UNKNOWN, nullptr},
    {"webp", OUTPUT_UNKNOWN, nullptr}, {"avif", OUTPUT_UNKNOWN, nullptr}, {"txt", OUTPUT_UNKNOWN, nullptr},
};

// The extension of the name's last part, in lower case; "" for none (also
// for a leading dot, as in ".hidden").
std::string extension_of(const std::string& path)
{
    // Cutting at the last slash first keeps a dot in a folder name out of it: "/a.b/movie" has no
    // extension.
    size_t slash = path.find_last_of('/');
    std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = leaf.find_last_of('.');
    if (dot == std::string::npos || dot == 0)
        return "";
    std::string ext = leaf.substr(dot + 1);
    // tolower is undefined for negative values other than EOF, which a plain char above 127 can
    // become, hence the cast.
    for (char& c : ext)
        c = (char)tolower((unsigned char)c);
    return ext;
}

// The entry for the name's extension, or nullptr when the table lacks it. Formats that are refused
// have entries too, so a non-null result does not mean the name can be written.
const named_format* format_named(const std::string& path)
{
    const std::string ext = extension_of(path);
    for (const named_format& f : formats)
        if (ext == f.extension)
            return &f;
    return nullptr;
}

} // namespace

// Names outside the table fall back to Annex B: "clip.xyz" is written as a stream, while
// "clip.avi" is listed and gives OUTPUT_UNKNOWN.
output_format output_format_of(const std::string& path)
{
    const named_format* f = path == "-" ? nullptr : format_named(path);
    return f ? f->format : OUTPUT_ANNEX_B;
}

// Returns msg itself on refusal, so the result is both the answer and the text. For a container
// the test is loading the module, so a build or installation without it is refused here.
const char* output_refusal(const std::string& path, char* msg, size_t msg_size)
{
    const output_format f = output_format_of(path);
    if (f == OUTPUT_UNKNOWN) {
        snprintf(msg, msg_size,
                 "-o %s: .%s files are not written here: use .265 or .hevc for an Annex B stream, .heic or .heif "
                 "for HEIF, .mp4, .mov or .mkv for a container",
                 path.c_str(), extension_of(path).c_str());
        return msg;
    }
    // The reason needs its own buffer, because snprintf must not read from the msg it is writing.
    char why[400];
    if (f == OUTPUT_CONTAINER && !media_module_load(why, sizeof(why))) {
        snprintf(msg, msg_size, "-o %s: this nuvex_app was %s", path.c_str(), why);
        return msg;
    }
    return nullptr;
}

media_output* media_output_open(const std::string& path, const std::string& file, int width, int height, int fps_num,
                                int fps_den, char* msg, size_t msg_size)
{
    // The muxer comes from path, not from file, whose temporary name may end differently. The path
    // must have a table entry, as a name with format OUTPUT_CONTAINER does, because the lookup is
    // dereferenced directly.
    const media_module* m = media_module_load(msg, msg_size);
    return m ? m->open_output(path.c_str(), file.c_str(), format_named(path)->muxer, width, height, fps_num, fps_den,
                              msg, msg_size)
             : nullptr;
}

bool media_output_write(media_output* out, const nvx_nal* nals, uint32_t count, char* msg, size_t msg_size)
{
    // An open out means the module has loaded, so this returns the same table and leaves msg to
    // write_picture.
    return media_module_load(msg, msg_size)->write_picture(out, nals, count, msg, msg_size);
}

bool media_output_finish(media_output* out, char* msg, size_t msg_size)
{
    return media_module_load(msg, msg_size)->finish_output(out, msg, msg_size);
}

void media_output_close(media_output* out)
{
    char msg[400];
    // A null out is accepted and does not cause the module to be loaded.
    if (out)
        media_module_load(msg, sizeof(msg))->close_output(out);
}
