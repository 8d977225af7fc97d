#include "entropy/residual_coding.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "analysis/partition_tree.h"
#include "bitstream/parameter_sets.h"
#include "encoder/worker.h"
#include "entropy/cabac.h"
#include "entropy/contexts.h"
#include "picture/wnd.h"
#include "transform/rdoq.h"
#include "transform/tables.h"

namespace nuvex {

const uint8_t last_group_idx[32] = {
    0, 1, 2, 3, 4, 4, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7,
    8, 8, 8, 8, 8, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9,
};

const uint8_t last_min_in_group[10] = {0, 1, 2, 3, 4, 6, 8, 12, 16, 24};

const uint8_t ctxIndMap[16] = {0, 1, 4, 5, 2, 3, 4, 5, 6, 6, 8, 8, 7, 7, 8, 8};

const uint32_t group_scan_2x2[4][4] = {
    {0, 0, 0, 0},
    {0, 1, 2, 3},   // horizontal: groups row by row
    {0, 2, 1, 3},   // vertical: column by column
    {0, 2, 1, 3},   // up-right diagonal
};

int sig_ctx(int pattern, int scan_kind, int x, int y, int log2_size, int component)
{
    if (x + y == 0)
        return 0;
    if (log2_size == 2)
        return ctxIndMap[4 * y + x];
    const int xp = x & 3;
    const int yp = y & 3;
    int ctx;
    switch (pattern) {
    case 0:
        ctx = xp + yp == 0 ? 2 : (xp + yp <= 2 ? 1 : 0);
        break;
    case 1:
        ctx = yp == 0 ? 2 : (yp == 1 ? 1 : 0);
        break;
    case 2:
        ctx = xp == 0 ? 2 : (xp == 1 ? 1 : 0);
        break;
    default:
        ctx = 2;
        break;
    }
    if (component == 0) {
        if ((x >> 2) + (y >> 2) > 0)
            ctx += 3;
        if (log2_size == 3)
            return ctx + (scan_kind == SCAN_DIAGONAL ? 9 : 15);
        return ctx + 21;
    }
    return ctx + (log2_size == 3 ? 9 : 12);
}

namespace {

// sig_coeff_flag ctxInc inside a coefficient group of a block larger than
// 4x4, by the group's raster position (yp * 4 + xp), for each pattern of the
// right and below coded_sub_block_flags (9.3.4.2.5).
constexpr uint8_t group_sig_ctx[4][16] = {
    {2, 1, 1, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0},
    {2, 1, 0, 0, 2, 1, 0, 0, 2, 1, 0, 0, 2, 1, 0, 0},
    {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
};

// The bins of a residual block through the entropy slots.
struct slot_bins {
    entropy_enc* e;
    void bin(context_model* c, int b) { e->ops.encode_bin(e, c, b); }
    void bypass(uint32_t value, int n) { e->ops.encode_bypass_bins(e, value, n); }
};

// The bins of a residual block on the arithmetic coder, its registers in the
// walk's locals: no call per bin, and the coder state leaves memory only when
// a byte is due.
struct coder_bins {
    cabac_state* s;
    bitstream* out;
    coder_regs r;
    int32_t bins;
    void bin(context_model* c, int b)
    {
        bins++;
        coder_regs_bin(r, s, out, c, b);
    }
    void bypass(uint32_t value, int n)
    {
        bins += n;
        coder_regs_bypass_bins(r, s, out, value, n);
    }
};

// Every scan visits the 4x4 coefficient groups one after another in the
// order of group_scan, so the groups are marked in b.group_flag from their
// rows in raster order (four levels per 64-bit load), and the last group is
// the last marked one in group_scan: only that group is searched for the last
// level. Returns its index in group_scan, or -1 for a block without levels.
int mark_groups(const residual_block& b)
{
    const int log2n = b.log2n;
    const int n = 1 << log2n;
    const int16_t* level = b.level;
    const int groups_log2 = log2n - 2;
    const int groups_side = 1 << groups_log2;
    const int num_groups = 1 << (2 * groups_log2);
    uint8_t* group_flag = b.group_flag;
    for (int gy = 0; gy < groups_side; gy++) {
        const int16_t* rows = level + 4 * gy * n;
        for (int gx = 0; gx < groups_side; gx++) {
            uint64_t r0, r1, r2, r3;
            memcpy(&r0, rows + 4 * gx, 8);
            memcpy(&r1, rows + n + 4 * gx, 8);
            memcpy(&r2, rows + 2 * n + 4 * gx, 8);
            memcpy(&r3, rows + 3 * n + 4 * gx, 8);
            group_flag[(gy << groups_log2) + gx] = (r0 | r1 | r2 | r3) != 0;
        }
    }
    int last_group = num_groups - 1;
    while (last_group >= 0 && !group_flag[b.group_scan[last_group]])
        last_group--;
    return last_group;
}

// One truncated-unary last_sig_coeff prefix: value ones, and the closing zero
// unless value is the largest prefix of the block.
template <typename Bins>
void code_last_prefix(Bins& bins, context_model* models, int value, int max_value, int offset, int shift)
{
    for (int i = 0; i < value; i++)
        bins.bin(models + offset + (i >> shift), 1);
    if (value < max_value)
        bins.bin(models + offset + (value >> shift), 0);
}

template <typename Bins>
void code_last_pos_with(Bins& bins, const residual_models& m, int x, int y, int width, int height, int log2_width,
                        int log2_height, int component, int scan_kind)
{
    // The vertical scan codes the last position transposed.
    if (scan_kind == SCAN_VERTICAL) {
        const int t = x;
        x = y;
        y = t;
    }
    int offset_x, offset_y, shift_x, shift_y;
    last_prefix_contexts(log2_width, component, &offset_x, &shift_x);
    last_prefix_contexts(log2_height, component, &offset_y, &shift_y);
    const int px = last_group_idx[x];
    const int py = last_group_idx[y];
    code_last_prefix(bins, m.last_x, px, last_group_idx[width - 1], offset_x, shift_x);
    code_last_prefix(bins, m.last_y, py, last_group_idx[height - 1], offset_y, shift_y);
    if (px > 3)
        bins.bypass((uint32_t)(x - last_min_in_group[px]), last_suffix_length(px));
    if (py > 3)
        bins.bypass((uint32_t)(y - last_min_in_group[py]), last_suffix_length(py));
}

// The 4x4 scans as coding_tables builds them (6.5.3 to 6.5.5), and what the
// walk reads through them: the sig_coeff_flag ctxInc of the 16 positions of
// a coefficient group in scan order, before the offset of the block's size
// and component (for blocks larger than 4x4 by scan kind and pattern,
// group_sig_ctx read through the kind's scan; for 4x4 blocks ctxIndMap read
// the same way). The coder's round trip through the parser holds these
// scans to the decoder's.
struct scan_sig_tables {
    uint8_t scan4[4][16];          // [kind][scan position]: raster position
    uint8_t group[4][4][16];       // [kind][pattern][scan position]
    uint8_t block4[4][16];         // [kind][scan position]
    // [kind][pattern][ctxInc 0..2]: the scan positions of a group whose
    // sig_coeff_flag takes that ctxInc, from the highest down (position 0
    // included), and how many there are.
    uint8_t inc_pos[4][4][3][16];
    uint8_t inc_count[4][4][3];
    // Whether those positions are one span of the scan (pattern 0 and 3 of
    // the diagonal scan, and of the others some), from inc_pos[..][count - 1]
    // up to inc_pos[..][0].
    bool inc_span[4][4][3];
};

constexpr scan_sig_tables make_scan_sig_tables()
{
    scan_sig_tables t{};
    for (int j = 0; j < 16; j++) {
        t.scan4[SCAN_HORIZONTAL][j] = (uint8_t)j;
        t.scan4[SCAN_VERTICAL][j] = (uint8_t)(4 * (j & 3) + (j >> 2));
    }
    // Up-right diagonal: each anti-diagonal from its bottom-left end.
    int k = 0;
    for (int d = 0; d < 7; d++)
        for (int y = d < 3 ? d : 3; y >= 0 && d - y < 4; y--)
            t.scan4[SCAN_DIAGONAL][k++] = (uint8_t)(4 * y + d - y);
    for (int kind = 1; kind < 4; kind++)
        for (int j = 0; j < 16; j++) {
            const int raster = t.scan4[kind][j];
            t.block4[kind][j] = ctxIndMap[raster];
            for (int pattern = 0; pattern < 4; pattern++)
                t.group[kind][pattern][j] = group_sig_ctx[pattern][raster];
        }
    for (int kind = 1; kind < 4; kind++)
        for (int pattern = 0; pattern < 4; pattern++)
            for (int j = 15; j >= 0; j--) {
                const int inc = t.group[kind][pattern][j];
                t.inc_pos[kind][pattern][inc][t.inc_count[kind][pattern][inc]++] = (uint8_t)j;
            }
    for (int kind = 1; kind < 4; kind++)
        for (int pattern = 0; pattern < 4; pattern++)
            for (int inc = 0; inc < 3; inc++) {
                const int count = t.inc_count[kind][pattern][inc];
                const uint8_t* pos = t.inc_pos[kind][pattern][inc];
                t.inc_span[kind][pattern][inc] = count > 0 && pos[0] - pos[count - 1] == count - 1;
            }
    return t;
}

constexpr scan_sig_tables scan_sig = make_scan_sig_tables();

constexpr group_mask_table make_group_mask_to_scan()
{
    group_mask_table t{};
    for (int kind = 1; kind < 4; kind++)
        for (int j = 0; j < 16; j++) {
            const int raster = scan_sig.scan4[kind][j];
            for (int byte = 0; byte < 256; byte++)
                if ((byte >> (raster & 7)) & 1)
                    t[kind][raster >> 3][byte] |= (uint16_t)(1u << j);
        }
    return t;
}

constexpr std::array<std::array<uint8_t, 16>, 4> make_group_scan_position()
{
    std::array<std::array<uint8_t, 16>, 4> t{};
    for (int kind = 1; kind < 4; kind++)
        for (int j = 0; j < 16; j++)
            t[kind][scan_sig.scan4[kind][j]] = (uint8_t)j;
    return t;
}

} // namespace

constexpr group_mask_table group_mask_to_scan = make_group_mask_to_scan();
constexpr std::array<std::array<uint8_t, 16>, 4> group_scan_position = make_group_scan_position();

namespace {

// The 16 levels of one coefficient group in raster order, and its
// significant and negative positions as masks in the scan order of its kind
// (bit j: scan position j of the group).
struct group_read {
    int16_t raster[16];
    uint32_t sig, neg;
};

// The group at column gx, row gy of groups of a block of side n.
inline void read_group(const int16_t* level, int n, int gx, int gy, int kind, group_read* r)
{
    const int16_t* p = level + 4 * gy * n + 4 * gx;
    uint32_t sig_raster, neg_raster;
#if defined(__SSE2__)
    const __m128i r01 = _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)p), _mm_loadl_epi64((const __m128i*)(p + n)));
    const __m128i r23 =
        _mm_unpacklo_epi64(_mm_loadl_epi64((const __m128i*)(p + 2 * n)), _mm_loadl_epi64((const __m128i*)(p + 3 * n)));
    _mm_storeu_si128((__m128i*)r->raster, r01);
    _mm_storeu_si128((__m128i*)(r->raster + 8), r23);
    const __m128i zero = _mm_setzero_si128();
    sig_raster = ~(uint32_t)_mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(r01, zero), _mm_cmpeq_epi16(r23, zero)))
                 & 0xFFFF;
    // The saturating pack keeps each level's sign.
    neg_raster = (uint32_t)_mm_movemask_epi8(_mm_packs_epi16(r01, r23));
