#include "transform/rdoq.h"

#include <cstring>

#include "bitstream/parameter_sets.h"
#include "encoder/worker.h"
#include "entropy/cabac.h"
#include "entropy/contexts.h"
#include "entropy/residual_coding.h"
#include "transform/quant.h"
#include "transform/tables.h"

namespace {

constexpr int MAX_COEFFS = 32 * 32;
constexpr double FRAC_BITS = 32768.0;

// The models of one component's residual syntax in the coder's contexts.
struct residual_models {
    const context_model* csbf;
    const context_model* sig;
    const context_model* g1;
    const context_model* g2;
    const context_model* last_x;
    const context_model* last_y;
};

residual_models models_of(const entropy_enc* e, int luma)
{
    return {e->ctx_sets[CTX_CODED_SUB_BLOCK_FLAG].models + (luma ? 0 : CHROMA_CSBF),
            e->ctx_sets[CTX_SIG_COEFF_FLAG].models + (luma ? 0 : CHROMA_SIG),
            e->ctx_sets[CTX_COEFF_ABS_LEVEL_GREATER1_FLAG].models + (luma ? 0 : CHROMA_GREATER1),
            e->ctx_sets[CTX_COEFF_ABS_LEVEL_GREATER2_FLAG].models + (luma ? 0 : CHROMA_GREATER2),
            e->ctx_sets[CTX_LAST_SIG_COEFF_X_PREFIX].models,
            e->ctx_sets[CTX_LAST_SIG_COEFF_Y_PREFIX].models};
}

// Cost of a bin; with Adapt the model then moves on as the estimator's does
// (the models are then a private copy).
template <bool Adapt>
inline uint32_t bin_rate(const context_model* m, int bin)
{
    const uint32_t c = bin_cost[m->state ^ bin];
    if (Adapt) {
        context_model* mm = const_cast<context_model*>(m);
        mm->state = bin == (m->state & 1) ? next_state_mps[m->state] : next_state_lps[m->state];
    }
    return c;
}

// coeff_abs_level_remaining in 1/32768 bit.
uint32_t remaining_rate(uint32_t value, int rice)
{
    if (value < (3u << rice))
        return ((value >> rice) + 1 + (uint32_t)rice) << 15;
    value -= 3u << rice;
    int len = rice;
    while (value >= (1u << len)) {
        value -= 1u << len;
        len++;
    }
    return (uint32_t)(len - rice + 4 + len) << 15;
}

// What the residual coder tracks through one coefficient group while it
// codes the levels from the group's last significant position down.
struct group_state {
    int c1;          // greater1Ctx
    int ctx_set;
    int coded;       // significant levels so far
    int g2_taken;    // a level >= 2 among the first eight took the greater2 flag
    int rice;
};

// Rate of a non-zero level (flags, remainder and sign) after the levels of
// st, in 1/32768 bit; sig_coeff_flag is priced by the caller.
template <bool Adapt>
uint32_t level_rate(const residual_models& m, const group_state& st, int level)
{
    uint32_t r = 32768;   // the sign
    if (st.coded < 8) {
        r += bin_rate<Adapt>(m.g1 + 4 * st.ctx_set + st.c1, level > 1);
        if (level > 1) {
            if (!st.g2_taken) {
                r += bin_rate<Adapt>(m.g2 + st.ctx_set, level > 2);
                if (level > 2)
                    r += remaining_rate((uint32_t)(level - 3), st.rice);
            } else {
                r += remaining_rate((uint32_t)(level - 2), st.rice);
            }
        }
    } else {
        r += remaining_rate((uint32_t)(level - 1), st.rice);
    }
    return r;
}

void step_state(group_state* st, int level)
{
    const int base = st->coded < 8 ? 2 + !st->g2_taken : 1;
    if (st->coded < 8) {
        if (level > 1)
            st->c1 = 0;
        else if (st->c1 > 0 && st->c1 < 3)
            st->c1++;
        if (level > 1)
            st->g2_taken = 1;
    }
    if (level >= base && level > (3 << st->rice) && st->rice < 4)
        st->rice++;
    st->coded++;
}

template <bool Adapt>
uint32_t last_prefix_rate(const context_model* models, int value, int max_value, int offset, int shift)
{
    uint32_t r = 0;
    for (int i = 0; i < value; i++)
        r += bin_rate<Adapt>(models + offset + (i >> shift), 1);
    if (value < max_value)
        r += bin_rate<Adapt>(models + offset + (value >> shift), 0);
    return r;
}

template <bool Adapt>
uint32_t last_pos_rate(const residual_models& m, int x, int y, int log2n, int component, int scan_kind)
{
    if (scan_kind == SCAN_VERTICAL) {
        const int t = x;
        x = y;
        y = t;
    }
    int offset, shift;
    last_prefix_contexts(log2n, component, &offset, &shift);
    const int max_prefix = last_group_idx[(1 << log2n) - 1];
    const int px = last_group_idx[x], py = last_group_idx[y];
    uint32_t r = last_prefix_rate<Adapt>(m.last_x, px, max_prefix, offset, shift);
    r += last_prefix_rate<Adapt>(m.last_y, py, max_prefix, offset, shift);
    if (px > 3)
        r += (uint32_t)((px - 2) >> 1) << 15;
    if (py > 3)
        r += (uint32_t)((py - 2) >> 1) << 15;
    return r;
}

int list_index(int size_index, int component)
{
    return size_index == 3 ? 0 : component;   // intra blocks only
}

// A private copy of one component's residual models, for pricing a whole
// block with the models adapting bin by bin as the estimator's do.
struct model_copy {
    context_model csbf[2], sig[27], g1[16], g2[4], last_x[18], last_y[18];
};

residual_models copy_models(const entropy_enc* e, int luma, model_copy* c)
{
    // The component's own models: luma's or chroma's part of each set; the
    // last-position sets are copied whole (they are addressed from their
    // start).
    const residual_models src = models_of(e, luma);
    memcpy(c->csbf, src.csbf, sizeof c->csbf);
    memcpy(c->sig, src.sig, sizeof(context_model) * (luma ? 27 : 15));
    memcpy(c->g1, src.g1, sizeof(context_model) * (luma ? 16 : 8));
    memcpy(c->g2, src.g2, sizeof(context_model) * (luma ? 4 : 2));
    memcpy(c->last_x, src.last_x, sizeof c->last_x);
    memcpy(c->last_y, src.last_y, sizeof c->last_y);
    return {c->csbf, c->sig, c->g1, c->g2, c->last_x, c->last_y};
}

// What one block needs to price a set of levels.
struct block_coding {
    residual_models m;
    const uint32_t* scan;
    int count;   // scan positions that may hold a level; the rest are 0
    int n, log2n, component, scan_kind, luma, hiding;
};

// Bits (1/32768) of residual_coding() for the levels lv (absolute, scan
// order) with the signs' count as the residual coder writes them, from the
// same static context states as the search.
uint32_t block_rate(const block_coding& b, const int* lv, uint8_t* group_flag)
{
    const int groups_side = b.n >> 2;
    int last = b.count - 1;
    while (last >= 0 && lv[last] == 0)
        last--;
    if (last < 0)
        return 0;
    const uint32_t last_pos = b.scan[last];
    uint32_t r = last_pos_rate<true>(b.m, (int)(last_pos & (uint32_t)(b.n - 1)), (int)(last_pos >> b.log2n), b.log2n,
                               b.component, b.scan_kind);
    const int last_group = last >> 4;
    memset(group_flag, 0, 64);
    for (int g = 0; g <= last_group; g++) {
        const uint32_t p = b.scan[16 * g];
        int any = 0;
        for (int k = 16 * g; k < 16 * g + 16; k++)
            any |= lv[k];
        group_flag[((p >> b.log2n) >> 2) * groups_side + ((p & (uint32_t)(b.n - 1)) >> 2)] = (uint8_t)(any != 0);
    }
    int carried_c1 = 1;
    for (int g = last_group; g >= 0; g--) {
        const uint32_t p = b.scan[16 * g];
        const int gx = (int)(p & (uint32_t)(b.n - 1)) >> 2, gy = (int)(p >> b.log2n) >> 2;
        const int graster = gy * groups_side + gx;
        const int right = gx < groups_side - 1 ? group_flag[graster + 1] : 0;
        const int below = gy < groups_side - 1 ? group_flag[graster + groups_side] : 0;
        if (g != last_group && g != 0) {
            r += bin_rate<true>(b.m.csbf + (right | below), group_flag[graster]);
            if (!group_flag[graster])
                continue;
        }
        group_state st = {1, ((b.luma && g > 0) ? 2 : 0) + (carried_c1 == 0), 0, 0, 0};
        int first = -1, top = -1;
        const int start = g == last_group ? last - 1 : 16 * g + 15;
        if (g == last_group) {
            r += level_rate<true>(b.m, st, lv[last]);
            step_state(&st, lv[last]);
            first = top = last;
        }
        for (int k = start; k >= 16 * g; k--) {
            const uint32_t pos = b.scan[k];
            if (k != 16 * g || g == 0 || g == last_group || st.coded != 0)
                r += bin_rate<true>(b.m.sig + sig_ctx(right + 2 * below, b.scan_kind, (int)(pos & (uint32_t)(b.n - 1)),
                                                 (int)(pos >> b.log2n), b.log2n, b.component),
                              lv[k] != 0);
            if (lv[k]) {
                r += level_rate<true>(b.m, st, lv[k]);
                step_state(&st, lv[k]);
                if (top < 0)
                    top = k;
                first = k;
            }
        }
        if (b.hiding && top - first > 3)
            r -= 32768;   // the first level's sign is hidden
        carried_c1 = st.c1;
    }
    return r;
}

// The scaling process of the decoder for one level (as dequantize does it),
// so that the distortion is the one the reconstruction will have.
struct dequantiser {
    int shift;   // bdShift less qP / 6; negative: a left shift
    int32_t value(int level, int32_t scale) const
    {
        const int32_t v = shift > 0 ? (level * scale + (1 << (shift - 1))) >> shift : (level * scale) << -shift;
        return v > 32767 ? 32767 : v;
    }
};

// Per-block working values, in scan order.
struct rdoq_work {
    double cost_level[MAX_COEFFS];   // D + lambda R of the chosen level, sig_coeff_flag included
    double cost_sig1[MAX_COEFFS];    // lambda R of sig_coeff_flag = 1 (non-zero levels)
    double dist_zero[MAX_COEFFS];    // D of level 0
    int level[MAX_COEFFS];
    int rounded[MAX_COEFFS];         // the specified quantiser's levels, the fallback
    int tmp[MAX_COEFFS];
    int16_t alt[MAX_COEFFS];         // raster order: the fallback's signed levels
    uint8_t nonzero[MAX_COEFFS];     // raster order: the level rounded to nearest is not 0
    double group_cost[MAX_COEFFS / 16];
    double group_zero[MAX_COEFFS / 16];
    uint8_t group_flag[64];          // by group raster index
};

// What pricing a whole candidate set of levels needs.
struct candidate_pricing {
    enc_thread_ctx* worker;
    const int16_t* coeffs;
    const int32_t* q;
    const int32_t* dq;
    dequantiser dequant;
    const uint32_t* scan;
    int last_k, n, log2n, component, scan_kind, qbits;
    double err_scale, lambda_unit;
};

// Signed levels of the absolute ones lv (scan order, up to last_k) in raster
// order into out (all zero before); returns the sum of absolute levels.
int place_levels(const candidate_pricing& cp, const int* lv, int16_t* out)
{
    int sum = 0;
    for (int k = 0; k <= cp.last_k; k++) {
        const uint32_t pos = cp.scan[k];
        out[pos] = (int16_t)(cp.coeffs[pos] < 0 ? -lv[k] : lv[k]);
        sum += lv[k];
    }
    return sum;
}

// Hides the signs of levels (raster) where the PPS says so, with remainders
// against these levels (a level kept below its rounding has a large positive
// remainder, so raising it is cheap), then returns D + lambda R of the set.
double price_levels(const candidate_pricing& cp, int16_t* levels, int sum, int* abs_scan, uint8_t* group_flag)
{
    const int hiding = cp.worker->pps->sign_data_hiding_enabled_flag != 0;
    if (hiding && sum > 1) {
        // Sign hiding reads remainders only in the groups up to the last one.
        int16_t* rem = (int16_t*)cp.worker->quant_scratch;
        for (int k = 0; k < 16 * (cp.last_k / 16 + 1); k++) {
            const uint32_t i = cp.scan[k];
            const int32_t a = cp.coeffs[i] < 0 ? -cp.coeffs[i] : cp.coeffs[i];
            const int32_t l = levels[i] < 0 ? -levels[i] : levels[i];
            const int64_t r = ((int64_t)a * cp.q[i] - ((int64_t)l << cp.qbits)) >> (cp.qbits - 8);
            rem[i] = (int16_t)(r < -32768 ? -32768 : r > 32767 ? 32767 : r);
        }
        sign_data_hiding(levels, cp.coeffs, cp.scan, rem, cp.n, cp.n);
    }
    double d = 0;
    for (int k = 0; k <= cp.last_k; k++) {
        const uint32_t pos = cp.scan[k];
        const int a = cp.coeffs[pos] < 0 ? -cp.coeffs[pos] : cp.coeffs[pos];
        abs_scan[k] = levels[pos] < 0 ? -levels[pos] : levels[pos];
        const double e = a - cp.dequant.value(abs_scan[k], cp.dq[pos]);
        d += e * e;
    }
    model_copy mc;
    const block_coding bc = {copy_models(cp.worker->cabac_coder, cp.component == 0, &mc), cp.scan, cp.last_k + 1,
                             cp.n, cp.log2n, cp.component, cp.scan_kind, cp.component == 0, hiding};
    return d * cp.err_scale + cp.lambda_unit * block_rate(bc, abs_scan, group_flag);
}

} // namespace

