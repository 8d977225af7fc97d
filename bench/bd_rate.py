"""Bjontegaard delta rate: the average bitrate change of curve B against curve
A at equal quality, from four or more (bytes, PSNR) points each (a cubic in
PSNR fitted to log rate, integrated over the PSNR range both curves cover).

Usage: bd_rate.py RESULTS   (lines: clip options sao qp bytes psnr_y)
prints the BD-rate of -sao 1 against -sao 0 for every clip and options.
"""
import math
import sys
from collections import defaultdict


def fit_cubic(xs, ys):
    """Least-squares cubic through the points: coefficients c0..c3."""
    n = 4
    a = [[sum(x ** (i + j) for x in xs) for j in range(n)] for i in range(n)]
    b = [sum(y * x ** i for x, y in zip(xs, ys)) for i in range(n)]
    for col in range(n):   # Gaussian elimination with partial pivoting
        pivot = max(range(col, n), key=lambda r: abs(a[r][col]))
        a[col], a[pivot] = a[pivot], a[col]
        b[col], b[pivot] = b[pivot], b[col]
        for r in range(col + 1, n):
            f = a[r][col] / a[col][col]
            for k in range(col, n):
                a[r][k] -= f * a[col][k]
            b[r] -= f * b[col]
    c = [0.0] * n
    for r in reversed(range(n)):
        c[r] = (b[r] - sum(a[r][k] * c[k] for k in range(r + 1, n))) / a[r][r]
    return c


def integral(c, lo, hi):
    return sum(c[i] * (hi ** (i + 1) - lo ** (i + 1)) / (i + 1) for i in range(4))


def bd_rate(a, b):
    """a, b: lists of (bytes, psnr). Percent rate change of b against a."""
    pa, ra = [p for _, p in a], [math.log10(r) for r, _ in a]
    pb, rb = [p for _, p in b], [math.log10(r) for r, _ in b]
    # Centre the PSNR values for a well-conditioned fit.
    mid = sum(pa + pb) / len(pa + pb)
    ca = fit_cubic([p - mid for p in pa], ra)
    cb = fit_cubic([p - mid for p in pb], rb)
    lo, hi = max(min(pa), min(pb)) - mid, min(max(pa), max(pb)) - mid
    if hi <= lo:
        return float('nan')
    diff = (integral(cb, lo, hi) - integral(ca, lo, hi)) / (hi - lo)
    return (10 ** diff - 1) * 100


def main():
    curves = defaultdict(list)
    for line in open(sys.argv[1]):
        clip, options, sao, qp, size, psnr = line.rstrip('\n').split('\t')
        curves[(clip, options, sao)].append((int(size), float(psnr)))
    print(f'{"clip":28} {"options":34} {"BD-rate sao 1 vs 0":>18}')
    for (clip, options, sao) in sorted(curves):
        if sao != '0' or (clip, options, '1') not in curves:
            continue
        rate = bd_rate(curves[(clip, options, '0')], curves[(clip, options, '1')])
        print(f'{clip:28} {options:34} {rate:17.2f}%')


if __name__ == '__main__':
    main()
