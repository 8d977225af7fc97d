// The media module's reading: libavformat opens the file (the format told by
// its content), libavcodec decodes the chosen stream, libswscale converts
// each picture to 8-bit 4:2:0.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nuvex/nuvex.h>

#include "app/media/av_util.h"
#include "app/media/module_parts.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

// The first bytes given to libavformat's probes; formats whose signature lies
// deeper (MPEG transport streams) gain certainty with every packet.
constexpr size_t PROBE_BYTES = 1 << 20;

struct media_input {
    av_input_owner format;
    av_codec_owner codec;
    av_frame_owner frame;
    av_packet_owner packet;
    av_scale_owner scale;
    int stream = -1;
    int width = 0, height = 0;   // as decoded, before the orientation is applied
    int orientation = 1;         // EXIF's: 1 upright, 2..8 mirrored and turned (see orient)
    std::vector<uint8_t> decoded;   // orientation != 1: the 4:2:0 picture before it is turned
    std::vector<uint8_t> icc;    // the first picture's ICC profile
    bool rgb = false;            // RGB or grey samples, converted with the requested matrix
    int matrix = 0, full_range = 0;   // of the conversion's output
    int scale_format = -1;       // the pixel format scale was made for
    bool frame_waiting = false;  // the first picture, decoded by media_open
    bool draining = false;       // the demuxer has ended: the decoder gives what it holds
    int pictures = 0;
    std::string name;
};

namespace {

// Content first: the file's name plays no part. A score above the one a
// matching extension earns is a format the probe is sure of; below, the
// file is left to libavformat's own probing when it is opened.
const AVInputFormat* probe_content(const char* path)
{
    std::vector<uint8_t> head(PROBE_BYTES);
    FILE* f = fopen(path, "rb");
    size_t size = f ? fread(head.data(), 1, head.size(), f) : 0;
    if (f)
        fclose(f);
    if (size == 0)
        return nullptr;
    head.resize(size + AVPROBE_PADDING_SIZE, 0);
    AVProbeData probe{};
    probe.filename = "";
    probe.buf = head.data();
    probe.buf_size = (int)size;
    int score = AVPROBE_SCORE_EXTENSION;
    return av_probe_input_format2(&probe, 1, &score);
}

// H.273 codes the options can name; others count as not described.
int colour_code(int code, int highest)
{
    return code >= 1 && code <= highest && code != 2 && code != 3 ? code : 0;
}

int nvx_range_of(AVColorRange range, AVPixelFormat format)
{
    if (range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P || format == AV_PIX_FMT_YUVJ422P ||
        format == AV_PIX_FMT_YUVJ444P || format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P)
        return NVX_RANGE_FULL;
    return range == AVCOL_RANGE_MPEG ? NVX_RANGE_LIMITED : NVX_RANGE_UNSIGNALLED;
}

bool is_rgb_like(AVPixelFormat format)
{
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    return d && ((d->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL)) || d->nb_components <= 2);
}

// The matrices libswscale converts RGB with: sws_getCoefficients takes the
// H.273 code.
bool swscale_has_matrix(int code)
{
    return code == 1 || code == 4 || code == 5 || code == 6 || code == 7 || code == 9;
}

// Image demuxers time pictures at a rate of their own choosing, not the source's.
bool is_image_format(const AVInputFormat* f)
{
    std::string name = f->name;
    return name.rfind("image2", 0) == 0 || (name.size() > 5 && name.compare(name.size() - 5, 5, "_pipe") == 0);
}

bool fail(char* msg, size_t msg_size, const std::string& path, const char* what, int error)
{
    snprintf(msg, msg_size, "%s: %s: %s", path.c_str(), what, av_reason(error).c_str());
    return false;
}

bool open_format(media_input* in, const char* path, bool sequence, char* msg, size_t msg_size)
{
    const AVInputFormat* format = sequence ? av_find_input_format("image2") : probe_content(path);
    AVFormatContext* ctx = nullptr;
    // "file:": a name with a colon in it is still a file name.
    std::string url = std::string("file:") + path;
    int err = avformat_open_input(&ctx, url.c_str(), format, nullptr);
    if (err < 0)
        return fail(msg, msg_size, in->name, "FFmpeg cannot open it", err);
    in->format.reset(ctx);
    err = avformat_find_stream_info(ctx, nullptr);
    if (err < 0)
        return fail(msg, msg_size, in->name, "FFmpeg cannot read its streams", err);
    return true;
}