#else
    sig_raster = neg_raster = 0;
    for (int j = 0; j < 16; j++) {
        const int16_t v = p[(j >> 2) * n + (j & 3)];
        r->raster[j] = v;
        sig_raster |= (uint32_t)(v != 0) << j;
        neg_raster |= (uint32_t)(v < 0) << j;
    }
#endif
    r->sig = group_scan_mask(kind, sig_raster);
    r->neg = group_scan_mask(kind, neg_raster);
}

// residual_coding() of one block: the one statement of the syntax that the
// coder, the estimator and RDOQ's pricing run. Each coefficient group is
// read once into scan order, and its significance and signs become bit
// masks (bit j: scan position j of the group), so that the sig_coeff_flags
// are a loop without a branch on the levels and the levels are visited by
// their set bits only. The back end and the models are held in locals: the
// models' state bytes may alias anything reached through a pointer, which
// would keep the pricer's sums in memory.
template <typename Bins>
void residual_walk(Bins& out, const residual_models& models, const residual_block& b)
{
    const int log2n = b.log2n;
    const int n = 1 << log2n;
    const int luma = b.component == 0;
    const int16_t* level = b.level;
    const uint32_t* scan = b.scan;
    const uint32_t* group_scan = b.group_scan;

    const int groups_log2 = log2n - 2;
    const int groups_side = 1 << groups_log2;
    const uint8_t* group_flag = b.group_flag;
    // The last group is read first: its highest significant scan position
    // is the last one. A 4x4 block is its one group, and needs no marks.
    group_read gr;
    const int kind = b.kind;
    const uint8_t* scan4 = scan_sig.scan4[kind];
    int last_group = 0;
    if (log2n == 2) {
        read_group(level, n, 0, 0, kind, &gr);
        if (gr.sig == 0)
            return;
    } else {
        last_group = mark_groups(b);
        if (last_group < 0)
            return;
        const int g = (int)group_scan[last_group];
        read_group(level, n, g & (groups_side - 1), g >> groups_log2, kind, &gr);
    }
    const int last_k = 16 * last_group + 31 - __builtin_clz(gr.sig);
    const uint32_t last_pos = scan[last_k];

    Bins bins = out;
    const residual_models m = models;
    if (b.transform_skip >= 0)
        bins.bin(m.transform_skip, b.transform_skip);
    code_last_pos_with(bins, m, (int)(last_pos & (n - 1)), (int)(last_pos >> log2n), n, n, log2n, log2n, b.component,
                       kind);

    // The sig_coeff_flag models of the block's size: the scan-ordered ctxInc
    // of a group are added to sig_base (DC's model aside).
    const uint8_t* sig_block4 = scan_sig.block4[b.kind];
    int sig_offset;
    if (luma)
        sig_offset = log2n == 3 ? (b.kind == SCAN_DIAGONAL ? 9 : 15) : 21;
    else
        sig_offset = log2n == 3 ? 9 : 12;

    int c1 = 1;   // greater1Ctx, carried into the next group's ctxSet
    for (int i = last_group; i >= 0; i--) {
        const int g = (int)group_scan[i];
        const int gx = g & (groups_side - 1);
        const int gy = g >> groups_log2;
        const int right = gx < groups_side - 1 ? group_flag[g + 1] : 0;
        const int below = gy < groups_side - 1 ? group_flag[g + groups_side] : 0;
        // coded_sub_block_flag is inferred 1 for the DC group and the last group.
        if (i != last_group && i != 0) {
            bins.bin(m.csbf + (right | below), group_flag[g]);
            if (!group_flag[g])
                continue;
        }

        if (i != last_group)
            read_group(level, n, gx, gy, kind, &gr);
        const uint32_t sig = gr.sig;

        // sig_coeff_flag from the position below the last one (last group) or
        // the group's top; the group's first is inferred 1 when the coded
        // coded_sub_block_flag found no other coefficient.
        const int top = i == last_group ? (last_k & 15) - 1 : 15;
        const int bottom = i != 0 && i != last_group && sig == 1;
        if (log2n == 2) {
            for (int j = top; j >= bottom; j--)
                bins.bin(m.sig + sig_block4[j], (int)(sig >> j) & 1);
        } else if constexpr (requires { bins.run(m.sig, 0u, 0); }) {
            // A back end that prices runs takes the flags model by model:
            // the coded positions of each of the group's three models, in
            // scan order from the top, become one run of bits.
            context_model* sig_base = m.sig + sig_offset + (luma && i > 0 ? 3 : 0);
            const int pattern = right + 2 * below;
            const int lo = bottom == 0 && i != 0 ? 0 : 1;   // position 0 with the group's models
            for (int inc = 0; inc < 3; inc++) {
                const uint8_t* pos = scan_sig.inc_pos[kind][pattern][inc];
                const int count = scan_sig.inc_count[kind][pattern][inc];
                if (scan_sig.inc_span[kind][pattern][inc]) {
                    // The coded part of the span, a shift of sig.
                    const int high = pos[0] < top ? pos[0] : top;
                    const int low = pos[count - 1] > lo ? pos[count - 1] : lo;
                    if (high >= low)
                        bins.run(sig_base + inc, (sig >> low) & ((2u << (high - low)) - 1), high - low + 1);
                    continue;
                }
                uint32_t run = 0;
                int coded = 0;
                for (int t = 0; t < count; t++) {
                    const int j = pos[t];
                    const uint32_t in = (uint32_t)(j <= top) & (uint32_t)(j >= lo);
                    run = (run << in) | ((sig >> j) & in);
                    coded += (int)in;
                }
                if (coded)
                    bins.run(sig_base + inc, run, coded);
            }
            if (i == 0 && bottom == 0 && top >= 0)
                bins.bin(m.sig, (int)sig & 1);
        } else {
            context_model* sig_base = m.sig + sig_offset + (luma && i > 0 ? 3 : 0);
            const uint8_t* inc = scan_sig.group[b.kind][right + 2 * below];
            for (int j = top; j >= 1; j--)
                bins.bin(sig_base + inc[j], (int)(sig >> j) & 1);
            // The DC coefficient has a context of its own.
            if (bottom == 0 && top >= 0)
                bins.bin(i == 0 ? m.sig : sig_base + inc[0], (int)sig & 1);
        }
        // The DC group may be coded without levels.
        if (sig == 0)
            continue;

        // The levels from the highest scan position down, the signs in the
        // same order (the first one ends as the highest bit).
        uint16_t abs_level[16];
        int num_nz = 0;
        uint32_t signs = 0;
        const int last = 31 - __builtin_clz(sig);
        const int first = __builtin_ctz(sig);
        for (uint32_t rest = sig; rest != 0;) {
            const int j = 31 - __builtin_clz(rest);
            rest ^= 1u << j;
            const int v = gr.raster[scan4[j]];
            abs_level[num_nz++] = (uint16_t)(v < 0 ? -v : v);
            signs = 2 * signs + ((gr.neg >> j) & 1);
        }

        const int ctx_set = greater1_ctx_set(luma, i, c1);
        c1 = 1;
        int first_g1 = -1;
        const int num_flags = num_nz < 8 ? num_nz : 8;
        if constexpr (requires { bins.run(m.g1, 0u, 0); }) {
            // greater1Ctx runs 1, 2, 3, 3, ... up to the first flag of 1 and
            // is 0 after it, so the flags are four runs of one model each:
            // the first flag, the second, the rest up to the first 1, and
            // those after it (first in the run's top bit).
            uint32_t greater = 0;
            for (int j = 0; j < num_flags; j++)
                greater = 2 * greater + (abs_level[j] > 1);
            context_model* g1m = m.g1 + 4 * ctx_set;
            const int f = greater ? num_flags - 32 + __builtin_clz(greater) : num_flags;
            bins.run(g1m + 1, f == 0, 1);
            if (num_flags > 1 && f >= 1)
                bins.run(g1m + 2, f == 1, 1);
            if (f >= 2)
                bins.run(g1m + 3, f < num_flags, (f < num_flags ? f : num_flags - 1) - 1);
            if (f < num_flags - 1)
                bins.run(g1m, greater & ((1u << (num_flags - 1 - f)) - 1), num_flags - 1 - f);
            if (f < num_flags) {
                first_g1 = f;
                c1 = 0;
            }
        } else {
            for (int j = 0; j < num_flags; j++) {
                const int g1 = abs_level[j] > 1;
                bins.bin(m.g1 + 4 * ctx_set + c1, g1);
                c1 = greater1_ctx_next(c1, g1);
                if (g1 && first_g1 < 0)
                    first_g1 = j;
            }
        }
        if (first_g1 >= 0)
            bins.bin(m.g2 + ctx_set, abs_level[first_g1] > 2);

        // With sign data hiding the sign of the lowest scan position is left to
        // the parity of the group's sum of levels, which the quantiser set.
        if (sign_hidden(b.hiding, last, first))
            bins.bypass(signs >> 1, num_nz - 1);
        else
            bins.bypass(signs, num_nz);

        if (first_g1 >= 0 || num_nz > 8) {
            int rice = 0;
            int before_g2 = 1;   // the level carrying coeff_abs_level_greater2_flag is still ahead
            for (int j = 0; j < num_nz; j++) {
                const int a = abs_level[j];
                const int base = j < 8 ? 2 + before_g2 : 1;
                if (a >= base) {
                    abs_level_remaining_bins(bins, (uint32_t)(a - base), rice);
                    rice = rice_next(rice, a);
                }
                if (a >= 2)
                    before_g2 = 0;
            }
        }
    }
    out = bins;
}

} // namespace

