// Test oracles for the slice-data syntax: a parser of residual_coding()
// (H.265 7.3.8.11 with the ctxInc derivations of 9.3.4.2.4 to 9.3.4.2.7 and
// the binarisations of 9.3.3), a parser of the intra coding quadtree
// (7.3.8.4 to 7.3.8.10 with 8.4.2 and 8.4.3), both written from the standard
// on the test CABAC decoder with their own scans and context selection; a
// recorder that logs every bin the syntax code hands to an entropy_enc; and
// an encoder-side fixture (worker, CTU records, coder) for driving the syntax.
//
// Context models start from the states of an initialised entropy_enc (the
// initialisation is tested on its own); the parser finds each element's
// models through the context-set slots, in the standard's ctxIdx order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "analysis/partition_tree.h"
#include "bitstream/bitstream.h"
#include "bitstream/parameter_sets.h"
#include "cabac_decoder.h"
#include "encoder/encoder_ctx.h"
#include "encoder/worker.h"
#include "entropy/cabac.h"
#include "entropy/contexts.h"
#include "picture/wnd.h"
#include "transform/rdoq.h"
#include "transform/tables.h"
#include "test_support.h"

namespace nuvex {

namespace test_syntax {

// ---------------------------------------------------------------- contexts

struct contexts {
    // Each byte packs a probability state and its most probable value as (state << 1) | mps, the
    // form bin_recorder::log_bin steps too. The models adapt with every bin, so one contexts
    // object has to follow a substream from its first bin to its last.
    uint8_t split_cu_flag[3];
    uint8_t part_mode[4];
    uint8_t prev_intra_luma_pred_flag[1];
    uint8_t intra_chroma_pred_mode[2];
    uint8_t cbf_luma[5];
    uint8_t cbf_chroma[5];
    uint8_t split_transform_flag[3];
    uint8_t coded_sub_block_flag[4];
    // 27 luma models come first, then 15 for chroma. The largest index parse_residual forms is 2 +
    // 3 + 21 = 26 for luma and 27 + 12 + 2 = 41 for chroma.
    uint8_t sig_coeff_flag[42];
    // Fifteen luma models, spread over the four block sizes, then three that all chroma sizes
    // share.
    uint8_t last_x_prefix[18];
    uint8_t last_y_prefix[18];
    // Four luma sets of four models, then two chroma sets from index 16. greater2_flag has one
    // model for each of these sets, with chroma from index 4.
    uint8_t greater1_flag[24];
    uint8_t greater2_flag[6];
    uint8_t transform_skip_flag[2];
};

inline void copy_states(const entropy_enc* e, int slot, int first, uint8_t* dst, int n)
{
    // The parameter first lets one context set feed several arrays, as snapshot() needs for the
    // luma and chroma cbf models.
    for (int i = 0; i < n; i++)
        dst[i] = e->ctx_sets[slot].models[first + i].state;
}

inline contexts snapshot(const entropy_enc* e)
{
    // The snapshot has to be taken after the slice initialisation and before the first bin,
    // because coding changes the models in place. CTX_CBF holds both kinds of flag: models 0 to 4
    // go to luma and 5 to 9 to chroma.
    contexts c{};
    copy_states(e, CTX_SPLIT_CU_FLAG, 0, c.split_cu_flag, 3);
    copy_states(e, CTX_PART_MODE, 0, c.part_mode, 4);
    copy_states(e, CTX_PREV_INTRA_LUMA_PRED_FLAG, 0, c.prev_intra_luma_pred_flag, 1);
    copy_states(e, CTX_INTRA_CHROMA_PRED_MODE, 0, c.intra_chroma_pred_mode, 2);
    copy_states(e, CTX_CBF, 0, c.cbf_luma, 5);
    copy_states(e, CTX_CBF, 5, c.cbf_chroma, 5);
    copy_states(e, CTX_SPLIT_TRANSFORM_FLAG, 0, c.split_transform_flag, 3);
    copy_states(e, CTX_CODED_SUB_BLOCK_FLAG, 0, c.coded_sub_block_flag, 4);
    copy_states(e, CTX_SIG_COEFF_FLAG, 0, c.sig_coeff_flag, 42);
    copy_states(e, CTX_LAST_SIG_COEFF_X_PREFIX, 0, c.last_x_prefix, 18);
    copy_states(e, CTX_LAST_SIG_COEFF_Y_PREFIX, 0, c.last_y_prefix, 18);
    copy_states(e, CTX_COEFF_ABS_LEVEL_GREATER1_FLAG, 0, c.greater1_flag, 24);
    copy_states(e, CTX_COEFF_ABS_LEVEL_GREATER2_FLAG, 0, c.greater2_flag, 6);
    copy_states(e, CTX_TRANSFORM_SKIP_FLAG, 0, c.transform_skip_flag, 2);
    return c;
}

// ---------------------------------------------------------------- scans (6.5.3 - 6.5.5)

// scanIdx as in the standard: 0 up-right diagonal, 1 horizontal, 2 vertical.
struct scan_order {
    int x[64];
    int y[64];
};

// ScanOrder[log2BlockSize][scanIdx] for block sizes 1, 2, 4 and 8.
struct scan_tables {
    // Sizes 1 to 8 cover both uses: the 4x4 positions within a sub-block (index 2), and the
    // sub-blocks of a block, of which a 32x32 block has 8 by 8 (index 3).
    scan_order order[4][3];
    scan_tables()
    {
        for (int log2 = 0; log2 < 4; log2++) {
            const int s = 1 << log2;
            // 6.5.3 up-right diagonal
            int i = 0, x = 0, y = 0;
            bool stop = false;
            // Each pass walks one diagonal from bottom left to top right, and positions outside
            // the block are passed over without using an index. For a side of 2 this gives (0,0),
            // (0,1), (1,0), (1,1) as column and row; the last one is found on a diagonal that
            // starts outside, at row 2.
            while (!stop) {
                while (y >= 0) {
                    if (x < s && y < s) {
                        order[log2][0].x[i] = x;
                        order[log2][0].y[i] = y;
                        i++;
                    }
                    y--;
                    x++;
                }
                y = x;
                x = 0;
                if (i >= s * s)
                    stop = true;
            }
            // 6.5.4 horizontal, 6.5.5 vertical
            i = 0;
            for (y = 0; y < s; y++)
                for (x = 0; x < s; x++, i++) {
                    order[log2][1].x[i] = x;
                    order[log2][1].y[i] = y;
                }
            i = 0;
            for (x = 0; x < s; x++)
                for (y = 0; y < s; y++, i++) {
                    order[log2][2].x[i] = x;
                    order[log2][2].y[i] = y;
                }
        }
    }
    int sx(int log2, int scan_idx, int i) const { return order[log2][scan_idx].x[i]; }
    int sy(int log2, int scan_idx, int i) const { return order[log2][scan_idx].y[i]; }
};

inline const scan_tables& scans()
{
    // Built on the first call and shared from then on; nothing changes the tables afterwards.
    static const scan_tables t;
    return t;
}

// Column and row of scan position k (sub-block k >> 4, position k & 15) of a
// block of log2 size log2_size.
inline void scan_pos(int log2_size, int scan_idx, int k, int* x, int* y)
{
    // Both levels use the same scan index. In an 8x8 block with the diagonal scan, k = 17 is
    // sub-block 1, at column 0 and row 1, and position 1 inside it, again column 0 and row 1,
    // which gives column 0 and row 5.
    const scan_tables& s = scans();
    const int sb = k >> 4, n = k & 15;
    *x = (s.sx(log2_size - 2, scan_idx, sb) << 2) + s.sx(2, scan_idx, n);
    *y = (s.sy(log2_size - 2, scan_idx, sb) << 2) + s.sy(2, scan_idx, n);
}

// Flips the sign of each coefficient group's first significant coefficient
// where the group hides it, so that the sign matches the parity of the sum of
// absolute levels (what the quantiser guarantees). levels: raster, side 2^log2.
inline void make_sign_hiding_consistent(int32_t* levels, int log2_size, int scan_idx)
{
    const int n = 1 << log2_size;
    // Groups are visited in scan order and treated independently. Flipping a sign changes neither
    // the absolute sum nor which coefficients are significant, so one pass is enough.
    for (int sb = 0; sb < (n * n) >> 4; sb++) {
        int first = -1, last = -1, sum = 0;
        for (int p = 0; p < 16; p++) {
            int x, y;
            scan_pos(log2_size, scan_idx, 16 * sb + p, &x, &y);
            const int v = levels[y * n + x];
            if (v != 0) {
                if (first < 0)
                    first = p;
                last = p;
                sum += std::abs(v);
            }
        }
        // A sign is hidden only when the first and last significant positions are at least 4
        // apart, the same test parse_residual makes. An empty group has first at -1 and is left
        // alone.
        if (first < 0 || last - first <= 3)
            continue;
        int x, y;
        scan_pos(log2_size, scan_idx, 16 * sb + first, &x, &y);
        int32_t& v = levels[y * n + x];
        // An odd sum stands for a negative sign. With 2 at position 0 and -1 at position 4 the sum
        // is 3, so the 2 becomes -2.
        if ((v < 0) != (sum % 2 == 1))
            v = -v;
    }
}

// 8.4.4.x / 7.4.9.11: scanIdx of an intra block from its intra prediction mode.
inline int intra_scan_idx(int log2_size, int c_idx, int pred_mode)
{
    // log2_size is the size of the block itself in its own component, so among chroma blocks only
    // 4x4 ones depend on the mode. Near-horizontal modes (6 to 14) take the vertical scan and
    // near-vertical ones (22 to 30) the horizontal scan.
    if (log2_size == 2 || (log2_size == 3 && c_idx == 0)) {
        if (pred_mode >= 6 && pred_mode <= 14)
            return 2;
        if (pred_mode >= 22 && pred_mode <= 30)
            return 1;
    }
    return 0;
}

// ---------------------------------------------------------------- residual_coding()

// Parses residual_coding() of one block (no transquant bypass) into levels
// (raster order, stride 1 << log2_size). With transform_skip set, the PPS
// allows transform skip: a 4x4 block starts with transform_skip_flag, which
// is stored there (-1 for a larger block).
inline void parse_residual(test_cabac::decoder& d, contexts& ctx, int log2_size, int c_idx, int scan_idx,
                           int sign_hiding, int32_t* levels, int stride, int* transform_skip = nullptr)
{
    // Rows are stride entries apart, which lets tree_parser pass a pointer straight into a picture
    // plane. The whole block is cleared first because only significant levels are stored further
    // down.
    const int n_side = 1 << log2_size;
    for (int y = 0; y < n_side; y++)
        for (int x = 0; x < n_side; x++)
            levels[y * stride + x] = 0;
    // The flag is the first bin of the block. A null pointer means that none is in the stream, so
    // passing one when the PPS allows transform skip would shift every later bin.
    if (transform_skip)
        *transform_skip =
            log2_size == 2 ? test_cabac::decode_decision(d, ctx.transform_skip_flag[c_idx ? 1 : 0]) : -1;

    // last_sig_coeff_{x,y}_prefix: TR with cMax (log2 << 1) - 1 (9.3.4.2.3).
    const int ctx_offset = c_idx == 0 ? 3 * (log2_size - 2) + ((log2_size - 1) >> 2) : 15;
    // The shift makes neighbouring prefix bins of larger blocks share a model. A 32x32 luma block
    // has offset 10 and shift 1, so its nine possible bins use models 10 to 14; chroma starts at
    // 15 for every size.
    const int ctx_shift = c_idx == 0 ? (log2_size + 1) >> 2 : log2_size - 2;
    const int c_max = (log2_size << 1) - 1;
    int prefix[2] = {0, 0};
    uint8_t* prefix_ctx[2] = {ctx.last_x_prefix, ctx.last_y_prefix};
    // Both prefixes are read before either suffix. A prefix that reaches c_max has no terminating
    // zero, so the loop must stop there without reading another bin.
    for (int c = 0; c < 2; c++)
        while (prefix[c] < c_max &&
               test_cabac::decode_decision(d, prefix_ctx[c][ctx_offset + (prefix[c] >> ctx_shift)]))
            prefix[c]++;
    int last[2];
    for (int c = 0; c < 2; c++) {
        last[c] = prefix[c];
        // Prefixes 0 to 3 are the position itself. Larger ones name a range: prefix 7 has 2 suffix
        // bits and starts at 4 * (2 + 1) = 12, covering positions 12 to 15.
        if (prefix[c] > 3) {
            const int bits = (prefix[c] >> 1) - 1;
            const int suffix = (int)test_cabac::decode_bypass_bins(d, bits);
            last[c] = (1 << bits) * (2 + (prefix[c] & 1)) + suffix;
        }
    }
    int last_x = last[0], last_y = last[1];
    // For the vertical scan the two coordinates are transmitted swapped, so they are exchanged
    // before the search for the scan position.
    if (scan_idx == 2) {
        last_x = last[1];
        last_y = last[0];
    }

    const scan_tables& s = scans();
    const int sb_log2 = log2_size - 2;
    const int sb_side = 1 << sb_log2;
    int last_sub_block = (1 << (2 * sb_log2)) - 1;
    int last_scan_pos = 16;
    int xc, yc;
    // Turns the coordinates into a sub-block and a position by walking the scan backwards from the
    // block's end until they match. Starting at 16 makes the first step land on position 15 of the
    // last sub-block.
    do {
        if (last_scan_pos == 0) {
            last_scan_pos = 16;
            last_sub_block--;
        }
        last_scan_pos--;
        xc = (s.sx(sb_log2, scan_idx, last_sub_block) << 2) + s.sx(2, scan_idx, last_scan_pos);
        yc = (s.sy(sb_log2, scan_idx, last_sub_block) << 2) + s.sy(2, scan_idx, last_scan_pos);
    } while (xc != last_x || yc != last_y);

    // Indexed by column, then row, of the sub-block. Entries not yet visited or beyond the last
    // sub-block stay 0, which is what the neighbour tests below count on.
    int csbf[8][8] = {};
    // These three values outlive a sub-block on purpose: the context set of the next sub-block
    // with coefficients depends on the last greater1 flag decoded before it.
    int have_prev_g1 = 0;   // a greater1 flag was decoded in an earlier sub-block
    int prev_g1_ctx = 0, prev_g1_flag = 0;
    for (int i = last_sub_block; i >= 0; i--) {
        const int xs = s.sx(sb_log2, scan_idx, i);
        const int ys = s.sy(sb_log2, scan_idx, i);
        int infer_sb_dc = 0;
        // The sub-block of the last coefficient and the first one, which holds the DC, have no
        // flag and count as coded. The others read theirs with a model chosen by whether the right
        // or lower neighbour is coded.
        if (i < last_sub_block && i > 0) {
            int csbf_ctx = 0;
            if (xs < sb_side - 1)
                csbf_ctx += csbf[xs + 1][ys];
            if (ys < sb_side - 1)
                csbf_ctx += csbf[xs][ys + 1];
            csbf_ctx = csbf_ctx > 1 ? 1 : csbf_ctx;
            csbf[xs][ys] = test_cabac::decode_decision(d, ctx.coded_sub_block_flag[(c_idx ? 2 : 0) + csbf_ctx]);
            // From here on the sub-block is known to need a coefficient if its flag was 1. The
            // mark is cleared at the first significant one; if it survives to position 0, that
            // position is inferred significant and no bin is read.
            infer_sb_dc = 1;
        } else {
            csbf[xs][ys] = 1;
        }

        int sig[16] = {};
        int abs_level[16] = {};
        // In the last sub-block the scan starts just below the last coefficient, whose own
        // significance is already known and is set after this loop.
        for (int n = (i == last_sub_block) ? last_scan_pos - 1 : 15; n >= 0; n--) {
            xc = (xs << 2) + s.sx(2, scan_idx, n);
            yc = (ys << 2) + s.sy(2, scan_idx, n);
            if (csbf[xs][ys] && (n > 0 || !infer_sb_dc)) {
                // 9.3.4.2.5
                int sig_ctx;
                if (log2_size == 2) {
                    // Fifteen entries are enough: the bottom right corner ends all three scans, so
                    // it can only be the last coefficient and never has a flag read.
                    static const int ctx_idx_map[15] = {0, 1, 4, 5, 2, 3, 4, 5, 6, 6, 8, 8, 7, 7, 8};
                    sig_ctx = ctx_idx_map[(yc << 2) + xc];
                } else if (xc + yc == 0) {
                    sig_ctx = 0;
                } else {
                    // Bit 0 is the right neighbour and bit 1 the lower one. With only the right
                    // one coded, the top rows of the sub-block get the higher index; with only the
                    // lower one coded, the left columns do.
                    int prev_csbf = 0;
                    if (xs < sb_side - 1)
                        prev_csbf += csbf[xs + 1][ys];
                    if (ys < sb_side - 1)
                        prev_csbf += csbf[xs][ys + 1] << 1;
                    const int xp = xc & 3, yp = yc & 3;
                    if (prev_csbf == 0)
                        sig_ctx = (xp + yp == 0) ? 2 : (xp + yp < 3) ? 1 : 0;
                    else if (prev_csbf == 1)
                        sig_ctx = (yp == 0) ? 2 : (yp == 1) ? 1 : 0;
                    else if (prev_csbf == 2)
                        sig_ctx = (xp == 0) ? 2 : (xp == 1) ? 1 : 0;
                    else
                        sig_ctx = 2;
                    // The pattern index 0 to 2 is moved into a range for the block size. Luma also
                    // separates the first sub-block from the rest, and in 8x8 blocks the diagonal
                    // scan from the other two; chroma separates only 8x8 from larger blocks.
                    if (c_idx == 0) {
                        if (xs > 0 || ys > 0)
                            sig_ctx += 3;
                        if (log2_size == 3)
                            sig_ctx += (scan_idx == 0) ? 9 : 15;
                        else
                            sig_ctx += 21;
                    } else {
                        sig_ctx += (log2_size == 3) ? 9 : 12;
                    }
                }
                sig[n] = test_cabac::decode_decision(d, ctx.sig_coeff_flag[(c_idx ? 27 : 0) + sig_ctx]);
                if (sig[n])
                    infer_sb_dc = 0;
            } else {
                sig[n] = (xc == last_x && yc == last_y) || (n == 0 && infer_sb_dc && csbf[xs][ys]);
            }
        }
        if (i == last_sub_block) {
            sig[last_scan_pos] = 1;
            for (int n = last_scan_pos + 1; n < 16; n++)
                sig[n] = 0;
        }

        int first_sig = 16, last_sig = -1, num_greater1 = 0, last_greater1_pos = -1;
        int g1[16] = {}, g2[16] = {};
        int ctx_set = 0, g1_ctx = 0, first_in_sb = 1;
        for (int n = 15; n >= 0; n--) {
            if (!sig[n])
                continue;
            // At most eight greater1 flags are read in a sub-block. Later coefficients keep g1 at
            // 0 and get everything above 1 from the remaining level.
            if (num_greater1 < 8) {
                // 9.3.4.2.6
                if (first_in_sb) {
                    ctx_set = (i == 0 || c_idx > 0) ? 0 : 2;
                    int last_g1_ctx;
                    // The first flag of the block has no predecessor, so the neutral value 1 is
                    // used. Otherwise the state is carried one step on from the last flag decoded:
                    // if that flag was 1, the result is 0 and this sub-block moves to the next
                    // higher context set.
                    if (!have_prev_g1) {
                        last_g1_ctx = 1;
                    } else {
                        last_g1_ctx = prev_g1_ctx;
                        if (last_g1_ctx > 0)
                            last_g1_ctx = prev_g1_flag ? 0 : last_g1_ctx + 1;
                    }
                    if (last_g1_ctx == 0)
                        ctx_set++;
                    g1_ctx = 1;
                    first_in_sb = 0;
                } else if (g1_ctx > 0) {
                    // Once a flag of 1 has been seen, the index drops to 0 and stays there for the
                    // rest of the sub-block; until then it counts up, and the line below caps it
                    // at 3.
                    g1_ctx = prev_g1_flag ? 0 : g1_ctx + 1;
                }
                const int inc = ctx_set * 4 + (g1_ctx < 3 ? g1_ctx : 3) + (c_idx ? 16 : 0);
                g1[n] = test_cabac::decode_decision(d, ctx.greater1_flag[inc]);
                prev_g1_ctx = g1_ctx;
                prev_g1_flag = g1[n];
                have_prev_g1 = 1;
                num_greater1++;
                // Positions run downwards, so this keeps the first coefficient in coding order
                // with the flag set, the only one in the sub-block for which greater2_flag is
                // read.
                if (g1[n] && last_greater1_pos == -1)
                    last_greater1_pos = n;
            }
            if (last_sig == -1)
                last_sig = n;
            first_sig = n;
        }
        // first_sig is the lowest position and last_sig the highest, as the loop runs from 15
        // down. A sub-block without coefficients gives -1 - 16, which is not above 3, and no
        // further bins are read for it.
        const int sign_hidden = last_sig - first_sig > 3;
        if (last_greater1_pos != -1)
            g2[last_greater1_pos] =
                test_cabac::decode_decision(d, ctx.greater2_flag[ctx_set + (c_idx ? 4 : 0)]);
        // All signs of the sub-block come before its remaining levels. With sign hiding on, the
        // sign of first_sig is absent from the stream and must not be read.
        int sign[16] = {};
        for (int n = 15; n >= 0; n--)
            if (sig[n] && (!sign_hiding || !sign_hidden || n != first_sig))
                sign[n] = test_cabac::decode_bypass(d);

        int num_sig = 0, sum_abs = 0;
        int rice = 0, last_abs = 0, first_rem = 1;
        for (int n = 15; n >= 0; n--) {
            if (!sig[n])
                continue;
            const int base = 1 + g1[n] + g2[n];
            int rem = 0;
            // A remaining level exists only when the flags have reached the most they can express:
            // 3 for the coefficient with a greater2 flag, 2 for the others among the first eight,
            // and 1 from the ninth on. A coefficient with base 1 and greater1 read as 0 is
            // complete.
            if (base == ((num_sig < 8) ? ((n == last_greater1_pos) ? 3 : 2) : 1)) {
                // 9.3.3.11: cRiceParam from the previous coeff_abs_level_remaining of the sub-block
                if (!first_rem) {
                    // The parameter rises by at most one per coded remainder and stops at 4.
                    // Starting from 0, an absolute level of 4 exceeds 3 and raises it to 1; from
                    // there a level of at least 7 is needed.
                    const int r = rice + (last_abs > 3 * (1 << rice) ? 1 : 0);
                    rice = r < 4 ? r : 4;
                }
                first_rem = 0;
                int ones = 0;
                while (ones < 4 && test_cabac::decode_bypass(d))
                    ones++;
                // With parameter 0, zero to three ones give the remainders 0 to 3 directly. Four
                // ones lead to the escape code: a zero and one bit then give 4 or 5, and a one, a
                // zero and two bits give 6 to 9.
                if (ones < 4) {
                    rem = (ones << rice) + (int)test_cabac::decode_bypass_bins(d, rice);
                } else {
                    // EGk with k = cRiceParam + 1 (9.3.3.3)
                    int k = rice + 1, v = 0;
                    while (test_cabac::decode_bypass(d)) {
                        v += 1 << k;
                        k++;
                    }
                    v += (int)test_cabac::decode_bypass_bins(d, k);
                    rem = (4 << rice) + v;
                }
                last_abs = base + rem;
            }
            abs_level[n] = base + rem;
            int v = sign[n] ? -abs_level[n] : abs_level[n];
            if (sign_hiding && sign_hidden) {
                // The hidden sign belongs to the lowest position, which this loop reaches last, so
                // the sum already covers the whole sub-block when its parity is tested.
                sum_abs += abs_level[n];
                if (n == first_sig && (sum_abs % 2) == 1)
                    v = -v;
            }
            xc = (xs << 2) + s.sx(2, scan_idx, n);
            yc = (ys << 2) + s.sy(2, scan_idx, n);
            levels[yc * stride + xc] = v;
            num_sig++;
        }
    }
}

// ---------------------------------------------------------------- coding quadtree

struct tree_config {
    int pic_width, pic_height;   // luma samples
    int log2_ctb;
    int log2_min_cb;
    int log2_min_tb, log2_max_tb;
    int max_transform_hierarchy_depth_intra;
    int sign_hiding;
    int transform_skip;   // transform_skip_enabled_flag
};

// What the parser recovers, per 4x4 luma unit of the picture (and per chroma
// sample for the chroma levels).
struct picture_syntax {
    int units_w = 0, units_h = 0;
    std::vector<int> decoded, ct_depth, part_nxn, luma_mode, chroma_mode, chroma_pred_mode_syntax;
    std::vector<int> tr_depth, cbf_luma;
    std::vector<int> cbf_cb, cbf_cr;   // bit t: cbf at transform depth t of the unit (coded or inferred)
    std::vector<int> split_flags_coded; // split_cu_flag bins read, per CTU
    std::vector<int32_t> levels[3];     // per component, raster over the picture plane
    int stride[3] = {0, 0, 0};
};

struct tree_parser {
    test_cabac::decoder d{};
    contexts ctx{};
    tree_config cfg{};
    picture_syntax pic;
    int split_flags = 0;

