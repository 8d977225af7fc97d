// The media module's writing: libavformat's MP4, QuickTime and Matroska
// muxers, given the coded pictures' NAL units.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/media/av_util.h"
#include "app/media/module_parts.h"


// One output file from opening to closing. The header waits for the first picture, because its
// parameter sets are needed for the stream's description.
struct media_output {
    av_output_owner format;
    av_packet_owner packet;
    std::string name;
    int width = 0, height = 0;
    AVRational rate{};            // pictures a second
    std::vector<uint8_t> parameter_sets[3];   // VPS, SPS, PPS of the first picture, header included
    bool header_written = false;
    bool finished = false;
    // Pictures written so far, which is also the next picture's index for its timestamp.
    int64_t pictures = 0;
};

namespace {

constexpr uint8_t start_code[4] = {0, 0, 0, 1};

// Appends one NAL unit in Annex B form; nal must come without a start code of its own.
void put_nal(std::vector<uint8_t>* bytes, const uint8_t* nal, size_t size)
{
    bytes->insert(bytes->end(), start_code, start_code + 4);
    bytes->insert(bytes->end(), nal, nal + size);
}

// Slot in media_output::parameter_sets, or -1 for a NAL unit of another type.
int parameter_set_index(uint32_t nal_unit_type)
{
    return nal_unit_type == NVX_NAL_VPS ? 0 : nal_unit_type == NVX_NAL_SPS ? 1 : nal_unit_type == NVX_NAL_PPS ? 2 : -1;
}

// Always returns false, so that a caller can report and return in one statement.
bool fail(media_output* out, const char* what, int error, char* msg, size_t msg_size)
{
    snprintf(msg, msg_size, "%s %s: %s", what, out->name.c_str(), av_reason(error).c_str());
    return false;
}

// The stream's description, with the parameter sets in Annex B form as
// extradata: libavformat builds the hvcC (MP4, QuickTime) or the Matroska
// CodecPrivate from them, and turns the samples' start codes into lengths.
bool write_header(media_output* out, char* msg, size_t msg_size)
{
    std::vector<uint8_t> sets;
    for (const std::vector<uint8_t>& set : out->parameter_sets)
        put_nal(&sets, set.data(), set.size());
    AVStream* st = avformat_new_stream(out->format.get(), nullptr);
    // libavformat wants zeroed padding behind extradata, which extradata_size leaves out.
    uint8_t* extradata = (uint8_t*)av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!st || !extradata) {
        av_free(extradata);
        return fail(out, "Error writing", AVERROR(ENOMEM), msg, msg_size);
    }
    memcpy(extradata, sets.data(), sets.size());
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_HEVC;
    par->width = out->width;
    par->height = out->height;
    par->format = AV_PIX_FMT_YUV420P;
    // The stream owns the buffer from here and frees it with the format context, hence av_mallocz
    // and not the vector's memory.
    par->extradata = extradata;
    par->extradata_size = (int)sets.size();
    // hvc1: every parameter set in the sample entry, none in the samples.
    if (strcmp(out->format->oformat->name, "matroska") != 0)
        par->codec_tag = MKTAG('h', 'v', 'c', '1');
    // Only a wish: avformat_write_header may choose another time base, so timestamps are rescaled
    // to whatever the stream holds afterwards.
    st->time_base = av_inv_q(out->rate);
    st->avg_frame_rate = st->r_frame_rate = out->rate;
    int err = avformat_write_header(out->format.get(), nullptr);
    if (err < 0)
        return fail(out, "Error writing", err, msg, msg_size);
    out->header_written = true;
    return true;
}

// The picture's NAL units as a sample; parameter sets only when they differ
// from the sample entry's.
std::vector<uint8_t> sample_of(media_output* out, const nvx_nal* nals, uint32_t count, bool* irap)
{
    std::vector<uint8_t> sample;
    *irap = false;
    for (uint32_t i = 0; i < count; i++) {
        const nvx_nal* n = &nals[i];
        const uint8_t* data = n->data;
        const size_t size = n->size;
        const int set = parameter_set_index(n->type);
        // Compared byte for byte: a set equal to the one in extradata is dropped, a changed one
        // stays in the sample.
        if (set >= 0 && out->parameter_sets[set] == std::vector<uint8_t>(data, data + size))
            continue;
        *irap = *irap || (n->type >= 16 && n->type <= 23);
        // Types 16 to 23 are HEVC's random access pictures: an IDR of type 19 sets *irap, a
        // trailing picture of type 1 does not.
        put_nal(&sample, data, size);
    }
    return sample;
}

} // namespace

