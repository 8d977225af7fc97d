// Named presets: x265's ten names, each a set of the performance mode, the RD
// mode and the decision tools, from the fastest to the most thorough.
#pragma once

#include "encoder/nuvex.h"

namespace nuvex {

// Writes the preset's settings into cfg and returns true, or returns false
// (cfg untouched) for a name that is no preset.
bool config_apply_preset(NvxCfg* cfg, const char* name);

// Name of preset i in order from the fastest, or null past the last.
const char* preset_name(int i);

}  // namespace nuvex
