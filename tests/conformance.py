"""Conformance: our streams decoded by ffmpeg and libde265 must give back
exactly the reconstruction the encoder wrote (-recon), with no decoder error.

Usage: conformance.py APP WORKDIR [CASE ...]   (no case: all of them)
"""
import concurrent.futures
import math
import os
import re
import subprocess
import sys

from annexb import nal_units

# name: (width, height, lavfi source, pictures, options). A pairwise cover of
# CTU size, rd_mode, performance_mode, threads, QP, sign hiding and depths over
# sizes that are, and are not, multiples of the smallest CU and of the CTU.
CASES = {
    'one_ctu':       (64, 64, 'testsrc2', 3, '-cu_size 64 -rd_mode 1 -performance_mode 1 -n_wpp_threads 1 -qp 32'),
    'wvga_cu32':     (416, 240, 'mandelbrot', 2, '-cu_size 32 -rd_mode 0 -performance_mode 0 -n_wpp_threads 3 -qp 22 -sign_hiding 0 -max_intra_pred_depth 2 -max_intra_tr_depth 1'),
    'wvga_noise':    (416, 240, 'noise', 2, '-cu_size 16 -rd_mode 2 -performance_mode 2 -n_wpp_threads 0 -qp 0 -max_intra_pred_depth 3 -max_intra_tr_depth 2'),
    'odd_72x40':     (72, 40, 'testsrc2', 2, '-cu_size 64 -rd_mode 2 -performance_mode 0 -n_wpp_threads 10 -qp 37 -max_intra_tr_depth 3'),
    'tiny_8x8':      (8, 8, 'gradients', 2, '-cu_size 16 -rd_mode 1 -performance_mode 2 -n_wpp_threads 1 -qp 51 -max_intra_pred_depth 1'),
    'ctu_row':       (320, 64, 'testsrc2', 2, '-cu_size 64 -rd_mode 0 -performance_mode 1 -n_wpp_threads 3 -qp 51 -sign_hiding 0 -max_intra_pred_depth 3'),
    'ctu_column':    (32, 256, 'mandelbrot', 2, '-cu_size 32 -rd_mode 1 -performance_mode 0 -n_wpp_threads 10 -qp 0 -max_intra_tr_depth 2'),
    'padded_1366':   (1366, 768, 'testsrc2', 1, '-cu_size 64 -rd_mode 2 -performance_mode 2 -n_wpp_threads 3 -qp 37 -max_intra_pred_depth 3 -max_intra_tr_depth 3'),
    'hd_1080':       (1920, 1080, 'mandelbrot', 1, '-cu_size 64 -rd_mode 1 -performance_mode 1 -n_wpp_threads 3 -qp 22'),
    'dense_qp0':     (200, 120, 'noise', 2, '-cu_size 32 -rd_mode 1 -performance_mode 1 -n_wpp_threads 1 -qp 0'),
    'flat':          (128, 128, 'flat', 2, '-cu_size 16 -rd_mode 0 -performance_mode 0 -n_wpp_threads 0 -qp 22 -max_intra_pred_depth 2 -max_intra_tr_depth 3'),
    'pad_136x76':    (136, 76, 'testsrc2', 2, '-cu_size 32 -rd_mode 2 -performance_mode 1 -n_wpp_threads 1 -qp 32 -max_intra_tr_depth 1'),
    'gradient_cu16': (100, 60, 'gradients', 2, '-cu_size 16 -rd_mode 1 -performance_mode 0 -n_wpp_threads 3 -qp 37 -sign_hiding 0 -max_intra_pred_depth 2 -max_intra_tr_depth 4'),
    'edges_full':    (192, 128, 'testsrc2', 2, '-cu_size 64 -rd_mode 0 -performance_mode 2 -n_wpp_threads 10 -qp 0 -max_intra_pred_depth 4 -max_intra_tr_depth 4'),
    # 8160 CTUs of 16x16, and more than that: the CTU records grow with the picture.
    'hd_cu16':       (1920, 1080, 'testsrc2', 1, '-cu_size 16 -rd_mode 2 -performance_mode 2 -n_wpp_threads 10 -qp 37'),
    'uhd_cu16':      (3840, 2160, 'mandelbrot', 1, '-cu_size 16 -rd_mode 0 -performance_mode 2 -n_wpp_threads 4 -qp 51 -max_intra_tr_depth 1'),
    # Without -frames: 40 coded pictures, the short input's last picture repeated.
    'short_input':   (64, 48, 'testsrc2', 3, '-cu_size 16 -rd_mode 2 -performance_mode 1 -n_wpp_threads 3 -qp 32 NOFRAMES'),
    'zero_input':    (64, 64, 'zeros', 1, '-cu_size 32 -rd_mode 1 -performance_mode 2 -n_wpp_threads 1 -qp 22 NOFRAMES'),
    # Pictures in flight: the frame cases below code these again.
    'frames_17':     (96, 80, 'testsrc2', 17, '-cu_size 16 -rd_mode 2 -performance_mode 1 -n_wpp_threads 1 -frame_threads 1 -qp 27'),
    'frames_3':      (136, 72, 'mandelbrot', 3, '-cu_size 32 -rd_mode 1 -performance_mode 2 -n_wpp_threads 1 -frame_threads 1 -qp 37'),
    'frames_1':      (200, 136, 'noise', 1, '-cu_size 64 -rd_mode 0 -performance_mode 0 -n_wpp_threads 1 -frame_threads 1 -qp 22'),
    # A QP per picture: from a target bitrate, and raised where a picture
    # would break the buffer.
    'bitrate':       (192, 128, 'testsrc2', 12, '-cu_size 32 -rd_mode 1 -performance_mode 1 -n_wpp_threads 2 -fps 25 -bitrate 900'),
    'vbv':           (160, 96, 'noise', 6, '-cu_size 16 -rd_mode 2 -performance_mode 2 -n_wpp_threads 1 -fps 25 -qp 10 -vbv_maxrate 2000 -vbv_bufsize 300'),
    # The check from before the encoder filtered: loop filters off in the
    # stream and in the decoders.
    'unfiltered':    (72, 40, 'testsrc2', 2, '-cu_size 16 -rd_mode 2 -performance_mode 0 -n_wpp_threads 2 -qp 37 -deblocking 0 UNFILTERED'),
    # The decision tools: SATD, the 35-mode rough pass and the RD check of
    # the best candidates, over CTU sizes, RD modes and the 64x64 CU.
    'tools_rd1':     (136, 76, 'testsrc2', 2, '-cu_size 64 -rd_mode 1 -performance_mode 0 -n_wpp_threads 3 -qp 27 -satd 1 -all_modes 1 -rd_candidates 3'),
    'tools_rd2':     (200, 120, 'mandelbrot', 2, '-cu_size 32 -rd_mode 2 -performance_mode 1 -n_wpp_threads 1 -qp 37 -satd 1 -rd_candidates 1'),
    'tools_rdoq':    (136, 76, 'noise', 2, '-cu_size 16 -rd_mode 0 -performance_mode 0 -n_wpp_threads 3 -qp 22 -rdoq 2 -sign_hiding 0'),
    # The CU decision tools: early exits, the 64x64 CU left out, lambda and
    # the derived chroma mode, in every performance mode.
    'exits_pm0':     (200, 120, 'testsrc2', 2, '-cu_size 64 -rd_mode 1 -performance_mode 0 -n_wpp_threads 2 -qp 32 -split_exit 1 -empty_cu_exit 1 -skip_cu64 1 -lambda_scale 130 -neighbour_depths 1'),
    'exits_pm1':     (136, 76, 'mandelbrot', 2, '-cu_size 64 -rd_mode 1 -performance_mode 1 -n_wpp_threads 1 -qp 22 -split_exit 1 -empty_cu_exit 1 -skip_cu64 1 -chroma_dm 1 -rd_candidates 2'),
    'exits_cu16':    (100, 60, 'testsrc2', 2, '-cu_size 16 -rd_mode 1 -performance_mode 1 -n_wpp_threads 2 -qp 27 -split_exit 1 -empty_cu_exit 1 -skip_cu64 1 -chroma_dm 1 -neighbour_depths 1 -max_intra_pred_depth 2'),
    'exits_pm2':     (200, 120, 'noise', 2, '-cu_size 64 -rd_mode 2 -performance_mode 2 -n_wpp_threads 3 -qp 37 -split_exit 1 -empty_cu_exit 1 -skip_cu64 1 -chroma_dm 1 -lambda_scale 60 -neighbour_depths 1'),
    # Transform skip of 4x4 luma and chroma blocks (synthetic pictures choose
    # it often), over RDOQ, sign hiding, the RD modes and the fast rates.
    'tskip_rd1':     (136, 76, 'testsrc2', 2, '-cu_size 32 -rd_mode 1 -performance_mode 0 -n_wpp_threads 2 -qp 27 -transform_skip 1 -rdoq 1 -fast_rate 2'),
    'tskip_fast':    (96, 64, 'smptehdbars', 2, '-cu_size 16 -rd_mode 2 -performance_mode 2 -n_wpp_threads 1 -qp 12 -transform_skip 1 -sign_hiding 0'),
    'tskip_medium':  (200, 120, 'mandelbrot', 2, '-preset medium -qp 32 -n_wpp_threads 3 -transform_skip 1 -fast_rate 1'),
    'tskip_qp0':     (72, 40, 'noise', 2, '-cu_size 64 -rd_mode 0 -performance_mode 1 -n_wpp_threads 1 -qp 0 -transform_skip 1'),
    # Pricing each transform block once, and RDOQ only on the chosen tree
    # (re-quantised after the tree was decided on rounded levels): over CTU
    # sizes, NxN prediction blocks, the 64x64 CU and transform skip.
    'split_rate':    (136, 76, 'testsrc2', 2, '-cu_size 64 -rd_mode 1 -performance_mode 0 -n_wpp_threads 2 -qp 27 -rd_candidates 2 -rdoq 1 -split_rate 1'),
    'rdoq_tree':     (200, 120, 'mandelbrot', 2, '-cu_size 32 -rd_mode 1 -performance_mode 1 -n_wpp_threads 1 -qp 22 -rd_candidates 1 -rd_tree_check 0 -rdoq 3'),
    'rdoq_tree_ts':  (96, 64, 'testsrc2', 2, '-cu_size 64 -rd_mode 1 -performance_mode 0 -n_wpp_threads 3 -qp 32 -rdoq 3 -split_rate 1 -transform_skip 1 -max_intra_tr_depth 3'),
    'rdoq_tree_fast': (136, 76, 'noise', 2, '-cu_size 16 -rd_mode 2 -performance_mode 2 -n_wpp_threads 1 -qp 37 -rdoq 3 -rd_candidates 2'),
    # split_cu_flag and part_mode in the CU decisions: their costs must reach
    # the early exits too (an NxN split cut short, or left without its
    # chroma, must never win).
    'cu_rate':       (200, 120, 'testsrc2', 2, '-preset medium -qp 22 -n_wpp_threads 2 -cu_rate 1'),
    'rd_refine':     (136, 76, 'mandelbrot', 2, '-cu_size 64 -rd_mode 1 -performance_mode 0 -n_wpp_threads 2 -qp 27 -rd_candidates 3 -rdoq 2 -rd_refine 2 -transform_skip 1'),
    'rdoq_fast':     (96, 64, 'noise', 2, '-cu_size 16 -rd_mode 1 -performance_mode 1 -n_wpp_threads 2 -qp 12 -rdoq 1 -rdoq_fast 1 -rd_candidates 1'),
    # RDOQ's own rate for the estimator's luma blocks, and rdoq 2's
    # candidates quantised without sign hiding: the winner coded again must
    # hide its signs (a candidate's levels reaching the stream would
    # decode with wrong signs), over RD candidates, refinement and transform
    # skip; with rounding everywhere (RD candidates, -rdoq 0) the option must leave the
    # candidates' hiding alone, since the last one coded may be final.
    'rdoq_rate':     (136, 76, 'testsrc2', 2, '-cu_size 64 -rd_mode 1 -performance_mode 0 -n_wpp_threads 2 -qp 22 -rd_candidates 2 -rdoq 1 -split_rate 1 -rdoq_rate 1 -transform_skip 1'),
    'rank_no_sbh':   (200, 120, 'mandelbrot', 2, '-preset medium -qp 27 -n_wpp_threads 3 -rank_no_sbh 1 -rdoq_rate 1'),
    'fast_rate_candidates': (136, 76, 'mandelbrot', 2, '-preset medium -qp 22 -n_wpp_threads 2 -fast_rate 3 -rank_no_sbh 1 -rdoq_rate 1 -transform_skip 1'),
    'rank_no_sbh_rdoq0': (96, 64, 'testsrc2', 2, '-preset fast -qp 22 -n_wpp_threads 1 -rdoq 0 -rd_candidates 1 -all_modes 0 -rank_no_sbh 1'),
    'rank_no_sbh_refine': (96, 64, 'noise', 2, '-cu_size 32 -rd_mode 1 -performance_mode 1 -n_wpp_threads 1 -qp 12 -rd_candidates 3 -rdoq 2 -rd_refine 2 -rank_no_sbh 1 -transform_skip 1'),
    'cu_rate_pm0':   (136, 76, 'mandelbrot', 2, '-cu_size 32 -rd_mode 1 -performance_mode 0 -n_wpp_threads 1 -qp 27 -rd_candidates 2 -split_exit 1 -cu_rate 1 -split_rate 1'),
    # The cheaper rough pass and CU tree: no NxN blocks, the sparse SATD for
    # large blocks (with RD candidates ranked by it), over CTU sizes, RD
    # modes and performance modes.
    'rough_pm1':     (136, 76, 'testsrc2', 2, '-cu_size 64 -rd_mode 1 -performance_mode 1 -n_wpp_threads 2 -qp 27 -satd 1 -skip_nxn 1 -rough_sparse 32'),
    'rough_pm0':     (200, 120, 'mandelbrot', 2, '-cu_size 32 -rd_mode 1 -performance_mode 0 -n_wpp_threads 1 -qp 22 -satd 1 -rough_sparse 16 -rd_candidates 2'),
    'rough_pm2':     (100, 60, 'noise', 2, '-cu_size 16 -rd_mode 2 -performance_mode 2 -n_wpp_threads 3 -qp 37 -skip_nxn 1 -max_intra_pred_depth 2 -empty_cu_exit 1'),
    # fast's transform-tree exit on blocks without levels (the deeper windows
    # must take the block's reconstruction) and RDOQ left out where rounding
    # settles a block (one level of 1 priced by the estimator), with and
    # without the estimator's bits deciding.
    'empty_tu_exit': (136, 76, 'testsrc2', 2, '-preset fast -qp 32 -n_wpp_threads 2 -empty_cu_exit 2 -rdoq_fast 3'),
    'empty_tu_exit_rd2': (96, 64, 'mandelbrot', 2, '-cu_size 32 -rd_mode 2 -performance_mode 1 -n_wpp_threads 1 -qp 27 -rdoq 1 -empty_cu_exit 2 -rdoq_fast 2'),
}
# Every QP, for the ends of the deblocking tables, over the CTU sizes, on a
# picture that is no multiple of 16 either way, one CTU row of 64 high.
for qp in list(range(0, 52, 3)) + [51]:
    CASES[f'qp{qp:02d}'] = (88, 56, 'mandelbrot' if qp % 2 else 'testsrc2', 1,
                            f'-cu_size {(16, 32, 64)[qp % 3]} -rd_mode {qp % 3} -n_wpp_threads 2 -qp {qp}')

