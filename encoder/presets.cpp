#include "encoder/presets.h"

#include <cstring>

namespace {

struct preset {
    const char* name;
    int performance_mode, rd_mode;
    int satd, all_modes, rd_candidates, rd_tree_check, rd_chroma_candidates, rdoq;
    int sao;
};

// Chosen on the decisions benchmark (bench/decisions.sh): each step buys the
// most BD-rate for its time among the measured combinations. SAO from fast
// on: there it gains 0.4 to 0.9 % BD-rate for 6 to 14 % of the time (film and
// street, 40 pictures), about what the presets' own steps pay for their time.
const preset PRESETS[] = {
    //  name          pm  rd  satd all  K  tree chroma rdoq sao
    {"ultrafast",     2,  2,  1,   0,   0, 1,   5,     0,   0},
    {"superfast",     2,  1,  1,   0,   0, 1,   5,     0,   0},
    {"veryfast",      1,  2,  1,   0,   0, 1,   5,     0,   0},
    {"faster",        1,  1,  1,   0,   0, 1,   5,     0,   0},
    {"fast",          1,  1,  1,   0,   1, 0,   1,     0,   1},
    {"medium",        1,  1,  1,   0,   1, 0,   1,     2,   1},
    {"slow",          1,  1,  1,   0,   1, 0,   2,     1,   1},
    {"slower",        1,  1,  1,   1,   3, 0,   2,     1,   1},
    {"veryslow",      0,  1,  1,   1,   3, 0,   2,     1,   1},
    {"placebo",       0,  1,  1,   1,   8, 1,   5,     1,   1},
};

} // namespace

bool config_apply_preset(NvxCfg* cfg, const char* name)
{
    for (const preset& p : PRESETS) {
        if (strcmp(p.name, name) != 0)
            continue;
        cfg->performance_mode = p.performance_mode;
        cfg->rd_mode = p.rd_mode;
        cfg->satd = p.satd;
        cfg->all_modes = p.all_modes;
        cfg->rd_candidates = p.rd_candidates;
        cfg->rd_tree_check = p.rd_tree_check;
        cfg->rd_chroma_candidates = p.rd_chroma_candidates;
        cfg->rdoq = p.rdoq;
        cfg->sao = p.sao;
        return true;
    }
    return false;
}

const char* preset_name(int i)
{
    return i >= 0 && i < (int)(sizeof(PRESETS) / sizeof(PRESETS[0])) ? PRESETS[i].name : nullptr;
}