bool use_rdoq(const enc_thread_ctx* worker)
{
    return worker->rdoq == RDOQ_ON || (worker->rdoq == RDOQ_CHOSEN && !worker->rd_candidate_pass);
}

void quantize_rdoq(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* coeffs, int16_t* levels,
                   int scan_kind, int depth, int component, int* sum_levels, int n, double lambda)
{
    const coding_tables* t = worker->tables;
    const int luma = component == 0;
    const int log2n = worker->max_cu_size_log2 - depth - (luma ? 0 : 1);
    const int size_index = log2n - 2;
    const int32_t* q = t->quant_coef[size_index][list_index(size_index, component)][ctu->qp_mod6];
    const int32_t* dq = t->dequant_coef[size_index][list_index(size_index, component)][ctu->qp_mod6];
    const uint32_t* scan = t->coef_scan[scan_kind][log2n - 1];
    const int transform_shift = 15 - worker->bit_depth - log2n;
    const int qbits = 14 + ctu->qp_div6 + transform_shift;
    // A squared coefficient error times err_scale is a squared sample error
    // (the transforms scale by 2^transform_shift).
    const dequantiser dequant = {10 - transform_shift - ctu->qp_div6};
    const double err_scale = 1.0 / (double)(1 << (2 * transform_shift));
    const double lambda_unit = lambda / FRAC_BITS;
    const residual_models m = models_of(worker->cabac_coder, luma);
    const int nn = n * n;
    const int groups_side = n >> 2;

    static thread_local rdoq_work w;
    memset(levels, 0, sizeof(int16_t) * (size_t)nn);

    // The levels rounded to nearest bound the search; the last of them is
    // where the block's last position can start. Most coefficients round to
    // zero: one pass in raster order marks the others (a * q < 2^30, so
    // 32-bit products do).
    uint8_t* nonzero = w.nonzero;
    const int32_t half = 1 << (qbits - 1);
    for (int i = 0; i < nn; i++) {
        const int32_t a = coeffs[i] < 0 ? -coeffs[i] : coeffs[i];
        nonzero[i] = a * q[i] >= half;
    }
    int last_k = nn - 1;
    while (last_k >= 0 && !nonzero[scan[last_k]])
        last_k--;
    int sum = 0;
    if (last_k >= 0) {
        memset(w.group_flag, 0, sizeof(w.group_flag));
        const int last_group = last_k >> 4;
        int carried_c1 = 1;
        for (int g = last_group; g >= 0; g--) {
            const uint32_t first_pos = scan[16 * g];
            const int gx = (int)(first_pos & (uint32_t)(n - 1)) >> 2, gy = (int)(first_pos >> log2n) >> 2;
            const int graster = gy * groups_side + gx;
            const int right = gx < groups_side - 1 ? w.group_flag[graster + 1] : 0;
            const int below = gy < groups_side - 1 ? w.group_flag[graster + groups_side] : 0;
            const int pattern = right + 2 * below;
            group_state st = {1, ((luma && g > 0) ? 2 : 0) + (carried_c1 == 0), 0, 0, 0};
            double coded = 0, zero = 0;
            int any = 0;
            const int top = g == last_group ? last_k : 16 * g + 15;
            for (int k = 16 * g + 15; k > top; k--) {
                w.level[k] = 0;
                w.cost_level[k] = w.dist_zero[k] = 0;
            }
            for (int k = top; k >= 16 * g; k--) {
                const uint32_t pos = scan[k];
                const int64_t a = coeffs[pos] < 0 ? -coeffs[pos] : coeffs[pos];
                const int64_t scaled = a * q[pos];
                const int rounded = (int)((scaled + (1ll << (qbits - 1))) >> qbits);
                const int x = (int)(pos & (uint32_t)(n - 1)), y = (int)(pos >> log2n);
                const context_model* sig = m.sig + sig_ctx(pattern, scan_kind, x, y, log2n, component);
                const double d0 = (double)(a * a) * err_scale;
                w.dist_zero[k] = d0;
                double best = d0 + lambda_unit * bin_rate<false>(sig, 0);
                int best_level = 0;
                for (int l = rounded; l >= 1 && l >= rounded - 1; l--) {
                    const double e = (double)(a - dequant.value(l, dq[pos]));
                    const double rate = bin_rate<false>(sig, 1) + level_rate<false>(m, st, l);
                    const double cost = e * e * err_scale + lambda_unit * rate;
                    if (cost < best) {
                        best = cost;
                        best_level = l;
                    }
                }
                w.level[k] = best_level;
                w.cost_level[k] = best;
                w.cost_sig1[k] = lambda_unit * bin_rate<false>(sig, 1);
                if (best_level)
                    step_state(&st, best_level);
                any |= best_level != 0;
                coded += best;
                zero += d0;
            }
            w.group_zero[g] = zero;
            // coded_sub_block_flag is inferred for the last group and the DC
            // group; any other group may be dropped whole.
            int keep = any;
            if (g != last_group && g != 0) {
                const context_model* csbf = m.csbf + (right | below);
                const double coded_total = coded + lambda_unit * bin_rate<false>(csbf, 1);
                const double zero_total = zero + lambda_unit * bin_rate<false>(csbf, 0);
                keep = any && coded_total < zero_total;
                w.group_cost[g] = keep ? coded_total : zero_total;
            } else {
                w.group_cost[g] = coded;
            }
            if (!keep)
                for (int k = 16 * g; k < 16 * g + 16; k++)
                    w.level[k] = 0;
            w.group_flag[graster] = (uint8_t)keep;
            if (keep)
                carried_c1 = st.c1;
        }

        // The last position: every non-zero level is tried as the block's
        // last one, the levels after it dropped; or no level at all.
        int best_last = -1;
        for (int k = last_k; k >= 0; k--)
            if (w.level[k]) {
                best_last = k;
                break;
            }
        if (best_last >= 0) {
            double before = 0;   // cost of the groups below g
            for (int g = 0; g < last_group; g++)
                before += w.group_cost[g];
            double after = 0;    // distortion of the groups above g, all dropped
            double best_total = 0;
            for (int g = 0; g <= last_group; g++)
                best_total += w.group_zero[g];
            best_last = -1;
            for (int g = last_group; g >= 0; g--) {
                // Cost of the group's positions below k (coded) and above k
                // (dropped), walked from the top of the group down.
                double below_k = 0;
                for (int k = 16 * g; k < 16 * g + 16; k++)
                    below_k += w.cost_level[k];
                double above_k = 0;
                for (int k = 16 * g + 15; k >= 16 * g; k--) {
                    below_k -= w.cost_level[k];
                    if (w.level[k]) {
                        const uint32_t pos = scan[k];
                        const double total = before + below_k + w.cost_level[k] - w.cost_sig1[k] + above_k + after +
                                             lambda_unit * last_pos_rate<false>(m, (int)(pos & (uint32_t)(n - 1)),
                                                                         (int)(pos >> log2n), log2n, component,
                                                                         scan_kind);
                        if (total < best_total) {
                            best_total = total;
                            best_last = k;
                        }
                    }
                    above_k += w.dist_zero[k];
                }
                after += w.group_zero[g];
                if (g > 0)
                    before -= w.group_cost[g - 1];
            }
        }
        for (int k = best_last + 1; k <= last_k; k++)
            w.level[k] = 0;

        // The search prices each level with the contexts as they stand before
        // the block and in one pass from the end, which misjudges where the
        // contexts move much within the block. Both the search's levels and
        // the specified quantiser's (rounding with 171/512, never above the
        // nearest), each with its signs hidden, are priced again over the
        // whole block with adapting contexts, as the estimator prices them,
        // and the cheaper set is kept: the result is never worse than
        // rounding in D + lambda R, D taken on the dequantised coefficients.
        // Past last_k both are 0.
        const int32_t offset = (worker->cur_slice->slice_type == SLICE_I ? 171 : 85) << (qbits - 9);
        for (int k = 0; k <= last_k; k++) {
            const uint32_t pos = scan[k];
            const int32_t a = coeffs[pos] < 0 ? -coeffs[pos] : coeffs[pos];
            w.rounded[k] = (a * q[pos] + offset) >> qbits;
        }
        const candidate_pricing cp = {worker, coeffs, q, dq, dequant, scan, last_k, n, log2n, component, scan_kind,
                                      qbits, err_scale, lambda_unit};
        int16_t* alt = w.alt;
        memset(alt, 0, sizeof(int16_t) * (size_t)nn);
        sum = place_levels(cp, w.level, levels);
        const int sum_rounded = place_levels(cp, w.rounded, alt);
        if (price_levels(cp, alt, sum_rounded, w.tmp, w.group_flag) <
            price_levels(cp, levels, sum, w.tmp, w.group_flag)) {
            memcpy(levels, alt, sizeof(int16_t) * (size_t)nn);
            sum = sum_rounded;
        }
    }
    *sum_levels = sum;
}