// The requested stream, or the first video stream that is not cover art.
bool choose_stream(media_input* in, int wanted, char* msg, size_t msg_size)
{
    AVFormatContext* ctx = in->format.get();
    const int count = (int)ctx->nb_streams;
    if (wanted >= 0) {
        if (wanted >= count || ctx->streams[wanted]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) {
            snprintf(msg, msg_size, "%s: -stream %d is not a video stream of its %d streams", in->name.c_str(),
                     wanted, count);
            return false;
        }
        in->stream = wanted;
    }
    for (int k = 0; in->stream < 0 && k < count; k++) {
        const AVStream* st = ctx->streams[k];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            in->stream = k;
    }
    if (in->stream < 0) {
        snprintf(msg, msg_size, "%s holds no video stream", in->name.c_str());
        return false;
    }
    for (int k = 0; k < count; k++)
        ctx->streams[k]->discard = k == in->stream ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    return true;
}

bool open_decoder(media_input* in, char* msg, size_t msg_size)
{
    const AVStream* st = in->format->streams[in->stream];
    const AVCodec* decoder = avcodec_find_decoder(st->codecpar->codec_id);
    if (!decoder) {
        snprintf(msg, msg_size, "%s: this FFmpeg has no decoder for its %s pictures", in->name.c_str(),
                 avcodec_get_name(st->codecpar->codec_id));
        return false;
    }
    in->codec.reset(avcodec_alloc_context3(decoder));
    in->frame.reset(av_frame_alloc());
    in->packet.reset(av_packet_alloc());
    if (!in->codec || !in->frame || !in->packet)
        return fail(msg, msg_size, in->name, "FFmpeg cannot decode it", AVERROR(ENOMEM));
    int err = avcodec_parameters_to_context(in->codec.get(), st->codecpar);
    if (err >= 0) {
        in->codec->pkt_timebase = st->time_base;
        in->codec->thread_count = 0;   // as many as the decoder finds useful
        err = avcodec_open2(in->codec.get(), decoder, nullptr);
    }
    return err >= 0 || fail(msg, msg_size, in->name, "FFmpeg cannot decode it", err);
}

// The next decoded picture of the stream into in->frame: 1, 0 at the end, or
// a negative error.
int decode_next(media_input* in)
{
    for (;;) {
        int err = avcodec_receive_frame(in->codec.get(), in->frame.get());
        if (err != AVERROR(EAGAIN))
            return err == AVERROR_EOF ? 0 : err < 0 ? err : 1;
        if (in->draining)
            return 0;
        err = av_read_frame(in->format.get(), in->packet.get());
        if (err == AVERROR_EOF) {
            in->draining = true;
            err = avcodec_send_packet(in->codec.get(), nullptr);
        } else if (err >= 0) {
            if (in->packet->stream_index == in->stream)
                err = avcodec_send_packet(in->codec.get(), in->packet.get());
            av_packet_unref(in->packet.get());
        }
        if (err < 0 && err != AVERROR(EAGAIN))
            return err;
    }
}

// Frames per second as the container times them; none for image formats.
void describe_rate(const media_input* in, media_source* src)
{
    AVStream* st = in->format->streams[in->stream];
    AVRational rate = av_guess_frame_rate(in->format.get(), st, nullptr);
    if (st->nb_frames > 0)
        src->pictures = st->nb_frames;
    else if (st->duration != AV_NOPTS_VALUE && rate.num > 0 && rate.den > 0)
        src->pictures = av_rescale_q(st->duration, st->time_base, av_inv_q(rate));
    else
        src->pictures = -1;
    if (rate.num > 0 && rate.den > 0 && !is_image_format(in->format->iformat)) {
        src->fps_num = rate.num;
        src->fps_den = rate.den;
    }
}

// The colour description of the first picture, and how later pictures are
// converted: YUV keeps its matrix and range, RGB and grey get the requested.
bool describe_colour(media_input* in, const media_request* request, media_source* src, char* msg, size_t msg_size)
{
    const AVFrame* f = in->frame.get();
    const AVPixelFormat format = (AVPixelFormat)f->format;
    in->rgb = is_rgb_like(format);
    src->colour_primaries = colour_code(f->color_primaries, 12);
    src->transfer_characteristics = colour_code(f->color_trc, 18);
    if (!in->rgb) {
        src->matrix_coeffs = colour_code(f->colorspace, 14);
        src->range = nvx_range_of(f->color_range, format);
        in->matrix = swscale_has_matrix(src->matrix_coeffs) ? src->matrix_coeffs : SWS_CS_DEFAULT;
        in->full_range = src->range == NVX_RANGE_FULL;
        return true;
    }
    const int smpte170m = 6;
    in->matrix = request->rgb_matrix ? request->rgb_matrix : smpte170m;
    in->full_range = request->rgb_range != NVX_RANGE_LIMITED;
    if (!swscale_has_matrix(in->matrix)) {
        snprintf(msg, msg_size,
                 "%s holds %s pictures, which libswscale turns into YUV with bt709, fcc, bt470bg, smpte170m, "
                 "smpte240m or bt2020nc only: choose one of them with -colormatrix",
                 in->name.c_str(), av_get_pix_fmt_name(format));
        return false;
    }
    src->matrix_coeffs = in->matrix;
    src->range = in->full_range ? NVX_RANGE_FULL : NVX_RANGE_LIMITED;
    return true;
}

