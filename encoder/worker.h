// The wavefront worker's context and the per-CTU records the analysis fills
// and the syntax coder reads.
#pragma once

#include <cstdint>
#include <cstring>

#include "picture/wnd.h"

namespace nuvex {

struct encoder_ctx;
struct nvx_semaphore;
struct frame_ctx;
struct entropy_enc;
struct kernel_funcs;
struct cu_partition_info;
struct coding_tables;
struct slice;
struct vps_record;
struct sps_record;
struct pps_record;
struct rdoq_work;

constexpr int CTU_UNITS = 256;             // 4x4 units of a 64x64 CTU, in z-order
constexpr int MAX_TREE_DEPTHS = 5;         // per-depth coefficient and reconstruction windows, luma and chroma
constexpr int MAP_DEPTHS = 5;              // per-depth decision maps
constexpr int SCRATCH_ENTRIES = 4096;
constexpr int CHROMA_DERIVED_MODE = 36;    // chroma mode code: use the luma mode
constexpr int AVAILABILITY_KNOWN = 1;

// part_mode of an intra CU: one prediction block, or four (smallest CUs only).
enum part_modes { PART_2Nx2N = 0, PART_NxN = 3 };
// The -rd_mode setting: no rate estimate in the decisions, the bits of every
// candidate, or the bits only where the fast path asks.
enum rd_modes { RD_OFF = 0, RD_FULL = 1, RD_FAST = 2 };
// The -performance_mode setting: every split and mode examined, early
// terminations, or the fewest candidates.
enum performance_modes { PERFORMANCE_FULL = 0, PERFORMANCE_FAST = 1, PERFORMANCE_ULTRAFAST = 2 };

struct ctu_info {
    int32_t ctu_index;
    int32_t x[3];
    int32_t y[3];
    int32_t size;
    int32_t num_partitions;
    cu_partition_info* partition_list;
    uint8_t* cbf_y;          // bit t: coded block at transform depth t; bit 7: transform skip (4x4)
    uint8_t* cbf_u;
    uint8_t* cbf_v;
    uint8_t* luma_mode;
    uint8_t* chroma_mode;
    uint8_t* tr_idx;
    uint8_t* pred_depth;
    uint8_t* part_size;      // part_modes
    int32_t analysis_done;
    wnd* quant_wnds;
    ctu_info* left;
    ctu_info* bottom_left;   // always null: the CTU below-left is never coded yet
    ctu_info* top;
    ctu_info* top_right;
    int32_t dc_top_available;
    int32_t dc_left_available;
    int32_t qp;
    int32_t qp_div6;
    int32_t qp_mod6;
};

// A worker's record: all that prediction, transform, quantisation and the
// syntax coder read while they code a CTU, so that the layers below the
// encoder see this header and no encoder or frame record.
struct enc_thread_ctx {
    encoder_ctx* encoder;   // what every picture shares, read-only while pictures are coded
    frame_ctx* frame;       // the picture this worker codes a row of now
    const coding_tables* tables;        // the encoder's scans, z-scan maps and scales
    const slice* cur_slice;             // the slice of the frame's picture
    int32_t index;
    int32_t wpp_enabled;
    const vps_record* vps;
    const sps_record* sps;
    const pps_record* pps;
    int32_t pic_width[3], pic_height[3];
    int32_t pic_width_in_ctus, pic_height_in_ctus, num_ctus;
    int32_t ctu_width[3], ctu_height[3];
    int32_t max_cu_size, max_cu_size_log2, max_cu_size_log2_chroma;
    int32_t max_intra_tr_depth, max_inter_tr_depth, max_pred_depth;
    int32_t num_4x4_in_ctu, unit_area_log2, add_depth, max_cu_depth;
    int32_t min_cu_size, min_cu_size_log2, min_tu_size_log2, max_tu_size_log2;
    int32_t chroma_format, bit_depth, rd_mode, performance_mode;
    int32_t satd, all_modes, rd_candidates, rdoq, rd_tree_check, rd_chroma_candidates;
    int32_t split_exit, empty_cu_exit, skip_cu64, lambda_scale, chroma_dm, neighbour_depths;
    int32_t split_rate;              // transform splits priced from their blocks' bits
    int32_t cu_rate;                 // CU decisions count split_cu_flag and part_mode
    int32_t rd_refine;               // with rdoq 2: candidates coded again with RDOQ
    int32_t rdoq_fast;               // RDOQ's levels not checked against rounding's
    int32_t rdoq_rate;               // the estimator takes RDOQ's rate for the luma blocks it quantised
    int32_t rdoq_bits;               // the last quantize_rdoq's residual rate (1/32768 bit), -1: none
    int32_t rank_no_sbh;             // rdoq 2's candidates quantised without sign hiding
    int32_t fast_rate;               // fast_rate_setting of the estimator's residual rates
    int32_t transform_skip;          // 4x4 blocks may skip the transform (the PPS allows it)
    int32_t skip_nxn, rough_sparse;
    int32_t rd_candidate_pass;       // 1 while RD candidates are coded (rdoq 2 rounds there)
    int32_t* partition_depth_start;
    cu_partition_info* partition_list;
    // Which neighbouring CTUs and how much of the CTU inside the picture
    // partition_list's availability flags were last derived for, with
    // AVAILABILITY_KNOWN; 0: derive them again.
    int32_t availability_key;
    int32_t ctu_index;
    int32_t ctu_col, ctu_row;
    wnd orig_wnd, pred_wnd;
    wnd residual_wnd;
    wnd quant_wnd[MAX_TREE_DEPTHS];
    wnd iquant_wnd;
    wnd decoded_wnd[MAX_TREE_DEPTHS];
    int16_t* ref_samples;
    int16_t* ref_samples_filtered;
    int16_t* pred_scratch[4];
    // The rough luma pass's predictions of the block mode_preds_node, one
    // slot of 64 x 64 samples per mode (bit m of mode_preds_done: mode m is
    // there), taken again when that block is coded with one of those modes.
    uint8_t* mode_preds;
    const cu_partition_info* mode_preds_node;
    uint64_t mode_preds_done;
    int32_t ref_length;
    int16_t* coeff_scratch;
    int32_t coeff_scratch_length;
    int32_t* quant_scratch;          // read as int16_t by quantisation and residual coding
    uint8_t* byte_scratch;
    rdoq_work* rdoq_scratch;         // RDOQ's working arrays
    int32_t byte_scratch_length;
    ctu_info* cur_ctu;
    uint8_t* depth_cbf_y[MAP_DEPTHS];
    uint8_t* depth_cbf_u[MAP_DEPTHS];
    uint8_t* depth_cbf_v[MAP_DEPTHS];
    uint8_t* cbf_scratch_u;
    uint8_t* cbf_scratch_v;
    uint8_t* depth_luma_mode[MAP_DEPTHS];
    uint8_t* depth_chroma_mode[MAP_DEPTHS];
    uint8_t* depth_tr_idx[MAP_DEPTHS];
    ctu_info* ctu_rd;
    entropy_enc* cabac_coder;        // of the row being coded
    entropy_enc* rate_estimator;     // the worker's own
    double lambda, sqrt_lambda;
    const kernel_funcs* kernels;
};

// Per-unit maps hold one byte per 4x4 unit in z-order, so a block's units
// are one run of 1, 4, 16, 64 or 256 bytes. The small runs, those of the
// most blocks, are written as one or two stores rather than a call.
inline void fill_units(uint8_t* map, int value, int count)
{
    const uint64_t pattern = 0x0101010101010101ull * (uint8_t)value;
    if (count == 1) {
        *map = (uint8_t)value;
    } else if (count == 4) {
        memcpy(map, &pattern, 4);
    } else if (count == 16) {
        memcpy(map, &pattern, 8);
        memcpy(map + 8, &pattern, 8);
    } else {
        memset(map, value, (size_t)count);
    }
}

// Whether any of the count units of a block's run is set.
inline int any_units(const uint8_t* map, int count)
{
    if (count < 8) {
        uint8_t any = 0;
        for (int u = 0; u < count; u++)
            any |= map[u];
        return any != 0;
    }
    uint64_t any = 0;
    for (int u = 0; u < count; u += 8) {
        uint64_t word;
        memcpy(&word, map + u, 8);
        any |= word;
    }
    return any != 0;
}

inline void copy_units(uint8_t* dst, const uint8_t* src, int count)
{
    if (count == 1)
        *dst = *src;
    else if (count == 4)
        memcpy(dst, src, 4);
    else if (count == 16)
        memcpy(dst, src, 16);
    else
        memcpy(dst, src, (size_t)count);
}

// The maps of count CTU records in one block, each record pointed at its
// own: a frame's records in one allocation, not one each (thousands of small
// allocations grew the frame threads' heaps a page at a time, every growth a
// system call that held up the other threads' page faults). Returns the
// block for ctu_maps_free, or nullptr when it cannot be allocated.
uint8_t* ctu_maps_alloc(ctu_info* ctus, int count);
void ctu_maps_free(uint8_t* block);
// One record with a block of its own; false when it cannot be allocated.
bool ctu_info_alloc(ctu_info* ctu);
void ctu_info_free(ctu_info* ctu);
// Copies everything but part_size, which keeps pointing at dst's own map.
void ctu_info_copy(const ctu_info* src, ctu_info* dst);
// Left, top and top-right links of the CTU at (col, row) of the picture's
// array of records.
void ctu_link_neighbours(ctu_info* ctu, int col, int row, int width_in_ctus);

// Points w at the encoder's tables and at frame's slice (frame may be null:
// then the slice stays unset).
void worker_link(enc_thread_ctx* w, encoder_ctx* enc, frame_ctx* frame);
// Worker j of the pool, with its own rate estimator; on a frame (one that
// codes no rows through the pool) it starts with the frame's first coder.
// nullptr when memory runs out.
enc_thread_ctx* worker_create(encoder_ctx* enc, frame_ctx* frame, int index);
void worker_destroy(enc_thread_ctx* worker);

}  // namespace nuvex
