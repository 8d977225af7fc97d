// Intra sample predictors (8.4.4.2.4 planar, 8.4.4.2.5 DC, 8.4.4.2.6 angular),
// portable forms of the kernel slots intra_planar and intra_angular. They read
// a reference line already substituted and, where the mode asks for it,
// smoothed (analysis/ref_samples.h); ref[ref_length >> 1] is the corner.
#pragma once

#include <cstdint>

namespace nuvex {

struct enc_thread_ctx;
struct ctu_info;

// The intra prediction modes the code names: planar, DC, and the pure
// horizontal and vertical angular modes.
enum intra_modes { INTRA_PLANAR = 0, INTRA_DC = 1, INTRA_HORIZONTAL = 10, INTRA_VERTICAL = 26 };

// |intraPredAngle| and |invAngle| by the distance of the mode from the pure
// vertical (26) or horizontal (10) mode.
extern const int16_t intra_pred_angle_table[9];
extern const int16_t inv_angle_table[9];

// An angular mode (2 to 34) as its predictors read it: vertical modes (18 and
// up) predict from the row above, the others from the left column; angle is
// intraPredAngle and inv_angle invAngle (read only where angle < 0).
struct angular_direction {
    bool vertical;
    int angle;
    int inv_angle;
};

inline angular_direction angular_direction_of(int mode)
{
    const bool vertical = mode >= 18;
    const int delta = vertical ? mode - INTRA_VERTICAL : INTRA_HORIZONTAL - mode;
    const int dist = delta < 0 ? -delta : delta;
    const int angle = delta < 0 ? -intra_pred_angle_table[dist] : intra_pred_angle_table[dist];
    return {vertical, angle, inv_angle_table[dist]};
}

// Mode 0 on an n x n block, n = 1 << log2n; pred_scratch[0..3] of the worker
// hold the row and column terms.
void intra_planar(enc_thread_ctx* worker, uint8_t* dst, int dst_stride, const int16_t* ref, int ref_length,
                  int n, int log2n);

// Modes 1 (DC, sides chosen by ctu's dc_top_available and dc_left_available)
// and 2 .. 34. edge_filters selects the luma boundary filters of DC and of
// modes 10 and 26 (applied for n < 32). Uses pred_scratch[0] of the worker.
void intra_angular(enc_thread_ctx* worker, const ctu_info* ctu, uint8_t* dst, int dst_stride, const int16_t* ref,
                   int ref_length, int n, int mode, int edge_filters);

// intra_angular with edge filters for several modes (1 to 34) of one n x n
// luma block, prediction i to dst[i]: the mode search's batch. The SIMD forms
// gather each mode's neighbour pairs of 4x4 and 8x8 blocks straight from the
// reference line with byte shuffles from index tables made once (one per two
// lines of a 4x4 block, two per line of an 8x8 one); other sides go one mode
// at a time.
void intra_angular_modes(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* ref, int ref_length, int n,
                         const int* modes, int count, uint8_t* const* dst, int dst_stride);

// The lines of angular mode 2 .. 34 of an n x n luma block (n = 16 to 64;
// modes 10 and 26 only from 32, where they have no edge filter), line k in
// row k of dst: a horizontal mode's prediction transposed, which the rough
// pass measures against the transposed source without a transpose of its
// own.
void intra_angular_lines(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* ref, int ref_length, int n,
                         int mode, uint8_t* dst, int dst_stride);

// dst = the n x n block src transposed (n = 16, 32 or 64).
void block_transpose(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int n);

// DC value of a width x height block from the line at its corner: both sides,
// one side, or the corner sample when neither side is available.
int16_t dc_value(const int16_t* corner, int width, int height, int above_available, int left_available);

struct kernel_funcs;

// The intra slots of each kernel set. The SIMD forms take sides 4 to 64 (any
// other goes to the portable form); the SSE4.2 planar keeps its row and
// column terms on the stack, not in pred_scratch, and the AVX2 set predicts
// lines of 16 samples and more 32 samples a vector (planar stays 128-bit).
void intra_pred_install_portable(kernel_funcs* k);
void intra_pred_install_sse42(kernel_funcs* k);
void intra_pred_install_avx2(kernel_funcs* k);

}  // namespace nuvex
