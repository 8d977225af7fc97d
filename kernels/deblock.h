// Sample filters of the deblocking filter: one four-line segment of a luma
// edge (strong or normal filter) or of a chroma edge. q points at sample q0
// of the segment's first line; step goes from p0 to q0 across the edge (1 for
// a vertical edge, the stride for a horizontal one) and line from one line of
// the segment to the next. Luma reads p3 .. q3 and writes at most p2 .. q2;
// chroma reads p1 .. q1 and writes p0 and q0.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace nuvex {

enum deblock_luma_modes { DEBLOCK_LUMA_OFF = 0, DEBLOCK_LUMA_NORMAL = 1, DEBLOCK_LUMA_STRONG = 2 };

struct luma_edge_decision {
    int mode;          // deblock_luma_modes
    int filter_p1;     // normal filter: p1 is changed too (dEp)
    int filter_q1;     // dEq
};

// The per-segment decisions of H.265 8.7.2.5.3, from lines 0 and 3. Shared
// by every form of the luma kernel.
inline luma_edge_decision deblock_luma_decide(const uint8_t* q, intptr_t step, intptr_t line, int beta, int tc)
{
    auto s = [&](int k, int i) { return (int)q[k * line + i * step]; };   // i < 0: p side
    const int dp0 = std::abs(s(0, -3) - 2 * s(0, -2) + s(0, -1));
    const int dp3 = std::abs(s(3, -3) - 2 * s(3, -2) + s(3, -1));
    const int dq0 = std::abs(s(0, 2) - 2 * s(0, 1) + s(0, 0));
    const int dq3 = std::abs(s(3, 2) - 2 * s(3, 1) + s(3, 0));
    const int dpq0 = dp0 + dq0, dpq3 = dp3 + dq3;
    const int dp = dp0 + dp3, dq = dq0 + dq3;
    luma_edge_decision d{DEBLOCK_LUMA_OFF, 0, 0};
    if (dpq0 + dpq3 >= beta)
        return d;
    auto strong_line = [&](int k, int dpq) {
        return 2 * dpq < (beta >> 2) && std::abs(s(k, -4) - s(k, -1)) + std::abs(s(k, 0) - s(k, 3)) < (beta >> 3) &&
               std::abs(s(k, -1) - s(k, 0)) < ((5 * tc + 1) >> 1);
    };
    d.mode = strong_line(0, dpq0) && strong_line(3, dpq3) ? DEBLOCK_LUMA_STRONG : DEBLOCK_LUMA_NORMAL;
    const int side = (beta + (beta >> 1)) >> 3;
    d.filter_p1 = dp < side;
    d.filter_q1 = dq < side;
    return d;
}

void deblock_luma(uint8_t* q, intptr_t step, intptr_t line, int beta, int tc);
void deblock_chroma(uint8_t* q, intptr_t step, intptr_t line, int tc);

struct kernel_funcs;

// The deblocking slots of each kernel set. The SSE4.2 forms filter one
// segment with the portable decisions; a layout with neither step nor line 1
// goes to the portable form.
void deblock_install_portable(kernel_funcs* k);
void deblock_install_sse42(kernel_funcs* k);

}  // namespace nuvex