    tree_parser(const tree_config& c, const contexts& initial) : ctx(initial), cfg(c)
    {
        // Rounded up, so that a partial unit at the right or bottom edge still has an entry.
        pic.units_w = (c.pic_width + 3) / 4;
        pic.units_h = (c.pic_height + 3) / 4;
        const size_t units = (size_t)pic.units_w * pic.units_h;
        for (auto* v : {&pic.decoded, &pic.ct_depth, &pic.part_nxn, &pic.luma_mode, &pic.chroma_mode,
                        &pic.chroma_pred_mode_syntax, &pic.tr_depth, &pic.cbf_luma, &pic.cbf_cb, &pic.cbf_cr})
            v->assign(units, 0);
        // Chroma planes have half the width and height of luma (4:2:0). All levels start at 0, and
        // transform blocks without a cbf are never written.
        pic.stride[0] = c.pic_width;
        pic.stride[1] = pic.stride[2] = c.pic_width / 2;
        pic.levels[0].assign((size_t)c.pic_width * c.pic_height, 0);
        pic.levels[1].assign((size_t)c.pic_width * c.pic_height / 4, 0);
        pic.levels[2].assign((size_t)c.pic_width * c.pic_height / 4, 0);
    }

    int unit(int x, int y) const { return (y >> 2) * pic.units_w + (x >> 2); }