void group_sig_contexts(uint8_t* ctx, int pattern, int i, int kind, int log2n, int luma)
{
    // The tables are in the kind's scan order, read through its 4x4 scan
    // once at compile time.
    if (log2n == 2) {
        memcpy(ctx, scan_sig.block4[kind], 16);
        return;
    }
    int offset;
    if (luma)
        offset = (i > 0 ? 3 : 0) + (log2n == 3 ? (kind == SCAN_DIAGONAL ? 9 : 15) : 21);
    else
        offset = log2n == 3 ? 9 : 12;
    // No ctxInc exceeds 2 + 24: the 16 sums fit bytes, added as two words.
    uint64_t half[2];
    memcpy(half, scan_sig.group[kind][pattern], 16);
    const uint64_t add = 0x0101010101010101ull * (uint64_t)offset;
    half[0] += add;
    half[1] += add;
    memcpy(ctx, half, 16);
    if (i == 0)
        ctx[0] = 0;   // the DC coefficient has a context of its own
}

void last_prefix_contexts(int log2_size, int component, int* offset, int* shift)
{
    if (component == 0) {
        *offset = 3 * (log2_size - 2) + ((log2_size - 1) >> 2);
        *shift = (log2_size + 1) >> 2;
    } else {
        *offset = CHROMA_LAST;
        *shift = log2_size - 2;
    }
}

