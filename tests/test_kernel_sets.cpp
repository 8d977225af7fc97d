// Every kernel set above the portable one against the portable forms, slot
// by slot, checkasm style: the same inputs go through both tables and the
// results must be identical, every returned value and every byte of the
// destination buffers, including the margins around the block (which no
// form may touch). Inputs are random and extreme, at every size, with strides
// wider than the block and unaligned first samples. Each test runs once per
// set, on the table the encoder installs for it (the set's layer over the
// ones below); a set the processor cannot run skips with a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "encoder/encoder_ctx.h"
#include "encoder/kernel_table.h"
#include "encoder/nuvex.h"
#include "encoder/worker.h"
#include "kernels/intra_pred.h"
#include "picture/wnd.h"
#include "transform/tables.h"
#include "transform/transform.h"

#include "kernel_sets.h"
#include "quant_fixture.h"
#include "test_support.h"

using namespace nuvex;

namespace {

class KernelSet : public KernelSetTest {};

const int SIDES[] = {4, 8, 16, 32, 64};
const int TRANSFORM_SIDES[] = {4, 8, 16, 32};

// Where a block sits in its buffer: the line stride beyond the side, and the
// first sample's offset from a 16-byte boundary (in elements).
struct layout {
    int extra_stride, offset;
};
const layout LAYOUTS[] = {{0, 0}, {24, 0}, {8, 1}, {40, 3}, {3, 7}};

// A block of n rows in a buffer filled with a sentinel, with two spare rows
// above it and room after it, so that writes on any side of the block show;
// every row has at least 16 readable bytes from its first sample, as the
// callers guarantee.
template <typename T>
struct plane {
    int n, stride, offset;
    std::vector<T> data;
    plane(int n_, layout l, T fill)
        : n(n_), stride(n_ + l.extra_stride), offset(2 * stride + l.offset),
          data((size_t)(offset + stride * n_ + 32), fill)
    {
    }
    T* ptr() { return data.data() + offset; }
    T& at(int x, int y) { return data[(size_t)(offset + y * stride + x)]; }
    template <typename F>
    void fill(F f)
    {
        for (int y = 0; y < n; y++)
            for (int x = 0; x < n; x++)
                at(x, y) = (T)f(x, y);
    }
};

std::mt19937& rng()
{
    static std::mt19937 r(20240611);
    return r;
}

int uniform(int lo, int hi)
{
    return std::uniform_int_distribution<int>(lo, hi)(rng());
}

// Sample contents of one block, as a function of position and a second
// block's sample (for pairs of blocks that must relate).
struct sample_pattern {
    const char* name;
    std::function<int(int x, int y)> a, b;
};

std::vector<sample_pattern> sample_patterns()
{
    return {
        {"random", [](int, int) { return uniform(0, 255); }, [](int, int) { return uniform(0, 255); }},
        {"0 against 255", [](int, int) { return 0; }, [](int, int) { return 255; }},
        {"255 against 0", [](int, int) { return 255; }, [](int, int) { return 0; }},
        {"checkerboard 0/255 against its inverse", [](int x, int y) { return (x + y) & 1 ? 255 : 0; },
         [](int x, int y) { return (x + y) & 1 ? 0 : 255; }},
        {"close values", [](int, int) { return uniform(100, 102); }, [](int, int) { return uniform(100, 102); }},
        {"identical", [](int x, int y) { return (x * 7 + y * 13) & 255; },
         [](int x, int y) { return (x * 7 + y * 13) & 255; }},
    };
}

} // namespace

TEST_P(KernelSet, PixelKernelsSadSsdAndSatdMatchPortable)
{
    for (const sample_pattern& p : sample_patterns())
        for (int n : SIDES)
            for (layout la : LAYOUTS)
                for (layout lb : {LAYOUTS[0], LAYOUTS[3]}) {
                    plane<uint8_t> a(n, la, 0x5a), b(n, lb, 0xa5);
                    a.fill(p.a);
                    b.fill(p.b);
                    SCOPED_TRACE(testing::Message() << p.name << ", " << n << "x" << n << ", strides " << a.stride
                                                    << "/" << b.stride << ", offsets " << la.offset << "/"
                                                    << lb.offset);
                    EXPECT_EQ(tested.block_sad(a.ptr(), a.stride, b.ptr(), b.stride, n),
                              portable.block_sad(a.ptr(), a.stride, b.ptr(), b.stride, n));
                    EXPECT_EQ(tested.block_ssd(a.ptr(), a.stride, b.ptr(), b.stride, n),
                              portable.block_ssd(a.ptr(), a.stride, b.ptr(), b.stride, n));
                    EXPECT_EQ(tested.block_satd(a.ptr(), a.stride, b.ptr(), b.stride, n),
                              portable.block_satd(a.ptr(), a.stride, b.ptr(), b.stride, n));
                    EXPECT_EQ(tested.block_satd_sparse(a.ptr(), a.stride, b.ptr(), b.stride, n),
                              portable.block_satd_sparse(a.ptr(), a.stride, b.ptr(), b.stride, n));
                }
}