    // 6.4.1 z-scan availability within one slice and tile: inside the picture
    // and already decoded.
    bool available(int x, int y) const
    {
        return x >= 0 && y >= 0 && x < cfg.pic_width && y < cfg.pic_height && pic.decoded[unit(x, y)];
    }

    void fill(std::vector<int>& map, int x0, int y0, int size, int value)
    {
        // Coordinates are luma samples and the walk goes in steps of one 4x4 unit. The bounds on
        // the picture size clip a block that reaches over the right or bottom edge.
        for (int y = y0; y < y0 + size && y < cfg.pic_height; y += 4)
            for (int x = x0; x < x0 + size && x < cfg.pic_width; x += 4)
                map[unit(x, y)] = value;
    }

    void coding_quadtree(int x0, int y0, int log2_size, int depth)
    {
        const int size = 1 << log2_size;
        int split;
        // A flag is read only for a block that lies wholly inside the picture and is above the
        // minimum size. A larger block crossing the edge is split without a flag, and split_flags
        // does not count it.
        if (x0 + size <= cfg.pic_width && y0 + size <= cfg.pic_height && log2_size > cfg.log2_min_cb) {
            // 9.3.4.2.2
            int inc = 0;
            if (available(x0 - 1, y0) && pic.ct_depth[unit(x0 - 1, y0)] > depth)
                inc++;
            if (available(x0, y0 - 1) && pic.ct_depth[unit(x0, y0 - 1)] > depth)
                inc++;
            split = test_cabac::decode_decision(d, ctx.split_cu_flag[inc]);
            split_flags++;
        } else {
            split = log2_size > cfg.log2_min_cb;
        }
        if (split) {
            const int half = size >> 1;
            // Quadrants that start outside the picture have no syntax at all, so they are skipped.
            // The order is left to right, then top to bottom, which makes decoded a correct z-scan
            // availability map.
            for (int j = 0; j < 2; j++)
                for (int i = 0; i < 2; i++)
                    if (x0 + i * half < cfg.pic_width && y0 + j * half < cfg.pic_height)
                        coding_quadtree(x0 + i * half, y0 + j * half, log2_size - 1, depth + 1);
        } else {
            coding_unit(x0, y0, log2_size, depth);
        }
    }