residual_models residual_models_of(const entropy_enc* e, int luma)
{
    const ctx_set* s = e->ctx_sets;
    return {s[CTX_CODED_SUB_BLOCK_FLAG].models + (luma ? 0 : CHROMA_CSBF),
            s[CTX_SIG_COEFF_FLAG].models + (luma ? 0 : CHROMA_SIG),
            s[CTX_COEFF_ABS_LEVEL_GREATER1_FLAG].models + (luma ? 0 : CHROMA_GREATER1),
            s[CTX_COEFF_ABS_LEVEL_GREATER2_FLAG].models + (luma ? 0 : CHROMA_GREATER2),
            s[CTX_LAST_SIG_COEFF_X_PREFIX].models,
            s[CTX_LAST_SIG_COEFF_Y_PREFIX].models,
            s[CTX_TRANSFORM_SKIP_FLAG].models + (luma ? 0 : 1)};
}

residual_models copy_residual_models(const entropy_enc* e, int luma, residual_model_copy* c)
{
    // The component's models keep their places relative to the start of the
    // span.
    const residual_models src = residual_models_of(e, luma);
    const context_model* first = e->ctx_sets[CTX_CODED_SUB_BLOCK_FLAG].models;
    memcpy(c->span, first, sizeof c->span);
    c->transform_skip = *src.transform_skip;
    context_model* to = c->span;
    return {to + (src.csbf - first), to + (src.sig - first), to + (src.g1 - first), to + (src.g2 - first),
            to + (src.last_x - first), to + (src.last_y - first), &c->transform_skip};
}

