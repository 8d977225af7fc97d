// The encoder's public interface: the configuration record, the records that
// cross the boundary and the six calls.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bitstream/nal.h"

struct NvxCfg {
    int32_t chroma_format;        // 1 = 4:2:0
    int32_t width;
    int32_t height;
    int32_t intra_period;
    int32_t gop_size;
    int32_t qp;
    int32_t cu_size;              // CTU size: 16, 32 or 64
    int32_t max_intra_pred_depth;
    int32_t max_intra_tr_depth;
    int32_t max_inter_tr_depth;
    int32_t wpp_enabled;
    int32_t n_wpp_threads;
    int32_t sign_hiding;
    int32_t performance_mode;     // 0 full, 1 fast, 2 ultra fast
    int32_t rd_mode;              // 0 off, 1 full, 2 fast
    // Decision tools beyond the specified modes; 0 leaves the stream as the
    // specified modes code it.
    int32_t satd;                 // rank intra mode candidates by SATD instead of SAD
    int32_t all_modes;            // rough luma pass over all 35 modes instead of the 13-mode pattern
    int32_t rd_candidates;        // luma modes (plus MPMs) coded in full and compared by D + lambda R
    int32_t rdoq;                 // 0 rounding, 1 rate-distortion optimised levels, 2 the cheaper form
    int32_t rd_tree_check;        // 1: the RD candidates through the whole transform tree, 0: the largest blocks only
    int32_t rd_chroma_candidates; // chroma codes in the RD check: 5 all, 1..3 the rough search's best and the derived mode
};

struct video_frame {
    const uint8_t* planes[3];     // Y, U, V, packed rows of width (width/2 for chroma)
};

struct encoder_ctx;

// Upper limits of a configuration the encoder accepts.
constexpr int NVX_MAX_WORKERS = 32;
constexpr int NVX_MAX_PICTURE_SIDE = 8192;
constexpr int NVX_MAX_RD_CANDIDATES = 8;

encoder_ctx* NUVEX_enc_init();
int NUVEX_enc_control(encoder_ctx* enc, int code, const NvxCfg* cfg);
int NUVEX_enc_encode(encoder_ctx* enc, const video_frame* frame);
int NUVEX_enc_get_coded_frame(encoder_ctx* enc, nalu** nalus, uint32_t* count);
void NUVEX_enc_close(encoder_ctx* enc);
// Copies the reconstruction of the picture the last get-coded-frame call
// returned into planes of the input size (width x height luma, half chroma),
// cropped as the conformance window crops it. Call it before the encoder
// finishes four more pictures. Returns 0, or -1 when no picture was returned.
int NUVEX_enc_copy_recon(encoder_ctx* enc, uint8_t* const planes[3]);
// NUVEX_enc_write_annex_b_output is declared in bitstream/nal.h.

// Measurements of the picture the last get-coded-frame call returned.
struct nvx_frame_stats {
    int32_t picture_number;   // in coding order, from 0
    int32_t nal_bytes;        // bytes of its NAL units, without start codes
    double psnr[3];           // Y, U, V, of the coded (padded) picture
    uint32_t coding_ms;       // from taking the picture to its NAL units
};
int NUVEX_enc_get_frame_stats(encoder_ctx* enc, nvx_frame_stats* stats);

// Which kernel set the next start installs: the SSE4.2 set when the
// processor has SSE4.2 (auto, the default), or one set forced. Forcing the
// SSE4.2 set on a processor without it is the caller's error to refuse.
enum nvx_kernel_choice { NVX_KERNELS_AUTO = 0, NVX_KERNELS_PORTABLE = 1, NVX_KERNELS_SSE42 = 2 };
void NUVEX_enc_set_kernels(encoder_ctx* enc, int choice);
bool NUVEX_cpu_has_sse42();

// Where every console message of the encoder goes (standard output unless
// set); set it before the first call.
void NUVEX_set_console(FILE* stream);