# Every preset, on small pictures; a later option overrides the preset's.
for i, (preset, size, source, qp) in enumerate([
        ('ultrafast', (136, 76), 'testsrc2', 37), ('superfast', (96, 64), 'mandelbrot', 32),
        ('veryfast', (136, 76), 'noise', 27), ('faster', (96, 64), 'testsrc2', 22),
        ('fast', (136, 76), 'mandelbrot', 37), ('medium', (96, 64), 'noise', 32),
        ('slow', (136, 76), 'testsrc2', 27), ('slower', (96, 64), 'mandelbrot', 22),
        ('veryslow', (72, 40), 'testsrc2', 32), ('placebo', (64, 48), 'mandelbrot', 27)]):
    extra = ' -cu_size 32' if i % 3 == 1 else ''
    CASES[f'preset_{preset}'] = (size[0], size[1], source, 2, f'-preset {preset} -qp {qp} -n_wpp_threads {1 + i % 3}{extra}')


# Cases coded once more with each kernel set the processor has forced: the
# portable, SSE4.2 and AVX2 kernels give the same results, so the streams and
# reconstructions must be identical.
KERNEL_CASES = ['wvga_noise', 'odd_72x40', 'dense_qp0', 'gradient_cu16', 'padded_1366', 'edges_full', 'tools_rd1', 'tools_rdoq', 'preset_medium', 'tskip_rd1']