TEST_P(KernelSet, PixelKernelsResidualMatchesPortable)
{
    for (const sample_pattern& p : sample_patterns())
        for (int n : SIDES)
            for (layout l : LAYOUTS) {
                plane<uint8_t> src(n, l, 0x11), pred(n, LAYOUTS[(l.offset + 1) % 5], 0x22);
                src.fill(p.a);
                pred.fill(p.b);
                plane<int16_t> out_c(n, l, 0x5a5a), out_t(n, l, 0x5a5a);
                portable.block_residual(src.ptr(), src.stride, pred.ptr(), pred.stride, out_c.ptr(), out_c.stride, n);
                tested.block_residual(src.ptr(), src.stride, pred.ptr(), pred.stride, out_t.ptr(), out_t.stride, n);
                EXPECT_EQ(out_t.data, out_c.data) << p.name << ", " << n << "x" << n << ", stride " << l.extra_stride
                                                  << ", offset " << l.offset;
            }
}

TEST_P(KernelSet, PixelKernelsReconstructMatchesPortable)
{
    struct {
        const char* name;
        std::function<int(int, int)> pred, residual;
    } cases[] = {
        {"random", [](int, int) { return uniform(0, 255); }, [](int, int) { return uniform(-255, 255); }},
        {"clipped above", [](int, int) { return uniform(200, 255); }, [](int, int) { return uniform(56, 255); }},
        {"clipped below", [](int, int) { return uniform(0, 55); }, [](int, int) { return uniform(-255, -56); }},
        {"largest residuals", [](int x, int) { return x & 1 ? 0 : 255; },
         [](int x, int y) { return (x + y) & 2 ? 255 : -255; }},
        // The inverse transform clips to 16 bits, not to +-255.
        {"16-bit extremes", [](int, int) { return uniform(0, 255); },
         [](int x, int y) { return (x + y) & 1 ? 32767 : -32768; }},
        {"wide random", [](int, int) { return uniform(0, 255); }, [](int, int) { return uniform(-32768, 32767); }},
    };
    for (const auto& c : cases)
        for (int n : SIDES)
            for (layout l : LAYOUTS) {
                plane<uint8_t> pred(n, l, 0x33);
                plane<int16_t> residual(n, LAYOUTS[(l.offset + 2) % 5], 0x1234);
                pred.fill(c.pred);
                residual.fill(c.residual);
                plane<uint8_t> out_c(n, l, 0xa5), out_t(n, l, 0xa5);
                portable.block_reconstruct(pred.ptr(), pred.stride, residual.ptr(), residual.stride, out_c.ptr(),
                                             out_c.stride, n);
                tested.block_reconstruct(pred.ptr(), pred.stride, residual.ptr(), residual.stride, out_t.ptr(),
                                          out_t.stride, n);
                EXPECT_EQ(out_t.data, out_c.data) << c.name << ", " << n << "x" << n << ", stride "
                                                  << l.extra_stride << ", offset " << l.offset;
            }
}

TEST_P(KernelSet, PixelKernelsVarianceMatchesPortable)
{
    struct {
        const char* name;
        std::function<int(int, int)> f;
    } cases[] = {
        {"random", [](int, int) { return uniform(0, 255); }},
        {"flat 0", [](int, int) { return 0; }},
        {"flat 255", [](int, int) { return 255; }},
        {"checkerboard 0/255", [](int x, int y) { return (x + y) & 1 ? 255 : 0; }},
        {"one bright sample", [](int x, int y) { return x == 1 && y == 0 ? 255 : 0; }},
        {"mean just below a step", [](int x, int y) { return x == 0 && y == 0 ? 3 : 0; }},
    };
    for (const auto& c : cases)
        for (int n : {2, 4, 8, 16, 32, 64})
            for (layout l : LAYOUTS)
                for (int weight : {1, 2}) {
                    plane<uint8_t> s(n, l, 0x77);
                    s.fill(c.f);
                    EXPECT_EQ(tested.block_variance(s.ptr(), n, s.stride, weight),
                              portable.block_variance(s.ptr(), n, s.stride, weight))
                        << c.name << ", " << n << "x" << n << ", k " << weight << ", stride " << s.stride
                        << ", offset " << l.offset;
                }
}

