#include "bitstream/level.h"

#include <cmath>

namespace nuvex {

namespace {

// General tier and level limits, Main tier: MaxLumaPs (samples) and
// MaxLumaSr (samples per second).
struct level_limits {
    int level_idc;   // 30 x the level number
    int64_t max_luma_ps;
    int64_t max_luma_sr;
};

constexpr level_limits levels[] = {
    {30, 36864, 552960},         {60, 122880, 3686400},       {63, 245760, 7372800},
    {90, 552960, 16588800},      {93, 983040, 33177600},      {120, 2228224, 66846720},
    {123, 2228224, 133693440},   {150, 8912896, 267386880},   {153, 8912896, 534773760},
    {156, 8912896, 1069547520},  {180, 35651584, 1069547520}, {183, 35651584, 2139095040},
    {186, 35651584, 4278190080},
};

bool fits(const level_limits& l, int width, int height, int fps_num, int fps_den)
{
    const int64_t samples = (int64_t)width * height;
    // Neither side may exceed sqrt(8 x MaxLumaPs), so that a level does not
    // admit a picture of one very long row.
    const double max_side = std::sqrt(8.0 * (double)l.max_luma_ps);
    if (samples > l.max_luma_ps || width > max_side || height > max_side)
        return false;
    return fps_num <= 0 || fps_den <= 0 || (double)samples * fps_num / fps_den <= (double)l.max_luma_sr;
}

} // namespace

bool level_is_known(int level_idc)
{
    if (level_idc == LEVEL_IDC_UNLIMITED)
        return true;
    for (const level_limits& l : levels)
        if (l.level_idc == level_idc)
            return true;
    return false;
}

bool level_fits(int level_idc, int width, int height, int fps_num, int fps_den)
{
    if (level_idc == LEVEL_IDC_UNLIMITED)
        return true;
    for (const level_limits& l : levels)
        if (l.level_idc == level_idc)
            return fits(l, width, height, fps_num, fps_den);
    return false;
}

int level_lowest(int width, int height, int fps_num, int fps_den)
{
    for (const level_limits& l : levels)
        if (fits(l, width, height, fps_num, fps_den))
            return l.level_idc;
    return LEVEL_IDC_UNLIMITED;
}

}  // namespace nuvex
