// Checking a configuration and deriving the coding parameters from it.
#pragma once

#include <cstddef>

#include "encoder/nuvex.h"

struct encoder_ctx;

// Returns nullptr when the encoder can code cfg, otherwise writes one line
// naming the option, the value and the accepted range into msg.
const char* config_check(const NvxCfg* cfg, char* msg, size_t msg_size);

// Derives every size, depth, count and flag of a start call, in the order the
// later steps depend on; touches nothing but the derived fields.
void derive_coding_parameters(encoder_ctx* enc, const NvxCfg* cfg);

// The lambda of an I slice at qp, and its square root.
void compute_lambda(int qp, int gop_size_minus1, double* lambda, double* sqrt_lambda);
