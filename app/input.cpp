#include "app/input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include <nuvex/nuvex.h>

#include "app/interrupt.h"
#include "app/number_text.h"

static const char y4m_magic[] = "YUV4MPEG2 ";
// Longer header or FRAME lines are no Y4M this program was meant to read.
constexpr size_t MAX_LINE = 4096;

static size_t read_bytes(picture_input* in, uint8_t* dst, size_t n)
{
    size_t got = 0;
    while (got < n && in->peeked_pos < in->peeked_len)
        dst[got++] = in->peeked[in->peeked_pos++];
    // A signal interrupts a read that waits on a pipe or a terminal: read on,
    // unless it was Ctrl-C asking the run to stop.
    while (got < n && !interrupt_requested()) {
        got += fread(dst + got, 1, n - got, in->file);
        if (got == n || !ferror(in->file) || errno != EINTR)
            break;
        clearerr(in->file);
    }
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
    in->max_side = NVX_MAX_PICTURE_SIDE;
    const bool named = strcmp(path, "-") != 0;
    in->file = named ? fopen(path, "rb") : stdin;
    if (!in->file) {
        // An image sequence's name (frame_%05d.png) is no file of its own.
        const int why = errno;
        in->is_media = named && media_recognised(path);
        errno = why;
        return in->is_media;
    }
    in->peeked_len = fread(in->peeked, 1, sizeof(in->peeked), in->file);
    in->is_y4m = in->peeked_len == sizeof(in->peeked) && memcmp(in->peeked, y4m_magic, sizeof(in->peeked)) == 0;
    if (in->is_y4m)
        in->peeked_pos = in->peeked_len;
    // What is not Y4M may still be raw YUV: only content FFmpeg's libraries
    // know goes to them.
    in->is_media = !in->is_y4m && named && media_recognised(path);
    if (in->is_media) {
        fclose(in->file);
        in->file = nullptr;
    }
    return true;
}

// Reads the rest of a line into *line, without its end (LF or CRLF). False
// when the input ends first or the line is too long.
static bool read_line(picture_input* in, std::string* line, size_t* consumed = nullptr)
{
    int c;
    while ((c = read_byte(in)) != EOF && c != '\n') {
        line->push_back((char)c);
        if (line->size() > MAX_LINE)
            return false;
    }
    if (consumed)
        *consumed = line->size() + 1;
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
    return c == '\n';
}

// "N:D", both whole numbers; 0:0 (unknown) only when zero_ok.
static bool parse_ratio(const std::string& v, int32_t* num, int32_t* den)
{
    size_t colon = v.find(':');
    if (colon == std::string::npos || !read_count(v.c_str(), colon, num) ||
        !read_count(v.c_str() + colon + 1, v.size() - colon - 1, den))
        return false;
    return (*num > 0 && *den > 0) || (*num == 0 && *den == 0);
}

// One header field; returns false after writing why it is refused.
static bool read_field(picture_input* in, const std::string& tok, std::string* colour, char* msg, size_t msg_size)
{
    const std::string v = tok.substr(1);
    int32_t num, den;
    switch (tok[0]) {
    case 'W':
    case 'H': {
        int32_t size;
        if (!read_count(v.c_str(), v.size(), &size) || size < 1 || size > in->max_side) {
            snprintf(msg, msg_size, "%s: the YUV4MPEG2 header field %s is not valid: use a whole number from 1 to %d",
                     in->name, tok.c_str(), in->max_side);
            return false;
        }
        (tok[0] == 'W' ? in->width : in->height) = size;
        return true;
    }
    case 'F':
    case 'A':
        if (!parse_ratio(v, &num, &den)) {
            snprintf(msg, msg_size,
                     "%s: the YUV4MPEG2 header field %s is not valid: use N:D with whole numbers above 0 (or 0:0)",
                     in->name, tok.c_str());
            return false;
        }
        if (tok[0] == 'F') {
            in->fps_num = num;
            in->fps_den = den;
        }
        return true;
    case 'I':
        if (v != "p" && v != "?") {
            snprintf(msg, msg_size, "%s: interlaced YUV4MPEG2 input (I%s) is not supported: use progressive pictures",
                     in->name, v.c_str());
            return false;
        }
        return true;
    case 'C':
        *colour = v;
        return true;
    case 'X':
        if (v == "COLORRANGE=FULL")
            in->range = NVX_RANGE_FULL;
        else if (v == "COLORRANGE=LIMITED")
            in->range = NVX_RANGE_LIMITED;
        return true;   // other extensions do not matter here
    default:
        return true;
    }
}

