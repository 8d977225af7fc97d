// Context models of the HEVC syntax: the 27 context sets of an entropy_enc,
// their initial-value tables, the slice initialisation (H.265 9.3.2.2) and the
// copies used for the wavefront hand-over and for refreshing an estimator.
#pragma once

#include <cstdint>

namespace nuvex {

struct context_model;
struct entropy_enc;

constexpr int NUM_CONTEXT_MODELS = 186;

// Slots of entropy_enc::ctx_sets. The models lie in the contexts array in a
// different order (see ctx_layout); the syntax code finds them only by slot.
enum ctx_slot : int {
    CTX_SPLIT_CU_FLAG = 0,
    CTX_CU_SKIP_FLAG = 1,
    CTX_MERGE_FLAG = 2,
    CTX_MERGE_IDX = 3,
    CTX_PART_MODE = 4,
    CTX_PRED_MODE_FLAG = 5,
    CTX_PREV_INTRA_LUMA_PRED_FLAG = 6,
    CTX_INTRA_CHROMA_PRED_MODE = 7,
    CTX_UNUSED_8 = 8,
    CTX_INTER_PRED_IDC = 9,
    CTX_REF_IDX = 10,
    CTX_ABS_MVD_GREATER_FLAGS = 11,     // abs_mvd_greater0_flag, abs_mvd_greater1_flag
    CTX_CBF = 12,                       // sub-set 0 cbf_luma, sub-set 1 cbf_cb / cbf_cr
    CTX_SPLIT_TRANSFORM_FLAG = 13,
    CTX_RQT_ROOT_CBF = 14,
    CTX_CODED_SUB_BLOCK_FLAG = 15,
    CTX_SIG_COEFF_FLAG = 16,
    CTX_LAST_SIG_COEFF_X_PREFIX = 17,
    CTX_LAST_SIG_COEFF_Y_PREFIX = 18,
    CTX_COEFF_ABS_LEVEL_GREATER1_FLAG = 19,
    CTX_COEFF_ABS_LEVEL_GREATER2_FLAG = 20,
    CTX_MVP_FLAG = 21,                  // mvp_l0_flag, mvp_l1_flag
    CTX_UNUSED_22 = 22,
    CTX_SAO_MERGE_FLAG = 23,            // sao_merge_left_flag, sao_merge_up_flag
    CTX_SAO_TYPE_IDX = 24,
    CTX_TRANSFORM_SKIP_FLAG = 25,       // sub-set 0 luma, sub-set 1 chroma
    CTX_UNUSED_26 = 26,
    NUM_CTX_SETS = 27
};

// The sets of residual_coding() lie together in the contexts array, from
// the coded_sub_block_flag models on, in this many models.
constexpr int RESIDUAL_SPAN_MODELS = 136;

struct ctx_set {
    context_model* models;          // first model of the set in the owner's contexts
    int32_t set_size;               // models in one sub-set
    int32_t num_sets;               // 1, or 2 where sub-set 1 is the chroma one
    int32_t count;                  // num_sets * set_size
    const uint8_t* init_values;     // three rows of count values; row 2 for I slices
};

// Assigns the 27 sets their ranges of e->contexts and their tables (at creation).
void ctx_layout(entropy_enc* e);
// All 186 models for a new slice; slice_type 2 is I (the only type coded).
void ctx_init_slice(entropy_enc* e, int slice_type, int qp);
void ctx_init_set(ctx_set* set, int init_type, int qp);
// The state byte (pStateIdx << 1) | valMps for one initValue at QP qp.
uint8_t ctx_init_state(int qp, int init_value);
void ctx_copy_all(const entropy_enc* src, entropy_enc* dst);
void ctx_copy_set(const ctx_set* src, ctx_set* dst);

}  // namespace nuvex