namespace {

// A worker with the angle tables and its prediction scratch arrays, and a
// CTU record with both DC sides available, as the reference builder leaves it.
struct pred_env {
    std::unique_ptr<encoder_ctx> enc{new encoder_ctx{}};
    enc_thread_ctx worker{};
    ctu_info ctu{};
    std::vector<int16_t> scratch[4];

    pred_env()
    {
        worker_link(&worker, enc.get(), nullptr);
        worker.bit_depth = 8;
        worker.ref_length = 4 * 64 + 1;
        for (int i = 0; i < 4; i++) {
            scratch[i].assign((size_t)worker.ref_length, 0);
            worker.pred_scratch[i] = scratch[i].data();
        }
        ctu.dc_top_available = ctu.dc_left_available = 1;
    }
};

// Reference lines of 4n + 1 samples; index 2n is the corner.
struct ref_pattern {
    const char* name;
    std::function<int(int index, int n)> f;
};

const ref_pattern REF_PATTERNS[] = {
    {"random", [](int, int) { return uniform(0, 255); }},
    {"all 0", [](int, int) { return 0; }},
    {"all 255", [](int, int) { return 255; }},
    {"alternating 0/255", [](int i, int) { return i & 1 ? 255 : 0; }},
    {"left 0, top 255", [](int i, int n) { return i < 2 * n ? 0 : 255; }},
    {"left 255, top 0, corner 128", [](int i, int n) { return i < 2 * n ? 255 : i == 2 * n ? 128 : 0; }},
    {"ramp", [](int i, int) { return (i * 5) & 255; }},
};

std::vector<int16_t> make_ref(const ref_pattern& p, int n)
{
    std::vector<int16_t> ref((size_t)(4 * n + 1));
    for (int i = 0; i < 4 * n + 1; i++)
        ref[(size_t)i] = (int16_t)p.f(i, n);
    return ref;
}

} // namespace

// Planar and every angular mode, with and without the luma edge filters.
TEST_P(KernelSet, IntraPredEveryModeMatchesPortable)
{
    pred_env env;
    for (const ref_pattern& p : REF_PATTERNS)
        for (int n : SIDES) {
            const std::vector<int16_t> ref = make_ref(p, n);
            for (int mode = 0; mode <= 34; mode++)
                for (int edge : {0, 1}) {
                    if (mode == 0 && edge)
                        continue;
                    const layout l = LAYOUTS[(mode + edge) % 5];
                    plane<uint8_t> out_c(n, l, 0xa5), out_t(n, l, 0xa5);
                    if (mode == 0) {
                        portable.intra_planar(&env.worker, out_c.ptr(), out_c.stride, ref.data(), 4 * n + 1, n,
                                                log2_of(n));
                        tested.intra_planar(&env.worker, out_t.ptr(), out_t.stride, ref.data(), 4 * n + 1, n,
                                             log2_of(n));
                    } else {
                        portable.intra_angular(&env.worker, &env.ctu, out_c.ptr(), out_c.stride, ref.data(),
                                                 4 * n + 1, n, mode, edge);
                        tested.intra_angular(&env.worker, &env.ctu, out_t.ptr(), out_t.stride, ref.data(),
                                              4 * n + 1, n, mode, edge);
                    }
                    ASSERT_EQ(out_t.data, out_c.data) << p.name << ", " << n << "x" << n << ", mode " << mode
                                                      << ", edge filters " << edge << ", stride " << out_c.stride
                                                      << ", offset " << l.offset;
                }
        }
}

