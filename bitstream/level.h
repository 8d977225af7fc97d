// Levels of the Main tier: the limits a stream's picture size and luma
// sample rate must keep to claim a general_level_idc.
#pragma once

#include <cstdint>

namespace nuvex {

// general_level_idc of level 8.5: no limits, for streams beyond level 6.2.
constexpr int LEVEL_IDC_UNLIMITED = 255;

// Whether width x height luma samples at fps_num/fps_den pictures a second
// (fps_num 0: rate not known, picture size only) keep to level_idc's limits.
// False for a general_level_idc that names no level.
bool level_fits(int level_idc, int width, int height, int fps_num, int fps_den);
// The lowest level the stream fits; LEVEL_IDC_UNLIMITED beyond level 6.2.
int level_lowest(int width, int height, int fps_num, int fps_den);
// Whether level_idc is one of the levels (1 to 6.2, 8.5).
bool level_is_known(int level_idc);

}  // namespace nuvex
