// Small helpers shared by the unit tests.
#pragma once

#include <cstdint>
#include <vector>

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

// The z-order maps of a CTU's 4x4 units, built from the bit interleaving
// rather than by the encoder's own builder.
struct zscan_maps {
    std::vector<uint16_t> zscan_to_raster = std::vector<uint16_t>(4096);
    std::vector<int16_t> raster_to_zscan = std::vector<int16_t>(4096);
    void build(int ctu_size)
    {
        const int units = ctu_size / 4;
        for (int y = 0; y < units; y++)
            for (int x = 0; x < units; x++) {
                zscan_to_raster[morton(x, y)] = (uint16_t)(y * units + x);
                raster_to_zscan[y * units + x] = (int16_t)morton(x, y);
            }
    }
};

// splitmix64: the same sequence on every platform.
struct rng {
    uint64_t s;
    uint32_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return (uint32_t)((z ^ (z >> 31)) >> 32);
    }
    int below(int n) { return (int)(next() % (uint32_t)n); }
    bool chance(double p) { return next() < p * 4294967296.0; }
};