// The reference builder always sets both DC sides; the vector forms still
// average one side, or takes the corner, as the portable one does.
TEST_P(KernelSet, IntraPredDcWithMissingSidesMatchesPortable)
{
    pred_env env;
    for (int n : SIDES) {
        const std::vector<int16_t> ref = make_ref(REF_PATTERNS[0], n);
        for (int sides = 0; sides < 4; sides++) {
            env.ctu.dc_top_available = sides & 1;
            env.ctu.dc_left_available = sides >> 1;
            plane<uint8_t> out_c(n, LAYOUTS[1], 0xa5), out_t(n, LAYOUTS[1], 0xa5);
            portable.intra_angular(&env.worker, &env.ctu, out_c.ptr(), out_c.stride, ref.data(), 4 * n + 1, n, 1, 1);
            tested.intra_angular(&env.worker, &env.ctu, out_t.ptr(), out_t.stride, ref.data(), 4 * n + 1, n, 1, 1);
            EXPECT_EQ(out_t.data, out_c.data) << n << "x" << n << ", top " << (sides & 1) << ", left " << (sides >> 1);
        }
    }
}

namespace {

struct coef_pattern {
    const char* name;
    std::function<int(int i)> f;
};

// Transform outputs of 8-bit residuals, from flat to busy, and the extremes.
const coef_pattern QUANT_INPUTS[] = {
    {"random, wide", [](int) { return uniform(-32768, 32767); }},
    {"random, moderate", [](int) { return uniform(-2000, 2000); }},
    {"sparse small", [](int i) { return i % 3 == 0 ? uniform(-300, 300) : 0; }},
    {"near the rounding points", [](int) { return uniform(-40, 40); }},
    {"all zero", [](int) { return 0; }},
    {"16-bit extremes", [](int i) { return i & 1 ? 32767 : -32768; }},
};

} // namespace

TEST_P(KernelSet, QuantQuantizeMatchesPortable)
{
    quant_fixture env;
    for (const coef_pattern& p : QUANT_INPUTS)
        for (int n : TRANSFORM_SIDES)
            for (int component = 0; component < 3; component++)
                for (int qp : {0, 4, 17, 22, 30, 37, 45, 51})
                    for (int kind = SCAN_HORIZONTAL; kind <= SCAN_DIAGONAL; kind++)
                        for (int hiding : {0, 1}) {
                            env.set_qp(qp);
                            env.pps.sign_data_hiding_enabled_flag = hiding;
                            std::vector<int16_t> coeffs((size_t)(n * n));
                            for (int i = 0; i < n * n; i++)
                                coeffs[(size_t)i] = (int16_t)p.f(i);
                            // Room past the block shows writes beyond n * n.
                            std::vector<int16_t> levels_c((size_t)(n * n + 16), 0x5555), levels_t = levels_c;
                            const int depth = quant_fixture::depth_of(n, component);
                            int sum_c = -1, sum_t = -1;
                            portable.quantize(&env.worker, &env.ctu, coeffs.data(), levels_c.data(), kind, depth,
                                                component, 0, 1, &sum_c, n);
                            const std::vector<int16_t> rem_c = env.remainders(n);
                            tested.quantize(&env.worker, &env.ctu, coeffs.data(), levels_t.data(), kind, depth,
                                             component, 0, 1, &sum_t, n);
                            SCOPED_TRACE(testing::Message() << p.name << ", " << n << "x" << n << ", component "
                                                            << component << ", QP " << qp << ", scan " << kind
                                                            << ", sign hiding " << hiding);
                            ASSERT_EQ(sum_t, sum_c);
                            ASSERT_EQ(levels_t, levels_c);
                            ASSERT_EQ(env.remainders(n), rem_c);
                        }
}

TEST_P(KernelSet, QuantDequantizeMatchesPortable)
{
    quant_fixture env;
    const coef_pattern inputs[] = {
        {"random small levels", [](int) { return uniform(-20, 20); }},
        {"random levels", [](int) { return uniform(-13107, 13107); }},
        {"largest levels", [](int i) { return i & 1 ? 32767 : -32768; }},
        {"random 16-bit", [](int) { return uniform(-32768, 32767); }},
        {"all zero", [](int) { return 0; }},
        {"single -1", [](int i) { return i == 5 ? -1 : 0; }},
    };
    for (const coef_pattern& p : inputs)
        for (int n : TRANSFORM_SIDES)
            for (int component = 0; component < 3; component++)
                for (int qp = 0; qp <= 51; qp++) {
                    env.set_qp(qp);
                    std::vector<int16_t> levels((size_t)(n * n));
                    for (int i = 0; i < n * n; i++)
                        levels[(size_t)i] = (int16_t)p.f(i);
                    std::vector<int16_t> out_c((size_t)(n * n + 16), 0x5555), out_t = out_c;
                    const int depth = quant_fixture::depth_of(n, component);
                    portable.dequantize(&env.worker, &env.ctu, levels.data(), out_c.data(), depth, component, 1, n);
                    tested.dequantize(&env.worker, &env.ctu, levels.data(), out_t.data(), depth, component, 1, n);
                    ASSERT_EQ(out_t, out_c) << p.name << ", " << n << "x" << n << ", component " << component
                                            << ", QP " << qp;
                }
}

