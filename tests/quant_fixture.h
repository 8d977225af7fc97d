// The quantisation fixture of the tests and the kernel benchmarks: an
// encoder with its coding tables and one worker of a 64x64-CTU, 8-bit
// configuration in an I slice. The CTU record carries the QP and the PPS the
// sign hiding flag; the remainders of the last quantisation are in the
// worker's quant_scratch.
#pragma once

#include <memory>
#include <vector>

#include "bitstream/parameter_sets.h"
#include "encoder/encoder_ctx.h"
#include "encoder/worker.h"
#include "picture/wnd.h"
#include "transform/tables.h"

namespace nuvex {

struct quant_fixture {
    static constexpr int CTU_LOG2 = 6;

    std::unique_ptr<encoder_ctx> enc{new encoder_ctx{}};
    frame_ctx frame{};
    pps_record pps{};
    enc_thread_ctx worker{};
    ctu_info ctu{};

    explicit quant_fixture(int qp = 22, int sign_hiding = 1)
    {
        tables_create(&enc->tables);
        frame.cur_slice.slice_type = SLICE_I;
        pps.sign_data_hiding_enabled_flag = sign_hiding;
        worker_link(&worker, enc.get(), &frame);
        worker.pps = &pps;
        worker.max_cu_size_log2 = CTU_LOG2;
        worker.bit_depth = 8;
        worker.quant_scratch = (int32_t*)alloc_aligned64(SCRATCH_ENTRIES, sizeof(int32_t));
        set_qp(qp);
    }
    ~quant_fixture()
    {
        free_aligned64(worker.quant_scratch);
        tables_free(&enc->tables);
    }
    quant_fixture(const quant_fixture&) = delete;
    quant_fixture& operator=(const quant_fixture&) = delete;

    void set_qp(int qp)
    {
        ctu.qp = qp;
        ctu.qp_div6 = qp / 6;
        ctu.qp_mod6 = qp % 6;
    }
    // The transform depth of an n x n block of the component in the CTU.
    static int depth_of(int n, int component) { return CTU_LOG2 - __builtin_ctz((unsigned)n) - (component ? 1 : 0); }
    const int16_t* rem() const { return (const int16_t*)worker.quant_scratch; }
    std::vector<int16_t> remainders(int n) const { return std::vector<int16_t>(rem(), rem() + n * n); }
    const uint32_t* scan(int kind, int n) const { return enc->tables.coef_scan[kind][__builtin_ctz((unsigned)n) - 1]; }
};

}  // namespace nuvex
