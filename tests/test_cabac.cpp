#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bitstream/bitstream.h"
#include "cabac_decoder.h"
#include "entropy/cabac.h"
#include "entropy/contexts.h"
#include "test_support.h"

using namespace nuvex;

namespace {

struct coder_fixture {
    entropy_enc* e;
    bitstream bs{};
    explicit coder_fixture(int kind = ENTROPY_CODER, int capacity = 1 << 18)
    {
        e = entropy_create(kind);
        bitstream_init(&bs, capacity + BITSTREAM_HEADROOM);
        e->out = &bs;
    }
    ~coder_fixture()
    {
        entropy_release(e);
        bitstream_free(&bs);
    }
    cabac_state& s() { return *e->coder; }
    void start()
    {
        e->ops.start(e->coder);
        e->ops.reset_bits(e->coder);
    }
    void end_substream()
    {
        e->ops.encode_terminate(e, 1);
        e->ops.finish(e);
        bitstream_write_trailing_bits(&bs);
    }
    std::vector<uint8_t> bytes() const
    {
        return std::vector<uint8_t>(bs.buffer, bs.buffer + bs.byte_pos + (bs.bit_pos != 0));
    }
};

uint32_t low_bits(uint32_t v, int n)
{
    return n >= 32 ? v : v & ((1u << n) - 1);
}

} // namespace

// ---------------------------------------------------------------- tables

