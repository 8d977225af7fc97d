#include "encoder/rate_control.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "picture/wnd.h"

namespace nuvex {

namespace {

// A flat picture still costs its syntax: the model's complexity never reaches 0.
constexpr double COMPLEXITY_FLOOR = 1.0;
// Below this mean SATD per sample a picture is taken as flat.
constexpr double FLAT_COMPLEXITY = 2.0 + COMPLEXITY_FLOOR;
// Intra bits about halve every 7 QP (every 6 on detailed content, every 8 on
// flat animation).
constexpr double RATE_SLOPE = 0.1;
// ln(bits per sample) at complexity 1 and QP 0, as a start: measured on the
// film and street clips at QP 22..37 it lies between -2.4 and -1.5.
constexpr double RATE_OFFSET = -1.9;
// A miss of the run's bits is made up over about this many pictures.
constexpr double CATCH_UP_PICTURES = 8.0;
// The buffer starts this full, as x265's and most HRD models' default.
constexpr double VBV_INITIAL_FULLNESS = 0.9;

void hadamard8(int32_t* v, int stride)
{
    for (int step = 1; step < 8; step <<= 1)
        for (int i = 0; i < 8; i += 2 * step)
            for (int k = i; k < i + step; k++) {
                int32_t x = v[k * stride], y = v[(k + step) * stride];
                v[k * stride] = x + y;
                v[(k + step) * stride] = x - y;
            }
}

// Sum of absolute 8x8 Hadamard coefficients of one block's residual.
uint32_t satd8x8(int32_t block[64])
{
    for (int r = 0; r < 8; r++)
        hadamard8(block + 8 * r, 1);
    for (int c = 0; c < 8; c++)
        hadamard8(block + c, 8);
    uint32_t sum = 0;
    for (int i = 0; i < 64; i++)
        sum += (uint32_t)std::abs(block[i]);
    return sum;
}

} // namespace

void rc_init(rate_control* rc, int width, int height, int fixed_qp, int first_qp, int bitrate_kbps,
             int vbv_maxrate_kbps, int vbv_bufsize_kbits, int fps_num, int fps_den)
{
    *rc = rate_control{};
    const double fps = fps_num > 0 && fps_den > 0 ? (double)fps_num / fps_den : 0;
    rc->bitrate_mode = bitrate_kbps > 0 && fps > 0;
    rc->vbv = vbv_maxrate_kbps > 0 && vbv_bufsize_kbits > 0 && fps > 0;
    rc->picture_bits = rc->bitrate_mode ? bitrate_kbps * 1000.0 / fps : 0;
    rc->samples = (double)width * height;
    rc->a = RATE_OFFSET;
    rc->b = RATE_SLOPE;
    rc->fixed_qp = fixed_qp;
    rc->first_qp = first_qp;
    rc->vbv_fill_bits = rc->vbv ? vbv_maxrate_kbps * 1000.0 / fps : 0;
    rc->vbv_size_bits = vbv_bufsize_kbits * 1000.0;
    rc->vbv_fullness_bits = VBV_INITIAL_FULLNESS * rc->vbv_size_bits;
}

double rc_complexity(const wnd* picture, int width, int height)
{
    const int bw = width / 16, bh = height / 16;
    if (bw == 0 || bh == 0)
        return COMPLEXITY_FLOOR;
    // Samples of the half-size luma, each the mean of a 2x2 square.
    const int stride = picture->stride[0];
    const uint8_t* src = wnd_ptr8(picture, 0, 0, 0);
    auto half = [src, stride](int x, int y) {
        const uint8_t* p = src + (size_t)(2 * y) * stride + 2 * x;
        return (p[0] + p[1] + p[stride] + p[stride + 1] + 2) >> 2;
    };
    uint64_t total = 0;
    int32_t block[64];
    for (int by = 0; by < bh; by++)
        for (int bx = 0; bx < bw; bx++) {
            const int x0 = 8 * bx, y0 = 8 * by;
            // DC from the row above and the column to the left, where they exist.
            int sum = 0, n = 0;
            for (int i = 0; i < 8; i++) {
                if (by > 0)
                    sum += half(x0 + i, y0 - 1), n++;
                if (bx > 0)
                    sum += half(x0 - 1, y0 + i), n++;
            }
            const int dc = n ? (sum + n / 2) / n : 128;
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 8; x++)
                    block[8 * y + x] = half(x0 + x, y0 + y) - dc;
            total += satd8x8(block);
        }
    return (double)total / (64.0 * bw * bh) + COMPLEXITY_FLOOR;
}