void residual_block_scans(residual_block* b, const coding_tables* t)
{
    b->scan = t->coef_scan[b->kind][b->log2n - 1];
    b->scan4 = t->coef_scan[b->kind][1];
    if (b->log2n <= 3)
        b->group_scan = group_scan_2x2[b->kind];
    else if (b->log2n == 4)
        b->group_scan = t->coef_scan[b->kind][1];
    else
        b->group_scan = diag_scan_8x8;
}

void code_residual_block(entropy_enc* e, const residual_models& m, const residual_block& b)
{
    if (entropy_prices_bins(e)) {
        cabac_state* s = e->coder;
        int32_t bins;
        s->frac_bits += price_residual_block(m, b, &bins);
        s->bin_count += bins * s->bin_count_step;
    } else if (entropy_codes_bins(e)) {
        cabac_state* s = e->coder;
        coder_bins bins{s, e->out, {s->low, s->range, s->bits_left}, 0};
        residual_walk(bins, m, b);
        coder_regs_settle(bins.r, s, e->out);
        s->low = (uint32_t)bins.r.low;
        s->range = bins.r.range;
        s->bits_left = bins.r.bits_left;
        s->bin_count += bins.bins * s->bin_count_step;
    } else {
        slot_bins bins{e};
        residual_walk(bins, m, b);
    }
}

uint32_t price_residual_block(const residual_models& m, const residual_block& b, int32_t* bins)
{
    bin_pricer<true> p;
    residual_walk(p, m, b);
    *bins = p.bins;
    return p.frac_bits;
}

uint32_t price_residual_block_static(const residual_models& m, const residual_block& b)
{
    bin_pricer<false> p;
    residual_walk(p, m, b);
    return p.frac_bits;
}

namespace {

// The fast_rate setting for the block priced now.
int fast_rate_now(const enc_thread_ctx* worker)
{
    if (worker->fast_rate != FAST_RATE_CANDIDATES)
        return worker->fast_rate;
    return worker->rd_candidate_pass && worker->rdoq == RDOQ_CHOSEN ? FAST_RATE_STATIC : FAST_RATE_EXACT;
}

} // namespace

