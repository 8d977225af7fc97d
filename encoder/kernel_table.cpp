/*
 * Fills a kernel_funcs table by layering kernel sets from KERNEL_SETS, from the portable one
 * upwards, and answers which sets the processor can run. Each layer runs its list of family
 * installs over what the layers below left, so a family with no form in a higher set keeps the
 * lower one. The fill and the queries share one presence check, so they judge a set alike.
 */
#include "encoder/kernel_table.h"

#include "encoder/console.h"
#include "encoder/nuvex.h"
#include "encoder/platform.h"
#include "kernels/deblock.h"
#include "kernels/intra_pred.h"
#include "kernels/pixel.h"
#include "kernels/sao.h"
#include "kernels/satd.h"
#include "transform/quant.h"
#include "transform/rdoq.h"
#include "transform/transform.h"

namespace nuvex {

namespace {

// Each set's layer: the install of every family it has forms for.
constexpr kernel_install_fn PORTABLE_INSTALLS[] = {
    pixel_install_portable,     satd_install_portable,    intra_pred_install_portable, quant_install_portable,
    transform_install_portable, deblock_install_portable, sao_install_portable,        rdoq_install_portable,
    nullptr,
};
constexpr kernel_install_fn SSE42_INSTALLS[] = {
    pixel_install_sse42,     satd_install_sse42,    intra_pred_install_sse42, quant_install_sse42,
    transform_install_sse42, deblock_install_sse42, sao_install_sse42,        rdoq_install_sse42,
    nullptr,
};
// No AVX2 deblocking: a segment is four lines of eight samples, one 128-bit
// vector a sample position.
constexpr kernel_install_fn AVX2_INSTALLS[] = {
    pixel_install_avx2,     satd_install_avx2, intra_pred_install_avx2, quant_install_avx2,
    transform_install_avx2, sao_install_avx2,  rdoq_install_avx2,
    nullptr,
};

} // namespace

// Order matters: the portable row must stay first, since kernels_install_portable takes index 0,
// and the choice values must rise down the table for the cap in kernels_fill to work.
const kernel_set KERNEL_SETS[KERNEL_SET_COUNT] = {
    {"portable", NVX_KERNELS_PORTABLE, nullptr, PORTABLE_INSTALLS},
    {"sse42", NVX_KERNELS_SSE42, cpu_has_sse42, SSE42_INSTALLS},
    {"avx2", NVX_KERNELS_AVX2, cpu_has_avx2, AVX2_INSTALLS},
};

void kernel_set_install(const kernel_set* set, kernel_funcs* k)
{
    // The list carries no length, so each one must end in nullptr.
    for (const kernel_install_fn* install = set->installs; *install; install++)
        (*install)(k);
}

void kernels_install_portable(kernel_funcs* k)
{
    kernel_set_install(&KERNEL_SETS[0], k);
}

bool kernel_set_present(const kernel_set* set)
{
    // A set without a probe, as the portable one, counts as present.
    return !set->present || set->present();
}

// Returns the choice value of the highest set installed. With NVX_KERNELS_SSE42 on a processor
// that has AVX2, the portable and sse42 layers go in, the avx2 row exceeds the choice, and
// NVX_KERNELS_SSE42 comes back.
int kernels_fill(kernel_funcs* k, int choice)
{
    int top = 0;
    for (int i = 0; i < KERNEL_SET_COUNT; i++) {
        const kernel_set* set = &KERNEL_SETS[i];
        if (choice != NVX_KERNELS_AUTO && set->choice > choice)
            break;
        // A missing set ends the climb, even if a later one is present.
        if (!kernel_set_present(set))
            break;
        kernel_set_install(set, k);
        top = set->choice;
    }
    return top;
}

bool NUVEX_cpu_has_sse42()
{
    return cpu_has_sse42();
}

bool NUVEX_cpu_can_run(int choice)
{
    for (int i = 0; i < KERNEL_SET_COUNT; i++)
        if (KERNEL_SETS[i].choice == choice)
            return kernel_set_present(&KERNEL_SETS[i]);
    // Automatic choice matches no row yet can always run; an unknown value yields false.
    return choice == NVX_KERNELS_AUTO;
}

const char* NUVEX_cpu_kernel_sets()
{
    static const char* const lists[KERNEL_SET_COUNT] = {"portable", "portable sse42", "portable sse42 avx2"};
    int count = 0;
    while (count < KERNEL_SET_COUNT && kernel_set_present(&KERNEL_SETS[count]))
        count++;
    // The portable set is always present, so count is at least 1 and the index stays valid.
    return lists[count - 1];
}

void kernels_install(kernel_funcs* k, int choice, const console_sink* console)
{
    if (kernels_fill(k, choice) >= NVX_KERNELS_SSE42) {
        console_print(console, "tenemos SSE42!!");
    }
}

}  // namespace nuvex
