// sao() of a CTU (H.265 7.3.8.3) for a slice with slice_sao_luma_flag and
// slice_sao_chroma_flag set, and the record of one CTU's SAO parameters.
#pragma once

#include <cstdint>

namespace nuvex {

struct entropy_enc;

enum sao_types { SAO_OFF = 0, SAO_BAND = 1, SAO_EDGE = 2 };

constexpr int SAO_EDGE_CLASSES = 4;
constexpr int SAO_BANDS = 32;
constexpr int SAO_MAX_OFFSET = 7;   // (1 << (Min(bitDepth, 10) - 5)) - 1 for 8-bit samples

struct sao_component {
    int8_t type;            // sao_types; Cr always has Cb's type and edge class
    int8_t eo_class;        // 0 horizontal, 1 vertical, 2 135 degrees, 3 45 degrees
    int8_t band_position;   // first of the four bands
    int8_t offsets[4];      // SaoOffsetVal[1..4]: edge categories 1..4 or the four bands
};

struct sao_ctu_params {
    int8_t merge_left, merge_up;
    sao_component comp[3];  // the parameters in force, also when merged
};

// The part of component c (type, offsets, band position or edge class) when
// the CTU merges with neither neighbour.
void code_sao_component(entropy_enc* e, const sao_ctu_params* p, int c);
// Writes the syntax; merge flags only where the neighbour CTU exists.
void code_sao(entropy_enc* e, const sao_ctu_params* p, int left_available, int up_available);

}  // namespace nuvex
