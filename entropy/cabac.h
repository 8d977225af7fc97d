// CABAC engine (H.265 9.3.4.3, with a carry-propagating byte output) and the
// bit-count estimator that prices the same syntax in 1/32768 bit. Both sit
// behind one entropy_enc and its eight entropy_ops slots.
#pragma once

#include <array>
#include <cstdint>

#include "bitstream/bitstream.h"

namespace nuvex {

struct ctx_set;

enum entropy_kind : int {
    ENTROPY_CODER = 0,
    ENTROPY_ESTIMATOR = 1,
    ENTROPY_RELEASED = 2
};

// One byte, so that the copies of whole context sets that rate estimates
// start from stay small.
struct context_model {
    uint8_t state;      // (pStateIdx << 1) | valMps
};

struct cabac_state {
    uint32_t low;           // low end of the interval, 32 - bits_left bits plus a carry bit
    uint32_t range;         // 256..510 between operations
    uint32_t buffered_byte; // last finished byte, held back for a possible carry
    int32_t num_buffered;   // held bytes: buffered_byte then num_buffered - 1 times 0xFF
    int32_t bits_left;      // a byte is emitted when this falls below 12
    int32_t bin_count;      // bins since reset_bits, counted by bin_count_step
    int32_t bin_count_step; // 0 in every coder (nothing enables the count)
    uint32_t frac_bits;     // estimator: accumulated cost in 1/32768 bit
};

struct entropy_enc;

// Bins are 0 or 1; encode_bypass_bins codes the n (0..32) low bits of value,
// most significant first.
struct entropy_ops {
    void (*reset_bits)(cabac_state* s);
    void (*start)(cabac_state* s);
    int32_t (*bits_written)(const bitstream* out, const cabac_state* s);
    void (*encode_bin)(entropy_enc* e, context_model* c, int bin);
    void (*encode_terminate)(entropy_enc* e, int bin);
    void (*encode_bypass_bins)(entropy_enc* e, uint32_t value, int n);
    void (*encode_bypass)(entropy_enc* e, int bin);
    void (*finish)(entropy_enc* e);
};

// A luma block's levels whose exact rate is known already: the estimator
// adds rate for them instead of walking them (rate -1: none).
struct known_luma_rate {
    const int16_t* levels;
    int32_t kind;               // the scan kind they were priced in
    int32_t rate;               // 1/32768 bit
};

struct entropy_enc {
    context_model* contexts;    // owned, NUM_CONTEXT_MODELS models
    cabac_state* coder;         // owned
    ctx_set* ctx_sets;          // owned, NUM_CTX_SETS descriptors
    bitstream* out;             // not owned; the coder's substream
    int32_t kind;               // entropy_kind
    entropy_ops ops;
    known_luma_rate known;      // estimator only, set for one estimate at a time
};

// rangeTabLps[pStateIdx][(range >> 6) & 3].
extern const uint8_t range_lps[64][4];
// Indexed by the state byte; an LPS in pStateIdx 0 flips valMps.
extern const uint8_t next_state_mps[128];
extern const uint8_t next_state_lps[128];
// Doublings that bring an LPS range back to 256 or more, indexed by lps >> 3.
extern const uint8_t renorm_shift[32];
// Row pStateIdx of rangeTabLps packed for the coder: byte q is the LPS
// range for (range >> 6) & 3 == q, byte 4 + q the doublings that bring it
// back to 256 or more.
extern const std::array<uint64_t, 64> lps_rows;
// Cost of a bin in 1/32768 bit, indexed by state ^ bin (even: MPS, odd: LPS).
extern const uint32_t bin_cost[128];

// Both at once, indexed by (state << 1) | bin: the next state in the top
// byte, the cost in the low 24 bits.
extern const std::array<uint32_t, 256> bin_price_step;

// Four bins of one model at once, indexed by (state << 4) | the bins (the
// first in bit 3): the state after them in the top byte, their cost (at
// most 4 x 245691) in the low 24 bits.
extern const std::array<uint32_t, 128 * 16> bin_run4_step;

// The estimator's price of one context-coded bin (its cost in 1/32768 bit;
// the model moves on to its next state), inline for the residual coder's
// inner loops: one table load and no branch. The estimator's encode_bin slot
// adds it to frac_bits, and bin_count_step to bin_count; its
// encode_bypass_bins slot adds 32768 and bin_count_step per bin.
inline uint32_t estimator_price_bin(context_model* c, int bin)
{
    const uint32_t step = bin_price_step[2u * c->state + (uint32_t)bin];
    c->state = (uint8_t)(step >> 24);
    return step & 0xFFFFFF;
}

// The estimator's price of count bins of one model, the first in bit
// count - 1 of pattern: four at a time from bin_run4_step, so that the chain
// of states from bin to bin takes one load per four bins.
inline uint32_t estimator_price_run(context_model* c, uint32_t pattern, int count)
{
    uint32_t state = c->state, cost = 0;
    for (; count >= 4; count -= 4) {
        const uint32_t step = bin_run4_step[16 * state + ((pattern >> (count - 4)) & 15)];
        cost += step & 0xFFFFFF;
        state = step >> 24;
    }
    for (; count > 0; count--) {
        const uint32_t step = bin_price_step[2 * state + ((pattern >> (count - 1)) & 1)];
        cost += step & 0xFFFFFF;
        state = step >> 24;
    }
    c->state = (uint8_t)state;
    return cost;
}

// The arithmetic coder's registers, held in locals by a caller that codes a
// run of bins (the residual walk), and the coder's steps on them: the
// coder's own slots run the same steps on its cabac_state. low is wider
// than cabac_state's so that the bytes due can wait: a run lets bits_left
// fall to CODER_BATCH_BITS_LEFT and then emits four bytes at once (one
// test per bin that is rarely taken, in place of one taken at every byte),
// and coder_regs_settle brings the registers back to cabac_state's form
// (bits_left 12 or more) when the run ends. Bytes emitted later are the
// same bytes: a carry that would have reached a held byte reaches it
// inside low instead.
struct coder_regs {
    uint64_t low;       // 32 - bits_left bits plus a carry bit, at most 61 bits
    uint32_t range;
    int32_t bits_left;
};
// After the test, a bin takes at most 8 more bits (a bypass step), so low
// stays within 32 + 28 bits and a carry.
constexpr int32_t CODER_BATCH_BITS_LEFT = -20;

// Settles the byte lead (8 bits and the carry into the bytes before it)
// against the held bytes: a 0xFF byte cannot be decided while a later carry
// may still turn it into 0x00, so it is only counted.
void cabac_put_lead(cabac_state* s, bitstream* out, uint32_t lead);

// Emits the byte above the top 8 free positions of s->low (a byte is due
// when bits_left falls below 12), holding back 0xFF bytes for a carry.
void cabac_write_out(cabac_state* s, bitstream* out);

// The oldest byte of r.low. The common case, one byte held and the new one
// not 0xFF, stores the held one (with the carry) in place.
inline void coder_regs_emit(coder_regs& r, cabac_state* s, bitstream* out)
{
    const uint32_t lead = (uint32_t)(r.low >> (24 - r.bits_left));
    r.bits_left += 8;
    r.low &= ~0ull >> (32 + r.bits_left);
    if (s->num_buffered == 1 && (lead & 0xFF) != 0xFF && out->bit_pos == 0 &&
        out->byte_pos + BITSTREAM_HEADROOM <= out->capacity) {
        out->buffer[out->byte_pos++] = (uint8_t)(s->buffered_byte + (lead >> 8));
        s->buffered_byte = lead & 0xFF;
        return;
    }
    cabac_put_lead(s, out, lead);
}

inline void coder_regs_flush(coder_regs& r, cabac_state* s, bitstream* out)
{
    for (int i = 0; i < 4; i++)
        coder_regs_emit(r, s, out);
}

// Every byte due emitted: bits_left is 12 or more and low fits 32 bits.
inline void coder_regs_settle(coder_regs& r, cabac_state* s, bitstream* out)
{
    while (r.bits_left < 12)
        coder_regs_emit(r, s, out);
}

// One context-coded bin (9.3.4.3.2, renormalised at once); s and out only
// when a byte is due. The range is the chain that runs from bin to bin, so
// it is kept short: the LPS range and its doublings come from the state's
// packed row (loaded before the range is known) by a shift, and whether the
// bin is the MPS is not branched on (it is as good as random): both
// outcomes are formed and one is selected by a mask. The MPS range is never
// below 128 (no LPS range exceeds half the range), so it takes at most one
// doubling.
inline void coder_regs_bin(coder_regs& r, cabac_state* s, bitstream* out, context_model* c, int bin)
{
    const uint32_t state = c->state;
    const uint64_t row = lps_rows[state >> 1];
    const uint32_t q8 = (r.range >> 3) & 24;
    const uint32_t lps = (uint32_t)(row >> q8) & 0xFF;
    const uint32_t lps_shift = (uint32_t)(row >> (q8 + 32)) & 0xFF;
    const uint32_t mps_range = r.range - lps;
    const uint32_t mps_shift = (mps_range >> 8) ^ 1;
    // All ones for an LPS. A conditional form is compiled to a branch here.
    const uint32_t lps_mask = 0u - (((uint32_t)bin ^ state) & 1);
    const uint32_t range = mps_range ^ ((mps_range ^ lps) & lps_mask);
    const uint32_t k = mps_shift ^ ((mps_shift ^ lps_shift) & lps_mask);
    const uint64_t low = r.low + (mps_range & lps_mask);
    r.low = low << k;
    r.range = range << k;
    r.bits_left -= (int32_t)k;
    c->state = (uint8_t)(bin_price_step[2 * state + (uint32_t)bin] >> 24);
    if (r.bits_left < CODER_BATCH_BITS_LEFT)
        coder_regs_flush(r, s, out);
}

// The n (0..32) low bits of value as bypass bins, most significant first.
inline void coder_regs_bypass_bins(coder_regs& r, cabac_state* s, bitstream* out, uint32_t value, int n)
{
    if (n < 32)
        value &= (1u << n) - 1;
    // Eight bypass bins at once: low * 256 + range * (the 8 bins as a number).
    while (n > 8) {
        n -= 8;
        const uint32_t pattern = value >> n;
        r.low = (r.low << 8) + (uint64_t)(r.range * pattern);
        value -= pattern << n;
        r.bits_left -= 8;
        if (r.bits_left < CODER_BATCH_BITS_LEFT)
            coder_regs_flush(r, s, out);
    }
    r.low = (r.low << n) + (uint64_t)(r.range * value);
    r.bits_left -= n;
    if (r.bits_left < CODER_BATCH_BITS_LEFT)
        coder_regs_flush(r, s, out);
}

// True when e's encode_bin and encode_bypass_bins slots hold the arithmetic
// coder's forms, so that a caller may code bins with the steps above.
bool entropy_codes_bins(const entropy_enc* e);
// True when e's encode_bin and encode_bypass_bins slots hold the estimator's
// forms, so that a caller may price bins as above.
bool entropy_prices_bins(const entropy_enc* e);
// Fills the eight slots from e->kind (coder or estimator); other kinds are
// left untouched.
void entropy_install_ops(entropy_enc* e);
// low, range, bits_left, buffered_byte, num_buffered and frac_bits; not the
// bin-count fields.
void entropy_copy_state(const cabac_state* src, cabac_state* dst);

// A new object with zero-filled contexts, coder state and descriptors, the
// context sets laid out and the slots installed; out is null.
entropy_enc* entropy_create(int kind);
// Frees the three blocks and the object (kind is set to ENTROPY_RELEASED first).
void entropy_release(entropy_enc* e);

}  // namespace nuvex