uint32_t residual_rate(const enc_thread_ctx* worker, const int16_t* levels, int log2n, int component, int kind,
                       int transform_skip)
{
    residual_block b;
    b.level = levels;
    b.log2n = log2n;
    b.kind = kind;
    b.component = component;
    b.hiding = worker->pps->sign_data_hiding_enabled_flag;
    b.transform_skip = transform_skip;
    b.group_flag = worker->byte_scratch;
    residual_block_scans(&b, worker->tables);
    const int fast_rate = fast_rate_now(worker);
    if (fast_rate == FAST_RATE_STATIC)
        return price_residual_block_static(residual_models_of(worker->cabac_coder, component == 0), b);
    if (fast_rate == FAST_RATE_COUNTS)
        return fast_residual_bits(residual_models_of(worker->cabac_coder, component == 0), b);
    residual_model_copy mc;
    int32_t bins;
    return price_residual_block(copy_residual_models(worker->cabac_coder, component == 0, &mc), b, &bins);
}

void price_last_prefixes(const residual_models& m, int log2n, int component, int scan_kind, last_pos_prices* p)
{
    int offset, shift;
    last_prefix_contexts(log2n, component, &offset, &shift);
    const int max_prefix = last_group_idx[(1 << log2n) - 1];
    const context_model* models[2] = {m.last_x, m.last_y};
    for (int c = 0; c < 2; c++) {
        // The truncated unary code of code_last_prefix: value ones, then a
        // zero below the largest value.
        uint32_t ones = 0;
        for (int v = 0; v <= max_prefix; v++) {
            const uint32_t state = models[c][offset + (v >> shift)].state;
            p->prefix[c][v] = ones + (v < max_prefix ? bin_cost[state] : 0);
            ones += bin_cost[state ^ 1];
        }
    }
    p->transposed = scan_kind == SCAN_VERTICAL;
}

void price_last_prefixes_memo(last_prefix_memo* memo, const residual_models& m, int log2n, int component,
                              int scan_kind, last_pos_prices* p)
{
    static_assert(sizeof(context_model) == 1, "the states are compared as bytes");
    last_prefix_memo::entry& e = memo->slot[component != 0][log2n - 2];
    const context_model* x = m.last_x + (component != 0 ? CHROMA_LAST : 0);
    const context_model* y = m.last_y + (component != 0 ? CHROMA_LAST : 0);
    if (!e.valid || memcmp(e.states[0], x, LAST_PREFIX_MODELS) != 0 ||
        memcmp(e.states[1], y, LAST_PREFIX_MODELS) != 0) {
        price_last_prefixes(m, log2n, component, scan_kind, p);
        memcpy(e.states[0], x, LAST_PREFIX_MODELS);
        memcpy(e.states[1], y, LAST_PREFIX_MODELS);
        memcpy(e.prefix, p->prefix, sizeof e.prefix);
        e.valid = 1;
        return;
    }
    memcpy(p->prefix, e.prefix, sizeof e.prefix);
    p->transposed = scan_kind == SCAN_VERTICAL;
}

void code_coeff_abs_level_remaining(entropy_enc* e, uint32_t value, int rice)
{
    slot_bins bins{e};
    abs_level_remaining_bins(bins, value, rice);
}

void code_last_pos(entropy_enc* e, int x, int y, int width, int height, int log2_width, int log2_height,
                   int component, int scan_kind)
{
    slot_bins bins{e};
    code_last_pos_with(bins, residual_models_of(e, component == 0), x, y, width, height, log2_width, log2_height,
                       component, scan_kind);
}

void code_residual(enc_thread_ctx* worker, entropy_enc* e, const ctu_info* ctu, const cu_partition_info* t,
                   int component, int a)
{
    const int luma = component == 0;
    // 4:2:0 chroma is never split below 4x4: a 4x4 luma block carries the
    // chroma block of its 8x8 parent.
    if (!luma && t->size_chroma < 3)
        t = t->parent;
    const int log2n = (luma ? worker->max_cu_size_log2 : worker->max_cu_size_log2_chroma) - t->depth;
    const int abs_index = t->abs_index;

    int mode, luma_mode = 0;
    if (luma) {
        mode = ctu->luma_mode[abs_index];
    } else {
        mode = ctu->chroma_mode[abs_index];
        // The derived chroma mode follows the CU's first prediction block.
        int units = worker->num_4x4_in_ctu >> (2 * ctu->pred_depth[abs_index]);
        if (units < 1)
            units = 1;
        luma_mode = ctu->luma_mode[abs_index & ~(units - 1)];
    }
    residual_block b;
    b.level = wnd_ptr16(ctu->quant_wnds, component, 0, 0) + (luma ? 16 : 4) * abs_index + a * worker->ctu_width[component];
    b.log2n = log2n;
    b.kind = get_scan_index(ctu->analysis_done == 1, luma, 1 << log2n, mode, luma_mode);
    b.component = component;
    b.hiding = worker->pps->sign_data_hiding_enabled_flag;
    // transform_skip_flag is coded for every 4x4 block when the PPS allows it.
    const uint8_t* cbf = luma ? ctu->cbf_y : component == 1 ? ctu->cbf_u : ctu->cbf_v;
    b.transform_skip = worker->pps->transform_skip_enabled_flag && log2n == 2 ? (cbf[abs_index] & CBF_TRANSFORM_SKIP) != 0
                                                                              : -1;
    b.group_flag = worker->byte_scratch;
    // The rdoq_rate setting: levels RDOQ left here are priced with the rate
    // its search found for them.
    if (luma && t->rdoq_bits >= 0 && t->rdoq_levels == b.level && b.transform_skip < 0 && entropy_prices_bins(e)) {
        e->coder->frac_bits += (uint32_t)t->rdoq_bits;
        return;
    }
    residual_block_scans(&b, worker->tables);
    const int fast_rate = fast_rate_now(worker);
    // Levels whose exact walk from these very states was done already (the
    // estimate's only luma block, priced by RDOQ from the coder's contexts).
    if (luma && e->known.rate >= 0 && e->known.levels == b.level && e->known.kind == b.kind && b.transform_skip < 0 &&
        fast_rate == FAST_RATE_EXACT && entropy_prices_bins(e)) {
        e->coder->frac_bits += (uint32_t)e->known.rate;
        e->known.rate = -1;
        return;
    }
    // With the fast_rate setting the decisions' rates (the estimator's) are
    // cheaper ones; the coder codes every bin. The estimator's residual
    // models are the coder's as the rate estimate began (the syntax before
    // the residual uses other sets), so the static pricing reads the coder's.
    if (fast_rate != FAST_RATE_EXACT && entropy_prices_bins(e)) {
        if (fast_rate == FAST_RATE_STATIC)
            e->coder->frac_bits += price_residual_block_static(residual_models_of(e, luma), b);
        else
            e->coder->frac_bits += fast_residual_bits(residual_models_of(e, luma), b);
    } else {
        code_residual_block(e, residual_models_of(e, luma), b);
    }
}