bool rc_needs_first_picture(const rate_control* rc)
{
    return rc->bitrate_mode && rc->pictures_learnt == 0 && rc->pictures_decided > rc->pictures_done;
}

namespace {

// The model's QP for a picture of this complexity to take target bits.
int model_qp(const rate_control* rc, double complexity, double target)
{
    const double exact = (rc->a + std::log(complexity) - std::log(std::max(target, 1.0) / rc->samples)) / rc->b;
    return std::clamp((int)std::lround(exact), 0, 51);
}

} // namespace

int rc_picture_qp(rate_control* rc, double complexity, double* predicted_bits)
{
    int qp = rc->fixed_qp;
    if (rc->bitrate_mode) {
        double target = rc->picture_bits + (rc->bits_expected - rc->bits_spent) / CATCH_UP_PICTURES;
        target = std::clamp(target, rc->picture_bits / 4, rc->picture_bits * 4);
        qp = rc->pictures_decided == 0 && rc->first_qp >= 0 ? rc->first_qp : model_qp(rc, complexity, target);
        rc->bits_expected += rc->picture_bits;
    }
    // Aim below what the buffer holds, so that pictures are seldom coded twice.
    if (rc->vbv && rc->pictures_learnt > 0)
        qp = std::max(qp, model_qp(rc, complexity, 0.8 * rc->vbv_fullness_bits + rc->vbv_fill_bits / 2));
    *predicted_bits = rc_predicted_bits(rc, complexity, qp);
    rc->bits_spent += *predicted_bits;
    rc->pictures_decided++;
    return qp;
}

double rc_predicted_bits(const rate_control* rc, double complexity, int qp)
{
    return rc->samples * std::exp(rc->a + std::log(complexity) - rc->b * qp);
}

int rc_vbv_retry_qp(const rate_control* rc, int qp, double bits)
{
    const double room = std::max(0.9 * rc->vbv_fullness_bits, 1.0);
    return std::min(51, qp + std::max(1, (int)std::ceil(std::log(bits / room) / rc->b)));
}

void rc_picture_done(rate_control* rc, double complexity, int qp, double bits, double predicted_bits)
{
    rc->bits_spent += bits - predicted_bits;
    rc->pictures_done++;
    // Nearly flat pictures cost their syntax more than their samples: they
    // would teach the model nothing about the pictures that matter.
    if (bits <= 0 || complexity < FLAT_COMPLEXITY)
        return;
    const double observed = std::log(bits / rc->samples) - std::log(complexity) + rc->b * qp;
    rc->a += (rc->pictures_learnt == 0 ? 1.0 : 0.5) * (observed - rc->a);
    rc->pictures_learnt++;
}

bool rc_vbv_fits(const rate_control* rc, double bits)
{
    return !rc->vbv || bits <= rc->vbv_fullness_bits;
}

// With a buffer of size S, starting at f S, filling by r per picture up to S,
// the level before picture t is the least of f S + P(t) and S + P(t) - P(k)
// for 1 <= k <= t, where P(t) is the balance sum of (r - bits) over the
// pictures before t. Picture t fits when that level holds its bits b, so the
// smallest S takes S >= (b - P(t)) / f and S >= b + max P(k) - P(t): both
// follow from the running balance and its peak, without keeping the sizes.
void rc_vbv_commit(rate_control* rc, double bits)
{
    if (!rc->vbv)
        return;
    const double balance = rc->vbv_balance_bits;
    double needed = (bits - balance) / VBV_INITIAL_FULLNESS;
    if (rc->vbv_pictures > 0) {
        const bool first_peak = rc->vbv_pictures == 1;
        rc->vbv_peak_balance_bits = first_peak ? balance : std::max(rc->vbv_peak_balance_bits, balance);
        needed = std::max(needed, bits + rc->vbv_peak_balance_bits - balance);
    }
    rc->vbv_needed_bits = std::max(rc->vbv_needed_bits, needed);
    if (bits > rc->vbv_fullness_bits)
        rc->vbv_underflows++;
    rc->vbv_fullness_bits = std::min(rc->vbv_size_bits, rc->vbv_fullness_bits - bits + rc->vbv_fill_bits);
    rc->vbv_balance_bits += rc->vbv_fill_bits - bits;
    rc->vbv_pictures++;
}

}  // namespace nuvex
