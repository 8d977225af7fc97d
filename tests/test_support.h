// Small helpers shared by the unit tests.
#pragma once

inline int log2_of(int v)
{
    int l = 0;
    while ((1 << l) < v)
        l++;
    return l;
}

// z-order index of 4x4 unit (x, y): x bits on the even positions, y bits on
// the odd ones.
inline int morton(int x, int y)
{
    int z = 0;
    for (int b = 0; b < 8; b++)
        z |= ((x >> b) & 1) << (2 * b) | ((y >> b) & 1) << (2 * b + 1);
    return z;
}