// The vector forms read the factors of list 0 for every intra block, the
// portable one those of the block's component; the default lists make them
// the same. 4x4 Cb at QP 22: factor 64 * 16, shift 5 - 3 = 2, so
// (-1024 + 2) >> 2 = -256.
TEST_P(KernelSet, QuantMinusOneInIntraChromaBlockDequantizesAlike)
{
    quant_fixture env;
    env.set_qp(22);
    std::vector<int16_t> levels(16, 0), out_c(16, 0x5555), out_t(16, 0x5555);
    levels[0] = -1;
    const int depth = quant_fixture::depth_of(4, 1);
    portable.dequantize(&env.worker, &env.ctu, levels.data(), out_c.data(), depth, 1, 1, 4);
    tested.dequantize(&env.worker, &env.ctu, levels.data(), out_t.data(), depth, 1, 1, 4);
    EXPECT_EQ(out_c[0], -256);
    EXPECT_EQ(out_t, out_c);
}

namespace {

// Residuals of 8-bit samples, as the forward transform gets them.
const coef_pattern RESIDUALS[] = {
    {"random", [](int) { return uniform(-255, 255); }},
    {"random signs of 255", [](int) { return uniform(0, 1) ? 255 : -255; }},
    {"all 255", [](int) { return 255; }},
    {"all -255", [](int) { return -255; }},
    {"alternating 255/-255", [](int i) { return i & 1 ? -255 : 255; }},
    {"small", [](int) { return uniform(-3, 3); }},
    {"impulse", [](int i) { return i == 0 ? 64 : 0; }},
    {"all zero", [](int) { return 0; }},
};

// Dequantised coefficients: anything in 16 bits.
const coef_pattern COEFFICIENTS[] = {
    {"random 16-bit", [](int) { return uniform(-32768, 32767); }},
    {"random moderate", [](int) { return uniform(-3000, 3000); }},
    {"all 32767", [](int) { return 32767; }},
    {"all -32768", [](int) { return -32768; }},
    {"alternating extremes", [](int i) { return i & 1 ? -32768 : 32767; }},
    {"dc only", [](int i) { return i == 0 ? 32640 : 0; }},
    {"sparse", [](int i) { return i % 7 == 0 ? uniform(-5000, 5000) : 0; }},
    {"all zero", [](int) { return 0; }},
};

// 4x4 luma (DST), 4x4 chroma (DCT) and the larger DCTs.
struct transform_kind {
    int n, mode;
};
const transform_kind TRANSFORMS[] = {{4, 0}, {4, 26}, {4, CHROMA_TRANSFORM_MODE}, {8, 1},
                                     {16, 10}, {32, CHROMA_TRANSFORM_MODE}};

} // namespace

TEST_P(KernelSet, TransformForwardMatchesPortable)
{
    for (const coef_pattern& p : RESIDUALS)
        for (transform_kind t : TRANSFORMS)
            for (layout l : LAYOUTS) {
                const int n = t.n, log2n = log2_of(n);
                plane<int16_t> residual(n, l, 0x7777);
                residual.fill([&](int x, int y) { return p.f(y * n + x); });
                std::vector<int16_t> out_c((size_t)(n * n + 16), 0x5555), out_t = out_c;
                std::vector<int16_t> scratch_c((size_t)(n * n)), scratch_t((size_t)(n * n));
                portable.fwd_transform(8, residual.ptr(), out_c.data(), residual.stride, n, n, log2n, log2n,
                                         (uint16_t)t.mode, scratch_c.data());
                tested.fwd_transform(8, residual.ptr(), out_t.data(), residual.stride, n, n, log2n, log2n,
                                      (uint16_t)t.mode, scratch_t.data());
                ASSERT_EQ(out_t, out_c) << p.name << ", " << n << "x" << n << ", mode " << t.mode << ", stride "
                                        << residual.stride << ", offset " << l.offset;
            }
}

