// residual_coding() of one transform block (H.265 7.3.8.11) with the context
// selection of 9.3.4.2.4 to 9.3.4.2.7, for blocks without transquant bypass.
// One walk of the syntax (residual_walk in residual_coding.cpp) runs on the
// arithmetic coder when a CTU is written, on the bit-count estimator when a
// rate is priced and on RDOQ's private models when it prices a candidate set
// of levels; RDOQ's level-by-level search prices with the rules below, which
// the walk itself follows.
#pragma once

#include <array>
#include <cstdint>

#include "entropy/cabac.h"
#include "entropy/contexts.h"

namespace nuvex {

struct enc_thread_ctx;
struct entropy_enc;
struct ctu_info;
struct cu_partition_info;
struct coding_tables;

// Prefix of last_sig_coeff_x/y for a coordinate 0..31.
extern const uint8_t last_group_idx[32];
// Smallest coordinate of each prefix value; the suffix is coded relative to it.
extern const uint8_t last_min_in_group[10];
// sig_coeff_flag ctxInc of a 4x4 block by raster position (ctxIdxMap).
extern const uint8_t ctxIndMap[16];
// Raster indices of the four coefficient groups of an 8x8 block in the order
// of each scan kind (kind 0 unused); entry 0 also serves the single group of
// a 4x4 block.
extern const uint32_t group_scan_2x2[4][4];

// The scan-order mask (bit j: scan position j of a 4x4 group) of a
// raster-order mask of the group's 16 positions, by scan kind (kind 0
// unused): [kind][raster rows 0-1, rows 2-3][their mask byte].
using group_mask_table = std::array<std::array<std::array<uint16_t, 256>, 2>, 4>;
extern const group_mask_table group_mask_to_scan;
inline uint32_t group_scan_mask(int kind, uint32_t raster_mask)
{
    return (uint32_t)(group_mask_to_scan[kind][0][raster_mask & 255] | group_mask_to_scan[kind][1][raster_mask >> 8]);
}
// The scan position within a 4x4 group of each raster position, by scan kind.
extern const std::array<std::array<uint8_t, 16>, 4> group_scan_position;

// Bit 7 of an entry of the cbf maps (ctu_info::cbf_y, cbf_u, cbf_v; the
// transform depths use bits 0 to 4): the transform_skip_flag of the 4x4
// block there. It travels with the cbf bits through every copy of the maps.
constexpr uint8_t CBF_TRANSFORM_SKIP = 0x80;

// Context offsets of the chroma models inside each residual set.
constexpr int CHROMA_CSBF = 2;
constexpr int CHROMA_SIG = 27;
constexpr int CHROMA_LAST = 15;
constexpr int CHROMA_GREATER1 = 16;
constexpr int CHROMA_GREATER2 = 4;

// The models of one component's residual syntax: luma's or chroma's part of
// each set; the last-position sets from their start.
struct residual_models {
    context_model* csbf;
    context_model* sig;
    context_model* g1;
    context_model* g2;
    context_model* last_x;
    context_model* last_y;
    context_model* transform_skip;
};
residual_models residual_models_of(const entropy_enc* e, int luma);

// A private copy of one component's residual models, for pricing a block
// with the models adapting bin by bin as the estimator's do while the
// coder's stay as they are.
// The residual sets lie together in the contexts array (see ctx_layout), so
// the copy takes them whole in one move of a fixed size.
struct residual_model_copy {
    context_model span[RESIDUAL_SPAN_MODELS];
    context_model transform_skip;
};
residual_models copy_residual_models(const entropy_enc* e, int luma, residual_model_copy* c);

// One transform block as residual_coding() walks it.
struct residual_block {
    const int16_t* level;          // raster order, row stride 1 << log2n
    const uint32_t* scan;          // coefficient scan of the kind and size (raster indices)
    const uint32_t* scan4;         // the 4x4 scan of the kind
    const uint32_t* group_scan;    // the order of the coefficient groups (raster indices)
    int32_t log2n, kind, component, hiding;
    int32_t transform_skip;        // -1: no transform_skip_flag in the syntax, else its value
    uint8_t* group_flag;           // scratch of 64 entries
};
// Fills scan, scan4 and group_scan from kind and log2n.
void residual_block_scans(residual_block* b, const coding_tables* t);

// The block's residual_coding() through e's slots (the models m are e's).
// Nothing is written when every level is 0.
void code_residual_block(entropy_enc* e, const residual_models& m, const residual_block& b);
// The estimator's price of the same bins in 1/32768 bit, the models m moving
// on bin by bin as the estimator's do; *bins receives the number of bins.
uint32_t price_residual_block(const residual_models& m, const residual_block& b, int32_t* bins);
// The same bins priced from the states of m as they are, none moving on:
// what the estimator would give if no bin changed a context, without a copy
// of the models and without the chain of state updates from bin to bin.
uint32_t price_residual_block_static(const residual_models& m, const residual_block& b);

// The fast_rate setting: the residual rates of the decisions (the
// estimator's, and the transform-skip choice's).
enum fast_rate_setting : int {
    FAST_RATE_EXACT = 0,    // every bin priced, the contexts adapting
    FAST_RATE_STATIC = 1,   // every bin priced from the contexts' states as they stand
    FAST_RATE_COUNTS = 2,   // fast_residual_bits
    FAST_RATE_CANDIDATES = 3,   // as 1 for rdoq 2's RD candidates (their winner is coded and priced again), else 0
};

// The fast estimate of the block's residual_coding() bits (1/32768), for
// ranking candidates: no context moves, and no bin is priced one by one. It
// counts what the syntax spends its bins on (significant and zero positions
// up to the last one, levels of 1, above 1 and above 2, the remainders'
// lengths, coded_sub_block_flags), prices each count at the mean cost of its
// models' states in m, prices the last position's prefixes from their
// models, weighs all of it by weights fitted to the estimator on real
// pictures, and adds the sign and suffix bins as they are. Its error against
// price_residual_block is bounded by a test.
uint32_t fast_residual_bits(const residual_models& m, const residual_block& b);

// Bits (1/32768) of residual_coding() of an n x n block of levels (raster),
// priced from the worker's coder's context states (which stay as they are),
// with transform_skip_flag as in residual_block; as the fast_rate setting
// says.
uint32_t residual_rate(const enc_thread_ctx* worker, const int16_t* levels, int log2n, int component, int kind,
                       int transform_skip);

// Bins of the suffix of a last_sig_coeff prefix value.
inline int last_suffix_length(int prefix)
{
    return prefix > 3 ? (prefix - 2) >> 1 : 0;
}

// The prices of every last position of a block from the states of m (left
// as they are), for RDOQ's search of the last position: each prefix value of
// both coordinates priced once per block.
struct last_pos_prices {
    uint32_t prefix[2][10];   // last_sig_coeff_x_prefix, _y_prefix
    int32_t transposed;       // the vertical scan codes (y, x)
};
void price_last_prefixes(const residual_models& m, int log2n, int component, int scan_kind, last_pos_prices* p);
// price_last_prefixes once for each set of states: by component and block
// size, the prices with the states of the last-position models they came
// from. Those models move only where a block is coded, while RDOQ prices
// many blocks from the same states in between; the states themselves are
// compared, so a memo never answers for states it was not priced from.
// A component's models of one coordinate: luma's 15, or from chroma's
// first on as many (of which chroma uses 3).
constexpr int LAST_PREFIX_MODELS = CHROMA_LAST;
struct last_prefix_memo {
    struct entry {
        uint8_t states[2][LAST_PREFIX_MODELS];
        uint8_t valid = 0;
        uint32_t prefix[2][10];
    };
    entry slot[2][4];   // [chroma][log2n - 2]
};
void price_last_prefixes_memo(last_prefix_memo* memo, const residual_models& m, int log2n, int component,
                              int scan_kind, last_pos_prices* p);
inline uint32_t last_pos_price(const last_pos_prices& p, int x, int y)
{
    const int px = last_group_idx[p.transposed ? y : x];
    const int py = last_group_idx[p.transposed ? x : y];
    return p.prefix[0][px] + p.prefix[1][py] + ((uint32_t)(last_suffix_length(px) + last_suffix_length(py)) << 15);
}

// ---- the rules of the level syntax, shared by the walk and RDOQ ----

// greater1Ctx after a coeff_abs_level_greater1_flag.
inline int greater1_ctx_next(int c1, int greater1)
{
    return greater1 ? 0 : (c1 > 0 && c1 < 3 ? c1 + 1 : c1);
}
// ctxSet of group i, from the greater1Ctx the previous coded group ended with.
inline int greater1_ctx_set(int luma, int i, int previous_c1)
{
    return ((luma && i > 0) ? 2 : 0) + (previous_c1 == 0);
}
// cRiceParam after a level coded with coeff_abs_level_remaining.
inline int rice_next(int rice, int level)
{
    return level > (3 << rice) && rice < 4 ? rice + 1 : rice;
}
// Whether the sign of a group's lowest significant scan position (first) is
// hidden, last being its highest.
inline bool sign_hidden(int hiding, int last, int first)
{
    return hiding && last - first > 3;
}

// coeff_abs_level_remaining: a truncated Rice prefix of at most four ones,
// escaping to an Exp-Golomb code of order rice + 1; the bins go to
// bins.bypass(value, count).
template <typename Bins>
inline void abs_level_remaining_bins(Bins& bins, uint32_t value, int rice)
{
    if (value < (3u << rice)) {
        // Truncated Rice: prefix ones and a zero, then rice bits, at most 8 bins.
        const uint32_t prefix = value >> rice;
        const uint32_t code = (((1u << (prefix + 1)) - 2) << rice) | (value & ((1u << rice) - 1));
        bins.bypass(code, (int)prefix + 1 + rice);
        return;
    }
    // Past three prefix ones the code continues as Exp-Golomb of order rice + 1:
    // the suffix length len is the first at which value falls below the sum
    // of 2^rice .. 2^len, that is below 2^(len + 1) - 2^rice.
    value -= 3u << rice;
    const int len = 31 - __builtin_clz(value + (1u << rice));
    value -= (1u << len) - (1u << rice);
    const int ones = len - rice + 3;
    bins.bypass((1u << (ones + 1)) - 2, ones + 1);
    bins.bypass(value, len);
}

// Price back end of the walk and of RDOQ's search: the models stay as they
// are (Adapt false) or move on as the estimator's do.
template <bool Adapt>
struct bin_pricer {
    uint32_t frac_bits = 0;
    int32_t bins = 0;
    void bin(context_model* c, int b)
    {
        bins++;
        if (Adapt) {
            frac_bits += estimator_price_bin(c, b);
        } else {
            frac_bits += bin_cost[c->state ^ (uint32_t)b];
        }
    }
    void bypass(uint32_t, int n)
    {
        bins += n;
        frac_bits += 32768u * (uint32_t)n;
    }
    // count bins of one model, the first in bit count - 1 of pattern; only
    // where the models adapt (a walk may then price the bins of each model
    // apart, since a model's states depend on its own bins alone).
    void run(context_model* c, uint32_t pattern, int count)
        requires Adapt
    {
        bins += count;
        frac_bits += estimator_price_run(c, pattern, count);
    }
};

// The sig_coeff_flag ctxInc of the 16 positions of group i in the scan
// order of kind, pattern being the coded_sub_block_flags of the right group
// + 2 x the group below.
void group_sig_contexts(uint8_t* ctx, int pattern, int i, int kind, int log2n, int luma);

// First model and ctxInc shift of the last_sig_coeff prefix bins of one
// coordinate of a block of log2 side log2_size (9.3.4.2.3).
void last_prefix_contexts(int log2_size, int component, int* offset, int* shift);

// Writes the residual of component (0 Y, 1 Cb, 2 Cr) of transform block t,
// reading the levels from ctu->quant_wnds[0] in z-order layout, shifted by a
// rows of the component's CTU width. A 4x4 luma node stands for the 4x4
// chroma block of its 8x8 parent. Writes nothing when every level is 0.
void code_residual(enc_thread_ctx* worker, entropy_enc* e, const ctu_info* ctu, const cu_partition_info* t,
                   int component, int a);

// last_sig_coeff_x_prefix, last_sig_coeff_y_prefix, then the two suffixes;
// (x, y) is the column and row of the last significant coefficient.
void code_last_pos(entropy_enc* e, int x, int y, int width, int height, int log2_width, int log2_height,
                   int component, int scan_kind);

// ctxInc of sig_coeff_flag within the luma (0..26) or chroma (0..14) models;
// pattern = coded_sub_block_flag of the right group + 2 x that of the group below.
int sig_ctx(int pattern, int scan_kind, int x, int y, int log2_size, int component);

// coeff_abs_level_remaining with Rice parameter rice (0..4) through e's slots.
void code_coeff_abs_level_remaining(entropy_enc* e, uint32_t value, int rice);

}  // namespace nuvex
