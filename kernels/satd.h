// Sum of absolute Hadamard-transformed differences (SATD) of two N x N blocks
// of 8-bit samples: the difference goes through a 4x4 Hadamard transform for
// N = 4 and through 8x8 transforms tile by tile for larger sides, and the
// absolute coefficients are summed. A 4x4 sum is halved and an 8x8 sum
// quartered (rounded), which keeps the measure on the scale of the SAD, so
// that the same mode-bit weights apply to both.
#pragma once

#include <cstdint>

// Sides 4, 8, 16, 32, 64.
uint32_t block_satd(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n);
// The same sums with the transforms in 16-bit lanes; the caller needs SSE4.2.
uint32_t block_satd_sse42(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, int n);
