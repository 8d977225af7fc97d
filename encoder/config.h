// Checking a configuration and deriving the coding parameters from it.
#pragma once

#include <cstddef>

#include "encoder/nuvex.h"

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

// The lambda of an I slice at qp, and its square root.
void compute_lambda(int qp, int gop_size_minus1, double* lambda, double* sqrt_lambda);