media_output* av_open_output(const char* name, const char* file, const char* muxer, int width, int height,
                             int fps_num, int fps_den, char* msg, size_t msg_size)
{
    av_messages_capture();
    auto out = std::make_unique<media_output>();
    out->name = name;
    out->width = width;
    out->height = height;
    out->rate = AVRational{fps_num, fps_den};
    AVFormatContext* ctx = nullptr;
    // The muxer is chosen by its name alone; with no file name passed, the extension has no say.
    int err = avformat_alloc_output_context2(&ctx, nullptr, muxer, nullptr);
    if (err < 0) {
        fail(out.get(), "Error opening output file:", err, msg, msg_size);
        return nullptr;
    }
    out->format.reset(ctx);
    out->packet.reset(av_packet_alloc());
    // The explicit protocol keeps a name with a colon, such as "a:b.mp4", from being read as a URL
    // scheme.
    const std::string url = std::string("file:") + file;
    // A failed packet allocation takes the same error path as a file that can't be opened.
    err = out->packet ? avio_open(&ctx->pb, url.c_str(), AVIO_FLAG_WRITE) : AVERROR(ENOMEM);
    if (err < 0) {
        snprintf(msg, msg_size, "Error opening output file: %s: %s", name, av_reason(err).c_str());
        return nullptr;
    }
    return out.release();
}

bool av_write_picture(media_output* out, const nvx_nal* nals, uint32_t count, char* msg, size_t msg_size)
{
    if (!out->header_written) {
        // The first picture must bring the parameter sets. Of several of one type, the last is
        // kept.
        for (uint32_t i = 0; i < count; i++) {
            const int set = parameter_set_index(nals[i].type);
            if (set >= 0)
                out->parameter_sets[set].assign(nals[i].data, nals[i].data + nals[i].size);
        }
        if (!write_header(out, msg, msg_size))
            return false;
    }
    bool irap;
    std::vector<uint8_t> sample = sample_of(out, nals, count, &irap);
    AVPacket* pkt = out->packet.get();
    int err = av_new_packet(pkt, (int)sample.size());
    if (err < 0)
        return fail(out, "Error writing", err, msg, msg_size);
    memcpy(pkt->data, sample.data(), sample.size());
    const AVRational tick = av_inv_q(out->rate);
    AVStream* st = out->format->streams[0];
    pkt->stream_index = 0;
    // pts equals dts, so pictures must arrive in display order. Both come from the picture count,
    // not from a running sum, so rounding doesn't build up.
    pkt->pts = pkt->dts = av_rescale_q(out->pictures, tick, st->time_base);
    // The distance to the next picture's rounded timestamp, so that samples meet without gaps: at
    // 30 pictures a second in milliseconds, timestamps 0, 33, 67, 100 give durations 33, 34, 33.
    pkt->duration = av_rescale_q(out->pictures + 1, tick, st->time_base) - pkt->pts;
    pkt->flags = irap ? AV_PKT_FLAG_KEY : 0;
    err = av_write_frame(out->format.get(), pkt);
    // av_write_frame leaves the packet with its caller; emptying it on success and failure alike
    // readies it for the next picture.
    av_packet_unref(pkt);
    // Output is buffered, and a failed write to the file is kept in pb->error, so it is looked at
    // besides the muxer's own result.
    if (err >= 0 && out->format->pb->error < 0)
        err = out->format->pb->error;
    if (err < 0)
        return fail(out, "Error writing", err, msg, msg_size);
    out->pictures++;
    return true;
}

bool av_finish_output(media_output* out, char* msg, size_t msg_size)
{
    // A trailer is valid only after a header; an output without pictures just gets its file
    // closed.
    int err = out->header_written ? av_write_trailer(out->format.get()) : 0;
    if (err >= 0) {
        // Flushing first brings out write errors, such as a full disk, while pb can still be asked
        // for them.
        avio_flush(out->format->pb);
        err = out->format->pb->error;
    }
    if (err >= 0)
        err = avio_closep(&out->format->pb);
    out->finished = true;
    return err >= 0 || fail(out, "Error writing", err, msg, msg_size);
}

void av_close_output(media_output* out)
{
    // pb is still set when finishing was skipped or failed before its close; avio_closep nulls it,
    // so a finished file isn't closed twice.
    if (out && out->format && out->format->pb)
        avio_closep(&out->format->pb);
    delete out;
}