    // 8.4.2
    void mpm_list(int x_pb, int y_pb, int cand[3])
    {
        // A neighbour that is not available counts as DC, mode 1.
        int cand_a = 1, cand_b = 1;
        if (available(x_pb - 1, y_pb))
            cand_a = pic.luma_mode[unit(x_pb - 1, y_pb)];
        // An upper neighbour in another CTB row also counts as DC, even when it is decoded. With
        // 64x64 CTBs, a block at y = 64 ignores the row above and a block at y = 72 uses it.
        const int ctb_top = (y_pb >> cfg.log2_ctb) << cfg.log2_ctb;
        if (available(x_pb, y_pb - 1) && y_pb - 1 >= ctb_top)
            cand_b = pic.luma_mode[unit(x_pb, y_pb - 1)];
        if (cand_a == cand_b) {
            if (cand_a < 2) {
                cand[0] = 0;
                cand[1] = 1;
                cand[2] = 26;
            } else {
                // Both neighbours have the same angular mode, so the list gets that mode and the
                // two next to it, wrapping within 2 to 33. Mode 10 gives 10, 9, 11 and mode 2
                // gives 2, 33, 3.
                cand[0] = cand_a;
                cand[1] = 2 + ((cand_a + 29) % 32);
                cand[2] = 2 + ((cand_a - 2 + 1) % 32);
            }
        } else {
            cand[0] = cand_a;
            cand[1] = cand_b;
            // The third candidate is the first of planar (0), DC (1) and vertical (26) not yet in
            // the list: modes 0 and 10 give 1, modes 0 and 1 give 26.
            if (cand_a != 0 && cand_b != 0)
                cand[2] = 0;
            else if (cand_a != 1 && cand_b != 1)
                cand[2] = 1;
            else
                cand[2] = 26;
        }
    }

