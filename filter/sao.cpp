#include "filter/sao.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "entropy/cabac.h"
#include "entropy/contexts.h"
#include "kernels/kernel_funcs.h"
#include "kernels/sao.h"

namespace nuvex {

namespace {

// A CTU's block in one plane, cut at the picture edge.
struct plane_rect {
    int x, y, w, h;
    int pic_w, pic_h;
};

plane_rect ctu_rect(const sao_picture* s, int c, int col, int row)
{
    const int p = c ? 1 : 0;
    const int size = 1 << (s->ctu_log2 - p);
    plane_rect r;
    r.x = col * size;
    r.y = row * size;
    r.pic_w = s->pic_width[p];
    r.pic_h = s->pic_height[p];
    r.w = std::min(size, r.pic_w - r.x);
    r.h = std::min(size, r.pic_h - r.y);
    return r;
}

// The part of r whose samples have both neighbours of edge class k inside the
// picture (only those change). With ready_only, also inside what is final
// while the CTU's syntax is written: nothing right of or below the CTU.
plane_rect edge_region(plane_rect r, int k, bool ready_only)
{
    const bool horizontal = sao_edge_neighbours[k][0][0] != 0, vertical = sao_edge_neighbours[k][0][1] != 0;
    int x0 = r.x, x1 = r.x + r.w, y0 = r.y, y1 = r.y + r.h;
    if (horizontal) {
        x0 = std::max(x0, 1);
        x1 = std::min(x1, ready_only ? r.x + r.w - 1 : r.pic_w - 1);
    }
    if (vertical) {
        y0 = std::max(y0, 1);
        y1 = std::min(y1, ready_only ? r.y + r.h - 1 : r.pic_h - 1);
    }
    return {x0, y0, std::max(x1 - x0, 0), std::max(y1 - y0, 0), r.pic_w, r.pic_h};
}

struct component_stats {
    int32_t edge_count[SAO_EDGE_CLASSES][5], edge_diff[SAO_EDGE_CLASSES][5];
    int32_t band_count[SAO_BANDS], band_diff[SAO_BANDS];
};

// Room for a CTU with the four rows above it and the column to its left.
constexpr int PREVIEW_LUMA_STRIDE = 72, PREVIEW_CHROMA_STRIDE = 40;
constexpr int PREVIEW_LUMA_ROWS = 64 + 4, PREVIEW_CHROMA_ROWS = 32 + 4;

// The CTU's deblocked samples as they will be once its horizontal edges are
// filtered, in a copy (with the rows above and the column to the left).
struct ctu_preview {
    uint8_t luma[PREVIEW_LUMA_ROWS * PREVIEW_LUMA_STRIDE];
    uint8_t chroma[2][PREVIEW_CHROMA_ROWS * PREVIEW_CHROMA_STRIDE];
    deblock_target t;
};

void make_preview(const sao_picture* s, const kernel_funcs* k, int col, int row, ctu_preview* p)
{
    for (int c = 0; c < 3; c++) {
        const plane_rect r = ctu_rect(s, c, col, row);
        const int x0 = std::max(r.x - 1, 0), y0 = std::max(r.y - 4, 0);
        p->t.planes[c] = c ? p->chroma[c - 1] : p->luma;
        p->t.stride[c] = c ? PREVIEW_CHROMA_STRIDE : PREVIEW_LUMA_STRIDE;
        p->t.x[c] = x0;
        p->t.y[c] = y0;
        copy_block_2d(wnd_ptr8(s->deblocked, c, x0, y0), p->t.planes[c], r.x + r.w - x0, r.y + r.h - y0,
                      s->deblocked->stride[c], (int)p->t.stride[c]);
    }
    deblock_preview_horizontal(s->deblock, k, col, row, &p->t);
}

inline const uint8_t* preview_ptr(const ctu_preview* p, int c, int x, int y)
{
    return p->t.planes[c] + (ptrdiff_t)(y - p->t.y[c]) * p->t.stride[c] + (x - p->t.x[c]);
}

void gather_stats(const sao_picture* s, const kernel_funcs* k, const ctu_preview* p, int c, int col, int row,
                  component_stats* st)
{
    *st = component_stats{};
    const plane_rect r = ctu_rect(s, c, col, row);
    const int ds = (int)p->t.stride[c], os = s->source->stride[c];
    k->sao_band_stats(preview_ptr(p, c, r.x, r.y), ds, wnd_ptr8(s->source, c, r.x, r.y), os, r.w, r.h,
                      st->band_count, st->band_diff);
    // One region for the four classes: the samples whose eight neighbours
    // are inside the picture and final now (class 2 needs both directions).
    const plane_rect q = edge_region(r, 2, true);
    if (q.w > 0 && q.h > 0)
        k->sao_edge_stats(preview_ptr(p, c, q.x, q.y), ds, wnd_ptr8(s->source, c, q.x, q.y), os, q.w, q.h,
                          st->edge_count, st->edge_diff);
}

// Change of the squared error when n samples whose errors sum to diff move
// by o.
inline double delta_distortion(int n, int diff, int o)
{
    return (double)n * o * o - 2.0 * o * diff;
}

// Bypass bits of an offset: truncated unary, and a sign for band offsets.
inline int offset_bits(int o, bool signed_offset)
{
    const int v = std::abs(o);
    return (v < SAO_MAX_OFFSET ? v + 1 : v) + (signed_offset && v != 0);
}

// The offset in [lo, hi] for n samples with error sum diff of least
// distortion change plus lambda times its bits, searched from the mean
// towards 0.
int best_offset(int n, int diff, int lo, int hi, bool signed_offset, double lambda, double* cost)
{
    *cost = 0;
    if (n == 0)
        return 0;
    const int mean = (int)std::lround((double)diff / n);
    const int start = std::clamp(mean, lo, hi);
    int best = 0;
    double best_cost = lambda * offset_bits(0, signed_offset);
    for (int o = start; o != 0; o += o > 0 ? -1 : 1) {
        const double j = delta_distortion(n, diff, o) + lambda * offset_bits(o, signed_offset);
        if (j < best_cost) {
            best_cost = j;
            best = o;
        }
    }
    *cost = best_cost - lambda * offset_bits(0, signed_offset);   // against all offsets 0
    return best;
}

double params_distortion(const component_stats* st, const sao_component* p, int type)
{
    double d = 0;
    if (type == SAO_EDGE) {
        for (int i = 0; i < 4; i++)
            d += delta_distortion(st->edge_count[p->eo_class][i + 1], st->edge_diff[p->eo_class][i + 1],
                                  p->offsets[i]);
    } else if (type == SAO_BAND) {
        for (int i = 0; i < 4; i++) {
            const int b = (p->band_position + i) & 31;
            d += delta_distortion(st->band_count[b], st->band_diff[b], p->offsets[i]);
        }
    }
    return d;
}

// Best edge offsets of class e: categories 1, 2 take offsets >= 0, 3, 4 <= 0.
sao_component edge_candidate(const component_stats* st, int e, double lambda)
{
    sao_component p{};
    p.type = SAO_EDGE;
    p.eo_class = (int8_t)e;
    for (int i = 0; i < 4; i++) {
        double unused;
        const int lo = i < 2 ? 0 : -SAO_MAX_OFFSET, hi = i < 2 ? SAO_MAX_OFFSET : 0;
        p.offsets[i] = (int8_t)best_offset(st->edge_count[e][i + 1], st->edge_diff[e][i + 1], lo, hi, false,
                                           lambda, &unused);
    }
    return p;
}

// Best four consecutive bands (the position wraps around the 32 bands).
sao_component band_candidate(const component_stats* st, double lambda)
{
    double cost[SAO_BANDS];
    int8_t offset[SAO_BANDS];
    for (int b = 0; b < SAO_BANDS; b++)
        offset[b] = (int8_t)best_offset(st->band_count[b], st->band_diff[b], -SAO_MAX_OFFSET, SAO_MAX_OFFSET, true,
                                        lambda, &cost[b]);
    int best = 0;
    double best_cost = 0;
    for (int pos = 0; pos < SAO_BANDS; pos++) {
        double j = 0;
        for (int i = 0; i < 4; i++)
            j += cost[(pos + i) & 31];
        if (pos == 0 || j < best_cost) {
            best_cost = j;
            best = pos;
        }
    }
    sao_component p{};
    p.type = SAO_BAND;
    p.band_position = (int8_t)best;
    for (int i = 0; i < 4; i++)
        p.offsets[i] = offset[(best + i) & 31];
    return p;
}

// Prices syntax on the estimator, starting from the coder's state and SAO
// models.
struct sao_pricer {
    entropy_enc* coder;
    entropy_enc* est;
    void prepare()
    {
        entropy_copy_state(coder->coder, est->coder);
        ctx_copy_set(&coder->ctx_sets[CTX_SAO_MERGE_FLAG], &est->ctx_sets[CTX_SAO_MERGE_FLAG]);
        ctx_copy_set(&coder->ctx_sets[CTX_SAO_TYPE_IDX], &est->ctx_sets[CTX_SAO_TYPE_IDX]);
    }
    double bits_before()
    {
        prepare();
        return (double)est->coder->frac_bits;
    }
    double bits_since(double before) const { return ((double)est->coder->frac_bits - before) / 32768.0; }
    // Bits of components from .. to of p (not merged).
    double components(const sao_ctu_params* p, int from, int to)
    {
        const double before = bits_before();
        for (int c = from; c <= to; c++)
            code_sao_component(est, p, c);
        return bits_since(before);
    }
    double whole(const sao_ctu_params* p, int left, int up)
    {
        const double before = bits_before();
        code_sao(est, p, left, up);
        return bits_since(before);
    }
};

// Luma: the cheapest of off, band and the four edge classes.
void choose_luma(const component_stats* st, double lambda, sao_pricer* pricer, sao_ctu_params* p)
{
    sao_component best{};
    double best_cost = 0;
    for (int i = 0; i < 2 + SAO_EDGE_CLASSES; i++) {
        p->comp[0] = i == 0 ? sao_component{} : i == 1 ? band_candidate(st, lambda) : edge_candidate(st, i - 2, lambda);
        const double j = params_distortion(st, &p->comp[0], p->comp[0].type) + lambda * pricer->components(p, 0, 0);
        if (i == 0 || j < best_cost) {
            best_cost = j;
            best = p->comp[0];
        }
    }
    p->comp[0] = best;
}

// Chroma: Cb and Cr share the type and edge class, each has its offsets.
void choose_chroma(const component_stats st[2], double lambda, sao_pricer* pricer, sao_ctu_params* p)
{
    sao_component best[2] = {};
    double best_cost = 0;
    for (int i = 0; i < 2 + SAO_EDGE_CLASSES; i++) {
        for (int c = 0; c < 2; c++)
            p->comp[1 + c] = i == 0 ? sao_component{} : i == 1 ? band_candidate(&st[c], lambda)
                                                                 : edge_candidate(&st[c], i - 2, lambda);
        double j = lambda * pricer->components(p, 1, 2);
        for (int c = 0; c < 2; c++)
            j += params_distortion(&st[c], &p->comp[1 + c], p->comp[1].type);
        if (i == 0 || j < best_cost) {
            best_cost = j;
            best[0] = p->comp[1];
            best[1] = p->comp[2];
        }
    }
    p->comp[1] = best[0];
    p->comp[2] = best[1];
}

double total_distortion(const component_stats st[3], const sao_ctu_params* p)
{
    double d = 0;
    for (int c = 0; c < 3; c++)
        d += params_distortion(&st[c], &p->comp[c], p->comp[c == 2 ? 1 : c].type);
    return d;
}

} // namespace

void sao_start_picture(sao_picture* s, const wnd* source, const wnd* deblocked, wnd* out)
{
    s->source = source;
    s->deblocked = deblocked;
    s->out = out;
}

const wnd* sao_output(const sao_picture* s)
{
    return s->enabled ? s->out : s->deblocked;
}

void sao_code_ctu(sao_picture* s, const kernel_funcs* k, entropy_enc* coder, entropy_enc* estimator, double lambda,
                  int col, int row)
{
    if (!s->enabled)
        return;
    ctu_preview preview;
    make_preview(s, k, col, row, &preview);
    component_stats st[3];
    for (int c = 0; c < 3; c++)
        gather_stats(s, k, &preview, c, col, row, &st[c]);
    sao_pricer pricer{coder, estimator};
    const int left = col > 0, up = row > 0;

    sao_ctu_params fresh{};
    choose_luma(&st[0], lambda, &pricer, &fresh);
    choose_chroma(&st[1], lambda, &pricer, &fresh);
    sao_ctu_params best = fresh;
    double best_cost = total_distortion(st, &fresh) + lambda * pricer.whole(&fresh, left, up);
    // Merging takes the neighbour's parameters as they are.
    for (int m = 0; m < 2; m++) {
        if (!(m == 0 ? left : up))
            continue;
        const sao_ctu_params* n = &s->ctus[m == 0 ? row * s->width_in_ctus + col - 1
                                                  : (row - 1) * s->width_in_ctus + col];
        sao_ctu_params merged{};
        merged.merge_left = m == 0;
        merged.merge_up = m == 1;
        for (int c = 0; c < 3; c++)
            merged.comp[c] = n->comp[c];
        const double j = total_distortion(st, &merged) + lambda * pricer.whole(&merged, left, up);
        if (j < best_cost) {
            best_cost = j;
            best = merged;
        }
    }
    s->ctus[row * s->width_in_ctus + col] = best;
    code_sao(coder, &best, left, up);
}

namespace {

void apply_ctu(const sao_picture* s, const kernel_funcs* k, int col, int row)
{
    const sao_ctu_params* p = &s->ctus[row * s->width_in_ctus + col];
    for (int c = 0; c < 3; c++) {
        const plane_rect r = ctu_rect(s, c, col, row);
        const int ds = s->deblocked->stride[c], os = s->out->stride[c];
        const sao_component* comp = &p->comp[c];
        const int type = p->comp[c == 2 ? 1 : c].type;
        const int eo_class = p->comp[c == 2 ? 1 : c].eo_class;
        if (type == SAO_BAND) {
            k->sao_band(wnd_ptr8(s->out, c, r.x, r.y), os, wnd_ptr8(s->deblocked, c, r.x, r.y), ds, r.w, r.h,
                        comp->band_position, comp->offsets);
            continue;
        }
        // Samples whose neighbours are outside the picture keep their value.
        copy_block_2d(wnd_ptr8(s->deblocked, c, r.x, r.y), wnd_ptr8(s->out, c, r.x, r.y), r.w, r.h, ds, os);
        if (type != SAO_EDGE)
            continue;
        const plane_rect q = edge_region(r, eo_class, false);
        if (q.w > 0 && q.h > 0)
            k->sao_edge(wnd_ptr8(s->out, c, q.x, q.y), os, wnd_ptr8(s->deblocked, c, q.x, q.y), ds, q.w, q.h, eo_class,
                        comp->offsets);
    }
}

// After CTU k of a row is deblocked as far as it can be, the row's columns
// before k have every edge filtered. SAO of CTU c needs columns c - 1 .. c + 1
// final in its own row and in the rows above and below: so the row below
// applies column k - 2 of the row above (the rest at its end), and the last
// row does the same for itself.
int last_final_column(int k, int width)
{
    return k == width - 1 ? width - 1 : k - 2;
}

} // namespace

void sao_ctu_deblocked(const sao_picture* s, const kernel_funcs* k, int col, int row)
{
    if (!s->enabled)
        return;
    const int from = col == 0 ? 0 : last_final_column(col - 1, s->width_in_ctus) + 1;
    const int to = last_final_column(col, s->width_in_ctus);
    for (int c = std::max(from, 0); c <= to; c++) {
        if (row > 0)
            apply_ctu(s, k, c, row - 1);
        if (row == s->height_in_ctus - 1)
            apply_ctu(s, k, c, row);
    }
}

}  // namespace nuvex