bool is_plain_420(AVPixelFormat format)
{
    return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

// A scaler for the frame's pixel format (made again if a picture changes it).
bool prepare_scale(media_input* in, AVPixelFormat format)
{
    if (in->scale && in->scale_format == format)
        return true;
    const int flags = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_BITEXACT;
    in->scale.reset(sws_getContext(in->width, in->height, format, in->width, in->height, AV_PIX_FMT_YUV420P, flags,
                                   nullptr, nullptr, nullptr));
    if (!in->scale)
        return false;
    in->scale_format = format;
    const int* table = sws_getCoefficients(in->matrix);
    const int src_full = in->rgb ? 1 : in->full_range;
    sws_setColorspaceDetails(in->scale.get(), table, src_full, table, in->full_range, 0, 1 << 16, 1 << 16);
    return true;
}

// EXIF orientation (1..8) of a picture: the decoder's Orientation tag
// (JPEG, TIFF), else the container's display matrix turned to a quarter turn
// clockwise (a phone video's rotation).
int orientation_of(const media_input* in)
{
    const AVDictionaryEntry* tag = av_dict_get(in->frame->metadata, "Orientation", nullptr, 0);
    const long exif = tag ? strtol(tag->value, nullptr, 10) : 0;
    if (exif >= 1 && exif <= 8)
        return (int)exif;
    size_t size = 0;
    const uint8_t* matrix = av_stream_get_side_data(in->format->streams[in->stream], AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!matrix || size < 9 * sizeof(int32_t))
        return 1;
    const long clockwise = (lround(-av_display_rotation_get((const int32_t*)matrix)) % 360 + 360) % 360;
    return clockwise == 90 ? 6 : clockwise == 180 ? 3 : clockwise == 270 ? 8 : 1;
}

bool swaps_sides(int orientation)
{
    return orientation >= 5;
}

// One plane of w x h turned upright into dst, as EXIF orientation says the
// stored picture is to be shown: 2 mirrored, 3 turned half round, 4 flipped,
// 5 transposed, 6 turned a quarter clockwise, 7 transversed, 8 a quarter
// anticlockwise.
void orient_plane(const uint8_t* src, int w, int h, int orientation, uint8_t* dst)
{
    const int out_w = swaps_sides(orientation) ? h : w, out_h = swaps_sides(orientation) ? w : h;
    for (int y = 0; y < out_h; y++) {
        for (int x = 0; x < out_w; x++) {
            int sx = x, sy = y;
            switch (orientation) {
            case 2: sx = w - 1 - x; break;
            case 3: sx = w - 1 - x; sy = h - 1 - y; break;
            case 4: sy = h - 1 - y; break;
            case 5: sx = y; sy = x; break;
            case 6: sx = y; sy = h - 1 - x; break;
            case 7: sx = w - 1 - y; sy = h - 1 - x; break;
            case 8: sx = w - 1 - y; sy = x; break;
            default: break;
            }
            dst[(size_t)y * out_w + x] = src[(size_t)sy * w + sx];
        }
    }
}

void orient(const media_input* in, uint8_t* const planes[3])
{
    const uint8_t* src = in->decoded.data();
    const size_t luma = (size_t)in->width * in->height;
    orient_plane(src, in->width, in->height, in->orientation, planes[0]);
    orient_plane(src + luma, in->width / 2, in->height / 2, in->orientation, planes[1]);
    orient_plane(src + luma * 5 / 4, in->width / 2, in->height / 2, in->orientation, planes[2]);
}

// The decoded picture as 4:2:0 planes of its own size.
bool convert_decoded(media_input* in, uint8_t* const planes[3], char* msg, size_t msg_size)
{
    const AVFrame* f = in->frame.get();
    if (f->width != in->width || f->height != in->height) {
        snprintf(msg, msg_size, "%s: picture %d is %dx%d, not %dx%d as the first: a size that changes is not supported",
                 in->name.c_str(), in->pictures, f->width, f->height, in->width, in->height);
        return false;
    }
    const AVPixelFormat format = (AVPixelFormat)f->format;
    uint8_t* dst[4] = {planes[0], planes[1], planes[2], nullptr};
    int dst_stride[4] = {in->width, in->width / 2, in->width / 2, 0};
    if (is_plain_420(format)) {
        // Already the coding format: the samples as they are.
        for (int c = 0; c < 3; c++)
            av_image_copy_plane(dst[c], dst_stride[c], f->data[c], f->linesize[c], c ? in->width / 2 : in->width,
                                c ? in->height / 2 : in->height);
        return true;
    }
    if (!prepare_scale(in, format)) {
        snprintf(msg, msg_size, "%s: libswscale cannot convert %s pictures to yuv420p", in->name.c_str(),
                 av_get_pix_fmt_name(format));
        return false;
    }
    sws_scale(in->scale.get(), f->data, f->linesize, 0, in->height, dst, dst_stride);
    return true;
}

bool convert(media_input* in, uint8_t* const planes[3], char* msg, size_t msg_size)
{
    if (in->orientation == 1)
        return convert_decoded(in, planes, msg, msg_size);
    const size_t luma = (size_t)in->width * in->height;
    in->decoded.resize(luma * 3 / 2);
    uint8_t* const decoded[3] = {in->decoded.data(), in->decoded.data() + luma, in->decoded.data() + luma * 5 / 4};
    if (!convert_decoded(in, decoded, msg, msg_size))
        return false;
    orient(in, planes);
    return true;
}

bool first_picture(media_input* in, const media_request* request, media_source* src, char* msg, size_t msg_size)
{
    int got = decode_next(in);
    if (got < 0)
        return fail(msg, msg_size, in->name, "FFmpeg cannot decode it", got);
    if (got == 0) {
        snprintf(msg, msg_size, "%s holds no picture FFmpeg can decode", in->name.c_str());
        return false;
    }
    in->frame_waiting = true;
    in->width = in->frame->width;
    in->height = in->frame->height;
    if (in->width % 2 || in->height % 2) {
        snprintf(msg, msg_size, "%s: its pictures are %dx%d: 4:2:0 coding needs even sizes", in->name.c_str(),
                 in->width, in->height);
        return false;
    }
    in->orientation = orientation_of(in);
    src->width = swaps_sides(in->orientation) ? in->height : in->width;
    src->height = swaps_sides(in->orientation) ? in->width : in->height;
    describe_rate(in, src);
    const AVFrameSideData* icc = av_frame_get_side_data(in->frame.get(), AV_FRAME_DATA_ICC_PROFILE);
    if (icc)
        in->icc.assign(icc->data, icc->data + icc->size);
    src->icc = in->icc.data();
    src->icc_size = in->icc.size();
    return describe_colour(in, request, src, msg, msg_size);
}

// The next decoded picture into in->frame, the one media_open decoded first:
// 1, 0 at the end, or -1 after writing why into msg.
int next_frame(media_input* in, char* msg, size_t msg_size)
{
    if (in->frame_waiting) {
        in->frame_waiting = false;
        return 1;
    }
    av_frame_unref(in->frame.get());
    int got = decode_next(in);
    if (got >= 0)
        return got;
    snprintf(msg, msg_size, "%s: picture %d: %s", in->name.c_str(), in->pictures, av_reason(got).c_str());
    return -1;
}

} // namespace

