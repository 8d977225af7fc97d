/*
 * Turns bins into CABAC bytes, or into an estimate of their length, behind one table of function
 * slots that entropy_create fills by kind. The coder loads cabac_state into coder_regs, runs the
 * header's inline steps, settles the due bytes and stores the registers back; finished bytes pass
 * through cabac_put_lead, which holds them until no carry can change them. The estimator keeps no
 * interval and adds table costs to frac_bits, while context states move exactly as in the coder.
 * The tables are built at compile time, each from the ones above it. For the coder, start comes
 * before the first bin and finish after the last.
 */
#include "entropy/cabac.h"

#include <array>
#include <cstdlib>

#include "bitstream/bitstream.h"
#include "entropy/contexts.h"

namespace nuvex {

// The header's extern declaration has to be seen first: constexpr alone would give these tables
// internal linkage, and code elsewhere that includes the header could not link to them.
constexpr uint8_t range_lps[64][4] = {
    {128, 176, 208, 240}, {128, 167, 197, 227}, {128, 158, 187, 216}, {123, 150, 178, 205},
    {116, 142, 169, 195}, {111, 135, 160, 185}, {105, 128, 152, 175}, {100, 122, 144, 166},
    { 95, 116, 137, 158}, { 90, 110, 130, 150}, { 85, 104, 123, 142}, { 81,  99, 117, 135},
    { 77,  94, 111, 128}, { 73,  89, 105, 122}, { 69,  85, 100, 116}, { 66,  80,  95, 110},
    { 62,  76,  90, 104}, { 59,  72,  86,  99}, { 56,  69,  81,  94}, { 53,  65,  77,  89},
    { 51,  62,  73,  85}, { 48,  59,  69,  80}, { 46,  56,  66,  76}, { 43,  53,  63,  72},
    { 41,  50,  59,  69}, { 39,  48,  56,  65}, { 37,  45,  54,  62}, { 35,  43,  51,  59},
    { 33,  41,  48,  56}, { 32,  39,  46,  53}, { 30,  37,  43,  50}, { 29,  35,  41,  48},
    { 27,  33,  39,  45}, { 26,  31,  37,  43}, { 24,  30,  35,  41}, { 23,  28,  33,  39},
    { 22,  27,  32,  37}, { 21,  26,  30,  35}, { 20,  24,  29,  33}, { 19,  23,  27,  31},
    { 18,  22,  26,  30}, { 17,  21,  25,  28}, { 16,  20,  23,  27}, { 15,  19,  22,  25},
    { 14,  18,  21,  24}, { 14,  17,  20,  23}, { 13,  16,  19,  22}, { 12,  15,  18,  21},
    { 12,  14,  17,  20}, { 11,  14,  16,  19}, { 11,  13,  15,  18}, { 10,  12,  15,  17},
    { 10,  12,  14,  16}, {  9,  11,  13,  15}, {  9,  11,  12,  14}, {  8,  10,  12,  14},
    {  8,   9,  11,  13}, {  7,   9,  11,  12}, {  7,   9,  10,  12}, {  7,   8,  10,  11},
    {  6,   8,   9,  11}, {  6,   7,   9,  10}, {  6,   7,   8,   9}, {  2,   2,   2,   2},
};
// An MPS adds 2 to the state byte, so valMps in bit 0 is kept. States 124 and 125 stay where they
// are, and 126 and 127 are reached only from themselves, so an adapting model does not drift into
// row 63.
constexpr uint8_t next_state_mps[128] = {
      2,   3,   4,   5,   6,   7,   8,   9,  10,  11,  12,  13,  14,  15,  16,  17,
     18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,
     34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  49,
     50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,  64,  65,
     66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,  80,  81,
     82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,  96,  97,
     98,  99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113,
    114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 124, 125, 126, 127,
};
// An LPS moves back towards even odds: state 10 (pStateIdx 5, valMps 0) goes to 8. From states 0
// and 1 it swaps the two, which is the change of valMps.
constexpr uint8_t next_state_lps[128] = {
      1,   0,   0,   1,   2,   3,   4,   5,   4,   5,   8,   9,   8,   9,  10,  11,
     12,  13,  14,  15,  16,  17,  18,  19,  18,  19,  22,  23,  22,  23,  24,  25,
     26,  27,  26,  27,  30,  31,  30,  31,  32,  33,  32,  33,  36,  37,  36,  37,
     38,  39,  38,  39,  42,  43,  42,  43,  44,  45,  44,  45,  46,  47,  48,  49,
     48,  49,  50,  51,  52,  53,  52,  53,  54,  55,  54,  55,  56,  57,  58,  59,
     58,  59,  60,  61,  60,  61,  60,  61,  62,  63,  64,  65,  64,  65,  66,  67,
     66,  67,  66,  67,  68,  69,  68,  69,  70,  71,  70,  71,  70,  71,  72,  73,
     72,  73,  72,  73,  74,  75,  74,  75,  74,  75,  76,  77,  76,  77, 126, 127,
};
constexpr uint32_t bin_cost[128] = {
     31523,  34297,  29856,  36028,  28388,  37716,  26612,  39963,
     24752,  42538,  23196,  44891,  21645,  47445,  20310,  49833,
     19079,  52215,  17878,  54723,  16708,  57371,  15752,  59703,
     14816,  62157,  13923,  64670,  13127,  67072,  12368,  69525,
     11597,  72194,  10963,  74547,  10350,  76973,   9732,  79583,
      9253,  81736,   8692,  84420,   8254,  86651,   7757,  89344,
      7321,  91870,   6936,  94231,   6565,  96648,   6209,  99111,
      5855, 101712,   5593, 103751,   5244, 106627,   5006, 108707,
      4689, 111640,   4454, 113959,   4200, 116603,   3967, 119182,
      3802, 121114,   3609, 123476,   3407, 126106,   3216, 128736,
      3073, 130808,   2911, 133297,   2742, 136034,   2581, 138822,
      2440, 141405,   2356, 143016,   2216, 145842,   2077, 148855,
      1993, 150758,   1891, 153187,   1808, 155279,   1696, 158246,
      1650, 159523,   1512, 163576,   1466, 165045,   1374, 168023,
      1292, 170923,   1217, 173684,   1191, 174686,   1135, 176943,
      1055, 180397,    999, 182925,    954, 185123,    268, 245691,
};
namespace {

constexpr std::array<uint32_t, 256> make_price_steps()
{
    std::array<uint32_t, 256> v{};
    for (uint32_t state = 0; state < 128; state++)
        for (uint32_t bin = 0; bin < 2; bin++) {
            // Bit 0 of the state is valMps, so an equal bin is the MPS, and state ^ bin is then
            // even. State 5 with bin 0 is an LPS: next state 3, cost bin_cost[5] = 37716.
            const uint32_t next = bin == (state & 1) ? next_state_mps[state] : next_state_lps[state];
            // Costs stay below 2^24 (the largest is 245691), so they cannot spill into the state
            // byte.
            v[2 * state + bin] = next << 24 | bin_cost[state ^ bin];
        }
    return v;
}

} // namespace

constexpr std::array<uint32_t, 256> bin_price_step = make_price_steps();

namespace {

// Chains four lookups of bin_price_step, which must therefore be defined above. State 0 with
// pattern 8 (bins 1, 0, 0, 0) goes through states 1, 0, 2 and 4 and costs 34297 + 34297 + 31523 +
// 29856 = 129973.
constexpr std::array<uint32_t, 128 * 16> make_run4_steps()
{
    std::array<uint32_t, 128 * 16> v{};
    for (uint32_t state = 0; state < 128; state++)
        for (uint32_t pattern = 0; pattern < 16; pattern++) {
            uint32_t st = state, cost = 0;
            for (int k = 3; k >= 0; k--) {
                const uint32_t step = bin_price_step[2 * st + ((pattern >> k) & 1)];
                cost += step & 0xFFFFFF;
                st = step >> 24;
            }
            v[16 * state + pattern] = st << 24 | cost;
        }
    return v;
}

} // namespace

constexpr std::array<uint32_t, 128 * 16> bin_run4_step = make_run4_steps();

// Entry i serves LPS ranges 8i to 8i + 7: 6 takes six doublings to 384, 128 takes one to 256. The
// 2 of row 63 would need seven, which coder_encode_terminate applies itself.
constexpr uint8_t renorm_shift[32] = {
    6, 5, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
};

namespace {

constexpr std::array<uint64_t, 64> make_lps_rows()
{
    std::array<uint64_t, 64> v{};
    for (int p = 0; p < 64; p++)
        for (int q = 0; q < 4; q++) {
            const uint64_t lps = range_lps[p][q];
            // The cast to 64 bits comes before the shift because the counts sit in bits 32 to 63.
            // Row 0, q 1: range 176 in bits 8 to 15 and one doubling in bits 40 to 47.
            v[p] |= lps << (8 * q) | (uint64_t)renorm_shift[lps >> 3] << (32 + 8 * q);
        }
    return v;
}

} // namespace

constexpr std::array<uint64_t, 64> lps_rows = make_lps_rows();

namespace {

// One byte of the substream: stored in place when the stream is at a byte
// boundary with room (its buffer is zero behind the write position, so the
// store is what the bit writer's OR would leave), else through the writer.
inline void put_byte(bitstream* out, uint32_t byte)
{
    if (out->bit_pos == 0 && out->byte_pos + BITSTREAM_HEADROOM <= out->capacity) {
        out->buffer[out->byte_pos++] = (uint8_t)byte;
        return;
    }
    bitstream_write_bits(out, byte, 8);
}

} // namespace

// lead is nine bits: the new byte and, in bit 8, a carry into the bytes held before it.
void cabac_put_lead(cabac_state* s, bitstream* out, uint32_t lead)
{
    if (lead == 0xFF) {
        // With nothing held yet this makes the 0xFF itself the held byte, which works because
        // start and reset_bits leave buffered_byte at 0xFF.
        s->num_buffered++;
    } else if (s->num_buffered > 0) {
        uint32_t carry = lead >> 8;
        put_byte(out, s->buffered_byte + carry);
        s->buffered_byte = lead & 0xFF;
        // A carry turns each counted 0xFF into 0x00. With 0x3A, 0xFF, 0xFF held and lead 0x105,
        // the output is 0x3B, 0x00, 0x00, and 0x05 becomes the one held byte.
        uint32_t held = (0xFF + carry) & 0xFF;
        for (; s->num_buffered > 1; s->num_buffered--)
            put_byte(out, held);
    } else {
        s->num_buffered = 1;
        s->buffered_byte = lead;
    }
}

void cabac_write_out(cabac_state* s, bitstream* out)
{
    // Uses bits_left before it is raised, while the mask below needs the raised value. At
    // bits_left 11, low has 21 bits and a carry: the shift by 13 leaves the 9-bit lead, and 13
    // bits stay in low.
    uint32_t lead = s->low >> (24 - s->bits_left);
    s->bits_left += 8;
    s->low &= 0xFFFFFFFFu >> s->bits_left;
    cabac_put_lead(s, out, lead);
}

namespace {

// ---- common to both kinds ----

void cabac_start(cabac_state* s)
{
    // bits_left 23 means that low holds the 9 bits of the initial interval and no output yet.
    // frac_bits and bin_count are left alone.
    s->low = 0;
    s->range = 510;
    s->bits_left = 23;
    s->num_buffered = 0;
    s->buffered_byte = 0xFF;
}

// Restarts the count without restarting the interval: range is not touched, so this does not
// replace start before coding.
void cabac_reset_bits(cabac_state* s)
{
    s->low = 0;
    s->bits_left = 23;
    s->num_buffered = 0;
    s->buffered_byte = 0xFF;
    if (s->bin_count_step != 0)
        s->bin_count = 0;
    s->frac_bits &= 0x7FFF;     // whole bits dropped, the fraction carries on
}

// ---- arithmetic coder ----

int32_t coder_bits_written(const bitstream* out, const cabac_state* s)
{
    // Counts what is not in the stream yet: the held bytes, and the bits low has gained since
    // bits_left was 23. Two held bytes at bits_left 15 add 16 + 8 = 24.
    return bitstream_bits_written(out) + 8 * s->num_buffered + 23 - s->bits_left;
}

void coder_encode_bin(entropy_enc* e, context_model* c, int bin)
{
    cabac_state* s = e->coder;
    s->bin_count += s->bin_count_step;
    coder_regs r{s->low, s->range, s->bits_left};
    coder_regs_bin(r, s, e->out, c, bin);
    // The batched step may leave bytes waiting in the 64-bit low. Settling first brings bits_left
    // to 12 or more, without which the cast to 32 bits below could lose high bits.
    coder_regs_settle(r, s, e->out);
    s->low = (uint32_t)r.low;
    s->range = r.range;
    s->bits_left = r.bits_left;
}

void coder_encode_terminate(entropy_enc* e, int bin)
{
    cabac_state* s = e->coder;
    s->bin_count += s->bin_count_step;
    // The terminate bin has a fixed LPS range of 2 and no context model.
    s->range -= 2;
    if (bin) {
        // EncodeFlush: range 2 renormalised by 7 doublings; finish writes the rest.
        s->low = (s->low + s->range) << 7;
        s->range = 256;
        s->bits_left -= 7;
    } else {
        // The range is at least 254 here, so one doubling is enough: 255 becomes 510. Without a
        // doubling bits_left has not moved and no byte can be due.
        if (s->range >= 256)
            return;
        s->low <<= 1;
        s->range <<= 1;
        s->bits_left--;
    }
    if (s->bits_left < 12)
        cabac_write_out(s, e->out);
}

void coder_encode_bypass_bins(entropy_enc* e, uint32_t value, int n)
{
    cabac_state* s = e->coder;
    s->bin_count += n * s->bin_count_step;
    coder_regs r{s->low, s->range, s->bits_left};
    // From bits_left 12, 32 bins reach -20, which does not yet trigger the batch flush; settle
    // then emits four bytes. Bypass steps do not change the range, so it is not stored back.
    coder_regs_bypass_bins(r, s, e->out, value, n);
    coder_regs_settle(r, s, e->out);
    s->low = (uint32_t)r.low;
    s->bits_left = r.bits_left;
}

void coder_encode_bypass(entropy_enc* e, int bin)
{
    cabac_state* s = e->coder;
    s->bin_count += s->bin_count_step;
    // Doubling low instead of halving the range gives both bin values an equal share and keeps the
    // range as it is; a 1 takes the upper half.
    s->low <<= 1;
    if (bin)
        s->low += s->range;
    s->bits_left--;
    if (s->bits_left < 12)
        cabac_write_out(s, e->out);
}

void coder_finish(entropy_enc* e)
{
    cabac_state* s = e->coder;
    bitstream* out = e->out;
    // The bit above the 32 - bits_left bits of low is a carry not yet passed on. It raises the
    // held byte, turns the 0xFF bytes after it into 0x00, and is then removed from low so that it
    // is not written twice.
    if (s->low >> (32 - s->bits_left)) {
        bitstream_write_bits(out, s->buffered_byte + 1, 8);
        for (; s->num_buffered > 1; s->num_buffered--)
            bitstream_write_bits(out, 0x00, 8);
        s->low -= 1u << (32 - s->bits_left);
    } else {
        if (s->num_buffered > 0)
            bitstream_write_bits(out, s->buffered_byte, 8);
        for (; s->num_buffered > 1; s->num_buffered--)
            bitstream_write_bits(out, 0xFF, 8);
    }
    // Writes all but the lowest 8 bits of low: at bits_left 16, the upper 8 of its 16. low and
    // num_buffered are not cleared, so the state needs start before it codes again.
    bitstream_write_bits(out, s->low >> 8, 24 - s->bits_left);
}

// ---- bit-count estimator ----

int32_t estimator_bits_written(const bitstream*, const cabac_state* s)
{
    // Rounds down to whole bits; the fraction stays in frac_bits for the next estimate.
    return (int32_t)(s->frac_bits >> 15);
}

void estimator_encode_bin(entropy_enc* e, context_model* c, int bin)
{
    cabac_state* s = e->coder;
    s->bin_count += s->bin_count_step;
    s->frac_bits += estimator_price_bin(c, bin);
}

void estimator_encode_terminate(entropy_enc* e, int bin)
{
    cabac_state* s = e->coder;
    s->bin_count += s->bin_count_step;
    // A 0 costs bin_cost[126] = 268, under a hundredth of a bit; a 1 costs bin_cost[127] = 245691,
    // about 7.5 bits.
    s->frac_bits += bin_cost[(uint32_t)bin ^ 126];     // pStateIdx 63, valMps 0
}

void estimator_encode_bypass_bins(entropy_enc* e, uint32_t, int n)
{
    cabac_state* s = e->coder;
    s->bin_count += n * s->bin_count_step;
    // A bypass bin costs exactly one bit whatever its value, so the value is ignored.
    s->frac_bits += 32768u * (uint32_t)n;
}

void estimator_encode_bypass(entropy_enc* e, int)
{
    cabac_state* s = e->coder;
    s->bin_count += s->bin_count_step;
    s->frac_bits += 32768;
}

// Nothing is held back in an estimate; the empty function lets callers use the slot for either
// kind.
void estimator_finish(entropy_enc*)
{
}

} // namespace

bool entropy_codes_bins(const entropy_enc* e)
{
    // Compares the slots rather than kind, so an object with either slot replaced or not installed
    // answers false and callers keep going through the slots.
    return e->ops.encode_bin == coder_encode_bin && e->ops.encode_bypass_bins == coder_encode_bypass_bins;
}

bool entropy_prices_bins(const entropy_enc* e)
{
    return e->ops.encode_bin == estimator_encode_bin && e->ops.encode_bypass_bins == estimator_encode_bypass_bins;
}

void entropy_install_ops(entropy_enc* e)
{
    entropy_ops& o = e->ops;
    if (e->kind == ENTROPY_CODER) {
        o.reset_bits = cabac_reset_bits;
        o.start = cabac_start;
        o.bits_written = coder_bits_written;
        o.encode_bin = coder_encode_bin;
        o.encode_terminate = coder_encode_terminate;
        o.encode_bypass_bins = coder_encode_bypass_bins;
        o.encode_bypass = coder_encode_bypass;
        o.finish = coder_finish;
    } else if (e->kind == ENTROPY_ESTIMATOR) {
        o.reset_bits = cabac_reset_bits;
        o.start = cabac_start;
        o.bits_written = estimator_bits_written;
        o.encode_bin = estimator_encode_bin;
        o.encode_terminate = estimator_encode_terminate;
        o.encode_bypass_bins = estimator_encode_bypass_bins;
        o.encode_bypass = estimator_encode_bypass;
        o.finish = estimator_finish;
    }
}

// Context models and bytes already in out are not part of this copy, so a caller that returns to
// an earlier point must restore those separately.
void entropy_copy_state(const cabac_state* src, cabac_state* dst)
{
    dst->low = src->low;
    dst->range = src->range;
    dst->bits_left = src->bits_left;
    dst->buffered_byte = src->buffered_byte;
    dst->num_buffered = src->num_buffered;
    dst->frac_bits = src->frac_bits;
}

entropy_enc* entropy_create(int kind)
{
    // Zeroed memory lets entropy_release free a partly built object, leaves the slots null for a
    // kind that installs none, and keeps bin_count_step at 0. It also leaves range at 0, so the
    // coder needs start first.
    entropy_enc* e = (entropy_enc*)calloc(1, sizeof(entropy_enc));
    if (!e)
        return nullptr;
    e->contexts = (context_model*)calloc(NUM_CONTEXT_MODELS, sizeof(context_model));
    e->coder = (cabac_state*)calloc(1, sizeof(cabac_state));
    e->ctx_sets = (ctx_set*)calloc(NUM_CTX_SETS, sizeof(ctx_set));
    if (!e->contexts || !e->coder || !e->ctx_sets) {
        entropy_release(e);
        return nullptr;
    }
    e->out = nullptr;
    e->kind = kind;
    // The rate has to be -1, since a zero would read as a known cost of no bits.
    e->known = {nullptr, 0, -1};
    ctx_layout(e);
    // Reads kind, so it has to follow the assignment above.
    entropy_install_ops(e);
    return e;
}

// Accepts null and an object with some blocks unallocated. The bitstream in out is not owned and
// stays with the caller.
void entropy_release(entropy_enc* e)
{
    if (!e)
        return;
    free(e->contexts);
    free(e->coder);
    free(e->ctx_sets);
    e->contexts = nullptr;
    e->coder = nullptr;
    e->ctx_sets = nullptr;
    e->kind = ENTROPY_RELEASED;
    free(e);
}

}  // namespace nuvex
