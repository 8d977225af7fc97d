// What the media module's parts share about FFmpeg's libraries: owners of the av*
// objects, and FFmpeg's own reason for a failure, as one line.
#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

struct av_input_closer { void operator()(AVFormatContext* c) const { avformat_close_input(&c); } };
struct av_output_closer { void operator()(AVFormatContext* c) const { avformat_free_context(c); } };
struct av_codec_closer { void operator()(AVCodecContext* c) const { avcodec_free_context(&c); } };
struct av_frame_closer { void operator()(AVFrame* f) const { av_frame_free(&f); } };
struct av_packet_closer { void operator()(AVPacket* p) const { av_packet_free(&p); } };
struct av_scale_closer { void operator()(SwsContext* s) const { sws_freeContext(s); } };

using av_input_owner = std::unique_ptr<AVFormatContext, av_input_closer>;
using av_output_owner = std::unique_ptr<AVFormatContext, av_output_closer>;
using av_codec_owner = std::unique_ptr<AVCodecContext, av_codec_closer>;
using av_frame_owner = std::unique_ptr<AVFrame, av_frame_closer>;
using av_packet_owner = std::unique_ptr<AVPacket, av_packet_closer>;
using av_scale_owner = std::unique_ptr<SwsContext, av_scale_closer>;

// FFmpeg's libraries print nothing; their last error line is kept, so that
// a refusal is one line of ours with their words in it. Call before the
// first use of the libraries.
void av_messages_capture();
// The error code's text, and the last error line the libraries logged when
// it says more: "Invalid data found when processing input (moov atom not found)".
std::string av_reason(int error);

