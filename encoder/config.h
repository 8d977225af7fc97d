// Checking a configuration and deriving the coding parameters from it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encoder/nuvex.h"

namespace nuvex {

struct encoder_ctx;

// The front end's defaults: 1280x720, CTU 64, QP 32, depths 4/4/3, one
// wavefront thread, sign hiding, performance_mode 1, rd_mode 1.
void config_set_defaults(NvxCfg* cfg);

// Returns nullptr when the encoder can code cfg, otherwise writes one line
// naming the option, the value and the accepted range into msg.
const char* config_check(const NvxCfg* cfg, char* msg, size_t msg_size);

// The coded picture size of cfg: its size padded to whole smallest CUs, as
// derive_coding_parameters pads it.
void config_coded_size(const NvxCfg* cfg, int* width, int* height);

// Derives every size, depth, count and flag of a start call, in the order the
// later steps depend on; touches nothing but the derived fields.
void derive_coding_parameters(encoder_ctx* enc, const NvxCfg* cfg);

// Memory the frames in flight may take together when their number is chosen
// automatically.
constexpr int64_t FRAME_MEMORY_BUDGET = int64_t(1) << 30;
// About what one frame in flight allocates for a picture of this size.
int64_t frame_memory_bytes(int width, int height, int workers);
// Pictures in flight for a frame_threads setting: as asked (at most
// NVX_MAX_FRAMES), or for 0 as many as keep the processors this process may
// run on busy with the derived workers each, within FRAME_MEMORY_BUDGET.
int frames_in_flight(const encoder_ctx* enc, int frame_threads);
// The automatic choice for frame_threads 0 when the caller knows more: the
// number of pictures to code (0 if unknown) and whether the wavefront workers
// per picture were asked for. Fills frame_threads and, unless given,
// n_wpp_threads so that frames x workers covers the processors.
void config_choose_threads(NvxCfg* cfg, int processors, int pictures, bool wpp_given);

// The lambda of an I slice at qp, and its square root.
void compute_lambda(int qp, int gop_size_minus1, double* lambda, double* sqrt_lambda);

}  // namespace nuvex