    void coding_unit(int x0, int y0, int log2_size, int depth)
    {
        const int size = 1 << log2_size;
        fill(pic.ct_depth, x0, y0, size, depth);
        int nxn = 0;
        // The partition mode is coded only at the minimum size, where a bin of 1 means one
        // prediction block; larger units always have one.
        if (log2_size == cfg.log2_min_cb)
            nxn = !test_cabac::decode_decision(d, ctx.part_mode[0]);
        fill(pic.part_nxn, x0, y0, size, nxn);

        const int pb = nxn ? size / 2 : size;
        const int count = nxn ? 4 : 1;
        int prev_flag[4], mpm_idx[4] = {}, rem[4] = {};
        // The flags of all partitions come first in the stream, followed by one index or remainder
        // per partition. Merging the two loops would read the bins in the wrong order.
        for (int b = 0; b < count; b++)
            prev_flag[b] = test_cabac::decode_decision(d, ctx.prev_intra_luma_pred_flag[0]);
        for (int b = 0; b < count; b++) {
            if (prev_flag[b]) {
                mpm_idx[b] = test_cabac::decode_bypass(d);
                if (mpm_idx[b])
                    mpm_idx[b] += test_cabac::decode_bypass(d);
            } else {
                rem[b] = (int)test_cabac::decode_bypass_bins(d, 5);
            }
            // The mode is derived in decoding order, so a later block sees it.
            const int x_pb = x0 + (b & 1) * pb, y_pb = y0 + (b >> 1) * pb;
            int cand[3];
            mpm_list(x_pb, y_pb, cand);
            int mode;
            if (prev_flag[b]) {
                mode = cand[mpm_idx[b]];
            } else {
                // The remainder counts modes outside the candidate list, so the candidates are
                // sorted and each one at or below the value pushes it up by one. With candidates
                // 0, 1, 26 a remainder of 24 becomes 25, 26 and then 27; without the sort the
                // result could be wrong.
                for (int i = 0; i < 2; i++)
                    for (int j = i + 1; j < 3; j++)
                        if (cand[i] > cand[j]) {
                            const int t = cand[i];
                            cand[i] = cand[j];
                            cand[j] = t;
                        }
                mode = rem[b];
                for (int i = 0; i < 3; i++)
                    if (mode >= cand[i])
                        mode++;
            }
            fill(pic.luma_mode, x_pb, y_pb, pb, mode);
            fill(pic.decoded, x_pb, y_pb, pb, 1);
        }

        int chroma_syntax = 4;
        if (test_cabac::decode_decision(d, ctx.intra_chroma_pred_mode[0]))
            chroma_syntax = (int)test_cabac::decode_bypass_bins(d, 2);
        // 8.4.3
        const int luma = pic.luma_mode[unit(x0, y0)];
        int chroma = luma;
        // Chroma follows the luma mode of the first partition. An explicit mode equal to it would
        // be redundant, so 34 takes its place: luma 26 with syntax value 1 gives chroma 34.
        if (chroma_syntax < 4) {
            static const int modes[4] = {0, 26, 10, 1};
            chroma = modes[chroma_syntax] == luma ? 34 : modes[chroma_syntax];
        }
        fill(pic.chroma_pred_mode_syntax, x0, y0, size, chroma_syntax);
        fill(pic.chroma_mode, x0, y0, size, chroma);
        fill(pic.decoded, x0, y0, size, 1);

        // The parent chroma flags start at 1, so that the root of the tree reads its own.
        transform_tree(x0, y0, x0, y0, log2_size, 0, 0, nxn, 1, 1, chroma);
    }