// The first pass forms the even/odd sums in 16-bit lanes; with every
// residual at 255 they are as large as 8-bit samples make them.
TEST_P(KernelSet, TransformAll255ResidualAt8x8And32x32)
{
    for (int n : {8, 32}) {
        const int log2n = log2_of(n);
        std::vector<int16_t> residual((size_t)(n * n), 255), scratch((size_t)(n * n));
        std::vector<int16_t> out_c((size_t)(n * n), 0x5555), out_t = out_c;
        portable.fwd_transform(8, residual.data(), out_c.data(), n, n, n, log2n, log2n, 0, scratch.data());
        tested.fwd_transform(8, residual.data(), out_t.data(), n, n, n, log2n, log2n, 0, scratch.data());
        EXPECT_EQ(out_c[0], 128 * 255) << n << "x" << n;
        EXPECT_EQ(out_t, out_c) << n << "x" << n;
    }
}

TEST_P(KernelSet, TransformInverseMatchesPortable)
{
    for (const coef_pattern& p : COEFFICIENTS)
        for (transform_kind t : TRANSFORMS)
            for (layout l : LAYOUTS) {
                const int n = t.n;
                std::vector<int16_t> coeffs((size_t)(n * n));
                for (int i = 0; i < n * n; i++)
                    coeffs[(size_t)i] = (int16_t)p.f(i);
                plane<int16_t> out_c(n, l, 0x5a5a), out_t(n, l, 0x5a5a);
                std::vector<int16_t> scratch_c((size_t)(n * n)), scratch_t((size_t)(n * n));
                portable.inv_transform(8, out_c.ptr(), coeffs.data(), out_c.stride, n, n, t.mode, scratch_c.data());
                tested.inv_transform(8, out_t.ptr(), coeffs.data(), out_t.stride, n, n, t.mode, scratch_t.data());
                ASSERT_EQ(out_t.data, out_c.data) << p.name << ", " << n << "x" << n << ", mode " << t.mode
                                                  << ", stride " << out_c.stride << ", offset " << l.offset;
            }
}

// A chroma caller passes exactly 65535 to the inverse transform; a 32-bit -1
// is another mode and selects the DST, in both forms.
TEST_P(KernelSet, TransformInverseModeIsComparedInFull)
{
    std::vector<int16_t> coeffs(16, 0), scratch(16);
    coeffs[1] = 500;
    for (int mode : {-1, CHROMA_TRANSFORM_MODE, 0x1ffff}) {
        std::vector<int16_t> out_c(16, 0x5555), out_t = out_c;
        portable.inv_transform(8, out_c.data(), coeffs.data(), 4, 4, 4, mode, scratch.data());
        tested.inv_transform(8, out_t.data(), coeffs.data(), 4, 4, 4, mode, scratch.data());
        EXPECT_EQ(out_t, out_c) << "mode " << mode;
    }
}

// The layers: every slot filled; each set keeps the forms of the set below
// in the slots it has no form for, so a table differs from the one below it
// only where the set has its own forms; a choice stops at the best set the
// processor has.
TEST(KernelTable, LayersOverrideOnlyTheirOwnSlots)
{
    constexpr int SLOTS = sizeof(kernel_funcs) / sizeof(void*);
    kernel_funcs below{};
    for (int i = 0; i < KERNEL_SET_COUNT; i++) {
        const kernel_set& set = KERNEL_SETS[i];
        if (!kernel_set_present(&set))
            break;
        kernel_funcs own{}, layered{};
        kernel_set_install(&set, &own);
        EXPECT_EQ(kernels_fill(&layered, set.choice), set.choice);
        void* const* own_slots = (void* const*)&own;
        void* const* layered_slots = (void* const*)&layered;
        void* const* below_slots = (void* const*)&below;
        for (int s = 0; s < SLOTS; s++) {
            EXPECT_NE(layered_slots[s], nullptr) << set.name << " slot " << s;
            EXPECT_EQ(layered_slots[s], own_slots[s] ? own_slots[s] : below_slots[s]) << set.name << " slot " << s;
        }
        below = layered;
    }
    kernel_funcs best{};
    const int top = kernels_fill(&best, NVX_KERNELS_AUTO);
    EXPECT_EQ(std::memcmp(&best, &below, sizeof(best)), 0);
    EXPECT_TRUE(NUVEX_cpu_can_run(top));
    const std::string sets = NUVEX_cpu_kernel_sets();
    for (int i = 0; i < KERNEL_SET_COUNT; i++) {
        const kernel_set& set = KERNEL_SETS[i];
        const bool listed = (" " + sets + " ").find(std::string(" ") + set.name + " ") != std::string::npos;
        EXPECT_EQ(listed, kernel_set_present(&set)) << sets;
        EXPECT_EQ(NUVEX_cpu_can_run(set.choice), kernel_set_present(&set)) << set.name;
        if (!kernel_set_present(&set)) {
            kernel_funcs capped{};
            EXPECT_EQ(kernels_fill(&capped, set.choice), top) << set.name;
        }
    }
}

