/*
 * Filters one four-line segment of a luma or chroma edge in place, in plain integer arithmetic.
 * The luma entry takes one decision for the whole segment, then runs the strong or the normal
 * filter line by line; chroma has a single filter limited by tc. Each line's samples are read into
 * locals before the first store, so no result is computed from an already filtered neighbour. The
 * install function puts both entries into the kernel table.
 */
#include "kernels/deblock.h"

#include <algorithm>

#include "kernels/kernel_funcs.h"

namespace nuvex {

namespace {

inline uint8_t clip_sample(int v)
{
    return (uint8_t)std::clamp(v, 0, 255);
}

// Needs no clip to 0..255: each weighted mean of samples is in range, and limiting it to 2 tc
// around an in-range sample only moves it towards that sample.
void strong_filter_line(uint8_t* q, intptr_t step, int tc)
{
    const int p3 = q[-4 * step], p2 = q[-3 * step], p1 = q[-2 * step], p0 = q[-step];
    const int q0 = q[0], q1 = q[step], q2 = q[2 * step], q3 = q[3 * step];
    const int t2 = 2 * tc;
    q[-3 * step] = (uint8_t)std::clamp((2 * p3 + 3 * p2 + p1 + p0 + q0 + 4) >> 3, p2 - t2, p2 + t2);
    q[-2 * step] = (uint8_t)std::clamp((p2 + p1 + p0 + q0 + 2) >> 2, p1 - t2, p1 + t2);
    q[-step] = (uint8_t)std::clamp((p2 + 2 * p1 + 2 * p0 + 2 * q0 + q1 + 4) >> 3, p0 - t2, p0 + t2);
    q[0] = (uint8_t)std::clamp((p1 + 2 * p0 + 2 * q0 + 2 * q1 + q2 + 4) >> 3, q0 - t2, q0 + t2);
    q[step] = (uint8_t)std::clamp((p0 + q0 + q1 + q2 + 2) >> 2, q1 - t2, q1 + t2);
    q[2 * step] = (uint8_t)std::clamp((p0 + q0 + q1 + 3 * q2 + 2 * q3 + 4) >> 3, q2 - t2, q2 + t2);
}

void normal_filter_line(uint8_t* q, intptr_t step, int tc, int filter_p1, int filter_q1)
{
    const int p2 = q[-3 * step], p1 = q[-2 * step], p0 = q[-step];
    const int q0 = q[0], q1 = q[step], q2 = q[2 * step];
    // With p1 = p0 = 100, q0 = q1 = 110 and tc = 2, delta is (90 - 30 + 8) >> 4 = 4; that is below
    // 20, so it is clamped to 2, giving p0 = 102 and q0 = 108.
    int delta = (9 * (q0 - p0) - 3 * (q1 - p1) + 8) >> 4;
    if (std::abs(delta) >= tc * 10)
        return;
    delta = std::clamp(delta, -tc, tc);
    q[-step] = clip_sample(p0 + delta);
    q[0] = clip_sample(q0 - delta);
    const int half = tc >> 1;
    if (filter_p1)
        q[-2 * step] = clip_sample(p1 + std::clamp((((p2 + p0 + 1) >> 1) - p1 + delta) >> 1, -half, half));
    if (filter_q1)
        q[step] = clip_sample(q1 + std::clamp((((q2 + q0 + 1) >> 1) - q1 - delta) >> 1, -half, half));
}

} // namespace

void deblock_luma(uint8_t* q, intptr_t step, intptr_t line, int beta, int tc)
{
    const luma_edge_decision d = deblock_luma_decide(q, step, line, beta, tc);
    if (d.mode == DEBLOCK_LUMA_OFF)
        return;
    for (int k = 0; k < 4; k++) {
        if (d.mode == DEBLOCK_LUMA_STRONG)
            strong_filter_line(q + k * line, step, tc);
        else
            normal_filter_line(q + k * line, step, tc, d.filter_p1, d.filter_q1);
    }
}

void deblock_chroma(uint8_t* q, intptr_t step, intptr_t line, int tc)
{
    for (int k = 0; k < 4; k++, q += line) {
        const int p1 = q[-2 * step], p0 = q[-step], q0 = q[0], q1 = q[step];
        const int delta = std::clamp((((q0 - p0) * 4) + p1 - q1 + 4) >> 3, -tc, tc);
        q[-step] = clip_sample(p0 + delta);
        q[0] = clip_sample(q0 - delta);
    }
}

void deblock_install_portable(kernel_funcs* k)
{
    k->deblock_luma = deblock_luma;
    k->deblock_chroma = deblock_chroma;
}

}  // namespace nuvex