    void transform_tree(int x0, int y0, int x_base, int y_base, int log2_size, int tr_depth, int blk_idx, int nxn,
                        int parent_cb, int parent_cr, int chroma_mode)
    {
        // An NxN unit is split at depth 0 without a flag, and the added level keeps the permitted
        // number of further splits unchanged.
        const int max_depth = cfg.max_transform_hierarchy_depth_intra + nxn;
        int split;
        if (log2_size <= cfg.log2_max_tb && log2_size > cfg.log2_min_tb && tr_depth < max_depth &&
            !(nxn && tr_depth == 0))
            split = test_cabac::decode_decision(d, ctx.split_transform_flag[5 - log2_size]);
        else
            split = log2_size > cfg.log2_max_tb || (nxn && tr_depth == 0);

        int cbf_cb = 0, cbf_cr = 0;
        // A luma 4x4 block has no chroma flags of its own and takes over its parent's. Above that
        // size a flag is read only below a parent that had one set, and is 0 otherwise.
        if (log2_size > 2) {
            if (tr_depth == 0 || parent_cb)
                cbf_cb = test_cabac::decode_decision(d, ctx.cbf_chroma[tr_depth]);
            if (tr_depth == 0 || parent_cr)
                cbf_cr = test_cabac::decode_decision(d, ctx.cbf_chroma[tr_depth]);
        } else if (tr_depth > 0) {
            cbf_cb = parent_cb;
            cbf_cr = parent_cr;
        }
        const int size = 1 << log2_size;
        for (int y = y0; y < y0 + size && y < cfg.pic_height; y += 4)
            for (int x = x0; x < x0 + size && x < cfg.pic_width; x += 4) {
                // Each depth adds its own bit, so a unit keeps the flags of every level above it.
                // A Cb flag set at depths 0 and 1 but not at 2 leaves the value 3.
                pic.cbf_cb[unit(x, y)] |= cbf_cb << tr_depth;
                pic.cbf_cr[unit(x, y)] |= cbf_cr << tr_depth;
            }

        if (split) {
            const int half = size >> 1;
            for (int b = 0; b < 4; b++)
                transform_tree(x0 + (b & 1) * half, y0 + (b >> 1) * half, x0, y0, log2_size - 1, tr_depth + 1, b, nxn,
                               cbf_cb, cbf_cr, chroma_mode);
            return;
        }
        // Intra: cbf_luma is always present.
        const int cbf_luma = test_cabac::decode_decision(d, ctx.cbf_luma[tr_depth == 0 ? 1 : 0]);
        fill(pic.tr_depth, x0, y0, size, tr_depth);
        fill(pic.cbf_luma, x0, y0, size, cbf_luma);

        // transform_unit()
        if (cbf_luma) {
            const int mode = pic.luma_mode[unit(x0, y0)];
            parse_residual(d, ctx, log2_size, 0, intra_scan_idx(log2_size, 0, mode), cfg.sign_hiding,
                           &pic.levels[0][(size_t)y0 * pic.stride[0] + x0], pic.stride[0], skip_flag());
        }
        // The chroma block has half the luma side. Four 4x4 luma blocks share one 4x4 chroma block
        // per component, which comes after the fourth of them and lies at the parent's origin:
        // base (8, 8) puts it at (4, 4) in the chroma plane.
        if (log2_size > 2) {
            chroma_blocks(x0 / 2, y0 / 2, log2_size - 1, cbf_cb, cbf_cr, chroma_mode);
        } else if (blk_idx == 3) {
            chroma_blocks(x_base / 2, y_base / 2, 2, cbf_cb, cbf_cr, chroma_mode);
        }
    }

    // Where transform_skip_flag goes when the PPS allows it (it is read, not kept).
    int* skip_flag()
    {
        return cfg.transform_skip ? &transform_skip_scratch : nullptr;
    }
    int transform_skip_scratch = -1;

    void chroma_blocks(int xc, int yc, int log2_size, int cbf_cb, int cbf_cr, int chroma_mode)
    {
        // Position and size are in chroma samples here, and Cb comes before Cr as in the stream.
        const int scan_idx = intra_scan_idx(log2_size, 1, chroma_mode);
        if (cbf_cb)
            parse_residual(d, ctx, log2_size, 1, scan_idx, cfg.sign_hiding,
                           &pic.levels[1][(size_t)yc * pic.stride[1] + xc], pic.stride[1], skip_flag());
        if (cbf_cr)
            parse_residual(d, ctx, log2_size, 2, scan_idx, cfg.sign_hiding,
                           &pic.levels[2][(size_t)yc * pic.stride[2] + xc], pic.stride[2], skip_flag());
    }

    // coding_tree_unit() then end_of_slice_segment_flag; returns the flag.
    int coding_tree_unit(int ctb_x, int ctb_y)
    {
        // The caller has to initialise the decoder first and pass the CTUs in coding order, with
        // luma coordinates, since neighbour availability and the context models build up from call
        // to call.
        split_flags = 0;
        coding_quadtree(ctb_x, ctb_y, cfg.log2_ctb, 0);
        pic.split_flags_coded.push_back(split_flags);
        return test_cabac::decode_terminate(d);
    }
};

// ---------------------------------------------------------------- bin recorder

enum bin_kind { BIN_CONTEXT = 0, BIN_BYPASS = 1, BIN_TERMINATE = 2 };

struct recorded_bin {
    int kind;
    int slot;    // context-set slot of a regular bin, else -1
    int model;   // model index inside the set
    int value;
    bool operator==(const recorded_bin& o) const
    {
        return kind == o.kind && slot == o.slot && model == o.model && value == o.value;
    }
};

inline recorded_bin ctx_bin(int slot, int model, int value)
{
    return {BIN_CONTEXT, slot, model, value};
}
inline recorded_bin bypass_bin(int value)
{
    return {BIN_BYPASS, -1, -1, value};
}

// An entropy_enc whose operations log every bin (bypass runs split into
// single bins, most significant first). Regular bins also step the model as a
// coder would (Table 9-47), so contexts evolve exactly as in a real run, and
// the cost of each bin in 1/32768 bit is summed from cost_table.
struct bin_recorder {
    entropy_enc* e;
    std::vector<recorded_bin> bins;
    const uint32_t* cost_table = nullptr;
    uint64_t cost = 0;

    // The operations installed below are lambdas without captures, so they find their recorder
    // through this pointer. The recorder built last receives the bins of all of them, and
    // therefore only one should be in use at a time.
    static bin_recorder*& current()
    {
        static bin_recorder* r = nullptr;
        return r;
    }

    explicit bin_recorder(const uint32_t* costs = nullptr) : cost_table(costs)
    {
        e = entropy_create(ENTROPY_ESTIMATOR);
        e->ops.encode_bin = [](entropy_enc* enc, context_model* c, int bin) { current()->log_bin(enc, c, bin); };
        e->ops.encode_bypass = [](entropy_enc*, int bin) { current()->log_bypass(bin); };
        // Splitting the run makes the log independent of how the bins are grouped: value 5 in 3
        // bins is logged as 1, 0, 1, just as three single calls would be.
        e->ops.encode_bypass_bins = [](entropy_enc*, uint32_t v, int n) {
            for (int i = n - 1; i >= 0; i--)
                current()->log_bypass((v >> i) & 1);
        };
        e->ops.encode_terminate = [](entropy_enc*, int bin) {
            current()->bins.push_back({BIN_TERMINATE, -1, -1, bin});
        };
        current() = this;
    }
    ~bin_recorder()
    {
        // A newer recorder may have taken over, and its pointer must survive the end of an older
        // one.
        if (current() == this)
            current() = nullptr;
        entropy_release(e);
    }
    bin_recorder(const bin_recorder&) = delete;
    bin_recorder& operator=(const bin_recorder&) = delete;

