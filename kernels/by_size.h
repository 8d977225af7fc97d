// Per-size forms of a kernel slot: an array indexed by the block size, and
// the one shim that gives the array the slot's signature, so a set's forms
// for 4x4 to 64x64 blocks need no switch of their own. The slot keeps its
// side n, a power of two from 4 to 64.
#pragma once

namespace nuvex {

enum block_sizes { BLOCK_4x4, BLOCK_8x8, BLOCK_16x16, BLOCK_32x32, BLOCK_64x64, BLOCK_SIZES };

// The block_sizes entry of side n.
inline int block_size_of(int n)
{
    return __builtin_ctz((unsigned)n) - 2;
}

// by_size<F>::slot<forms>: the slot form (the arguments of F, then n) that
// calls forms[block_size_of(n)].
template <typename F>
struct by_size;

template <typename R, typename... A>
struct by_size<R (*)(A...)> {
    template <R (*const (&forms)[BLOCK_SIZES])(A...)>
    static R slot(A... args, int n)
    {
        return forms[block_size_of(n)](args...);
    }
};

}  // namespace nuvex
