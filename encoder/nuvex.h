// The encoder's public interface: the configuration record, the records that
// cross the boundary and the six calls.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bitstream/nal.h"
#include "include/nuvex/nuvex.h"

namespace nuvex {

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
    // Decision tools beyond the performance and RD modes; 0 leaves the
    // stream as those modes alone code it.
    int32_t satd;                 // rank intra mode candidates by SATD instead of SAD
    int32_t all_modes;            // rough luma pass over all 35 modes instead of the 13-mode pattern
    int32_t rd_candidates;        // luma modes (plus MPMs) coded in full and compared by D + lambda R
    int32_t rdoq;                 // 0 rounding, 1 rate-distortion optimised levels, 2 and 3 the cheaper forms
    int32_t rd_tree_check;        // 1: the RD candidates through the whole transform tree, 0: the largest blocks only
    int32_t rd_chroma_candidates; // chroma codes in the RD check: 5 all, 1..3 the rough search's best and the derived mode
    int32_t split_rate;           // 1: a transform split priced from its blocks' bits as each was priced, not again
    int32_t cu_rate;              // 1: the CU decisions count split_cu_flag and part_mode
    int32_t rd_refine;            // with rdoq 2: the best candidates on rounded levels coded again with RDOQ
    int32_t rdoq_fast;            // 1: RDOQ keeps its search's levels without pricing them against rounding's
    int32_t rdoq_rate;            // 1: luma blocks RDOQ quantised are priced with the rate its search found
    int32_t rank_no_sbh;          // 1: with rdoq 2 the RD candidates are quantised without sign hiding
    int32_t split_exit;           // sub-CUs stop once the first ones cost more than their CU, in every performance mode
    int32_t empty_cu_exit;        // a CU coded without a level is final: its sub-CUs and NxN blocks are not tried
    int32_t skip_cu64;            // the 64x64 CU is not tried where the variance of its quarters asks for a split
    int32_t lambda_scale;         // percent of lambda for the CU decisions; 0 (and 100) the slice's lambda
    int32_t chroma_dm;            // chroma takes the luma mode without a search or RD check
    int32_t neighbour_depths;     // CUs tried only near the depths of the CUs left and above
    int32_t fast_rate;            // residual rates of the decisions: 0 the estimator, 1 static context states, 2 the fast estimate, 3 1 for rdoq 2's candidates
    int32_t transform_skip;       // 1: transform skip allowed (PPS) and chosen per 4x4 block by D + lambda R
    int32_t skip_nxn;             // the smallest CUs do not try NxN prediction blocks
    int32_t rough_sparse;            // with satd, blocks of this side and larger ranked by the sparse SATD; 0 never
    int32_t frame_threads;        // pictures coded at once: 0 automatic, else 1 .. NVX_MAX_FRAMES
    // Rate control (all 0: every picture at qp). A bitrate or a buffer needs
    // the frame rate.
    int32_t bitrate_kbps;         // average bitrate over the run
    int32_t vbv_maxrate_kbps;     // with vbv_bufsize_kbits: the leaky bucket's rate
    int32_t vbv_bufsize_kbits;
    int32_t rc_first_qp;          // with a bitrate: the first picture's QP, or -1 to derive it
    // What the parameter sets say about the stream; 0 in each keeps the default.
    int32_t level_idc;            // general_level_idc; 0: the lowest level the stream fits
    int32_t fps_num, fps_den;     // frame rate, for rate control, the VUI timing and the level; 0: not known
    int32_t video_range;          // NVX_RANGE_*: video_full_range_flag in the VUI
    int32_t colour_primaries;     // colour description codes of the VUI; 0 (all three): none
    int32_t transfer_characteristics;
    int32_t matrix_coeffs;
    int32_t idr_period;           // every Nth picture an IDR; 0: only the first
    int32_t deblocking;           // 1: deblocking filter on (the default), 0: disabled in the PPS
    int32_t hash;                 // decoded picture hash SEI: 0 none, 1 MD5, 2 CRC, 3 checksum
    int32_t sao;                  // 1: sample adaptive offset on
};

struct video_frame {
    const uint8_t* planes[3];     // Y, U, V, packed rows of width (width/2 for chroma)
};

struct encoder_ctx;

// Upper limits of a configuration the encoder accepts (with NVX_MAX_FRAMES
// and NVX_MAX_PICTURE_SIDE of the library's header).
constexpr int NVX_MAX_WORKERS = 32;
constexpr int NVX_MAX_RD_CANDIDATES = 35;   // all intra modes