// The media file's first picture tells its size, rate and colour.
static const char* open_media(picture_input* in, char* msg, size_t msg_size)
{
    in->media = media_open(in->name, &in->request, &in->source, msg, msg_size);
    if (!in->media)
        return msg;
    in->width = in->source.width;
    in->height = in->source.height;
    in->fps_num = in->source.fps_num;
    in->fps_den = in->source.fps_den;
    in->range = in->source.range;
    return nullptr;
}

const char* input_read_header(picture_input* in, char* msg, size_t msg_size)
{
    if (in->is_media)
        return open_media(in, msg, msg_size);
    std::string line;
    if (!read_line(in, &line)) {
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
        if (!tok.empty() && !read_field(in, tok, &colour, msg, msg_size))
            return msg;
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

// "FRAME", optional parameters after a space, and the line's end. A stream
// that simply ends before the marker is the input's end.
static read_result read_frame_line(picture_input* in, char* msg, size_t msg_size)
{
    uint8_t tag[5];
    size_t got = read_bytes(in, tag, sizeof(tag));
    if (got == 0 && !ferror(in->file))
        return READ_END;
    if (got == sizeof(tag) && memcmp(tag, "FRAME", sizeof(tag)) == 0) {
        std::string rest;
        size_t rest_bytes;
        if (read_line(in, &rest, &rest_bytes) && (rest.empty() || rest[0] == ' ')) {
            in->frame_line_bytes = sizeof(tag) + rest_bytes;
            return READ_PICTURE;
        }
    }
    if (ferror(in->file))
        return READ_FAILED;
    snprintf(msg, msg_size, "%s: picture %lld does not begin with a well-formed FRAME line", in->name,
             (long long)(in->skipped + in->pictures));
    return READ_BAD_FRAMING;
}

read_result input_read_picture(picture_input* in, uint8_t* const planes[3], int width, int height, char* msg,
                               size_t msg_size)
{
    if (in->is_media) {
        media_read r = media_read_picture(in->media, planes, msg, msg_size);
        in->pictures += r == MEDIA_PICTURE;
        return r == MEDIA_PICTURE ? READ_PICTURE : r == MEDIA_END ? READ_END : READ_UNDECODABLE;
    }
    if (in->is_y4m) {
        read_result framing = read_frame_line(in, msg, msg_size);
        if (framing != READ_PICTURE)
            return framing;
    }
    size_t got = 0;
    for (int y = 0; y < height; y++)
        got += read_bytes(in, planes[0] + (size_t)y * width, (size_t)width);
    for (int c = 1; c < 3; c++)
        for (int y = 0; y < height / 2; y++)
            got += read_bytes(in, planes[c] + (size_t)y * (width / 2), (size_t)(width / 2));
    if (ferror(in->file))
        return READ_FAILED;
    const size_t whole = (size_t)width * height + 2 * (size_t)(width / 2) * (height / 2);
    if (got == whole) {
        in->pictures++;
        return READ_PICTURE;
    }
    // A Y4M picture whose FRAME line was read has begun, even with no sample.
    return got == 0 && !in->is_y4m ? READ_END : READ_PARTIAL;
}

static size_t picture_size(int width, int height)
{
    return (size_t)width * height + 2 * (size_t)(width / 2) * (height / 2);
}

// Reads and drops n bytes; returns how many there were.
static size_t drop_bytes(picture_input* in, size_t n)
{
    uint8_t scratch[65536];
    size_t dropped = 0;
    while (dropped < n) {
        size_t want = std::min(n - dropped, sizeof(scratch));
        size_t got = read_bytes(in, scratch, want);
        dropped += got;
        if (got < want)
            break;
    }
    return dropped;
}

// Size of the input when it is a regular file, else -1.
static int64_t regular_file_size(const picture_input* in)
{
    struct stat st;
    if (fstat(fileno(in->file), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return (int64_t)st.st_size;
}

// Passes over the samples of one picture whose FRAME line was read. False when
// the input ends inside them.
static bool skip_samples(picture_input* in, size_t bytes, int64_t file_size)
{
    off_t pos = file_size >= 0 && in->peeked_pos == in->peeked_len ? ftello(in->file) : -1;
    if (pos >= 0) {
        if ((int64_t)pos + (int64_t)bytes > file_size)
            return false;
        return fseeko(in->file, (off_t)bytes, SEEK_CUR) == 0;
    }
    return drop_bytes(in, bytes) == bytes;
}

// Skips Y4M pictures one by one; returns how many whole ones it passed.
static int64_t skip_y4m_pictures(picture_input* in, int64_t n, size_t bytes, char* msg, size_t msg_size)
{
    const int64_t file_size = regular_file_size(in);
    int64_t done = 0;
    while (done < n && read_frame_line(in, msg, msg_size) == READ_PICTURE && skip_samples(in, bytes, file_size))
        done++;
    return done;
}

// Skips raw pictures: a seek in a regular file, else reading. Returns how many
// whole ones it passed (all the file holds when that is fewer than n).
static int64_t skip_raw_pictures(picture_input* in, int64_t n, size_t bytes)
{
    const int64_t file_size = regular_file_size(in);
    const off_t read_to = file_size >= 0 ? ftello(in->file) : -1;
    if (read_to >= 0) {
        // Where the input began: standard input may be a file opened at an offset.
        const int64_t start = (int64_t)read_to - (int64_t)in->peeked_len;
        const int64_t held = (file_size - start) / (int64_t)bytes;
        if (held < n)
            return held;
        if (fseeko(in->file, (off_t)(start + n * (int64_t)bytes), SEEK_SET) != 0)
            return 0;
        in->peeked_pos = in->peeked_len;   // those bytes lie before the seek point
        return n;
    }
    int64_t done = 0;
    while (done < n && drop_bytes(in, bytes) == bytes)
        done++;
    return done;
}

// Whether the input holds another byte, read ahead and put back.
static bool bytes_follow(picture_input* in)
{
    if (in->peeked_pos < in->peeked_len)
        return true;
    int c = getc(in->file);
    return c != EOF && ungetc(c, in->file) != EOF;
}

// Past the last picture is the end too: there would be nothing to code.
static const char* beyond_end(const picture_input* in, int64_t n, int64_t done, int width, int height, char* msg,
                              size_t msg_size)
{
    int len = snprintf(msg, msg_size, "-seek %lld is beyond the end of %s: it holds %lld pictures of %dx%d",
                       (long long)n, in->name, (long long)done, width, height);
    if (done > 0 && len > 0 && (size_t)len < msg_size)
        snprintf(msg + len, msg_size - (size_t)len, " (use -seek 0 to %lld)", (long long)done - 1);
    return msg;
}

// Media pictures are decoded to be passed over: every picture counts, as
// the decoder gives them.
static const char* skip_media_pictures(picture_input* in, int64_t n, int width, int height, char* msg,
                                       size_t msg_size)
{
    bool more = false;
    const int64_t done = media_skip_pictures(in->media, n, &more, msg, msg_size);
    if (done < 0)
        return msg;
    in->skipped = done;
    return done < n || !more ? beyond_end(in, n, done, width, height, msg, msg_size) : nullptr;
}

const char* input_skip_pictures(picture_input* in, int64_t n, int width, int height, char* msg, size_t msg_size)
{
    if (in->is_media)
        return skip_media_pictures(in, n, width, height, msg, msg_size);
    const size_t bytes = picture_size(width, height);
    int64_t done = in->is_y4m ? skip_y4m_pictures(in, n, bytes, msg, msg_size) : skip_raw_pictures(in, n, bytes);
    if (ferror(in->file)) {
        snprintf(msg, msg_size, "%s: reading failed while seeking to picture %lld: %s", in->name, (long long)n,
                 strerror(errno));
        return msg;
    }
    in->skipped = done;
    return done < n || !bytes_follow(in) ? beyond_end(in, n, done, width, height, msg, msg_size) : nullptr;
}

int64_t input_bytes_left(const picture_input* in)
{
    struct stat st;
    if (in->is_media || fstat(fileno(in->file), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    off_t pos = ftello(in->file);
    if (pos < 0)
        return -1;
    return (int64_t)st.st_size - pos + (int64_t)(in->peeked_len - in->peeked_pos);
}

void input_close(picture_input* in)
{
    media_close(in->media);
    in->media = nullptr;
    if (in->file && in->file != stdin)
        fclose(in->file);
    in->file = nullptr;
}
