// The encoder configuration the tests and the benchmarks start from: the
// defaults at width x height, one picture coded at a time.
#pragma once

#include "encoder/config.h"
#include "encoder/nuvex.h"

namespace nuvex {

inline NvxCfg one_frame_thread_cfg(int width, int height)
{
    NvxCfg c;
    config_set_defaults(&c);
    c.width = width;
    c.height = height;
    c.frame_threads = 1;
    return c;
}

}  // namespace nuvex