// Each family owns its slots: within a set no two family installs write the
// same slot, and every install writes at least one.
TEST(KernelTable, FamiliesOwnTheirSlots)
{
    constexpr int SLOTS = sizeof(kernel_funcs) / sizeof(void*);
    for (const kernel_set& set : KERNEL_SETS) {
        int owner[SLOTS];
        std::fill(owner, owner + SLOTS, -1);
        for (int f = 0; set.installs[f]; f++) {
            kernel_funcs own{};
            set.installs[f](&own);
            void* const* slots = (void* const*)&own;
            int written = 0;
            for (int s = 0; s < SLOTS; s++) {
                if (!slots[s])
                    continue;
                written++;
                EXPECT_EQ(owner[s], -1) << set.name << ": families " << owner[s] << " and " << f << " write slot " << s;
                owner[s] = f;
            }
            EXPECT_GT(written, 0) << set.name << " family " << f;
        }
    }
}

// RDOQ's first pass: the same marks, count and "above one" from every set,
// for the quantisation inputs and for coefficients whose products land on
// each threshold, one below it and one above it, at every size, with the
// factors of each scaling list and the thresholds of both slice types. No
// mark may be written past the block.
TEST_P(KernelSet, RdoqMarksMatchPortable)
{
    quant_fixture env;
    const coef_pattern at_thresholds = {"products at the thresholds", nullptr};
    for (int n : TRANSFORM_SIDES)
        for (int list = 0; list < (n == 32 ? 1 : 3); list++)
            for (int qp : {0, 4, 22, 37, 51})
                for (int offset_num : {171, 85})
                    for (size_t p = 0; p <= std::size(QUANT_INPUTS); p++) {
                        const int log2n = __builtin_ctz((unsigned)n);
                        const int32_t* q = env.enc->tables.quant_coef[log2n - 2][list][qp % 6];
                        const int qbits = 14 + qp / 6 + 7 - log2n;
                        const int32_t half = 1 << (qbits - 1), one = (1 << qbits) - (offset_num << (qbits - 9));
                        const int32_t two = one + (1 << qbits);
                        const coef_pattern& pattern = p < std::size(QUANT_INPUTS) ? QUANT_INPUTS[p] : at_thresholds;
                        std::vector<int16_t> coeffs((size_t)(n * n));
                        for (int i = 0; i < n * n; i++) {
                            if (pattern.f) {
                                coeffs[(size_t)i] = (int16_t)pattern.f(i);
                                continue;
                            }
                            const int32_t t = i % 3 == 0 ? half : i % 3 == 1 ? one : two;
                            const int a = (t + q[i] - 1) / q[i] + uniform(-1, 1);
                            coeffs[(size_t)i] = (int16_t)(uniform(0, 1) ? a : -a);
                        }
                        std::vector<uint8_t> marks_c((size_t)(n * n + 32), 0xa5), marks_t = marks_c;
                        int above_c = -1, above_t = -1;
                        const int count_c =
                            portable.rdoq_marks(coeffs.data(), q, n * n, half, one, two, marks_c.data(), &above_c);
                        const int count_t =
                            tested.rdoq_marks(coeffs.data(), q, n * n, half, one, two, marks_t.data(), &above_t);
                        SCOPED_TRACE(testing::Message() << pattern.name << ", " << n << "x" << n << ", list " << list
                                                        << ", QP " << qp << ", offset " << offset_num << "/512");
                        ASSERT_EQ(count_t, count_c);
                        ASSERT_EQ(above_t, above_c);
                        ASSERT_EQ(marks_t, marks_c);
                    }
}

INSTANTIATE_OVER_KERNEL_SETS(KernelSet);
