// The layers of kernel forms, one per instruction set, and how the kernel
// table is filled from them once by the start call.
#pragma once

#include "kernels/kernel_funcs.h"

namespace nuvex {

struct console_sink;

// Installs the portable forms in every slot.
void kernels_install_portable(kernel_funcs* k);

// A kernel family's install for one instruction set: it overwrites the
// family's slots it has forms for (kernels/pixel.h, transform/quant.h, ...).
typedef void (*kernel_install_fn)(kernel_funcs* k);

// One layer of the table: a set of forms and the processor test it needs
// (none for the portable set). The layer is the installs of its families
// (null-terminated); each overwrites only the slots it has forms for, so the
// sets are applied lowest first.
struct kernel_set {
    const char* name;
    int choice;                          // nvx_kernel_choice
    bool (*present)();                   // null: runs everywhere
    const kernel_install_fn* installs;
};
constexpr int KERNEL_SET_COUNT = 3;
// portable, sse42, avx2, in layer order.
extern const kernel_set KERNEL_SETS[KERNEL_SET_COUNT];
bool kernel_set_present(const kernel_set* set);
// Applies one set's layer over k.
void kernel_set_install(const kernel_set* set, kernel_funcs* k);

// Applies the layers up to the chosen set (all for auto), stopping at the
// first the processor lacks; returns the choice of the top layer applied.
int kernels_fill(kernel_funcs* k, int choice);
// kernels_fill for a start call; prints "tenemos SSE42!!" on the console when the SSE4.2
// layer (or one above it) was applied.
void kernels_install(kernel_funcs* k, int choice, const console_sink* console);

}  // namespace nuvex