// All calls come from one caller thread. Returns nullptr when memory runs out.
encoder_ctx* NUVEX_enc_init();
// Code 0 (re)starts the encoder with cfg: returns 1, or 0 when memory runs
// out (the encoder then takes no picture until a start succeeds).
int NUVEX_enc_control(encoder_ctx* enc, int code, const NvxCfg* cfg);
// Copies the picture into a free frame and starts coding it; returns 0. Waits
// while every frame is coding. Returns -1 and copies nothing when the coded
// pictures the encoder keeps (twice the pictures in flight) all wait for the
// caller: take one (NUVEX_enc_wait_coded_frame), then submit again.
int NUVEX_enc_encode(encoder_ctx* enc, const video_frame* frame);
// The planes of a free frame's input window, packed rows of the input size
// as video_frame's, for the caller to read the next picture into: encode with
// a video_frame holding these planes then takes that frame without a copy.
// The frame stays held for the caller until such an encode. Waits while every
// frame is coding. Returns 0, or -1 when the encoder codes one picture at a
// time (the caller's read ahead then overlaps the coding) or when the
// window's rows are not the packed rows of the input (a width whose luma or
// chroma rows are not a multiple of 16 samples): then encode copies the
// caller's own planes.
int NUVEX_enc_input_planes(encoder_ctx* enc, uint8_t* planes[3]);
// Lends another idle frame's input window, so the caller may fill several at
// once; waits for one while a frame is coding when wait is set. 0, or -1
// when none is lent (see NUVEX_enc_input_planes; every idle frame lent).
int NUVEX_enc_lend_input(encoder_ctx* enc, uint8_t* planes[3], int wait);
// Gives a lent window back unfilled: 0, or -1 when planes[0] is none lent.
int NUVEX_enc_return_input(encoder_ctx* enc, uint8_t* const planes[3]);
// The NAL units of the next picture in submission order, if it is coded
// (count 0 if not); never blocks. The units, the reconstruction and the
// statistics of a picture taken stay valid until the caller's next call of
// encode, get or wait. Returns 0, or -1 (count 0) for a picture that was lost
// because memory ran out while it was coded.
int NUVEX_enc_get_coded_frame(encoder_ctx* enc, nalu** nalus, uint32_t* count);
// As get, but waits until the next picture is coded; count 0 only when no
// picture is in flight.
int NUVEX_enc_wait_coded_frame(encoder_ctx* enc, nalu** nalus, uint32_t* count);
// How many pictures the started encoder codes at once.
int NUVEX_enc_pictures_in_flight(encoder_ctx* enc);
void NUVEX_enc_close(encoder_ctx* enc);
// Copies the reconstruction of the picture taken last into planes of the
// input size (width x height luma, half chroma), cropped as the conformance
// window crops it. Returns 0, or -1 when no picture is taken.
int NUVEX_enc_copy_recon(encoder_ctx* enc, uint8_t* const planes[3]);
// NUVEX_enc_write_annex_b_output is declared in bitstream/nal.h.

// Measurements of the picture taken last.
struct nvx_frame_stats {
    int32_t picture_number;   // in coding order, from 0
    int32_t nal_bytes;        // bytes of its NAL units, without start codes
    double psnr[3];           // Y, U, V, of the coded (padded) picture
    uint32_t coding_ms;       // from taking the picture to its NAL units
    int32_t qp;               // the slice QP
};
int NUVEX_enc_get_frame_stats(encoder_ctx* enc, nvx_frame_stats* stats);
// With a buffer (vbv_maxrate, vbv_bufsize): how many of the pictures coded so
// far took more bits than the buffer held (coded at QP 51 and still too
// large), and in needed_bits the smallest buffer size every one of them fits
// at the same rate and initial fullness. 0 without a buffer.
int64_t NUVEX_enc_vbv_underflows(encoder_ctx* enc, double* needed_bits);

// Which kernel sets the next start installs. The sets are layers: the
// portable forms fill the table, then each set up to the chosen one that the
// processor has replaces the slots it implements. Auto (the default) goes up
// to the best set the processor has. Forcing a set the processor lacks is
// the caller's error to refuse (NUVEX_cpu_can_run); the encoder would stop at
// the best set below it. The choices are the header's enum nvx_kernel_choice.
void NUVEX_enc_set_kernels(encoder_ctx* enc, int choice);
bool NUVEX_cpu_has_sse42();
// True when this processor can run the forced set (auto and portable: always).
bool NUVEX_cpu_can_run(int choice);
// The sets this processor can run, lowest first, separated by single spaces:
// "portable", "portable sse42" or "portable sse42 avx2".
const char* NUVEX_cpu_kernel_sets();

// The process's console: where the messages of every encoder that has no
// console of its own go (nowhere unless set); set it before those start.
void NUVEX_set_console(FILE* stream);
// The encoder's own console from its next start on; nullptr: the process's.
void NUVEX_enc_set_console(encoder_ctx* enc, FILE* stream);

}  // namespace nuvex