namespace {

// What the fast estimate counts in a block; the counts it weighs first.
// Each in 1/32768 bit: the counts priced at the mean cost of their models'
// current states (what the block's contexts would charge if they did not
// move), or as whole bits where the bins are bypass coded.
enum fast_rate_feature : int {
    FAST_SIG_ONE = 0,       // significant levels, at sig_coeff_flag = 1
    FAST_SIG_ZERO = 1,      // zero positions of the coded groups up to the last level, at 0
    FAST_EQUAL1 = 2,        // levels of 1, at coeff_abs_level_greater1_flag = 0
    FAST_GREATER1 = 3,      // levels above 1, at greater1 = 1
    FAST_GREATER2 = 4,      // levels above 2, one bit each
    FAST_REMAINDER = 5,     // bins of the levels above 2 as remainders with Rice parameter 0
    FAST_LAST_PREFIX = 6,   // the two last-position prefixes at their models' states
    FAST_GROUP_FLAG = 7,    // coded_sub_block_flags coded, at the mean of both values
    FAST_ONE = 8,           // the block itself, one bit
    FAST_FEATURES = 9,
    FAST_BYPASS = 9,        // signs and last-position suffixes, in whole bits
    FAST_COUNTS = 10
};

// Mean costs of a 0 and a 1 over count (1 .. 16) models from first.
struct mean_costs {
    uint32_t zero, one;
};
mean_costs mean_cost(const context_model* first, int count)
{
    // 65536 / count, rounded up: the products stay within a part in 20 000
    // of the quotients.
    static const uint32_t reciprocal[17] = {0,    65536, 32768, 21846, 16384, 13108, 10923, 9363, 8192,
                                            7282, 6554,  5958,  5462,  5042,  4682,  4370,  4096};
    uint32_t zero = 0, one = 0;
    for (int i = 0; i < count; i++) {
        zero += bin_cost[first[i].state];
        one += bin_cost[first[i].state ^ 1u];
    }
    return {(uint32_t)(((uint64_t)zero * reciprocal[count]) >> 16), (uint32_t)(((uint64_t)one * reciprocal[count]) >> 16)};
}

// Fills f with the features of a block with at least one level; returns
// false for a block without any.
bool fast_rate_features(const residual_models& m, const residual_block& b, int64_t f[FAST_COUNTS])
{
    const int log2n = b.log2n;
    const int n = 1 << log2n;
    const int16_t* level = b.level;
    const int groups_log2 = log2n - 2;
    const int groups_side = 1 << groups_log2;
    const int num_groups = 1 << (2 * groups_log2);
    const uint8_t* group_flag = b.group_flag;
    const int last_group = mark_groups(b);
    if (last_group < 0)
        return false;
    int last_k = 16 * last_group + 15;
    while (level[b.scan[last_k]] == 0)
        last_k--;
    int coded_groups = 0;
    for (int i = 0; i <= last_group; i++)
        coded_groups += group_flag[b.group_scan[i]] | (i == 0);

    // The counts over the groups holding levels, four rows of four each.
    int nnz = 0, gt1 = 0, gt2 = 0, remainder = 0;
    for (int g = 0; g < num_groups; g++) {
        if (!group_flag[g])
            continue;
        const int16_t* rows = level + 4 * (g >> groups_log2) * n + 4 * (g & (groups_side - 1));
        const int gt2_before = gt2;
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++) {
                const int v = rows[r * n + c];
                const int a = v < 0 ? -v : v;
                nnz += a != 0;
                gt1 += a > 1;
                gt2 += a > 2;
            }
        if (gt2 == gt2_before)
            continue;
        for (int r = 0; r < 4; r++)
            for (int c = 0; c < 4; c++) {
                const int v = rows[r * n + c];
                const int a = v < 0 ? -v : v;
                if (a <= 2)
                    continue;
                // coeff_abs_level_remaining of a - 3 with Rice parameter 0.
                uint32_t rest = (uint32_t)(a - 3);
                if (rest < 3) {
                    remainder += (int)rest + 1;
                    continue;
                }
                rest -= 3;
                int len = 0;
                while (rest >= (1u << len)) {
                    rest -= 1u << len;
                    len++;
                }
                remainder += 2 * len + 4;
            }
    }

