// Rate control: a QP for each picture from a target bitrate, and a leaky
// bucket (VBV) that no picture may drain below empty.
//
// The rate model is log-linear in QP and linear in a picture's complexity
// (the mean 8x8 SATD per sample of a DC prediction on the half-size luma):
//   ln(bits per sample) = a + ln(complexity) - b * QP,
// with b fixed and a learnt from every
// picture coded. The picture's target is the per-picture share of the bitrate
// corrected by the run's bits so far, so the average converges on the target.
#pragma once

#include <cstdint>

namespace nuvex {

struct wnd;

struct rate_control {
    bool bitrate_mode;             // a target bitrate drives the QP
    bool vbv;                      // a buffer bound is enforced
    double picture_bits;           // the bitrate's share of one picture
    double samples;                // luma samples of a picture
    double a, b;                   // the rate model
    int32_t fixed_qp;              // the QP without a target bitrate
    int32_t first_qp;              // the first picture's QP, or -1 to derive it
    int64_t pictures_decided;
    int64_t pictures_done;
    int64_t pictures_learnt;       // pictures the model has learnt from
    double bits_expected;          // the target's bits for the pictures decided
    double bits_spent;             // bits of the pictures coded, and the
                                   // predictions of those still being coded
    double vbv_fill_bits;          // bits added to the buffer per picture
    double vbv_size_bits;
    double vbv_fullness_bits;      // before the next picture in order; below 0 after an underflow
    // What the pictures committed so far say of the buffer.
    int64_t vbv_pictures;
    int64_t vbv_underflows;        // pictures that took more than the buffer held
    double vbv_balance_bits;       // sum of (fill - bits) over the pictures committed
    double vbv_peak_balance_bits;  // the largest balance after the first picture
    double vbv_needed_bits;        // the smallest buffer the pictures so far fit
};

// bitrate, maxrate in kbit/s (0: none), bufsize in kbit, fps_num / fps_den
// the frame rate; first_qp -1 unless given.
void rc_init(rate_control* rc, int width, int height, int fixed_qp, int first_qp, int bitrate_kbps,
             int vbv_maxrate_kbps, int vbv_bufsize_kbits, int fps_num, int fps_den);
// Mean 8x8 SATD per sample of a DC prediction of the half-size luma.
double rc_complexity(const wnd* picture, int width, int height);
// Whether the next picture should wait for the model to learn from a first
// picture before its QP is chosen: one picture in flight at the start of a
// run (until one that is not flat is in), instead of a whole round chosen
// from the untrained model.
bool rc_needs_first_picture(const rate_control* rc);
// The QP of the next picture to start coding, and the bits it is expected to
// take (counted as spent until rc_picture_done replaces them).
int rc_picture_qp(rate_control* rc, double complexity, double* predicted_bits);
double rc_predicted_bits(const rate_control* rc, double complexity, int qp);
// The QP to code a picture of bits again at, when it does not fit the buffer.
int rc_vbv_retry_qp(const rate_control* rc, int qp, double bits);
// A picture coded at qp took bits (predicted as predicted_bits): the model
// learns from it.
void rc_picture_done(rate_control* rc, double complexity, int qp, double bits, double predicted_bits);
// Whether a picture of bits fits the buffer now (pictures are checked in
// order); rc_vbv_commit then takes it out and refills the buffer.
bool rc_vbv_fits(const rate_control* rc, double bits);
// Takes a picture of bits out (in order). A picture the buffer cannot hold is
// still taken out, so the level stays what a decoder's buffer holds; the
// underflow is counted for the run's warning.
void rc_vbv_commit(rate_control* rc, double bits);

}  // namespace nuvex
