/*
 * Turns one CTU's SAO parameters into bins on the entropy coder. A set merge flag ends the syntax;
 * otherwise Y, Cb and Cr follow in that order, Cr leaning on what Cb sent.
 */
#include "entropy/sao_syntax.h"

#include <cstdlib>

#include "entropy/cabac.h"
#include "entropy/contexts.h"

namespace nuvex {

namespace {

void code_offset_abs(entropy_enc* e, int v)
{
    // Truncated unary with cMax 7, in bypass bins.
    for (int k = 0; k < v; k++)
        e->ops.encode_bypass(e, 1);
    // At the maximum the closing zero is dropped: 2 gives 110, 7 gives seven ones.
    if (v < SAO_MAX_OFFSET)
        e->ops.encode_bypass(e, 0);
}

} // namespace

void code_sao_component(entropy_enc* e, const sao_ctu_params* p, int c)
{
    const sao_component* s = &p->comp[c];
    // Cr sends no type, so Cb's decides its branch.
    const int type = p->comp[c == 2 ? 1 : c].type;
    if (c < 2) {
        // sao_type_idx_luma / _chroma: truncated rice with cMax 2, the first
        // bin context coded.
        e->ops.encode_bin(e, e->ctx_sets[CTX_SAO_TYPE_IDX].models, type != SAO_OFF);
        // Off is 0, band 10, edge 11.
        if (type != SAO_OFF)
            e->ops.encode_bypass(e, type == SAO_EDGE);
    }
    if (type == SAO_OFF)
        return;
    for (int i = 0; i < 4; i++)
        code_offset_abs(e, std::abs(s->offsets[i]));
    if (type == SAO_BAND) {
        // Signs follow all four magnitudes, and a zero offset has none; edge offsets send none
        // because their category implies the sign.
        for (int i = 0; i < 4; i++)
            if (s->offsets[i])
                e->ops.encode_bypass(e, s->offsets[i] < 0);
        e->ops.encode_bypass_bins(e, (uint32_t)s->band_position, 5);
    } else if (c < 2) {
        e->ops.encode_bypass_bins(e, (uint32_t)s->eo_class, 2);   // Cr uses Cb's class
    }
}

void code_sao(entropy_enc* e, const sao_ctu_params* p, int left_available, int up_available)
{
    context_model* merge = e->ctx_sets[CTX_SAO_MERGE_FLAG].models;
    if (left_available) {
        e->ops.encode_bin(e, merge, p->merge_left);
        if (p->merge_left)
            return;
    }
    // Reached only when the CTU did not merge left.
    if (up_available) {
        e->ops.encode_bin(e, merge, p->merge_up);
        if (p->merge_up)
            return;
    }
    for (int c = 0; c < 3; c++)
        code_sao_component(e, p, c);
}

}  // namespace nuvex
