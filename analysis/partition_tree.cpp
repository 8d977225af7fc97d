// Geometry of the fixed CTU quad-tree and the per-CTU pass that marks which
// nodes lie inside the picture and which neighbouring segments they see.
#include "analysis/partition_tree.h"

#include "encoder/worker.h"
#include "transform/tables.h"

namespace nuvex {

// Lays out a CTU's quad-tree as a flat array once, then refreshes its position-dependent flags per
// CTU. build_partition_tree fills geometry, links and neighbour indices, using the worker's scan
// tables and the two abs_index functions. update_partition_availability then walks the finished
// tree depth first and writes the inside flags, taking the root's neighbour flags from the CTU's
// pointers and deriving each lower node's from its parent. The tree must therefore be built before
// it is updated, and parents visited before children.
uint16_t abs_index_left(const enc_thread_ctx* worker, const cu_partition_info* node)
{
    const coding_tables* t = worker->tables;
    const int w = worker->max_cu_size >> 2;
    const int r = node->raster_index;
    // In the first unit column the neighbour is the last unit of the same row
    // of the left CTU.
    if (r % w != 0)
        return (uint16_t)t->raster_to_zscan[t->zscan_to_raster[node->abs_index] - 1];
    return (uint16_t)t->raster_to_zscan[r + w - 1];
}

uint16_t abs_index_top(const enc_thread_ctx* worker, const cu_partition_info* node)
{
    const coding_tables* t = worker->tables;
    const int w = worker->max_cu_size >> 2;
    // The mask works as a modulo because u is a power of two. With w = 16 and u = 256, raster 20
    // gives 260 & 255 = 4, the unit above; raster 5 gives 245, column 5 of the last row.
    const int u = w * w;
    // In the first unit row this wraps to the last row, the unit of the CTU above.
    return (uint16_t)t->raster_to_zscan[(u - 1) & (u + node->raster_index - w)];
}

void build_partition_tree(enc_thread_ctx* worker, cu_partition_info* partition_list)
{
    const coding_tables* t = worker->tables;
    const int ctu_size = worker->max_cu_size;
    const int area_log2 = worker->unit_area_log2;

    cu_partition_info* root = &partition_list[0];
    root->list_index = 0;
    root->depth = 0;
    root->abs_index = 0;
    root->size = (uint16_t)ctu_size;
    root->size_chroma = (uint16_t)(ctu_size / 2);
    root->x_position = root->x_position_chroma = 0;
    root->y_position = root->y_position_chroma = 0;
    root->num_part_in_cu = (uint16_t)((ctu_size * ctu_size) >> area_log2);
    root->raster_index = 0;
    root->level_raster = 0;
    root->parent = nullptr;
    root->cost = 0x7FFFFFFF;
    root->chroma_cost = 0x7FFFFFFF;
    root->rdoq_bits = -1;
    root->abs_index_left_partition = abs_index_left(worker, root);
    root->abs_index_top_partition = abs_index_top(worker, root);

    worker->partition_depth_start[0] = 0;
    int next = 1;
    int level_start = 0;
    int d = 0;
    int parent_size = ctu_size;
    int child_size = ctu_size;
    int child_units = root->num_part_in_cu;
    // 341 - 256 = 85 nodes have children; the 256 nodes of the last level get no child links here.
    const int num_parents = PARTITION_NODES - (1 << (2 * (PARTITION_LEVELS - 1)));   // all but depth 4
    for (int p = 0; p < num_parents; p++) {
        // Reaching the first node of a level means its children open the next one. level_start
        // moves 0, 1, 5, 21, 85, so it is both the start recorded for depth d and the next p at
        // which the sizes change.
        if (p == level_start) {
            d++;
            level_start += 1 << (2 * (d - 1));
            worker->partition_depth_start[d] = level_start;
            parent_size = child_size;
            child_size = ctu_size >> d;
            child_units = (child_size * child_size) >> area_log2;
        }
        cu_partition_info* parent = &partition_list[p];
        int ox = 0, oy = 0;
        for (int j = 0; j < 4; j++) {
            cu_partition_info* c = &partition_list[next];
            parent->children[j] = c;
            c->parent = parent;
            c->list_index = (uint16_t)next;
            c->x_position = (uint16_t)(parent->x_position + ox);
            c->y_position = (uint16_t)(parent->y_position + oy);
            c->x_position_chroma = (uint16_t)(c->x_position / 2);
            c->y_position_chroma = (uint16_t)(c->y_position / 2);
            c->size = (uint16_t)child_size;
            c->size_chroma = (uint16_t)(child_size / 2);
            c->depth = (uint16_t)d;
            c->rdoq_bits = -1;
            c->rdoq_levels = nullptr;
            c->num_part_in_cu = (uint16_t)child_units;
            // Siblings are consecutive in z-order, so each starts a whole child area after the
            // previous one. In a 64x64 CTU of 4x4 units, the root's child 2 starts at 2 * 64 =
            // 128.
            c->abs_index = (uint16_t)(parent->abs_index + j * child_units);
            // Must follow abs_index and precede the two neighbour lookups below, which read
            // raster_index.
            c->raster_index = t->zscan_to_raster[c->abs_index];
            // For a 16x16 node at (48, 16) in a 64x64 CTU this is 1 * 4 + 3 = 7.
            c->level_raster = (uint16_t)((c->y_position / child_size) * (ctu_size / child_size) + c->x_position / child_size);
            c->abs_index_left_partition = abs_index_left(worker, c);
            c->abs_index_top_partition = abs_index_top(worker, c);
            ox += child_size;
            if (ox >= parent_size) {
                ox = 0;
                oy += child_size;
            }
            next++;
        }
    }
}

// Needs the parent's availability and inside flags for the same CTU. A nonzero offset within the
// CTU means the neighbour on that side lies in this CTU, so it is available whatever the parent
// has.
void derive_child_availability(cu_partition_info* node)
{
    const cu_partition_info* p = node->parent;
    const int same_x = node->x_position == p->x_position;
    const int same_y = node->y_position == p->y_position;
    node->left_available = p->left_available || node->x_position != 0;
    node->top_available = p->top_available || node->y_position != 0;
    // The lower left child shares the parent's below-left corner; the upper left one looks at the
    // area beside the parent's lower half. Right-hand children get 0, since their below-left area
    // comes later in z-order.
    node->left_bottom_available =
        (p->left_bottom_available && same_x) || (p->left_available && same_x && same_y && p->bottom_inside);
    // By child: 0 looks above the parent's right half, 1 inherits the parent's corner, 2 sees
    // child 1, which precedes it, and 3 gets 0.
    node->top_right_available = (p->top_right_available && same_y) ||
                                (p->top_available && same_x && same_y && p->right_inside) ||
                                (same_x && !same_y && p->right_inside);
}

// root must be a depth 0 node, because the walk ends only on returning to depth 0.
void update_partition_availability(enc_thread_ctx* worker, const ctu_info* ctu, cu_partition_info* root)
{
    const int log2_ctu = worker->max_cu_size_log2;
    const int tr_reach = log2_ctu - (worker->max_pred_depth - 1 + worker->max_intra_tr_depth);
    // Deepest level a transform block of this configuration can reach.
    const int depth_limit = log2_ctu - (tr_reach > 2 ? tr_reach : 2);
    const int pic_w = worker->pic_width[0];
    const int pic_h = worker->pic_height[0];
    const int x0 = ctu->x[0];
    const int y0 = ctu->y[0];

    int depth_state[PARTITION_LEVELS] = {0, 0, 0, 0, 0};
    cu_partition_info* node = root;
    for (;;) {
        const int x = x0 + node->x_position;
        const int y = y0 + node->y_position;
        node->top_left_inside = y < pic_h && x < pic_w;
        // The end coordinate is exclusive, so a block ending exactly at the picture edge counts as
        // inside.
        node->bottom_inside = y + node->size <= pic_h;
        node->right_inside = x + node->size <= pic_w;
        if (node->top_left_inside) {
            if (node == root) {
                node->left_available = ctu->left != nullptr;
                node->top_available = ctu->top != nullptr;
                node->left_bottom_available = ctu->bottom_left != nullptr;
                node->top_right_available = ctu->top_right != nullptr;
            } else {
                derive_child_availability(node);
            }
        }

        int d = node->depth;
        // Counts the siblings visited at this depth, which also makes it the index of the next
        // child to visit.
        depth_state[d]++;
        // Below a node that starts outside the picture, or below depth_limit, nothing is visited
        // and descendants keep their earlier flags.
        if (d < depth_limit && node->top_left_inside) {
            node = node->children[0];
            continue;
        }
        // After a fourth sibling, climb until a level still has one left; the count is reset for
        // the next parent's children.
        while (d > 0 && depth_state[d] == 4) {
            depth_state[d] = 0;
            node = node->parent;
            d--;
        }
        if (d == 0)
            break;
        node = node->parent->children[depth_state[d]];
    }
    // Flags derived here for another CTU are not the ones the analysis kept.
    if (root == worker->partition_list)
        worker->availability_key = 0;
}

}  // namespace nuvex