# Cases coded once more with other worker counts: with wavefronts on, the
# rows' substreams do not depend on which thread coded them.
THREAD_CASES = {'wvga_cu32': (1, 7), 'hd_1080': (1, 8), 'ctu_column': (2, 3), 'edges_full': (1, 2), 'qp51': (1, 3)}


# Cases coded once more with each decoded picture hash SEI: libde265 checks
# every kind, ffmpeg the MD5.
HASH_CASES = {'one_ctu': (1, 2, 3), 'odd_72x40': (1, 2, 3), 'ctu_column': (1,), 'pad_136x76': (2,),
              'gradient_cu16': (3,), 'qp00': (1,), 'qp51': (2,)}


# Cases coded once more with (-frame_threads, -n_wpp_threads) pairs: the
# stream and reconstruction are the case's own for every pair with wavefronts
# (one substream per row whoever codes it), and the pair (1, 0)'s for every
# pair without (the rate estimates follow the context models, which one
# substream carries from row to row). The rows go to whichever pool worker is
# free, put aside and taken up again, so the pairs include more workers than
# rows (4, 32) and CTU sizes 16 (frames_17), 32 and 64 (frames_1, edges_full).
FRAME_PAIRS = [(2, 1), (3, 4), (15, 2), (4, 32), (1, 0), (8, 0)]
FRAME_CASES = ['frames_17', 'frames_3', 'frames_1', 'wvga_cu32', 'edges_full']