    void log_bypass(int bin)
    {
        bins.push_back(bypass_bin(bin));
        // A bypass bin costs exactly one bit, 32768 in these units. Terminate bins are logged
        // without adding to the cost.
        cost += 32768;
    }

    void log_bin(entropy_enc* enc, context_model* c, int bin)
    {
        int slot = -1, model = -1;
        // The caller hands over only a model pointer, so its set and index are recovered from the
        // address range it falls in. A pointer outside all sets is logged as -1, -1.
        for (int s = 0; s < NUM_CTX_SETS; s++) {
            const ctx_set& set = enc->ctx_sets[s];
            if (c >= set.models && c < set.models + set.count) {
                slot = s;
                model = (int)(c - set.models);
                break;
            }
        }
        bins.push_back(ctx_bin(slot, model, bin));
        // The exclusive or leaves the lowest index bit at 0 for the most probable value and 1 for
        // the other: state byte 21 has most probable value 1, so bin 1 reads entry 20 and bin 0
        // entry 21. The cost is taken before the model is stepped.
        if (cost_table)
            cost += cost_table[c->state ^ bin];
        int p = c->state >> 1, mps = c->state & 1;
        if (bin == mps) {
            p = test_cabac::trans_idx_mps(p);
        } else {
            // At state 0 both values are about equally likely, and seeing the less probable one
            // swaps their roles.
            if (p == 0)
                mps = 1 - mps;
            p = test_cabac::trans_idx_lps[p];
        }
        c->state = (uint8_t)((p << 1) | mps);
    }

    std::vector<recorded_bin> of_slot(int slot) const
    {
        std::vector<recorded_bin> r;
        for (const recorded_bin& b : bins)
            if (b.slot == slot)
                r.push_back(b);
        return r;
    }
    int count(int kind) const
    {
        int n = 0;
        for (const recorded_bin& b : bins)
            n += b.kind == kind;
        return n;
    }
};

// ---------------------------------------------------------------- encoder-side fixture

// A worker with the derived parameters of a CTU size and depth limits, the
// picture's CTU records (each with its own coefficient window), a coder on a
// bit buffer and an estimator, both initialised for an I slice.
struct syntax_env {
    encoder_ctx* enc = new encoder_ctx{};
    enc_thread_ctx worker{};
    std::vector<cu_partition_info> nodes = std::vector<cu_partition_info>(PARTITION_NODES);
    int32_t depth_start[5] = {};
    sps_record sps{};
    pps_record pps{};
    std::vector<uint8_t> byte_scratch = std::vector<uint8_t>(SCRATCH_ENTRIES);
    std::vector<int32_t> quant_scratch = std::vector<int32_t>(SCRATCH_ENTRIES);
    std::vector<ctu_info> ctus;
    std::vector<wnd> quant;
    entropy_enc* coder = nullptr;
    entropy_enc* estimator = nullptr;
    bitstream bs{};
    contexts initial{};

    syntax_env(int ctu_size, int pic_w, int pic_h, int pred_depth = 4, int tr_depth = 4, int sign_hiding = 0,
               int qp = 32)
    {
        tables_create(&enc->tables);
        tables_build_zscan(&enc->tables, ctu_size);
        enc_thread_ctx& w = worker;
        worker_link(&w, enc, nullptr);
        w.max_cu_size = ctu_size;
        w.max_cu_size_log2 = log2_of(ctu_size);
        w.max_cu_size_log2_chroma = w.max_cu_size_log2 - 1;
        // For a CTU of 64 and the default limits, the prediction depth is 4, add_depth is 6 - 4 -
        // 1 = 1 and the smallest coding unit comes out as 1 << (6 - (4 - 1)) = 8.
        w.max_pred_depth = std::min(w.max_cu_size_log2 - 2, pred_depth);
        w.max_intra_tr_depth = std::min(w.max_cu_size_log2 - 1, tr_depth);
        w.min_tu_size_log2 = 2;
        w.max_tu_size_log2 = std::min(w.max_cu_size_log2, 5);
        w.max_cu_depth = w.max_cu_size_log2 - 2;
        w.add_depth = w.max_cu_size_log2 - w.max_pred_depth - 1;
        w.min_cu_size_log2 = w.max_cu_size_log2 - (w.max_cu_depth - w.add_depth);
        w.min_cu_size = 1 << w.min_cu_size_log2;
        w.unit_area_log2 = 4;
        w.num_4x4_in_ctu = (ctu_size / 4) * (ctu_size / 4);
        for (int c = 0; c < 3; c++) {
            w.pic_width[c] = c ? pic_w / 2 : pic_w;
            w.pic_height[c] = c ? pic_h / 2 : pic_h;
            w.ctu_width[c] = w.ctu_height[c] = c ? ctu_size / 2 : ctu_size;
        }
        // Rounded up, so a picture whose size is no multiple of the CTU size gets partial CTUs at
        // its right and bottom edges.
        w.pic_width_in_ctus = (pic_w + ctu_size - 1) / ctu_size;
        w.pic_height_in_ctus = (pic_h + ctu_size - 1) / ctu_size;
        w.num_ctus = w.pic_width_in_ctus * w.pic_height_in_ctus;
        w.partition_depth_start = depth_start;
        w.partition_list = nodes.data();
        build_partition_tree(&w, nodes.data());
        w.byte_scratch = byte_scratch.data();
        w.byte_scratch_length = SCRATCH_ENTRIES;
        w.quant_scratch = quant_scratch.data();
        w.rdoq_scratch = rdoq_work_create();

        sps.pic_width_in_luma_samples = pic_w;
        sps.pic_height_in_luma_samples = pic_h;
        pps.sign_data_hiding_enabled_flag = sign_hiding;
        w.sps = &sps;
        w.pps = &pps;

        // Both vectors get their final size before the loop, because the records keep pointers
        // into them and a later resize would leave those dangling.
        ctus.resize((size_t)w.num_ctus);
        quant.resize((size_t)w.num_ctus);
        for (int i = 0; i < w.num_ctus; i++) {
            ctu_info& c = ctus[(size_t)i];
            const int col = i % w.pic_width_in_ctus, row = i / w.pic_width_in_ctus;
            ctu_info_alloc(&c);
            wnd_alloc(&quant[(size_t)i], ctu_size, ctu_size, 0, 0, 2);
            c.ctu_index = i;
            c.x[0] = col * ctu_size;
            c.y[0] = row * ctu_size;
            c.x[1] = c.x[2] = c.x[0] / 2;
            c.y[1] = c.y[2] = c.y[0] / 2;
            c.size = ctu_size;
            c.num_partitions = w.num_4x4_in_ctu;
            c.partition_list = nodes.data();
            c.analysis_done = 1;
            c.quant_wnds = &quant[(size_t)i];
            ctu_link_neighbours(&c, col, row, w.pic_width_in_ctus);
        }

        coder = entropy_create(ENTROPY_CODER);
        bitstream_init(&bs, (1 << 20) + BITSTREAM_HEADROOM);
        coder->out = &bs;
        ctx_init_slice(coder, SLICE_I, qp);
        // The coder is started before the snapshot and no bin is coded in between, so initial is
        // the state from which a parser can read this substream. The estimator gets the same slice
        // type and QP and hence the same starting models.
        coder->ops.start(coder->coder);
        coder->ops.reset_bits(coder->coder);
        initial = snapshot(coder);
        estimator = entropy_create(ENTROPY_ESTIMATOR);
        ctx_init_slice(estimator, SLICE_I, qp);
        w.cabac_coder = coder;
        w.rate_estimator = estimator;
    }
    ~syntax_env()
    {
        // Coder and estimator are released before the bit buffer the coder points to, and the
        // tables before the encoder context that holds them.
        for (size_t i = 0; i < ctus.size(); i++) {
            ctu_info_free(&ctus[i]);
            wnd_free(&quant[i]);
        }
        entropy_release(coder);
        entropy_release(estimator);
        rdoq_work_release(worker.rdoq_scratch);
        bitstream_free(&bs);
        tables_free(&enc->tables);
        delete enc;
    }
    syntax_env(const syntax_env&) = delete;
    syntax_env& operator=(const syntax_env&) = delete;

