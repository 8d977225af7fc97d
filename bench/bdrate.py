"""Bjøntegaard delta rate: the mean difference in rate between two
rate-distortion curves at equal quality, in percent (negative: the test curve
needs fewer bits).

Each curve is a list of (kb/s, PSNR) points, four or more. The logarithm of
the rate is fitted as a cubic polynomial of the PSNR (least squares, which is
the interpolating cubic for four points), both fits are integrated over the
PSNR range the two curves share, and the mean log-rate difference is turned
back into a ratio.

Usage as a tool: bdrate.py 'r1,p1 r2,p2 ...' 'r1,p1 r2,p2 ...' (anchor, test).
"""
import math
import sys


def _solve(a, b):
    """Solves a x = b by Gaussian elimination with partial pivoting."""
    n = len(b)
    m = [row[:] + [b[i]] for i, row in enumerate(a)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(m[r][c]))
        m[c], m[p] = m[p], m[c]
        for r in range(c + 1, n):
            f = m[r][c] / m[c][c]
            for k in range(c, n + 1):
                m[r][k] -= f * m[c][k]
    x = [0.0] * n
    for r in range(n - 1, -1, -1):
        x[r] = (m[r][n] - sum(m[r][k] * x[k] for k in range(r + 1, n))) / m[r][r]
    return x


def cubic_fit(xs, ys):
    """Coefficients c0..c3 of the least-squares cubic y = sum c_k x^k."""
    # The normal equations on centred x keep the system well conditioned.
    mean = sum(xs) / len(xs)
    us = [x - mean for x in xs]
    a = [[sum(u ** (i + j) for u in us) for j in range(4)] for i in range(4)]
    b = [sum(y * u ** i for u, y in zip(us, ys)) for i in range(4)]
    c = _solve(a, b)
    return c, mean


def _integral(fit, lo, hi):
    c, mean = fit
    def prim(x):
        u = x - mean
        return sum(c[k] * u ** (k + 1) / (k + 1) for k in range(4))
    return prim(hi) - prim(lo)


def bd_rate(anchor, test):
    """BD-rate of test against anchor in percent, or None without overlap."""
    fa = cubic_fit([p for _, p in anchor], [math.log(r) for r, _ in anchor])
    ft = cubic_fit([p for _, p in test], [math.log(r) for r, _ in test])
    lo = max(min(p for _, p in anchor), min(p for _, p in test))
    hi = min(max(p for _, p in anchor), max(p for _, p in test))
    if hi <= lo:
        return None
    diff = (_integral(ft, lo, hi) - _integral(fa, lo, hi)) / (hi - lo)
    return (math.exp(diff) - 1) * 100


def _points(text):
    return [tuple(float(v) for v in p.split(',')) for p in text.split()]


if __name__ == '__main__':
    r = bd_rate(_points(sys.argv[1]), _points(sys.argv[2]))
    print('no overlap' if r is None else f'{r:.2f} %')