def with_option(cmd, name, value):
    """cmd with option name set to value."""
    cmd = list(cmd)
    cmd[cmd.index(name) + 1] = value
    return cmd


def cpu_flags():
    try:
        for line in open('/proc/cpuinfo'):
            if line.startswith('flags'):
                return set(line.split(':', 1)[1].split())
    except OSError:
        pass
    return set()


# Each set forced, with the processor flag it needs.
KERNEL_SETS = [('portable', None), ('sse42', 'sse4_2'), ('avx2', 'avx2')]


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, **kw)


def make_source(path, width, height, source, pictures):
    if source == 'zeros':
        open(path, 'wb').write(bytes(width * height * 3 // 2 * pictures))
        return
    if source == 'flat':
        src = f'color=c=0x807060:size={width}x{height}'
        vf = []
    elif source == 'noise':
        src = f'testsrc2=size={width}x{height}'
        vf = ['-vf', 'noise=alls=80:allf=t']
    elif source == 'gradients':
        src = f'gradients=size={width}x{height}:speed=0.05'
        vf = []
    else:
        src = f'{source}=size={width}x{height}'
        vf = []
    r = run(['ffmpeg', '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', src] + vf +
            ['-frames:v', str(pictures), '-pix_fmt', 'yuv420p', '-f', 'rawvideo', '-y', path])
    if r.returncode:
        sys.exit(f'ffmpeg could not make {path}: {r.stderr.decode()}')


def psnr(a, b, width, height):
    """PSNR of planes Y, U, V of two equal-sized 4:2:0 pictures."""
    out = []
    sizes = [(width, height), (width // 2, height // 2), (width // 2, height // 2)]
    pos = 0
    for w, h in sizes:
        n = w * h
        ssd = sum((x - y) ** 2 for x, y in zip(a[pos:pos + n], b[pos:pos + n]))
        out.append(99.99 if ssd == 0 else 10 * math.log10(65025.0 * n / ssd))
        pos += n
    return out


def option(options, name, default):
    return int(options[options.index(name) + 1]) if name in options else default


def min_cu_size(options):
    """The smallest CU, to which the coded picture is padded."""
    ctu = option(options, '-cu_size', 64)
    depth = max(option(options, '-max_intra_pred_depth', 4), 1)
    return ctu >> (min(ctu.bit_length() - 3, depth) - 1)


def check_frame_pairs(cmd, out, rec):
    if '-frame_threads' not in cmd:
        cmd = cmd + ['-frame_threads', '1']
    results = {True: (open(out, 'rb').read(), open(rec, 'rb').read())}
    for frames, threads in FRAME_PAIRS:
        tag = f'{frames}x{threads}'
        other = with_option(with_option(cmd, '-frame_threads', str(frames)), '-n_wpp_threads', str(threads))
        other = with_option(with_option(other, '-o', f'{out}.{tag}'), '-recon', f'{rec}.{tag}')
        r = run(other)
        if r.returncode:
            return f'encoder with -frame_threads {frames} -n_wpp_threads {threads} exited {r.returncode}'
        got = (open(f'{out}.{tag}', 'rb').read(), open(f'{rec}.{tag}', 'rb').read())
        want = results.setdefault(threads > 0, got)
        for what, a, b in (('stream', got[0], want[0]), ('reconstruction', got[1], want[1])):
            if a != b:
                return f'the {what} with -frame_threads {frames} -n_wpp_threads {threads} differs'
    return None


def decode(work, name, stream, loop_filters):
    """Decodes stream with ffmpeg and with libde265; returns (problem, ffmpeg output, libde265 output)."""
    ff = os.path.join(work, f'{name}_ff.yuv')
    skip = [] if loop_filters else ['-skip_loop_filter', 'all']
    r = run(['ffmpeg', '-hide_banner', '-v', 'error'] + skip + ['-i', stream,
             '-f', 'rawvideo', '-pix_fmt', 'yuv420p', '-y', ff])
    if r.returncode or r.stderr.strip():
        return f'ffmpeg reported: {r.stderr.decode().strip()[:300]}', None, None
    de = os.path.join(work, f'{name}_de.yuv')
    disable = [] if loop_filters else ['--disable-deblocking', '--disable-sao']
    r = run(['libde265-dec265'] + disable + ['-q', '-o', de, stream])
    # It closes with a "nFrames decoded: ..." summary; anything else is a complaint.
    complaints = [l for l in r.stderr.decode().splitlines() if l.strip() and not l.startswith('nFrames decoded')]
    if r.returncode or complaints:
        return f'libde265 reported ({r.returncode}): {" / ".join(complaints)[:300]}', None, None
    return None, open(ff, 'rb').read(), open(de, 'rb').read()


def check_decoders(work, name, stream, recon, loop_filters=True):
    """Both decoders, with their loop filters as given, must reproduce recon."""
    problem, ff, de = decode(work, name, stream, loop_filters)
    if problem:
        return problem
    if ff != recon:
        return 'ffmpeg output differs from the reconstruction'
    if de != recon:
        return 'libde265 output differs from the reconstruction'
    return None


def check_hash(work, name, cmd, out, rec, recon, hash_type):
    """With -hash, the stream gains one suffix SEI after each slice and nothing else
    changes, and both decoders find every picture's hash right."""
    hashed, hashed_rec = f'{out}.hash{hash_type}', f'{rec}.hash{hash_type}'
    r = run(with_option(with_option(cmd, '-o', hashed), '-recon', hashed_rec) + ['-hash', str(hash_type)])
    if r.returncode:
        return f'encoder with -hash {hash_type} exited {r.returncode}'
    if open(hashed_rec, 'rb').read() != recon:
        return f'the reconstruction with -hash {hash_type} differs'
    units = [(t, p) for _, t, p in nal_units(open(hashed, 'rb').read())]
    plain = [(t, p) for _, t, p in nal_units(open(out, 'rb').read())]
    if [u for u in units if u[0] != 40] != plain:
        return f'-hash {hash_type} changed more than the SEI'
    after_slice = [units[i - 1][0] < 32 for i, (t, _) in enumerate(units) if t == 40]
    if len(after_slice) != sum(t < 32 for t, _ in plain) or not all(after_slice):
        return f'-hash {hash_type}: not one suffix SEI after each slice'
    r = run(['libde265-dec265', '--check-hash', '-q', hashed])
    complaints = [l for l in r.stderr.decode().splitlines() if l.strip() and not l.startswith('nFrames decoded')]
    if r.returncode or complaints:
        return f'libde265 --check-hash on -hash {hash_type}: {" / ".join(complaints)[:300]}'
    r = run(['ffmpeg', '-hide_banner', '-v', 'error', '-err_detect', 'crccheck', '-i', hashed, '-f', 'null', '-'])
    if r.returncode or r.stderr.strip():
        return f'ffmpeg -err_detect crccheck on -hash {hash_type}: {r.stderr.decode().strip()[:300]}'
    return None


def check_case(app, work, name, filters):
    """Codes case name with the loop filter options filters ((deblocking, sao),
    or None: as the case says)."""
    width, height, source, pictures, options = CASES[name]
    options = options.split()
    base = name
    if filters is not None:
        options += ['-deblocking', str(filters[0]), '-sao', str(filters[1])]
        name = f'{name}_db{filters[0]}_sao{filters[1]}'
    # The reruns with other kernels, threads and hashes come with the
    # encoder's deblocking on.
    reruns = filters is None or filters[0] == 1
    # UNFILTERED: the decoders run with their loop filters off, which shows
    # the same pictures only when the stream disables them.
    unfiltered = 'UNFILTERED' in options
    options = [o for o in options if o != 'UNFILTERED']
    counted = 'NOFRAMES' not in options
    options = [o for o in options if o != 'NOFRAMES']
    src = os.path.join(work, f'{name}.yuv')
    out = os.path.join(work, f'{name}.265')
    rec = os.path.join(work, f'{name}_rec.yuv')
    make_source(src, width, height, source, pictures)
    cmd = [app, '-i', src, '-o', out, '-recon', rec, '-widthxheight', f'{width}x{height}'] + options
    if counted:
        cmd += ['-frames', '0']
    r = run(cmd)
    if r.returncode:
        return f'encoder exited {r.returncode}'
    log = r.stdout.decode()
    coded = pictures if counted else 40
    frame_bytes = width * height * 3 // 2
    recon = open(rec, 'rb').read()
    if len(recon) != coded * frame_bytes:
        return f'recon holds {len(recon)} bytes, expected {coded} pictures'

    problem = check_decoders(work, name, out, recon, loop_filters=not unfiltered)
    if problem:
        return problem

    if reruns and base in KERNEL_CASES:
        flags = cpu_flags()
        for kernels, flag in KERNEL_SETS:
            if flag and flag not in flags:
                print(f'{name}: -kernels {kernels} not compared: this processor has no {flag}', flush=True)
                continue
            forced_out, forced_rec = out + '.' + kernels, rec + '.' + kernels
            forced = [forced_out if a == out else forced_rec if a == rec else a for a in cmd]
            r = run(forced + ['-kernels', kernels])
            if r.returncode:
                return f'encoder with -kernels {kernels} exited {r.returncode}'
            if open(forced_out, 'rb').read() != open(out, 'rb').read():
                return f'the stream with -kernels {kernels} differs'
            if open(forced_rec, 'rb').read() != recon:
                return f'the reconstruction with -kernels {kernels} differs'

    for threads in THREAD_CASES.get(base, ()) if reruns else ():
        other_out, other_rec = f'{out}.{threads}threads', f'{rec}.{threads}threads'
        r = run(with_option(with_option(with_option(cmd, '-n_wpp_threads', str(threads)), '-o', other_out),
                            '-recon', other_rec))
        if r.returncode:
            return f'encoder with {threads} threads exited {r.returncode}'
        if open(other_out, 'rb').read() != open(out, 'rb').read():
            return f'the stream with {threads} threads differs'
        if open(other_rec, 'rb').read() != recon:
            return f'the reconstruction with {threads} threads differs'

    for hash_type in HASH_CASES.get(base, ()):
        problem = check_hash(work, name, cmd, out, rec, recon, hash_type)
        if problem:
            return problem

    if reruns and base in FRAME_CASES:
        problem = check_frame_pairs(cmd, out, rec)
        if problem:
            return problem

    # The printed PSNR is measured on the padded picture: compare only when
    # there is no padding, against the decoder's output.
    if counted and pictures > 0 and width % min_cu_size(options) == 0 and height % min_cu_size(options) == 0:
        printed = [tuple(float(v) for v in m) for m in
                   re.findall(r'PSNRY: ([\d.]+), PSNRU: ([\d.]+),PSNRV: ([\d.]+)-', log)]
        source_bytes = open(src, 'rb').read()
        decoded = recon   # which both decoders reproduced
        for k in range(coded):
            s = source_bytes[k * frame_bytes:(k + 1) * frame_bytes]
            d = decoded[k * frame_bytes:(k + 1) * frame_bytes]
            want = [round(v, 2) for v in psnr(s, d, width, height)]
            if list(printed[k]) != want:
                return f'picture {k}: printed PSNR {printed[k]}, decoder output gives {want}'
    return None


def main():
    app, work = sys.argv[1], sys.argv[2]
    names = sys.argv[3:] or list(CASES)
    os.makedirs(work, exist_ok=True)
    # Each case with deblocking on and off, SAO off and on, unless it sets them.
    runs = [(name, filters) for name in names
            for filters in ((None,) if '-deblocking' in CASES[name][4] else ((1, 0), (0, 0), (1, 1), (0, 1)))]
    # The runs write files of their own; a few at a time, in the order given.
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        problems = list(pool.map(lambda run_: check_case(app, work, *run_), runs))
    failed = 0
    for (name, filters), problem in zip(runs, problems):
        label = name if filters is None else f'{name} -deblocking {filters[0]} -sao {filters[1]}'
        print(f'{label}: {"ok" if problem is None else "FAIL: " + problem}', flush=True)
        failed += problem is not None
    print(f'{len(runs) - failed} passed, {failed} failed')
    sys.exit(1 if failed else 0)


if __name__ == '__main__':
    main()