media_input* av_open_input(const char* path, bool sequence, const media_request* request, media_source* source,
                           char* msg, size_t msg_size)
{
    *source = media_source{};
    av_messages_capture();
    auto in = std::make_unique<media_input>();
    in->name = path;
    if (!open_format(in.get(), path, sequence, msg, msg_size) || !choose_stream(in.get(), request->stream, msg, msg_size) ||
        !open_decoder(in.get(), msg, msg_size) || !first_picture(in.get(), request, source, msg, msg_size))
        return nullptr;
    return in.release();
}


int64_t av_skip_pictures(media_input* in, int64_t n, bool* more, char* msg, size_t msg_size)
{
    int64_t done = 0;
    int got = 1;
    while (done < n && (got = next_frame(in, msg, msg_size)) > 0)
        done++;
    if (got > 0)
        got = next_frame(in, msg, msg_size);
    if (got < 0)
        return -1;
    *more = got > 0;
    in->frame_waiting = *more;   // the first picture after them, decoded already
    in->pictures = 0;
    return done;
}

media_read av_read_picture(media_input* in, uint8_t* const planes[3], char* msg, size_t msg_size)
{
    const int got = next_frame(in, msg, msg_size);
    if (got <= 0)
        return got == 0 ? MEDIA_END : MEDIA_FAILED;
    if (!convert(in, planes, msg, msg_size))
        return MEDIA_FAILED;
    in->pictures++;
    return MEDIA_PICTURE;
}

void av_close_input(media_input* in)
{
    delete in;
}
