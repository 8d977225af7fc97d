#include "transform/rdoq.h"

#include <cstring>
#include <new>

#include "bitstream/parameter_sets.h"
#include "encoder/worker.h"
#include "entropy/cabac.h"
#include "entropy/contexts.h"
#include "entropy/residual_coding.h"
#include "kernels/kernel_funcs.h"
#include "transform/quant.h"
#include "transform/tables.h"

namespace nuvex {

namespace {

constexpr int MAX_COEFFS = 32 * 32;
constexpr double FRAC_BITS = 32768.0;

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
// st, in 1/32768 bit, from the states of m as they are; sig_coeff_flag is
// priced by the caller.
uint32_t level_rate(const residual_models& m, const group_state& st, int level)
{
    bin_pricer<false> p;
    p.bypass(0, 1);   // the sign
    if (st.coded < 8) {
        p.bin(m.g1 + 4 * st.ctx_set + st.c1, level > 1);
        if (level > 1) {
            if (!st.g2_taken) {
                p.bin(m.g2 + st.ctx_set, level > 2);
                if (level > 2)
                    abs_level_remaining_bins(p, (uint32_t)(level - 3), st.rice);
            } else {
                abs_level_remaining_bins(p, (uint32_t)(level - 2), st.rice);
            }
        }
    } else {
        abs_level_remaining_bins(p, (uint32_t)(level - 1), st.rice);
    }
    return p.frac_bits;
}

void step_state(group_state* st, int level)
{
    const int base = st->coded < 8 ? 2 + !st->g2_taken : 1;
    if (st->coded < 8) {
        st->c1 = greater1_ctx_next(st->c1, level > 1);
        if (level > 1)
            st->g2_taken = 1;
    }
    if (level >= base)
        st->rice = rice_next(st->rice, level);
    st->coded++;
}

inline uint32_t static_bin_rate(const context_model* m, int bin)
{
    return bin_cost[m->state ^ (uint32_t)bin];
}

int list_index(int size_index, int component)
{
    return size_index == 3 ? 0 : component;   // intra blocks only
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

// What pricing a whole candidate set of levels needs.
struct candidate_pricing {
    enc_thread_ctx* worker;
    const int16_t* coeffs;
    const int32_t* q;
    const int32_t* dq;
    dequantiser dequant;
    const uint32_t* scan;
    residual_block block;   // all but the levels
    int last_k, n, component, qbits;
    double err_scale, lambda_unit;
};

// Signed levels of the absolute ones lv (scan order, 0 past scan position
// last) in raster order into out (all zero before); returns the sum of
// absolute levels.
int place_levels(const candidate_pricing& cp, const int* lv, int last, int16_t* out)
{
    int sum = 0;
    for (int k = 0; k <= last; k++) {
        const uint32_t pos = cp.scan[k];
        // The coefficient's sign without a branch (the signs are random):
        // -1 or 0, and (l ^ -1) + 1 = -l.
        const int negative = cp.coeffs[pos] >> 15;
        out[pos] = (int16_t)((lv[k] ^ negative) - negative);
        sum += lv[k];
    }
    return sum;
}

// What the remainders of one set of levels are taken against.
struct remainder_fill {
    const candidate_pricing* cp;
    const int16_t* levels;
    int16_t* rem;
};

// The remainders (1/256 step, raster) of the 16 positions p against the
// levels, as the rounding quantiser leaves them for its own levels.
void fill_group_remainders(const void* ctx, const uint32_t* p)
{
    const remainder_fill& f = *(const remainder_fill*)ctx;
    const candidate_pricing& cp = *f.cp;
    for (int k = 0; k < 16; k++) {
        const uint32_t i = p[k];
        const int32_t a = cp.coeffs[i] < 0 ? -cp.coeffs[i] : cp.coeffs[i];
        const int32_t l = f.levels[i] < 0 ? -f.levels[i] : f.levels[i];
        const int64_t r = ((int64_t)a * cp.q[i] - ((int64_t)l << cp.qbits)) >> (cp.qbits - 8);
        f.rem[i] = (int16_t)(r < -32768 ? -32768 : r > 32767 ? 32767 : r);
    }
}

// Hides the signs of levels (raster) where the PPS says so, with remainders
// against these levels (a level kept below its rounding has a large positive
// remainder, so raising it is cheap), taken only for the groups whose
// parity is fixed. The levels are 0 past scan position last, and groups
// without a level are left as they are.
void hide_signs(const candidate_pricing& cp, int16_t* levels, int sum, int last)
{
    if (cp.worker->pps->sign_data_hiding_enabled_flag == 0 || sum <= 1)
        return;
    int16_t* rem = (int16_t*)cp.worker->quant_scratch;
    const remainder_fill fill = {&cp, levels, rem};
    sign_data_hiding_below(levels, cp.coeffs, cp.scan, rem, cp.n, last >> 4, fill_group_remainders, &fill);
}

} // namespace

// Per-block working values, in scan order unless said; the scan-order ones
// are set up to the last position the rounding to nearest leaves (last_k).
struct rdoq_work {
    double cost_level[MAX_COEFFS];   // D + lambda R of the chosen level, sig_coeff_flag included
    double cost_sig1[MAX_COEFFS];    // lambda R of sig_coeff_flag = 1 (non-zero levels)
    double dist_zero[MAX_COEFFS];    // D of level 0
    int level[MAX_COEFFS];
    int rounded[MAX_COEFFS];         // the rounding quantiser's levels, the fallback
    int16_t alt[MAX_COEFFS];         // raster order: the fallback's signed levels
    uint8_t nonzero[MAX_COEFFS];     // raster order: the level rounded to nearest is not 0
    double group_cost[MAX_COEFFS / 16];
    double group_zero[MAX_COEFFS / 16];
    // The rates (1/32768 bit) in cost_level, cost_sig1 and group_cost.
    uint32_t rate_level[MAX_COEFFS];
    uint32_t rate_sig1[MAX_COEFFS];
    uint32_t group_rate[MAX_COEFFS / 16];
    uint8_t group_flag[64];          // by group raster index
    uint8_t group_coded[MAX_COEFFS / 16];   // scan order: the group holds a level after the search
    last_prefix_memo last_prices;          // the last position's prices by the states they came from
};

rdoq_work* rdoq_work_create()
{
    return new (std::nothrow) rdoq_work;
}

void rdoq_work_release(rdoq_work* w)
{
    delete w;
}

namespace {

// The squared coefficient errors of two sets of levels x and y (raster, 0
// past scan position last_k), each summed over the scan positions up to
// last_k in one pass. Every error is an integer below 2^16, so the sums are
// exact and equal to adding them up one by one in doubles.
void squared_errors(const candidate_pricing& cp, const int16_t* x, const int16_t* y, int64_t* dx, int64_t* dy)
{
    int64_t sx = 0, sy = 0;
    for (int k = 0; k <= cp.last_k; k++) {
        const uint32_t pos = cp.scan[k];
        const int a = cp.coeffs[pos] < 0 ? -cp.coeffs[pos] : cp.coeffs[pos];
        const int lx = x[pos] < 0 ? -x[pos] : x[pos];
        const int ly = y[pos] < 0 ? -y[pos] : y[pos];
        const int64_t ex = a - cp.dequant.value(lx, cp.dq[pos]);
        const int64_t ey = a - cp.dequant.value(ly, cp.dq[pos]);
        sx += ex * ex;
        sy += ey * ey;
    }
    *dx = sx;
    *dy = sy;
}

// D + lambda R of a set of levels (raster, signs hidden) whose squared
// coefficient error is squared_error, R (*rate, in 1/32768 bit) the
// estimator's bits of residual_coding() from the coder's current context
// states.
double price_levels(const candidate_pricing& cp, const int16_t* levels, int64_t squared_error, uint32_t* rate)
{
    residual_model_copy mc;
    const residual_models m = copy_residual_models(cp.worker->cabac_coder, cp.component == 0, &mc);
    residual_block b = cp.block;
    b.level = levels;
    int32_t bins;
    *rate = price_residual_block(m, b, &bins);
    return (double)squared_error * cp.err_scale + cp.lambda_unit * *rate;
}

// One bit less for each coefficient group of levels (raster, 0 past scan
// position last before their signs were hidden) whose sign the decoder
// infers: the search priced every sign.
uint32_t hidden_sign_bits(const candidate_pricing& cp, const int16_t* levels, int last)
{
    if (cp.worker->pps->sign_data_hiding_enabled_flag == 0)
        return 0;
    uint32_t bits = 0;
    // Past last every level is 0 (sign hiding moves no level past the
    // block's last one), so whole groups are read.
    for (int g = 0; g <= last >> 4; g++) {
        uint32_t mask = 0;
        for (int k = 0; k < 16; k++)
            mask |= (uint32_t)(levels[cp.scan[16 * g + k]] != 0) << k;
        if (mask && (31 - __builtin_clz(mask)) - __builtin_ctz(mask) >= 4)
            bits += 32768;
    }
    return bits;
}

// last_pos_price(p, x, y) = col_rate[x] + row_rate[y] for a block of side n:
// each coordinate's prefix, by the scan's order of the two, and its suffix
// bins.
void last_pos_coordinate_rates(const last_pos_prices& p, int n, uint32_t* col_rate, uint32_t* row_rate)
{
    for (int i = 0; i < n; i++) {
        const int prefix = last_group_idx[i];
        const uint32_t suffix = (uint32_t)last_suffix_length(prefix) << 15;
        col_rate[i] = p.prefix[p.transposed ? 1 : 0][prefix] + suffix;
        row_rate[i] = p.prefix[p.transposed ? 0 : 1][prefix] + suffix;
    }
}

// The rdoq_fast settings 2 and 3: where the rounding quantiser (offset, never
// above the nearest level) leaves the block empty (2), or with one level of
// 1 (3), its levels are taken without a search. The search would at most
// add level-1 coefficients the rounding drops, which rarely pays in so
// sparse a block. rdoq_bits is -1 for a kept level, so that its block is
// priced by the estimator. count and above_one are the rounding's: its
// non-zero levels and whether one is above 1. Returns false where the search
// is to run.
bool rounding_settles(enc_thread_ctx* worker, const int16_t* coeffs, const int32_t* q, int32_t one, int count,
                      int above_one, int nn, int16_t* levels, int* sum_levels)
{
    if (count == 0) {
        worker->rdoq_bits = 0;
        return true;
    }
    if (worker->rdoq_fast < RDOQ_FAST_SKIP_SINGLE || count > 1 || above_one)
        return false;
    int at = 0;
    while (at < nn - 1 && (coeffs[at] < 0 ? -coeffs[at] : coeffs[at]) * q[at] < one)
        at++;
    levels[at] = coeffs[at] < 0 ? -1 : 1;
    *sum_levels = 1;
    worker->rdoq_bits = -1;
    return true;
}

} // namespace

int rdoq_marks(const int16_t* coeffs, const int32_t* q, int count, int32_t half, int32_t one, int32_t two,
               uint8_t* nonzero, int* above_one)
{
    int rounded = 0, above = 0;
    for (int i = 0; i < count; i++) {
        const int32_t s = (coeffs[i] < 0 ? -coeffs[i] : coeffs[i]) * q[i];
        nonzero[i] = s >= half;
        rounded += s >= one;
        above |= s >= two;
    }
    *above_one = above;
    return rounded;
}

void rdoq_install_portable(kernel_funcs* k)
{
    k->rdoq_marks = rdoq_marks;
}

bool use_rdoq(const enc_thread_ctx* worker)
{
    return worker->rdoq == RDOQ_ON || (worker->rdoq >= RDOQ_CHOSEN && !worker->rd_candidate_pass);
}

bool quantize_rdoq(enc_thread_ctx* worker, const ctu_info* ctu, const int16_t* coeffs, int16_t* levels,
                   int scan_kind, int depth, int component, int* sum_levels, int n, double lambda)
{
    const coding_tables* t = worker->tables;
    const int luma = component == 0;
    const int log2n = worker->max_cu_size_log2 - depth - (luma ? 0 : 1);
    const int size_index = log2n - 2;
    const int32_t* q = t->quant_coef[size_index][list_index(size_index, component)][ctu->qp_mod6];
    const int32_t* dq = t->dequant_coef[size_index][list_index(size_index, component)][ctu->qp_mod6];
    residual_block block;
    block.log2n = log2n;
    block.kind = scan_kind;
    block.component = component;
    block.hiding = worker->pps->sign_data_hiding_enabled_flag != 0;
    block.transform_skip = -1;
    block.group_flag = worker->rdoq_scratch->group_flag;
    residual_block_scans(&block, t);
    const uint32_t* scan = block.scan;
    const uint32_t* group_scan = block.group_scan;
    const int transform_shift = 15 - worker->bit_depth - log2n;
    const int qbits = 14 + ctu->qp_div6 + transform_shift;
    // A squared coefficient error times err_scale is a squared sample error
    // (the transforms scale by 2^transform_shift).
    const dequantiser dequant = {10 - transform_shift - ctu->qp_div6};
    const double err_scale = 1.0 / (double)(1 << (2 * transform_shift));
    const double lambda_unit = lambda / FRAC_BITS;
    const residual_models m = residual_models_of(worker->cabac_coder, luma);
    const int nn = n * n;
    const int groups_side = n >> 2;

    rdoq_work& w = *worker->rdoq_scratch;
    memset(levels, 0, sizeof(int16_t) * (size_t)nn);
    *sum_levels = 0;
    worker->rdoq_bits = 0;

    // The levels rounded to nearest bound the search; the last of them is
    // where the block's last position can start. Most coefficients round to
    // zero: one pass in raster order marks the others (a * q < 2^30, so
    // 32-bit products do), the last group holding one is found from the
    // groups' rows of marks in the order the scan visits the groups, and a
    // block without any is done.
    uint8_t* nonzero = w.nonzero;
    const int32_t half = 1 << (qbits - 1);
    const int32_t offset = (worker->cur_slice->slice_type == SLICE_I ? 171 : 85) << (qbits - 9);
    // The same pass counts the rounding quantiser's levels, which rdoq_fast
    // 2 and 3 read.
    const int settle = worker->rdoq_fast >= RDOQ_FAST_SKIP_EMPTY;
    const int32_t one = (1 << qbits) - offset, two = (2 << qbits) - offset;
    int above_one = 0;
    const int rounded_count = worker->kernels->rdoq_marks(coeffs, q, nn, half, one, two, nonzero, &above_one);
    const int groups_log2 = log2n - 2;
    int last_k = -1;
    for (int i = nn / 16 - 1; i >= 0 && last_k < 0; i--) {
        const int g = (int)group_scan[i];
        if (group_is_zero(nonzero + 4 * (g >> groups_log2) * n + 4 * (g & (groups_side - 1)), n))
            continue;
        last_k = 16 * i + 15;
        while (!nonzero[scan[last_k]])
            last_k--;
    }
    if (last_k < 0)
        return false;
    if (settle && rounding_settles(worker, coeffs, q, one, rounded_count, above_one, nn, levels, sum_levels))
        return false;

    // From here on only the scan positions up to last_k are looked at: the
    // rest round to zero in every candidate.
    memset(w.group_flag, 0, sizeof(w.group_flag));
    const int last_group = last_k >> 4;
    int carried_c1 = 1;
    for (int g = last_group; g >= 0; g--) {
        const uint32_t first_pos = scan[16 * g];
        const int gx = (int)(first_pos & (uint32_t)(n - 1)) >> 2, gy = (int)(first_pos >> log2n) >> 2;
        const int graster = gy * groups_side + gx;
        const int right = gx < groups_side - 1 ? w.group_flag[graster + 1] : 0;
        const int below = gy < groups_side - 1 ? w.group_flag[graster + groups_side] : 0;
        w.group_coded[g] = 0;
        if (g != last_group && g != 0 && group_is_zero(nonzero + first_pos, n)) {
            // Every level of the group is 0 and its coded_sub_block_flag
            // says so: only its distortion and that flag's rate count.
            double zero = 0;
            for (int k = 16 * g + 15; k >= 16 * g; k--) {
                const int64_t a = coeffs[scan[k]] < 0 ? -coeffs[scan[k]] : coeffs[scan[k]];
                zero += (double)(a * a) * err_scale;
                w.level[k] = 0;
            }
            const uint32_t csbf0 = static_bin_rate(m.csbf + (right | below), 0);
            w.group_zero[g] = zero;
            w.group_cost[g] = zero + lambda_unit * csbf0;
            w.group_rate[g] = csbf0;
            continue;
        }
        uint8_t sig_inc[16];
        group_sig_contexts(sig_inc, right + 2 * below, g, scan_kind, log2n, luma);
        group_state st = {1, greater1_ctx_set(luma, g, carried_c1), 0, 0, 0};
        double coded = 0, zero = 0;
        int any = 0;
        const int top = g == last_group ? last_k : 16 * g + 15;
        uint32_t coded_rate = 0;
        for (int k = top; k >= 16 * g; k--) {
            const uint32_t pos = scan[k];
            const int64_t a = coeffs[pos] < 0 ? -coeffs[pos] : coeffs[pos];
            const double d0 = (double)(a * a) * err_scale;
            w.dist_zero[k] = d0;
            zero += d0;
            const context_model* sig = m.sig + sig_inc[k - 16 * g];
            const uint32_t sig0_rate = static_bin_rate(sig, 0);
            const double sig0 = lambda_unit * sig0_rate;
            if (!nonzero[pos]) {
                // Rounded to nearest the level is 0, and the search tries
                // only that and the level below it. The last-position
                // search reads the sig_coeff_flag = 1 rates of non-zero
                // levels only.
                w.level[k] = 0;
                w.cost_level[k] = d0 + sig0;
                w.rate_level[k] = sig0_rate;
                coded += d0 + sig0;
                coded_rate += sig0_rate;
                continue;
            }
            const int64_t scaled = a * q[pos];
            const int rounded = (int)((scaled + (1ll << (qbits - 1))) >> qbits);
            double best = d0 + sig0;
            int best_level = 0;
            uint32_t best_rate = sig0_rate;
            const uint32_t sig1 = static_bin_rate(sig, 1);
            const auto consider = [&](int l) {
                const double e = (double)(a - dequant.value(l, dq[pos]));
                const uint32_t rate = sig1 + level_rate(m, st, l);
                const double cost = e * e * err_scale + lambda_unit * rate;
                if (cost < best) {
                    best = cost;
                    best_level = l;
                    best_rate = rate;
                }
            };
            // Most of these round to 1, the only candidate then, priced with
            // the level known.
            if (rounded == 1) {
                consider(1);
            } else {
                consider(rounded);
                consider(rounded - 1);
            }
            w.level[k] = best_level;
            w.cost_level[k] = best;
            w.cost_sig1[k] = lambda_unit * sig1;
            w.rate_level[k] = best_rate;
            w.rate_sig1[k] = sig1;
            coded_rate += best_rate;
            if (best_level)
                step_state(&st, best_level);
            any |= best_level != 0;
            coded += best;
        }
        w.group_zero[g] = zero;
        // coded_sub_block_flag is inferred for the last group and the DC
        // group; any other group may be dropped whole.
        int keep = any;
        if (g != last_group && g != 0) {
            const context_model* csbf = m.csbf + (right | below);
            const double coded_total = coded + lambda_unit * static_bin_rate(csbf, 1);
            const double zero_total = zero + lambda_unit * static_bin_rate(csbf, 0);
            keep = any && coded_total < zero_total;
            w.group_cost[g] = keep ? coded_total : zero_total;
            w.group_rate[g] = keep ? coded_rate + static_bin_rate(csbf, 1) : static_bin_rate(csbf, 0);
        } else {
            w.group_cost[g] = coded;
            w.group_rate[g] = coded_rate;
        }
        if (!keep)
            for (int k = 16 * g; k < 16 * g + 16; k++)
                w.level[k] = 0;
        w.group_flag[graster] = (uint8_t)keep;
        w.group_coded[g] = (uint8_t)keep;
        if (keep)
            carried_c1 = st.c1;
    }

    // The last position: every non-zero level is tried as the block's
    // last one, the levels after it dropped; or no level at all.
    int best_last = -1;
    uint32_t search_rate = 0;   // the rate of the search's result
    for (int k = last_k; k >= 0; k--)
        if (w.level[k]) {
            best_last = k;
            break;
        }
    if (best_last >= 0) {
        last_pos_prices last_prices;
        price_last_prefixes_memo(&w.last_prices, m, log2n, component, scan_kind, &last_prices);
        double before = 0;   // cost of the groups below g
        uint32_t rate_before = 0;
        for (int g = 0; g < last_group; g++) {
            before += w.group_cost[g];
            rate_before += w.group_rate[g];
        }
        double after = 0;    // distortion of the groups above g, all dropped
        double best_total = 0;
        for (int g = 0; g <= last_group; g++)
            best_total += w.group_zero[g];
        best_last = -1;
        // Every term of a candidate's total is a sum of non-negative costs,
        // so no last position in group g costs less than before + after,
        // and none in g or below less than after: once after reaches the
        // best total the search is over. The totals carry rounding errors
        // of a few units in the last place of the sums they are made of,
        // far below margin, so a group is passed over, or the walk stopped,
        // only once the bound exceeds the best total by margin: the choice
        // is the one the whole walk makes.
        const double margin = 1e-9 * (before + w.group_cost[last_group] + best_total);
        // The last position's rate by column and by row of the block.
        uint32_t col_rate[32], row_rate[32];
        last_pos_coordinate_rates(last_prices, n, col_rate, row_rate);
        for (int g = last_group; g >= 0 && after < best_total + margin; g--) {
            // A group without a level offers no last position, nor does
            // one whose every candidate costs at least before + after.
            if (!w.group_coded[g] || before + after >= best_total + margin) {
                after += w.group_zero[g];
                if (g > 0) {
                    before -= w.group_cost[g - 1];
                    rate_before -= w.group_rate[g - 1];
                }
                continue;
            }
            // Cost of the group's positions below k (coded) and above k
            // (dropped), walked from the top of the group down. The last
            // group's positions past last_k would cost +0 with no
            // distortion, which leaves every sum as it is: the walk starts
            // at last_k there.
            const int top = g == last_group ? last_k : 16 * g + 15;
            double below_k = 0;
            uint32_t rate_below_k = 0;
            for (int k = 16 * g; k <= top; k++) {
                below_k += w.cost_level[k];
                rate_below_k += w.rate_level[k];
            }
            double above_k = 0;
            for (int k = top; k >= 16 * g; k--) {
                below_k -= w.cost_level[k];
                rate_below_k -= w.rate_level[k];
                if (w.level[k]) {
                    const uint32_t pos = scan[k];
                    const uint32_t last_rate = col_rate[pos & (uint32_t)(n - 1)] + row_rate[pos >> log2n];
                    const double total = before + below_k + w.cost_level[k] - w.cost_sig1[k] + above_k + after +
                                         lambda_unit * last_rate;
                    if (total < best_total) {
                        best_total = total;
                        best_last = k;
                        search_rate = rate_before + rate_below_k + w.rate_level[k] - w.rate_sig1[k] + last_rate;
                    }
                }
                above_k += w.dist_zero[k];
            }
            after += w.group_zero[g];
            if (g > 0) {
                before -= w.group_cost[g - 1];
                rate_before -= w.group_rate[g - 1];
            }
        }
    }
    for (int k = best_last + 1; k <= last_k; k++)
        w.level[k] = 0;

    // The search prices each level with the contexts as they stand before
    // the block and in one pass from the end, which misjudges where the
    // contexts move much within the block. Both the search's levels and
    // the rounding quantiser's (rounding with 171/512, never above the
    // nearest), each with its signs hidden, are priced again over the
    // whole block with adapting contexts, as the estimator prices them,
    // and the cheaper set is kept: the result is never worse than
    // rounding in D + lambda R, D taken on the dequantised coefficients.
    // Past last_k both are 0; where the two sets are the same, neither is
    // priced.
    // The rdoq_fast setting keeps the search's levels unchecked.
    int same = 1;
    for (int k = 0; k <= last_k && !worker->rdoq_fast; k++) {
        const uint32_t pos = scan[k];
        const int32_t a = coeffs[pos] < 0 ? -coeffs[pos] : coeffs[pos];
        w.rounded[k] = (a * q[pos] + offset) >> qbits;
        same &= w.rounded[k] == w.level[k];
    }
    const candidate_pricing cp = {worker, coeffs, q, dq, dequant, scan, block, last_k, n, component,
                                  qbits, err_scale, lambda_unit};
    int sum = place_levels(cp, w.level, best_last, levels);
    hide_signs(cp, levels, sum, best_last);
    // The block's rate for the rdoq_rate setting: the exact one where both
    // sets were priced again, else the search's, which priced every level
    // from the contexts as the block began, and every sign.
    int32_t rate = -1;
    if (!same) {
        int16_t* alt = w.alt;
        memset(alt, 0, sizeof(int16_t) * (size_t)nn);
        const int sum_rounded = place_levels(cp, w.rounded, last_k, alt);
        hide_signs(cp, alt, sum_rounded, last_k);
        uint32_t rate_rounded, rate_search;
        int64_t error_rounded, error_search;
        squared_errors(cp, alt, levels, &error_rounded, &error_search);
        if (price_levels(cp, alt, error_rounded, &rate_rounded) <
            price_levels(cp, levels, error_search, &rate_search)) {
            memcpy(levels, alt, sizeof(int16_t) * (size_t)nn);
            sum = sum_rounded;
            rate = (int32_t)rate_rounded;
        } else {
            rate = (int32_t)rate_search;
        }
    }
    if (rate < 0 && worker->rdoq_rate)
    {
        const uint32_t hidden = sum ? hidden_sign_bits(cp, levels, best_last) : 0;
        rate = sum ? (int32_t)(search_rate > hidden ? search_rate - hidden : 0) : 0;
    }
    worker->rdoq_bits = rate;
    *sum_levels = sum;
    return !same;
}

}  // namespace nuvex