    const uint32_t last_pos = b.scan[last_k];
    int x = (int)(last_pos & (uint32_t)(n - 1)), y = (int)(last_pos >> log2n);
    if (b.kind == SCAN_VERTICAL) {
        const int t = x;
        x = y;
        y = t;
    }
    const int max_prefix = last_group_idx[n - 1];
    const int px = last_group_idx[x], py = last_group_idx[y];
    int offset, shift;
    last_prefix_contexts(log2n, b.component, &offset, &shift);
    uint32_t last_prefix = 0;
    for (int c = 0; c < 2; c++) {
        const context_model* models = c ? m.last_y : m.last_x;
        const int value = c ? py : px;
        for (int i = 0; i < value; i++)
            last_prefix += bin_cost[models[offset + (i >> shift)].state ^ 1u];
        if (value < max_prefix)
            last_prefix += bin_cost[models[offset + (value >> shift)].state];
    }
    // The sig_coeff_flag models of the block's size (the DC one aside).
    const int luma = b.component == 0;
    int sig_first, sig_count;
    if (log2n == 2) {
        sig_first = 1;
        sig_count = 8;
    } else if (luma) {
        sig_first = log2n == 3 ? (b.kind == SCAN_DIAGONAL ? 9 : 15) : 21;
        sig_count = 6;
    } else {
        sig_first = log2n == 3 ? 9 : 12;
        sig_count = 3;
    }
    const int g1_count = luma ? 16 : 8;
    const int groups_coded = last_group > 1 ? last_group - 1 : 0;
    const mean_costs sig = mean_cost(m.sig + sig_first, sig_count);
    const mean_costs g1 = mean_cost(m.g1, g1_count);
    f[FAST_SIG_ONE] = (int64_t)nnz * sig.one;
    f[FAST_SIG_ZERO] = (int64_t)(16 * (coded_groups - 1) + (last_k & 15) + 1 - nnz) * sig.zero;
    f[FAST_EQUAL1] = (int64_t)(nnz - gt1) * g1.zero;
    f[FAST_GREATER1] = (int64_t)gt1 * g1.one;
    f[FAST_GREATER2] = (int64_t)gt2 << 15;
    f[FAST_REMAINDER] = (int64_t)remainder << 15;
    f[FAST_LAST_PREFIX] = last_prefix;
    if (groups_coded) {
        const mean_costs csbf = mean_cost(m.csbf, 2);
        f[FAST_GROUP_FLAG] = (int64_t)groups_coded * ((csbf.zero + csbf.one) / 2);
    } else {
        f[FAST_GROUP_FLAG] = 0;
    }
    f[FAST_ONE] = 32768;
    f[FAST_BYPASS] = nnz + last_suffix_length(px) + last_suffix_length(py) + (b.transform_skip >= 0);
    return true;
}

// Weights (1/4096) of the features by chroma and log2 size - 2: the
// least-squares fit, weighted to relative error and held a little towards 1,
// of the estimator's bits of 600 000 blocks the decisions priced (every
// second one of the runs of -preset medium at QP 22, 32 and 37 over two
// pictures each of the film, street and photograph clips of the development
// media); mean error 6.5 to 9.6 %, 90 % of the blocks within 14 to 19 %.
// The fit is over all features at once, so a weight is no cost of its own
// where features move together; chroma blocks of 32x32 (never coded in
// 4:2:0 below a 64x64 CTU) take luma's.
const int32_t fast_rate_weights[2][4][FAST_FEATURES] = {
    {{1047, 4276, 3171, 5053, 4304, 2174, 4658, 4096, -2435},
     {1299, 2888, 4785, 4917, 4024, 2145, 4732, 2937, -4361},
     {1612, 2811, 5272, 4935, 3248, 1877, 4545, 767, -4386},
     {2376, 2772, 4808, 4520, 2140, 1725, 4095, 896, -3876}},
    {{502, 4705, 2017, 6415, 4371, 2466, 4916, 4096, -2060},
     {559, 2733, 3028, 7204, 4181, 2077, 4791, 117, -2545},
     {987, 2592, 2736, 7074, 2835, 2692, 4665, 487, -2872},
     {2376, 2772, 4808, 4520, 2140, 1725, 4095, 896, -3876}},
};

} // namespace

uint32_t fast_residual_bits(const residual_models& m, const residual_block& b)
{
    int64_t f[FAST_COUNTS];
    if (!fast_rate_features(m, b, f))
        return 0;
    const int32_t* w = fast_rate_weights[b.component != 0][b.log2n - 2];
    int64_t r = 0;
    for (int i = 0; i < FAST_FEATURES; i++)
        r += w[i] * f[i];
    r = (r >> 12) + (f[FAST_BYPASS] << 15);
    return r > 0 ? (uint32_t)r : 0;
}

}  // namespace nuvex