TEST(CabacTables, MatchTheStandard)
{
    for (int p = 0; p < 64; p++)
        for (int q = 0; q < 4; q++)
            ASSERT_EQ(range_lps[p][q], test_cabac::range_tab_lps[p][q]) << p << " " << q;
    for (int s = 0; s < 128; s++) {
        int p = s >> 1, m = s & 1;
        int mps_next = p == 63 ? s : (test_cabac::trans_idx_mps(p) << 1) | m;
        int lps_next = (test_cabac::trans_idx_lps[p] << 1) | (p == 0 ? 1 - m : m);
        EXPECT_EQ(next_state_mps[s], mps_next) << "state " << s;
        EXPECT_EQ(next_state_lps[s], lps_next) << "state " << s;
    }
    const uint8_t shifts[32] = {6, 5, 4, 4, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2, 2,
                                1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(memcmp(renorm_shift, shifts, sizeof shifts), 0);
    // renorm_shift must bring every LPS range of Table 9-46 into 256..510.
    for (int p = 0; p < 63; p++)
        for (int q = 0; q < 4; q++) {
            int lps = range_lps[p][q];
            int shifted = lps << renorm_shift[lps >> 3];
            EXPECT_TRUE(shifted >= 256 && shifted <= 510) << "lps " << lps;
        }
    struct { int index; uint32_t cost; } costs[] = {
        {0, 31523}, {1, 34297}, {32, 11597}, {33, 72194}, {64, 4689}, {65, 111640},
        {96, 1993}, {97, 150758}, {124, 954}, {125, 185123}, {126, 268}, {127, 245691},
    };
    for (const auto& c : costs)
        EXPECT_EQ(bin_cost[c.index], c.cost) << "bin_cost[" << c.index << "]";
    for (int p = 1; p < 63; p++) {
        EXPECT_LT(bin_cost[2 * p], bin_cost[2 * p - 2]) << "MPS cost must fall with p " << p;
        EXPECT_GT(bin_cost[2 * p + 1], bin_cost[2 * p - 1]) << "LPS cost must rise with p " << p;
    }
}

// ---------------------------------------------------------------- engine

TEST(CabacEngine, FirstBinAfterStart)
{
    struct { int bin; uint32_t low, range; int bits_left; int state; } cases[] = {
        {1, 540, 480, 22, 1},   // LPS: lps 240, range 270 + 270 -> low 540, one doubling
        {0, 0, 270, 23, 2},     // MPS: range 270, no renormalisation
    };
    for (const auto& c : cases) {
        coder_fixture f;
        f.start();
        context_model m{0};
        f.e->ops.encode_bin(f.e, &m, c.bin);
        EXPECT_EQ(f.s().low, c.low) << "bin " << c.bin;
        EXPECT_EQ(f.s().range, c.range) << "bin " << c.bin;
        EXPECT_EQ(f.s().bits_left, c.bits_left) << "bin " << c.bin;
        EXPECT_EQ(m.state, c.state) << "bin " << c.bin;
        EXPECT_EQ(bitstream_bits_written(&f.bs), 0);
    }
}

TEST(CabacEngine, TerminateOnFreshCoder)
{
    coder_fixture f;
    f.start();
    f.end_substream();
    EXPECT_EQ(f.bytes(), (std::vector<uint8_t>{0xFE, 0x80}));
    std::vector<uint8_t> b = f.bytes();
    test_cabac::decoder d;
    test_cabac::init(d, b.data(), b.size());
    EXPECT_EQ(test_cabac::decode_terminate(d), 1);
    EXPECT_TRUE(test_cabac::stop_bit_ok(d));
}

TEST(CabacEngine, HeldBytesSettle)
{
    // 0x3A followed by three held 0xFF bytes, settled by write_out (through a
    // bypass 0 at bits_left 12) or by finish, with and without a carry.
    struct { const char* name; bool by_finish; uint32_t low; int bits_left; std::vector<uint8_t> bytes; } cases[] = {
        {"write_out carry", false, (0x112u << 12) | 0x345, 12, {0x3B, 0x00, 0x00, 0x00}},
        {"write_out plain", false, (0x012u << 12) | 0x345, 12, {0x3A, 0xFF, 0xFF, 0xFF}},
        {"write_out 0xFF", false, (0x0FFu << 12) | 0x345, 12, {}},
        {"finish carry", true, 0x1ABCD, 16, {0x3B, 0x00, 0x00, 0x00, 0xAB}},
        {"finish plain", true, 0x0ABCD, 16, {0x3A, 0xFF, 0xFF, 0xFF, 0xAB}},
    };
    for (const auto& c : cases) {
        coder_fixture f;
        f.start();
        f.s().buffered_byte = 0x3A;
        f.s().num_buffered = 4;
        f.s().low = c.low;
        f.s().bits_left = c.bits_left;
        if (c.by_finish) {
            f.e->ops.finish(f.e);
        } else {
            f.e->ops.encode_bypass(f.e, 0);
            bool held = c.bytes.empty();
            EXPECT_EQ(f.s().num_buffered, held ? 5 : 1) << c.name;
            EXPECT_EQ(f.s().buffered_byte, held ? 0x3Au : 0x12u) << c.name;
            EXPECT_EQ(f.s().bits_left, 19) << c.name;
            EXPECT_EQ(f.s().low, 0x68Au) << c.name;
        }
        EXPECT_EQ(f.bytes(), c.bytes) << c.name;
    }
}

TEST(CabacEngine, BitsWrittenCountsHeldBytes)
{
    coder_fixture f;
    f.start();
    bitstream_write_bits(&f.bs, 0xABCDEF, 24);
    f.s().num_buffered = 2;
    f.s().bits_left = 15;
    EXPECT_EQ(f.e->ops.bits_written(&f.bs, f.e->coder), 24 + 16 + 8);
}

TEST(CabacEngine, BypassBinsEqualSingleBypasses)
{
    const int counts[] = {0, 1, 7, 8, 9, 16, 17, 20, 24, 31, 32};
    const uint32_t patterns[] = {0, 0xFFFFFFFFu, 0xAAAAAAAAu, 0x12345678u};
    rng r{77};
    coder_fixture multi, single;
    multi.start();
    single.start();
    context_model m1{20}, m2{20};
    for (int round = 0; round < 40; round++) {
        // A regular bin first, so that the bypass bins see many ranges.
        int bin = r.below(2);
        multi.e->ops.encode_bin(multi.e, &m1, bin);
        single.e->ops.encode_bin(single.e, &m2, bin);
        for (int n : counts) {
            uint32_t v = round < 4 ? patterns[round] : r.next();
            // Bits above the n low ones are not bins.
            multi.e->ops.encode_bypass_bins(multi.e, v, n);
            for (int i = n - 1; i >= 0; i--)
                single.e->ops.encode_bypass(single.e, (int)((v >> i) & 1));
            // Carries may settle held bytes at different calls, so only the
            // interval and the count of produced bits must agree on the way.
            const cabac_state &a = multi.s(), &b = single.s();
            ASSERT_TRUE(a.range == b.range && a.bits_left == b.bits_left &&
                        multi.e->ops.bits_written(&multi.bs, &a) == single.e->ops.bits_written(&single.bs, &b))
                << "round " << round << " n " << n;
        }
    }
    multi.end_substream();
    single.end_substream();
    EXPECT_EQ(multi.bytes(), single.bytes());
}

// ---------------------------------------------------------------- estimator

TEST(CabacEstimator, Transitions)
{
    // Both kinds move the state alike; the estimator charges bin_cost[state ^ bin].
    struct { int state, bin, next; } cases[] = {
        {124, 0, 124}, {125, 1, 125},   // MPS in pStateIdx 62 stays there
        {0, 1, 1}, {1, 0, 0},           // LPS in pStateIdx 0 flips valMps
        {0, 0, 2}, {1, 1, 3},
        {2, 1, 0}, {3, 0, 1},           // LPS in pStateIdx 1 -> 0, valMps kept
        {125, 0, 77}, {124, 1, 76},     // LPS in pStateIdx 62 -> 38
    };
    for (const auto& c : cases) {
        for (int kind : {ENTROPY_CODER, ENTROPY_ESTIMATOR}) {
            coder_fixture f(kind);
            f.start();
            context_model m{(uint8_t)c.state};
            f.e->ops.encode_bin(f.e, &m, c.bin);
            EXPECT_EQ(m.state, c.next) << "kind " << kind << " state " << c.state << " bin " << c.bin;
            if (kind == ENTROPY_ESTIMATOR) {
                EXPECT_EQ(f.s().frac_bits, bin_cost[c.state ^ c.bin]);
            }
        }
    }
}

TEST(CabacEstimator, CostsOfBypassAndTerminate)
{
    coder_fixture f(ENTROPY_ESTIMATOR);
    f.start();
    cabac_state& s = f.s();
    struct { int op, value, n; uint32_t cost; } steps[] = {
        {0, 1, 0, 32768}, {0, 0, 0, 32768}, {0, 1, 0, 32768},      // encode_bypass
        {1, 0x3FF, 10, 10 * 32768}, {1, 0, 0, 0}, {1, -1, 32, 32 * 32768},
        {2, 0, 0, 268}, {2, 1, 0, 245691},                         // encode_terminate
    };
    uint32_t total = 0;
    for (const auto& st : steps) {
        if (st.op == 0)
            f.e->ops.encode_bypass(f.e, st.value);
        else if (st.op == 1)
            f.e->ops.encode_bypass_bins(f.e, (uint32_t)st.value, st.n);
        else
            f.e->ops.encode_terminate(f.e, st.value);
        total += st.cost;
        EXPECT_EQ(s.frac_bits, total) << "op " << st.op << " value " << st.value;
    }
    EXPECT_EQ(f.e->ops.bits_written(nullptr, &s), (int32_t)(total >> 15));
    EXPECT_EQ(s.low, 0u);
    EXPECT_EQ(s.range, 510u);
    EXPECT_EQ(s.bits_left, 23);
    f.e->ops.finish(f.e);
    EXPECT_EQ(bitstream_bits_written(&f.bs), 0);
}

TEST(CabacEstimator, BitsWrittenAndResetBits)
{
    struct { uint32_t frac; int32_t bits; uint32_t after_reset; } cases[] = {
        {0, 0, 0}, {32767, 0, 32767}, {32768, 1, 0}, {65535, 1, 32767},
        {65536, 2, 0}, {5 * 32768 + 32767, 5, 32767}, {0xFFFFFFFFu, 131071, 32767},
    };
    for (const auto& c : cases) {
        coder_fixture f(ENTROPY_ESTIMATOR);
        cabac_state& s = f.s();
        s.frac_bits = c.frac;
        EXPECT_EQ(f.e->ops.bits_written(nullptr, &s), c.bits) << c.frac;
        s.low = 1234;
        s.range = 300;
        s.bits_left = 13;
        s.num_buffered = 3;
        s.buffered_byte = 0x12;
        s.bin_count = 9;
        f.e->ops.reset_bits(&s);
        EXPECT_EQ(s.frac_bits, c.after_reset) << c.frac;
        EXPECT_EQ(s.low, 0u);
        EXPECT_EQ(s.range, 300u);       // untouched
        EXPECT_EQ(s.bits_left, 23);
        EXPECT_EQ(s.num_buffered, 0);
        EXPECT_EQ(s.buffered_byte, 0xFFu);
        EXPECT_EQ(s.bin_count, 9);      // bin_count_step 0: no count kept
    }
}

TEST(CabacEstimator, BinCountWhenEnabled)
{
    for (int kind : {ENTROPY_CODER, ENTROPY_ESTIMATOR}) {
        coder_fixture f(kind);
        f.start();
        f.s().bin_count_step = 1;
        context_model m{1};
        f.e->ops.encode_bin(f.e, &m, 1);
        f.e->ops.encode_bypass(f.e, 1);
        f.e->ops.encode_bypass_bins(f.e, 5, 5);
        f.e->ops.encode_terminate(f.e, 0);
        EXPECT_EQ(f.s().bin_count, 8) << "kind " << kind;
        f.e->ops.reset_bits(f.e->coder);
        EXPECT_EQ(f.s().bin_count, 0) << "kind " << kind;
    }
}

TEST(CabacEstimator, CopyStateCopiesListedFieldsOnly)
{
    cabac_state src{101, 302, 0x5A, 4, 17, 55, 1, 98765};
    cabac_state dst{1, 2, 3, 5, 6, 7, 0, 8};
    entropy_copy_state(&src, &dst);
    EXPECT_EQ(dst.low, 101u);
    EXPECT_EQ(dst.range, 302u);
    EXPECT_EQ(dst.buffered_byte, 0x5Au);
    EXPECT_EQ(dst.num_buffered, 4);
    EXPECT_EQ(dst.bits_left, 17);
    EXPECT_EQ(dst.frac_bits, 98765u);
    EXPECT_EQ(dst.bin_count, 7);
    EXPECT_EQ(dst.bin_count_step, 0);
}

TEST(CabacEstimator, CreateAndInstall)
{
    entropy_enc* coder = entropy_create(ENTROPY_CODER);
    entropy_enc* est = entropy_create(ENTROPY_ESTIMATOR);
    for (entropy_enc* e : {coder, est}) {
        EXPECT_EQ(e->out, nullptr);
        EXPECT_EQ(e->ctx_sets[CTX_SPLIT_CU_FLAG].models, e->contexts);
        cabac_state zero{};
        EXPECT_EQ(memcmp(e->coder, &zero, sizeof zero), 0);
        for (int i = 0; i < NUM_CONTEXT_MODELS; i++)
            ASSERT_EQ(e->contexts[i].state, 0);
    }
    EXPECT_EQ(coder->kind, ENTROPY_CODER);
    EXPECT_EQ(est->kind, ENTROPY_ESTIMATOR);
    EXPECT_NE(coder->ops.encode_bin, est->ops.encode_bin);
    EXPECT_NE(coder->ops.bits_written, est->ops.bits_written);
    EXPECT_NE(coder->ops.finish, est->ops.finish);
    // Any other kind leaves the slots as they are.
    entropy_ops before = est->ops;
    est->kind = ENTROPY_RELEASED;
    entropy_install_ops(est);
    EXPECT_EQ(memcmp(&before, &est->ops, sizeof before), 0);
    est->kind = ENTROPY_CODER;
    entropy_install_ops(est);
    EXPECT_EQ(est->ops.encode_bin, coder->ops.encode_bin);
    entropy_release(coder);
    entropy_release(est);
}

// ---------------------------------------------------------------- round trip

namespace {

enum op_kind : uint8_t { OP_BIN, OP_BYPASS, OP_BYPASS_BINS, OP_TERMINATE };

struct op {
    op_kind kind;
    int16_t ctx;
    int8_t n;
    uint32_t value;
};

// Settled runs of held bytes seen in the coder's output.
struct chain_stats {
    int carried = 0;    // buffered_byte + 1 and 0x00 bytes
    int plain = 0;      // buffered_byte and 0xFF bytes
    int longest = 0;    // most bytes held at once
    bool finish_carry = false;
};

enum release_kind { RELEASE_CARRY, RELEASE_PLAIN, RELEASE_NATURAL };

// Runs a coder and an estimator side by side over the same bins, recording
// the bins for the decoder. The steering mode keeps the coding interval
// around one fixed point B of the code line; when B is the next byte boundary
// the coder cannot decide between ...FF FF and ...00 00 and holds every byte.
struct round_trip {
    coder_fixture coder{ENTROPY_CODER};
    coder_fixture est{ENTROPY_ESTIMATOR};
    std::vector<op> ops;
    std::vector<uint8_t> initial;
    std::vector<double> p_one;          // per context: probability of a 1
    chain_stats stats;
    rng r;
    uint32_t dist = 0;                  // steering: B - low, in the units of low
    size_t budget = 0;                  // most operations a case may record

    round_trip(int qp, uint32_t seed, int skew) : r{seed}
    {
        ctx_init_slice(coder.e, 2, qp);
        ctx_init_slice(est.e, 2, qp);
        coder.start();
        est.start();
        for (int i = 0; i < NUM_CONTEXT_MODELS; i++)
            initial.push_back(coder.e->contexts[i].state);
        static const double mild[] = {0.01, 0.05, 0.2, 0.5, 0.8, 0.95, 0.99};
        for (int i = 0; i < NUM_CONTEXT_MODELS; i++)
            p_one.push_back(skew == 0 ? 0.5 : skew == 1 ? mild[r.below(7)] : (r.below(2) ? 0.9995 : 0.0005));
    }

    // False once the case has used up its operations (a broken coder can
    // keep the steering loops from ending).
    bool within_budget() const
    {
        return ops.size() < budget && !testing::Test::HasFatalFailure();
    }

    void apply(const op& o)
    {
        cabac_state& s = coder.s();
        int held = s.num_buffered;
        uint32_t held_byte = s.buffered_byte;
        int pos = coder.bs.byte_pos;
        ops.push_back(o);
        for (entropy_enc* e : {coder.e, est.e}) {
            switch (o.kind) {
            case OP_BIN: e->ops.encode_bin(e, &e->contexts[o.ctx], (int)o.value); break;
            case OP_BYPASS: e->ops.encode_bypass(e, (int)o.value); break;
            case OP_BYPASS_BINS: e->ops.encode_bypass_bins(e, o.value, o.n); break;
            case OP_TERMINATE: e->ops.encode_terminate(e, (int)o.value); break;
            }
        }
        stats.longest = std::max(stats.longest, s.num_buffered);
        int written = coder.bs.byte_pos - pos;
        if (written == 0 || (o.kind == OP_BYPASS_BINS && o.n > 8))
            return;     // (several byte emissions in one call are not classified)
        ASSERT_EQ(written, held) << "a settling write_out emits the held bytes";
        if (held < 2)
            return;
        const uint8_t* b = coder.bs.buffer + pos;
        bool carried = b[0] == ((held_byte + 1) & 0xFF);
        bool plain = b[0] == held_byte;
        for (int i = 1; i < held; i++) {
            carried &= b[i] == 0x00;
            plain &= b[i] == 0xFF;
        }
        ASSERT_TRUE(carried || plain) << "held run settled wrongly at byte " << pos;
        stats.carried += carried;
        stats.plain += plain;
    }

    uint32_t bypass_value(int n)
    {
        int pattern = r.below(8);
        uint32_t v = pattern == 0 ? 0xFFFFFFFFu : pattern == 1 ? 0 : r.next();
        return low_bits(v, n);
    }

    // One random operation; weights for bin, bypass, bypass_bins, terminate 0.
    void random_op(const int w[4])
    {
        int pick = r.below(w[0] + w[1] + w[2] + w[3]);
        if ((pick -= w[0]) < 0) {
            int ctx = r.below(NUM_CONTEXT_MODELS);
            apply({OP_BIN, (int16_t)ctx, 0, (uint32_t)r.chance(p_one[ctx])});
        } else if ((pick -= w[1]) < 0) {
            apply({OP_BYPASS, 0, 0, (uint32_t)r.below(2)});
        } else if ((pick -= w[2]) < 0) {
            int n = r.below(33);
            apply({OP_BYPASS_BINS, 0, (int8_t)n, bypass_value(n)});
        } else {
            apply({OP_TERMINATE, 0, 0, 0});
        }
    }

    // Picks B as the byte boundary that the next emitted byte ends at, if the
    // interval contains one.
    bool acquire()
    {
        const cabac_state& s = coder.s();
        int cut = 24 - s.bits_left;
        uint32_t b = ((s.low >> cut) + 1) << cut;
        dist = b - s.low;
        return dist < s.range;
    }

    void renorm_dist(uint32_t range)
    {
        for (; range < 256; range <<= 1)
            dist <<= 1;
    }

    // One steered bin. Returns true when the interval has left B: in the
    // release modes deliberately (above B: carry, below B: none), otherwise
    // only when B falls on a subinterval border.
    bool steer_op(release_kind release, bool bypass_only)
    {
        const cabac_state& s = coder.s();
        bool left = false;
        if (bypass_only || r.below(4) == 0) {
            // Halves [0, range) and [range, 2 range) against B at 2 * dist.
            uint32_t d2 = 2 * dist;
            int bin;
            if (release == RELEASE_CARRY)
                bin = 1, left = d2 <= s.range;
            else if (release == RELEASE_PLAIN)
                bin = 0, left = d2 >= s.range;
            else
                bin = d2 > s.range, left = d2 == s.range;
            dist = bin ? d2 - s.range : d2;
            apply({OP_BYPASS, 0, 0, (uint32_t)bin});
        } else {
            int ctx = r.below(NUM_CONTEXT_MODELS);
            uint8_t state = coder.e->contexts[ctx].state;
            uint32_t lps = test_cabac::range_tab_lps[state >> 1][(s.range >> 6) & 3];
            uint32_t split = s.range - lps;
            bool take_lps = dist > split;
            if (release == RELEASE_CARRY && dist <= split)
                take_lps = true, left = true;
            if (release == RELEASE_PLAIN && dist >= split)
                take_lps = false, left = true;
            left |= dist == split;
            uint32_t range = take_lps ? lps : split;
            if (take_lps)
                dist -= split;
            int bin = take_lps ? 1 - (state & 1) : state & 1;
            apply({OP_BIN, (int16_t)ctx, 0, (uint32_t)bin});
            renorm_dist(range);
        }
        return left;
    }

    void steer(int len, release_kind release)
    {
        for (int tries = 0; !acquire(); tries++) {
            if (tries == 50)
                return;
            apply({OP_BYPASS, 0, 0, (uint32_t)r.below(2)});
        }
        for (int i = 0; i < len; i++)
            if (steer_op(RELEASE_NATURAL, false))
                return;
        if (release == RELEASE_NATURAL)
            return;
        while (within_budget() && !steer_op(release, false)) {
        }
        // Single bins until the held run settles, so that apply() sees it.
        for (int pos = coder.bs.byte_pos; within_budget() && coder.bs.byte_pos == pos;)
            apply({OP_BYPASS, 0, 0, (uint32_t)r.below(2)});
    }

    // Ends the substream with a carry still pending in finish: steer with
    // bypass bins until a byte emission leaves bits_left at 19, then code the
    // terminating 1 (the upper subinterval) while B is inside the interval, so
    // that terminate's 7 doublings emit nothing and finish sees the carry.
    void end_with_finish_carry()
    {
        while (within_budget()) {
            while (within_budget() && !acquire())
                apply({OP_BYPASS, 0, 0, (uint32_t)r.below(2)});
            bool lost = false;
            for (int i = 0; i < 400 && !lost; i++)
                lost = steer_op(RELEASE_NATURAL, true);
            while (!lost && within_budget()) {
                const cabac_state& s = coder.s();
                if (s.bits_left == 19 && dist < s.range - 2) {
                    apply({OP_TERMINATE, 0, 0, 1});
                    stats.finish_carry = (s.low >> (32 - s.bits_left)) != 0;
                    return;
                }
                lost = steer_op(RELEASE_NATURAL, true);
            }
        }
        apply({OP_TERMINATE, 0, 0, 1});
        ADD_FAILURE() << "no carry could be steered into finish";
    }

    // Decodes the stream and checks every bin, the contexts of both kinds,
    // the coded flags and the estimator's cost.
    void verify()
    {
        std::vector<uint8_t> bytes = coder.bytes();
        test_cabac::decoder d;
        test_cabac::init(d, bytes.data(), bytes.size());
        std::vector<uint8_t> states = initial;
        uint32_t cost = 0;     // modulo 2^32, as frac_bits
        for (size_t i = 0; i < ops.size(); i++) {
            const op& o = ops[i];
            uint32_t got = 0;
            switch (o.kind) {
            case OP_BIN:
                cost += bin_cost[states[o.ctx] ^ o.value];
                got = (uint32_t)test_cabac::decode_decision(d, states[o.ctx]);
                break;
            case OP_BYPASS:
                cost += 32768;
                got = (uint32_t)test_cabac::decode_bypass(d);
                break;
            case OP_BYPASS_BINS:
                cost += 32768u * (uint32_t)o.n;
                got = test_cabac::decode_bypass_bins(d, o.n);
                break;
            case OP_TERMINATE:
                cost += o.value ? 245691 : 268;
                got = (uint32_t)test_cabac::decode_terminate(d);
                break;
            }
            ASSERT_EQ(got, o.value) << "bin " << i << " of " << ops.size() << ", kind " << (int)o.kind;
        }
        ASSERT_EQ(ops.back().kind, OP_TERMINATE);
        ASSERT_EQ(ops.back().value, 1u);
        EXPECT_TRUE(test_cabac::stop_bit_ok(d));
        EXPECT_EQ(test_cabac::next_byte(d), bytes.size()) << "bytes behind the stop bit";
        for (int i = 0; i < NUM_CONTEXT_MODELS; i++) {
            EXPECT_EQ(coder.e->contexts[i].state, states[i]) << "coder context " << i;
            EXPECT_EQ(est.e->contexts[i].state, states[i]) << "estimator context " << i;
        }
        EXPECT_EQ(est.s().frac_bits, cost);
    }

    // The same operations with the coder's registers held in locals across
    // every bin, as the residual walk holds them (bytes due wait for a
    // batch), terminate going through the slot between settled registers:
    // the bytes must be the slot coder's, carries and held runs included.
    std::vector<uint8_t> replay_in_registers()
    {
        coder_fixture c{ENTROPY_CODER};
        for (int i = 0; i < NUM_CONTEXT_MODELS; i++)
            c.e->contexts[i].state = initial[(size_t)i];
        c.start();
        cabac_state* s = c.e->coder;
        coder_regs regs{s->low, s->range, s->bits_left};
        for (const op& o : ops) {
            if (o.kind == OP_BIN) {
                coder_regs_bin(regs, s, &c.bs, &c.e->contexts[o.ctx], (int)o.value);
            } else if (o.kind != OP_TERMINATE) {
                coder_regs_bypass_bins(regs, s, &c.bs, o.value, o.kind == OP_BYPASS ? 1 : o.n);
            } else {
                coder_regs_settle(regs, s, &c.bs);
                s->low = (uint32_t)regs.low;
                s->range = regs.range;
                s->bits_left = regs.bits_left;
                c.e->ops.encode_terminate(c.e, (int)o.value);
                regs = {s->low, s->range, s->bits_left};
            }
        }
        coder_regs_settle(regs, s, &c.bs);
        s->low = (uint32_t)regs.low;
        s->range = regs.range;
        s->bits_left = regs.bits_left;
        c.e->ops.finish(c.e);
        bitstream_write_trailing_bits(&c.bs);
        return c.bytes();
    }
};

struct rt_case {
    const char* name;
    uint32_t seed;
    int qp;
    int num_ops;
    int weights[4];         // bin, bypass, bypass_bins, terminate 0
    int skew;               // 0: every bin p = 0.5; 1: per-context 0.01..0.99; 2: 0.0005 / 0.9995
    int steer_every;        // 0: no steering, else one steered run per this many ops on average
    bool finish_carry;
    int min_carried, min_plain, min_longest;
};

const rt_case rt_cases[] = {
    {"uniform_regular", 11, 32, 40000, {1, 0, 0, 0}, 0, 0, false, 0, 0, 0},
    {"skewed_mixture", 12, 22, 40000, {70, 10, 15, 5}, 1, 0, false, 0, 0, 0},
    {"mps_runs", 13, 51, 40000, {97, 1, 2, 0}, 2, 0, false, 0, 0, 0},
    {"bypass_runs", 14, 0, 20000, {10, 30, 60, 0}, 1, 0, false, 0, 0, 0},
    {"carry_chains", 15, 37, 40000, {60, 15, 20, 5}, 1, 200, false, 10, 10, 40},
    {"carry_chains_mps", 16, 45, 40000, {90, 5, 5, 0}, 2, 200, false, 10, 10, 40},
    {"carry_at_finish", 17, 27, 3000, {60, 15, 20, 5}, 1, 1000, true, 0, 0, 40},
};

} // namespace

TEST(CabacRoundTrip, DecoderReadsEveryBin)
{
    for (const rt_case& c : rt_cases) {
        SCOPED_TRACE(c.name);
        round_trip rt(c.qp, c.seed, c.skew);
        rt.budget = (size_t)c.num_ops + 20000;
        int releases = 0;
        while ((int)rt.ops.size() < c.num_ops) {
            if (c.steer_every && rt.r.below(c.steer_every) == 0)
                rt.steer(40 + rt.r.below(600), (release_kind)(releases++ % 3));
            else
                rt.random_op(c.weights);
            if (testing::Test::HasFatalFailure())
                return;
        }
        if (c.finish_carry) {
            rt.end_with_finish_carry();
            EXPECT_TRUE(rt.stats.finish_carry) << "finish must meet a pending carry";
        } else {
            rt.apply({OP_TERMINATE, 0, 0, 1});
        }
        int before_finish = rt.coder.e->ops.bits_written(&rt.coder.bs, rt.coder.e->coder);
        rt.coder.e->ops.finish(rt.coder.e);
        rt.est.e->ops.finish(rt.est.e);
        // finish writes the held bytes and the 24 - bits_left bits of low:
        // one bit more than bits_written counted.
        EXPECT_EQ(bitstream_bits_written(&rt.coder.bs), before_finish + 1);
        bitstream_write_trailing_bits(&rt.coder.bs);
        EXPECT_GE(rt.stats.carried, c.min_carried);
        EXPECT_GE(rt.stats.plain, c.min_plain);
        EXPECT_GE(rt.stats.longest, c.min_longest);
        rt.verify();
        if (testing::Test::HasFatalFailure())
            return;
        EXPECT_TRUE(rt.replay_in_registers() == rt.coder.bytes()) << "registers held across bins";
        if (c.skew == 2) {
            int top = 0;
            for (int i = 0; i < NUM_CONTEXT_MODELS; i++)
                top += rt.coder.e->contexts[i].state >> 1 == 62;
            EXPECT_GE(top, 10) << "long MPS runs should reach pStateIdx 62";
        }
    }
}
