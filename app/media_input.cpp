#include "app/media_input.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "app/media_module.h"

namespace {

// Bytes looked at: enough for every signature below and for a raw picture's
// first rows.
constexpr size_t HEAD_BYTES = 4096;

// First bytes of the media formats, so that a raw YUV run never loads the
// media module (media_module.h) to ask libavformat; the module then probes
// the file itself.
struct signature {
    size_t at;
    const char* bytes;
    size_t length;
};

// The literal's bytes, the NUL bytes within it included.
template <size_t N>
constexpr signature at_offset(size_t at, const char (&bytes)[N])
{
    return {at, bytes, N - 1};
}

const signature signatures[] = {
    at_offset(0, "\x89PNG\r\n\x1A\n"),                       // PNG
    at_offset(0, "\xFF\xD8\xFF"),                            // JPEG
    at_offset(4, "ftyp"), at_offset(4, "moov"), at_offset(4, "mdat"),   // MP4, QuickTime, HEIF
    at_offset(4, "wide"), at_offset(4, "free"), at_offset(4, "skip"),
    at_offset(0, "\x1A\x45\xDF\xA3"),                        // Matroska, WebM
    at_offset(0, "RIFF"),                                    // AVI, WebP
    at_offset(0, "II*\0"), at_offset(0, "MM\0*"),             // TIFF
    at_offset(0, "BM"),                                      // BMP
    at_offset(0, "GIF8"),                                    // GIF
    at_offset(0, "\x06\x0E\x2B\x34\x02\x05\x01\x01"),        // MXF partition pack
    at_offset(0, "FLV\x01"),                                 // FLV
    at_offset(0, "OggS"),                                    // Ogg (Theora)
    at_offset(0, "SDPX"), at_offset(0, "XPDS"),              // DPX
    at_offset(0, "\x76\x2F\x31\x01"),                        // OpenEXR
    at_offset(4, "jP  "), at_offset(0, "\xFF\x4F\xFF\x51"),     // JPEG 2000 file, codestream
    at_offset(0, "\0\0\x01\xBA"), at_offset(0, "\0\0\x01\xB3"),  // MPEG program stream, MPEG video
    at_offset(0, "\0\0\0\x01\x40\x01"),                      // H.265 Annex B, from a VPS
    at_offset(0, "\0\0\0\x01\x67"), at_offset(0, "\0\0\0\x01\x09"),  // H.264 Annex B: SPS, delimiter
};

bool matches(const std::vector<uint8_t>& head, const signature& s)
{
    return head.size() >= s.at + s.length && memcmp(head.data() + s.at, s.bytes, s.length) == 0;
}

bool has_signature(const std::vector<uint8_t>& head)
{
    // A MPEG transport stream: sync bytes 188 bytes apart.
    if (head.size() > 3 * 188 && head[0] == 0x47 && head[188] == 0x47 && head[376] == 0x47)
        return true;
    for (const signature& s : signatures)
        if (matches(head, s))
            return true;
    return false;
}

std::vector<uint8_t> head_of(const char* path)
{
    std::vector<uint8_t> head(HEAD_BYTES);
    FILE* f = fopen(path, "rb");
    size_t got = f ? fread(head.data(), 1, head.size(), f) : 0;
    if (f)
        fclose(f);
    head.resize(got);
    return head;
}

// Length of the UTF-8 sequence at p (1 for ASCII text), 0 when it is none.
size_t utf8_length(const uint8_t* p, size_t left)
{
    if (p[0] == '\t' || p[0] == '\n' || p[0] == '\r' || (p[0] >= 0x20 && p[0] < 0x7F))
        return 1;
    size_t n = p[0] >= 0xC2 && p[0] <= 0xDF ? 2 : p[0] >= 0xE0 && p[0] <= 0xEF ? 3 : p[0] >= 0xF0 && p[0] <= 0xF4 ? 4 : 0;
    if (n == 0)
        return 0;
    if (n > left)
        return left;   // a sequence the sample cuts is still text
    for (size_t k = 1; k < n; k++)
        if ((p[k] & 0xC0) != 0x80)
            return 0;
    return n;
}

// Lines of text: a raw picture's first rows never are, since a line feed is
// a sample of 10, below the black of limited range, and every other byte
// would have to be printable.
bool is_text(const std::vector<uint8_t>& head)
{
    if (head.empty() || memchr(head.data(), '\n', head.size()) == nullptr)
        return false;
    for (size_t pos = 0; pos < head.size();) {
        size_t n = utf8_length(head.data() + pos, head.size() - pos);
        if (n == 0)
            return false;
        pos += n;
    }
    return true;
}

// "frame_%05d.png" that names no file itself: a printf pattern of one whole number.
bool is_sequence_pattern(const char* path)
{
    const char* p = strchr(path, '%');
    if (!p)
        return false;
    p++;
    while (*p >= '0' && *p <= '9')
        p++;
    struct stat st;
    return *p == 'd' && stat(path, &st) != 0;
}

} // namespace

bool media_recognised(const char* path)
{
    if (is_sequence_pattern(path))
        return true;
    std::vector<uint8_t> head = head_of(path);
    return has_signature(head) || is_text(head);
}

media_input* media_open(const char* path, const media_request* request, media_source* source, char* msg,
                        size_t msg_size)
{
    *source = media_source{};
    const bool sequence = is_sequence_pattern(path);
    if (!sequence && is_text(head_of(path))) {
        snprintf(msg, msg_size, "%s is text, not pictures: give raw YUV 4:2:0, Y4M, or a video or image file", path);
        return nullptr;
    }
    char why[400];
    const media_module* m = media_module_load(why, sizeof(why));
    if (!m) {
        snprintf(msg, msg_size, "%s is neither raw YUV nor Y4M, and this nuvex_app was %s", path, why);
        return nullptr;
    }
    return m->open_input_file(path, sequence, request, source, msg, msg_size);
}

media_read media_read_picture(media_input* in, uint8_t* const planes[3], char* msg, size_t msg_size)
{
    return media_module_load(msg, msg_size)->read_picture(in, planes, msg, msg_size);
}

int64_t media_skip_pictures(media_input* in, int64_t n, bool* more, char* msg, size_t msg_size)
{
    return media_module_load(msg, msg_size)->skip_pictures(in, n, more, msg, msg_size);
}

void media_close(media_input* in)
{
    char msg[400];
    if (in)
        media_module_load(msg, sizeof(msg))->close_input(in);
}
