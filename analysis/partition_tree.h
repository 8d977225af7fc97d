// The fixed quad-tree of every square partition of a CTU, from the CTU down to
// 4x4: 341 nodes stored level by level, each level in z-order. The same nodes
// serve as coding units, NxN prediction blocks and transform blocks.
#pragma once

#include <cstdint>

namespace nuvex {

struct enc_thread_ctx;
struct ctu_info;

constexpr int PARTITION_NODES = 341;     // 1 + 4 + 16 + 64 + 256
constexpr int PARTITION_LEVELS = 5;

struct cu_partition_info {
    uint16_t list_index;
    uint16_t depth;
    uint16_t abs_index;        // z-order index of the first 4x4 unit
    uint16_t size;
    uint16_t size_chroma;
    uint16_t x_position;       // relative to the CTU
    uint16_t x_position_chroma;
    uint16_t y_position;
    uint16_t y_position_chroma;
    uint16_t num_part_in_cu;   // 4x4 units covered
    uint16_t raster_index;     // raster index of the first 4x4 unit
    uint16_t level_raster;     // raster index among the nodes of its depth
    uint16_t left_available;
    uint16_t top_available;
    uint16_t left_bottom_available;
    uint16_t top_right_available;
    uint16_t top_left_inside;
    uint16_t bottom_inside;
    uint16_t right_inside;
    uint16_t abs_index_left_partition;
    uint16_t abs_index_top_partition;
    cu_partition_info* parent;
    cu_partition_info* children[4];
    int32_t sum_abs_levels;
    uint32_t chroma_cost;
    uint32_t distortion;
    uint32_t cost;
    int32_t bits;              // the estimator's bits in cost, -1 when cost has none
    uint32_t frac_bits;        // the same in 1/32768 bit, with the split_rate setting
    // rdoq_rate: the rate (1/32768 bit, -1: none) RDOQ found for the luma
    // levels it left at rdoq_levels; the estimator takes it for those levels
    // only, where they still are.
    int32_t rdoq_bits;
    const int16_t* rdoq_levels;
    uint32_t variance;
    uint32_t variance_chroma;
    int32_t split_required;
    // split_required as the fast mode (performance_mode 1) derives it, in
    // any mode: what the skip_cu64 setting tests (set with it only).
    int32_t fast_split;
};

void build_partition_tree(enc_thread_ctx* worker, cu_partition_info* partition_list);
// The inside and availability flags of the nodes of root's tree for ctu.
void update_partition_availability(enc_thread_ctx* worker, const ctu_info* ctu, cu_partition_info* root);
uint16_t abs_index_left(const enc_thread_ctx* worker, const cu_partition_info* node);
uint16_t abs_index_top(const enc_thread_ctx* worker, const cu_partition_info* node);
void derive_child_availability(cu_partition_info* node);

}  // namespace nuvex
