#include "encoder/presets.h"

#include <cstring>

namespace nuvex {

namespace {

struct preset {
    const char* name;
    int performance_mode, rd_mode;
    int satd, all_modes, rd_candidates, rd_tree_check, rd_chroma_candidates, rdoq;
    int sao;
    int tr_depth;   // -max_intra_tr_depth, 0 leaves it as it is
    int split_exit, empty_cu_exit, skip_cu64, lambda_scale, chroma_dm, neighbour_depths;
    int rough_sparse, split_rate, cu_rate;
    int rdoq_fast = 0, rdoq_rate = 0, rank_no_sbh = 0;   // rows without them leave all three off
    int fast_rate = 0;   // and the estimator's exact rates
};

// Chosen on the decisions benchmark (bench/decisions.sh, one thread, 10
// pictures of the film at 1280x720, the photographs and the street clip): each
// preset better than the one before on all three, at about 1.3 to 3 times its
// processor time, from the measured combinations of the decision tools. Up to
// faster the estimator's bits decide on few transform blocks (tr 1 or 2: one
// split level) with the early exits and the derived chroma mode (the chroma
// search's pick costs more bits than it gains there); ultrafast also stops
// sub-CUs early, bounds the tree by the neighbours' depths (faster and no
// worse) and ranks modes by SATD (1.5 to 6 % BD-rate for 1.1x the time, with
// the sparse SATD on large blocks); veryfast tries the 64x64 CU everywhere
// (0.1 to 0.5 % BD-rate for a few % of time) and bounds the tree by the
// neighbours' depths too (0.4 to 0.6 % for about 1.15x less time); SAO from
// superfast on (0.6 to 2 % BD-rate for 5 to 25 % of time); from fast on RDOQ
// and lambda x1.3 (0.3 to 0.7 % BD-rate on the photographs). fast has no RD
// check of mode candidates: the SATD and the mode bits over all 35 modes
// decide (without the RD check the 13-mode pattern loses 0.9 % on the film and
// about 3 % on the photographs and the street clip) and RDOQ quantises every
// block of the tree, the bits its search found pricing each luma block
// (rdoq_rate) and its levels kept unchecked (rdoq_fast; pricing them again
// against rounding's and walking them once more gain 0.2 % BD-rate for 1.1x to
// 1.6x the time). That is Kvazaar medium's quality at the time the RD check of
// fast took before. fast also leaves a transform block without levels
// unsplit and takes a block the rounding quantiser leaves empty as it is,
// without RDOQ's search (empty_cu_exit 2, rdoq_fast 2: 2 to 5 % less time,
// 0.0 to 0.1 % BD-rate better). From medium on the RD check of candidates, medium with
// RDOQ only for the chosen mode (as good, 1.3x to 1.6x faster), its candidates
// without sign hiding (rank_no_sbh) and all 35 modes ranked (1.0 to 1.2 %
// BD-rate); from faster on the neighbours' depths bound the CU tree. From
// slower on the full CU search of performance_mode 0 (with split_exit) and
// lambda x1.45: it gains 0.5 to 1.4 % BD-rate on every content, more than
// whole-tree RD checks or more candidates do for the same time; veryslow and
// placebo add the whole-tree check and all chroma modes over two transform
// levels below the CU (max_intra_tr_depth 3: faster than four and no worse),
// placebo eight candidates. ultrafast and veryfast rank the modes of 32x32 and
// larger blocks by the sparse SATD (it halves the cost of the rough pass there
// for 0.1 to 0.5 % BD-rate at veryfast). From fast on each transform block is
// priced once (split_rate) and split_cu_flag / part_mode count in the CU
// decisions (cu_rate): 0.1 to 0.3 % BD-rate at no cost; faster does both too
// and prices its decisions' residuals from the contexts' states as they
// stand (fast_rate 1): 0.1 % BD-rate better and 1.06x faster, which keeps
// fast 1.3x its time on the film. rd_refine lost against
// a plain rdoq 1 at every setting tried and is in no preset.
const preset PRESETS[] = {
    //  name          pm  rd  satd all  K   tree chroma rdoq sao  tr  split empty c64 lambda dm  nd  sparse split cu  fast rate rank fast_rate
    {"ultrafast",     2,  2,  1,   0,   0,  1,   5,     0,   0,   1,  1,    1,    1,  0,     1,  1,  32,     0,     0},
    {"superfast",     2,  1,  1,   0,   0,  1,   5,     0,   1,   1,  1,    1,    1,  0,     1,  0,  0,      0,     0},
    {"veryfast",      1,  1,  1,   0,   0,  1,   5,     0,   1,   1,  1,    1,    0,  0,     1,  1,  32,     0,     0},
    {"faster",        1,  1,  1,   0,   0,  1,   5,     0,   1,   0,  1,    1,    1,  0,     1,  1,  0,      1,     1,  0,  0,  0,    1},
    {"fast",          1,  1,  1,   1,   0,  0,   1,     1,   1,   0,  0,    2,    1,  130,   1,  0,  0,      1,     1,  2,  1,  0},
    {"medium",        1,  1,  1,   1,   1,  0,   1,     2,   1,   0,  0,    1,    1,  130,   1,  0,  0,      1,     1,  0,  1,  1},
    {"slow",          1,  1,  1,   1,   3,  0,   2,     1,   1,   0,  0,    1,    1,  130,   0,  1,  0,      1,     1},
    {"slower",        0,  1,  1,   1,   3,  0,   2,     1,   1,   0,  1,    1,    1,  145,   0,  1,  0,      1,     1},
    {"veryslow",      0,  1,  1,   1,   3,  1,   5,     1,   1,   3,  1,    1,    1,  145,   0,  1,  0,      1,     1},
    {"placebo",       0,  1,  1,   1,   8,  1,   5,     1,   1,   3,  1,    1,    1,  145,   0,  1,  0,      1,     1},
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
        if (p.tr_depth)
            cfg->max_intra_tr_depth = p.tr_depth;
        cfg->split_exit = p.split_exit;
        cfg->empty_cu_exit = p.empty_cu_exit;
        cfg->skip_cu64 = p.skip_cu64;
        cfg->lambda_scale = p.lambda_scale;
        cfg->chroma_dm = p.chroma_dm;
        cfg->neighbour_depths = p.neighbour_depths;
        cfg->rough_sparse = p.rough_sparse;
        cfg->split_rate = p.split_rate;
        cfg->cu_rate = p.cu_rate;
        cfg->rdoq_fast = p.rdoq_fast;
        cfg->rdoq_rate = p.rdoq_rate;
        cfg->rank_no_sbh = p.rank_no_sbh;
        cfg->fast_rate = p.fast_rate;
        cfg->rd_refine = 0;
        return true;
    }
    return false;
}

const char* preset_name(int i)
{
    return i >= 0 && i < (int)(sizeof(PRESETS) / sizeof(PRESETS[0])) ? PRESETS[i].name : nullptr;
}

}  // namespace nuvex
