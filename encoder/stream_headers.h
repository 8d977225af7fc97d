// The stream's parameter sets as the encoder's derived parameters make them:
// their records filled and their NAL units written once at the start.
#pragma once

namespace nuvex {

struct encoder_ctx;

// Fills the VPS, SPS and PPS records (and the profile, tier and level they
// share) from the encoder's derived parameters.
void fill_parameter_sets(encoder_ctx* enc);
// The three parameter sets into their NAL units.
void write_parameter_sets(encoder_ctx* enc);

}  // namespace nuvex
