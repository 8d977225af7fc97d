#include "app/input.h"

#include <cstdlib>
#include <cstring>
#include <string>

static const char y4m_magic[] = "YUV4MPEG2 ";

static size_t read_bytes(picture_input* in, uint8_t* dst, size_t n)
{
    size_t got = 0;
    while (got < n && in->peeked_pos < in->peeked_len)
        dst[got++] = in->peeked[in->peeked_pos++];
    if (got < n)
        got += fread(dst + got, 1, n - got, in->file);
    return got;
}

static int read_byte(picture_input* in)
{
    uint8_t b;
    return read_bytes(in, &b, 1) == 1 ? b : EOF;
}

bool input_open(picture_input* in, const char* path)
{
    *in = picture_input{};
    in->name = path;
    in->file = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
    if (!in->file)
        return false;
    in->peeked_len = fread(in->peeked, 1, sizeof(in->peeked), in->file);
    in->is_y4m = in->peeked_len == sizeof(in->peeked) && memcmp(in->peeked, y4m_magic, sizeof(in->peeked)) == 0;
    if (in->is_y4m)
        in->peeked_pos = in->peeked_len;
    return true;
}

// Reads space-separated tokens up to the end of the line.
static bool read_header_line(picture_input* in, std::string* line)
{
    int c;
    while ((c = read_byte(in)) != EOF && c != '\n') {
        line->push_back((char)c);
        if (line->size() > 4096)
            return false;
    }
    return c == '\n';
}

const char* input_read_header(picture_input* in, char* msg, size_t msg_size)
{
    std::string line;
    if (!read_header_line(in, &line)) {
        snprintf(msg, msg_size, "%s: the YUV4MPEG2 stream header is cut short", in->name);
        return msg;
    }
    std::string colour = "420jpeg";
    size_t pos = 0;
    while (pos < line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string::npos)
            end = line.size();
        std::string tok = line.substr(pos, end - pos);
        pos = end + 1;
        if (tok.empty())
            continue;
        const char* v = tok.c_str() + 1;
        switch (tok[0]) {
        case 'W': in->width = atoi(v); break;
        case 'H': in->height = atoi(v); break;
        case 'F':
            if (sscanf(v, "%d:%d", &in->fps_num, &in->fps_den) != 2 || in->fps_num <= 0 || in->fps_den <= 0)
                in->fps_num = in->fps_den = 0;
            break;
        case 'I':
            if (*v != 'p' && *v != '?') {
                snprintf(msg, msg_size, "%s: interlaced YUV4MPEG2 input (I%s) is not supported: use progressive pictures",
                         in->name, v);
                return msg;
            }
            break;
        case 'C': colour = v; break;
        default: break;   // aspect ratio and X extensions do not matter here
        }
    }
    if (colour != "420" && colour != "420jpeg" && colour != "420mpeg2" && colour != "420paldv") {
        snprintf(msg, msg_size,
                 "%s: YUV4MPEG2 colour space C%s is not supported: use 4:2:0 8-bit (C420, C420jpeg, C420mpeg2, C420paldv)",
                 in->name, colour.c_str());
        return msg;
    }
    if (in->width <= 0 || in->height <= 0) {
        snprintf(msg, msg_size, "%s: the YUV4MPEG2 stream header gives no picture size", in->name);
        return msg;
    }
    return nullptr;
}

// "FRAME" and its optional parameters, up to the end of the line.
static bool skip_frame_header(picture_input* in)
{
    uint8_t tag[5];
    if (read_bytes(in, tag, 5) != 5 || memcmp(tag, "FRAME", 5) != 0)
        return false;
    int c;
    while ((c = read_byte(in)) != EOF && c != '\n') {}
    return c == '\n';
}

size_t input_read_picture(picture_input* in, uint8_t* const planes[3], int width, int height)
{
    if (in->is_y4m && !skip_frame_header(in))
        return 0;
    size_t got = 0;
    for (int y = 0; y < height; y++)
        got += read_bytes(in, planes[0] + (size_t)y * width, (size_t)width);
    for (int c = 1; c < 3; c++)
        for (int y = 0; y < height / 2; y++)
            got += read_bytes(in, planes[c] + (size_t)y * (width / 2), (size_t)(width / 2));
    return got;
}

bool input_failed(const picture_input* in)
{
    return ferror(in->file) != 0;
}

void input_close(picture_input* in)
{
    if (in->file && in->file != stdin)
        fclose(in->file);
    in->file = nullptr;
}