    cu_partition_info* node(int depth, int index) { return &nodes[(size_t)(depth_start[depth] + index)]; }
    int16_t* plane(int ctu, int c) { return wnd_ptr16(&quant[(size_t)ctu], c, 0, 0); }
    // The inside flags of the tree for CTU i, as the analysis leaves them.
    void enter_ctu(int i) { update_partition_availability(&worker, &ctus[(size_t)i], nodes.data()); }
    std::vector<uint8_t> bytes() const
    {
        // A last byte that is only partly filled counts as one more byte.
        return std::vector<uint8_t>(bs.buffer, bs.buffer + bs.byte_pos + (bs.bit_pos != 0));
    }
    tree_config config() const
    {
        tree_config c{};
        c.pic_width = sps.pic_width_in_luma_samples;
        c.pic_height = sps.pic_height_in_luma_samples;
        c.log2_ctb = worker.max_cu_size_log2;
        c.log2_min_cb = worker.min_cu_size_log2;
        c.log2_min_tb = worker.min_tu_size_log2;
        c.log2_max_tb = worker.max_tu_size_log2;
        // The worker counts levels including the unsplit one, while the syntax counts splits,
        // hence one less.
        c.max_transform_hierarchy_depth_intra = worker.max_intra_tr_depth - 1;
        c.sign_hiding = pps.sign_data_hiding_enabled_flag;
        c.transform_skip = pps.transform_skip_enabled_flag;
        return c;
    }
};

// ---------------------------------------------------------------- single blocks

// One transform block inside a 64x64 CTU: luma side N uses the node of
// depth 6 - log2(N), chroma side M the node of depth 5 - log2(M); the first
// node of the level, so the levels start at the plane's entry 0 (plus a rows).
struct block_case {
    const char* name;
    int log2_size;
    int component;
    int mode;        // luma mode, or chroma mode code
    int luma_mode;   // luma mode of the CU (read for chroma code 36)
    int a;
};

inline const cu_partition_info* place_block(syntax_env& env, const block_case& bc)
{
    // A luma side of 8 gives depth 3. So does a chroma side of 4, because the node is measured in
    // luma samples.
    const int depth = (bc.component ? 5 : 6) - bc.log2_size;
    const cu_partition_info* t = env.node(depth, 0);
    ctu_info& ctu = env.ctus[0];
    for (int u = 0; u < t->num_part_in_cu; u++) {
        ctu.luma_mode[u] = (uint8_t)bc.luma_mode;
        ctu.chroma_mode[u] = (uint8_t)bc.mode;
        ctu.pred_depth[u] = (uint8_t)depth;
    }
    // For a luma block the mode under test replaces the one just written, so bc.luma_mode has an
    // effect only for chroma.
    if (bc.component == 0)
        for (int u = 0; u < t->num_part_in_cu; u++)
            ctu.luma_mode[u] = (uint8_t)bc.mode;
    return t;
}

inline void store_levels(syntax_env& env, const block_case& bc, const std::vector<int32_t>& levels)
{
    // The levels go in as one consecutive run and not in rows of the CTU's width. For chroma in a
    // 64x64 CTU, a = 4 moves the start to entry 4 * 32 = 128.
    int16_t* dst = env.plane(0, bc.component) + bc.a * env.worker.ctu_width[bc.component];
    for (size_t i = 0; i < levels.size(); i++)
        dst[i] = (int16_t)levels[i];
}

inline int resolved_mode(const block_case& bc)
{
    // Gives the actual prediction mode, which the choice of scan needs: the derived chroma code is
    // no mode itself and stands for that of the luma block.
    if (bc.component == 0)
        return bc.mode;
    return bc.mode == CHROMA_DERIVED_MODE ? bc.luma_mode : bc.mode;
}

// A block written to env's coder, with its levels (raster order) and, when
// the PPS allows transform skip, its transform_skip_flag (-1 otherwise).
struct written_block {
    block_case bc;
    std::vector<int32_t> levels;
    int transform_skip = -1;
};

// Ends env's substream and reads the written blocks back in order with the
// test parser: each must give its levels, and the substream must end there.
inline void expect_parsed_back(syntax_env& env, const std::vector<written_block>& written, int hiding)
{
    // The order matters: the terminating bin, then the coder's remaining bits, then the trailing
    // bits that the last check below looks for. The bytes are complete only after all three.
    env.coder->ops.encode_terminate(env.coder, 1);
    env.coder->ops.finish(env.coder);
    bitstream_write_trailing_bits(&env.bs);
    const std::vector<uint8_t> bytes = env.bytes();
    test_cabac::decoder d{};
    test_cabac::init(d, bytes.data(), bytes.size());
    // A copy, so env.initial stays as it was. It is carried from block to block because the
    // encoder's models adapted across them too, which is why the list must be in the order of
    // writing and start with the first block coded.
    contexts ctx = env.initial;
    for (size_t b = 0; b < written.size(); b++) {
        const block_case& bc = written[b].bc;
        const int n = 1 << bc.log2_size;
        std::vector<int32_t> parsed((size_t)n * n);
        int skip = -1;
        // Scan, sign hiding and the presence of the skip flag are not in the block's own syntax,
        // so they must match what the encoder used. One mismatch desynchronises the arithmetic
        // decoder and the blocks after it fail as well.
        parse_residual(d, ctx, bc.log2_size, bc.component,
                       intra_scan_idx(bc.log2_size, bc.component, resolved_mode(bc)), hiding, parsed.data(), n,
                       env.pps.transform_skip_enabled_flag ? &skip : nullptr);
        ASSERT_EQ(parsed, written[b].levels) << "block " << b << ", " << bc.name;
        ASSERT_EQ(skip, written[b].transform_skip) << "block " << b << ", " << bc.name;
    }
    // Reaching the terminating bin here shows that the parser consumed exactly the bins that were
    // written.
    EXPECT_EQ(test_cabac::decode_terminate(d), 1);
    EXPECT_TRUE(test_cabac::stop_bit_ok(d));
}

} // namespace test_syntax

}  // namespace nuvex
