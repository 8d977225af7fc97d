"""Rate-distortion benchmark of nuvex's presets against x265 and Kvazaar.

Every encoder codes the same real content at QP 22/27/32/37, all pictures
intra, pinned with taskset: first with one thread each (--jobs encodes at a
time, each on a processor of its own; fps from the processor time the encode
took), then, with --all-processors, one encode at a time with every
processor this process may run on (fps from the wall time). The stream is
decoded by ffmpeg with its loop filters on and the luma PSNR (mean over
pictures) measured against the source. Printed: kb/s (at 25 pictures a
second), PSNR and fps per point, then one row per encoder with BD-rate
against x265 ultrafast and fps for each content, one table per thread set-up.

Run through bench/decisions.sh; see --help.
"""
import argparse
import concurrent.futures
import json
import os
import queue
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bdrate import bd_rate  # noqa: E402

QPS = (22, 27, 32, 37)
PICTURES = 40
NUVEX_PRESETS = ('ultrafast', 'superfast', 'veryfast', 'faster', 'fast', 'medium', 'slow', 'slower', 'veryslow',
                 'placebo')
BASE_MODES = {
    'pm2 rd2': '-performance_mode 2 -rd_mode 2',
    'pm1 rd2': '-performance_mode 1 -rd_mode 2',
    'pm1 rd1': '-performance_mode 1 -rd_mode 1',
    'pm0 rd1': '-performance_mode 0 -rd_mode 1',
}
PEERS = [('x265', 'ultrafast'), ('x265', 'medium'), ('x265', 'veryslow'), ('kvazaar', 'ultrafast'),
         ('kvazaar', 'medium'), ('kvazaar', 'veryslow')]
ANCHOR = 'x265 ultrafast'
# The targets: a nuvex preset at or below the peer's BD-rate with at
# least this many times its fps, on each content and thread set-up.
TARGETS = [('kvazaar ultrafast', 2.0), ('kvazaar medium', 1.5), ('kvazaar veryslow', 1.0)]
NEIGHBOUR_RATIO = (1.3, 3.0)


def y4m_info(path):
    with open(path, 'rb') as f:
        header = f.readline().decode()
    w = int(re.search(r' W(\d+)', header).group(1))
    h = int(re.search(r' H(\d+)', header).group(1))
    frame = 6 + w * h * 3 // 2
    count = (os.path.getsize(path) - len(header)) // frame
    return w, h, count


def contents(media, work, names):
    """name -> y4m path: the film scaled to 1280x720, the street clip, the photographs."""
    found = {os.path.basename(p): p for p in media}
    def pick(prefix):
        for base, p in sorted(found.items()):
            if base.startswith(prefix):
                return p
        sys.exit(f'no {prefix}* file among the media')
    out = {}
    for name in names:
        if name == 'film720':
            src = pick('film_')
            dst = os.path.join(work, f'film_1280x720_{ARGS.pictures}.y4m')
            if not os.path.exists(dst):
                # From its third picture: the first two are black, which some
                # encoders code exactly (an infinite PSNR) and others not.
                subprocess.run(['ffmpeg', '-hide_banner', '-loglevel', 'error', '-i', src, '-vf',
                                'trim=start_frame=2,setpts=PTS-STARTPTS,scale=1280:720', '-pix_fmt', 'yuv420p',
                                '-frames:v', str(ARGS.pictures), '-y', dst],
                               check=True)
            out[name] = dst
        elif name == 'street':
            out[name] = pick('street_')
        elif name == 'photos':
            out[name] = pick('photos_')
        else:
            sys.exit(f'unknown content {name}')
    return out


def command(kind, options, src, qp, out, pictures, threads):
    """The encoder's command line; threads 1 for one thread, otherwise the processors it may use."""
    if kind == 'nuvex':
        one = ['-n_wpp_threads', '1', '-frame_threads', '1'] if threads == 1 else []
        return [ARGS.app, '-i', src, '-o', out, '-qp', str(qp), '-frames', str(pictures)] + one + options.split()
    if kind == 'x265':
        one = (['--pools', '1', '--frame-threads', '1', '--no-wpp', '--lookahead-slices', '0'] if threads == 1
               else ['--pools', str(threads)])
        return ['x265', '--input', src, '--keyint', '1', '--ipratio', '1', '--qp', str(qp), '--preset', options] + \
            one + ['--frames', str(pictures), '--log-level', 'error', '-o', out]
    one = ['--threads', '0', '--owf', '0'] if threads == 1 else ['--threads', str(threads)]
    return [ARGS.kvazaar, '-i', src, '--input-fps', '25', '-n', str(pictures), '-p', '1', '--qp', str(qp),
            '--preset', options] + one + ['-o', out]


def luma_psnr(stream, src, work, tag, pictures):
    # Pictures are paired by their order: the raw streams carry no reliable
    # timing, and the sources have rates other than 25.
    stats = os.path.join(work, tag + '.psnr')
    r = subprocess.run(['ffmpeg', '-hide_banner', '-loglevel', 'error', '-i', stream, '-i', src, '-lavfi',
                        '[0:v]settb=AVTB,setpts=N/TB/25[a];[1:v]settb=AVTB,setpts=N/TB/25[b];'
                        f'[a][b]psnr=stats_file={stats}:shortest=1', '-fps_mode', 'passthrough', '-f', 'null', '-'],
                       capture_output=True, text=True)
    if r.returncode:
        sys.exit(f'ffmpeg could not measure {stream}: {r.stderr[:300]}')
    found = re.findall(r'psnr_y:([\d.inf]+)', open(stats).read())
    os.remove(stats)
    if len(found) != pictures:
        sys.exit(f'{stream}: {len(found)} pictures measured, {pictures} coded')
    values = [float(m) for m in found if m != 'inf']
    return sum(values) / len(values)


# Processors free for the next one-thread encode: each runs pinned to one of
# its own, so that encodes running at the same time do not share a core.
FREE_CPUS = queue.Queue()


def encode_point(job):
    label, kind, options, content, src, qp, pictures, threads = job
    tag = re.sub(r'[^A-Za-z0-9]+', '_', f'{label}_{content}_{qp}_{threads}')
    out = os.path.join(ARGS.work, tag + '.hevc')
    cmd = command(kind, options, src, qp, out, pictures, threads)
    cpu = FREE_CPUS.get() if threads == 1 else None
    pin = str(cpu) if threads == 1 else ','.join(map(str, sorted(os.sched_getaffinity(0))))
    errors = os.path.join(ARGS.work, tag + '.err')
    seconds = None
    # --repeat N: the same encode N times, its fastest run counted (what a
    # shared machine adds to a run only ever makes it slower).
    for _ in range(ARGS.repeat):
        with open(errors, 'wb') as err:
            start = time.perf_counter()
            child = subprocess.Popen(['taskset', '-c', pin] + cmd, stdout=subprocess.DEVNULL, stderr=err)
            _, status, usage = os.wait4(child.pid, 0)
            wall = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        if child.returncode:
            sys.exit(f'{" ".join(cmd)} exited {child.returncode}: {open(errors).read()[-300:]}')
        # One thread: the processor time the encode took (user + system), which
        # other work on a shared machine disturbs far less than the wall time;
        # all processors: the wall time.
        run = usage.ru_utime + usage.ru_stime if threads == 1 else wall
        seconds = run if seconds is None else min(seconds, run)
    if cpu is not None:
        FREE_CPUS.put(cpu)
    os.remove(errors)
    kbps = os.path.getsize(out) * 8 / pictures * 25 / 1000
    psnr = luma_psnr(out, src, ARGS.work, tag, pictures)
    os.remove(out)
    return {'label': label, 'content': content, 'qp': qp, 'kbps': kbps, 'psnr': psnr, 'seconds': seconds,
            'pictures': pictures, 'threads': threads}


def main():
    global ARGS
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('--app', required=True)
    p.add_argument('--kvazaar', required=True)
    p.add_argument('--work', required=True)
    p.add_argument('--jobs', type=int, default=2, help='one-thread encodes run at the same time (default 2)')
    p.add_argument('--all-processors', action='store_true',
                   help='then every encoder again with all processors, one encode at a time')
    p.add_argument('--no-single', action='store_true', help='skip the one-thread table')
    p.add_argument('--first-cpu', type=int, default=0,
                   help='one-thread encodes take the processors from this one on (default 0), for two runs at once')
    p.add_argument('--contents', default='film720,street,photos')
    p.add_argument('--presets', default=','.join(NUVEX_PRESETS), help='nuvex presets, comma-separated')
    p.add_argument('--base-modes', action='store_true', help='also the performance/RD modes without a preset')
    p.add_argument('--nuvex', action='append', default=[], metavar='LABEL=OPTIONS',
                   help='an extra nuvex row with these options (repeatable)')
    p.add_argument('--peers', default='all',
                   help="'all', 'anchor' (x265 ultrafast only), 'none' or a comma-separated list of peers by label"
                        " (e.g. 'x265 ultrafast,kvazaar ultrafast')")
    p.add_argument('--repeat', type=int, default=1, help='encodes of each point; the fastest counts (default 1)')
    p.add_argument('--json', help='also write every point to this file')
    p.add_argument('--pictures', type=int, default=PICTURES, help='pictures per clip (default 40), for quick trials')
    p.add_argument('--from-json', help='encode nothing: print the tables of the points in this --json file')
    ARGS = p.parse_args()
    if ARGS.from_json:
        report_file(json.load(open(ARGS.from_json)))
        return
    os.makedirs(ARGS.work, exist_ok=True)

    media = subprocess.run(['bash', '/work/shared/media/dev_media.sh'], capture_output=True, text=True,
                           check=True).stdout.split()
    clips = contents(media, ARGS.work, ARGS.contents.split(','))

    encoders = []
    peers = (PEERS if ARGS.peers == 'all' else PEERS[:1] if ARGS.peers == 'anchor' else
             [(kind, preset) for kind, preset in PEERS if f'{kind} {preset}' in ARGS.peers.split(',')])
    for kind, preset in peers:
        encoders.append((f'{kind} {preset}', kind, preset))
    if ARGS.base_modes:
        for label, opts in BASE_MODES.items():
            encoders.append((f'nuvex {label}', 'nuvex', opts))
    for preset in filter(None, ARGS.presets.split(',')):
        encoders.append((f'nuvex {preset}', 'nuvex', f'-preset {preset}'))
    for extra in ARGS.nuvex:
        label, opts = extra.split('=', 1)
        encoders.append((f'nuvex {label}', 'nuvex', opts))

    cpus = sorted(os.sched_getaffinity(0))
    for cpu in cpus[ARGS.first_cpu:ARGS.first_cpu + max(1, ARGS.jobs)]:
        FREE_CPUS.put(cpu)
    setups = ([] if ARGS.no_single else [1]) + ([len(cpus)] if ARGS.all_processors else [])
    points = []
    for threads in setups:
        jobs = []
        for content, src in clips.items():
            pictures = min(ARGS.pictures, y4m_info(src)[2])
            for label, kind, opts in encoders:
                for qp in QPS:
                    jobs.append((label, kind, opts, content, src, qp, pictures, threads))
        with concurrent.futures.ThreadPoolExecutor(ARGS.jobs if threads == 1 else 1) as pool:
            found = list(pool.map(encode_point, jobs))
        points += found
        print(f'## {"one thread per encoder" if threads == 1 else f"all {threads} processors, one encode at a time"}'
              f', {ARGS.pictures} pictures at most per clip\n')
        report(found, [e[0] for e in encoders], list(clips))
        print(flush=True)
    if ARGS.json:
        json.dump(points, open(ARGS.json, 'w'), indent=1)


def report_file(points):
    """The tables of a --json file, one per thread set-up, in its order."""
    for threads in dict.fromkeys(pt['threads'] for pt in points):
        found = [pt for pt in points if pt['threads'] == threads]
        print(f'## {"one thread per encoder" if threads == 1 else f"all {threads} processors, one encode at a time"}\n')
        report(found, list(dict.fromkeys(pt['label'] for pt in found)),
               list(dict.fromkeys(pt['content'] for pt in found)))


def summarise(pts, anchor):
    fps = sum(q['pictures'] for q in pts) / sum(q['seconds'] for q in pts)
    bd = bd_rate([(q['kbps'], q['psnr']) for q in anchor], [(q['kbps'], q['psnr']) for q in pts]) if anchor else None
    return bd, fps


def report_targets(by, labels, names):
    """Per content: for each target the fastest preset that reaches the peer's
    BD-rate and its fps ratio; then the presets' neighbour checks."""
    presets = [label for label in labels if label.startswith('nuvex ') and label[6:] in NUVEX_PRESETS]
    for name in names:
        anchor = by.get((ANCHOR, name))
        if not anchor:
            continue
        got = {label: summarise(by[(label, name)], anchor) for label in labels if (label, name) in by}
        for peer, factor in TARGETS:
            if peer not in got or got[peer][0] is None:
                continue
            bd, fps = got[peer]
            reach = [(got[p][1], p) for p in presets if p in got and got[p][0] is not None and got[p][0] <= bd]
            if reach:
                best_fps, best = max(reach)
                verdict = 'met' if best_fps >= factor * fps else 'missed'
                print(f'{name}: <= {peer} ({bd:+.1f} %) with >= {factor}x its fps: {best} at {best_fps / fps:.2f}x: '
                      f'{verdict}')
            else:
                print(f'{name}: <= {peer} ({bd:+.1f} %): no preset reaches it: missed')
        for before, after in zip(presets, presets[1:]):
            if before in got and after in got and got[before][0] is not None and got[after][0] is not None:
                ratio = got[before][1] / got[after][1]
                flags = [] if got[after][0] < got[before][0] else ['not better']
                if not NEIGHBOUR_RATIO[0] <= ratio <= NEIGHBOUR_RATIO[1]:
                    flags.append('time ratio out of range')
                print(f'{name}: {after} against {before}: {got[after][0] - got[before][0]:+.1f} % at {ratio:.2f}x '
                      f'the time{": " + ", ".join(flags) if flags else ""}')
    print()


def report(points, labels, names):
    by = {}
    for pt in points:
        by.setdefault((pt['label'], pt['content']), []).append(pt)
    print(f'{"encoder":<24} {"content":<8} {"qp":>3} {"kb/s":>9} {"PSNR-Y":>7} {"fps":>7}')
    for label in labels:
        for name in names:
            for pt in sorted(by.get((label, name), []), key=lambda q: q['qp']):
                print(f'{label:<24} {name:<8} {pt["qp"]:>3} {pt["kbps"]:>9.1f} {pt["psnr"]:>7.2f} '
                      f'{pt["pictures"] / pt["seconds"]:>7.1f}')
    print()
    head = ' | '.join(f'{n}: BD-rate / fps' for n in names)
    print(f'| encoder | {head} |')
    print('|---|' + '---|' * len(names))
    for label in labels:
        cells = []
        for name in names:
            pts = by.get((label, name))
            anchor = by.get((ANCHOR, name))
            fps = sum(q['pictures'] for q in pts) / sum(q['seconds'] for q in pts)
            if anchor:
                bd = bd_rate([(q['kbps'], q['psnr']) for q in anchor], [(q['kbps'], q['psnr']) for q in pts])
                cells.append(f'{bd:+.1f} % / {fps:.1f}' if bd is not None else f'n/a / {fps:.1f}')
            else:
                cells.append(f'- / {fps:.1f}')
        print(f'| {label} | ' + ' | '.join(cells) + ' |')
    print()
    report_targets(by, labels, names)


if __name__ == '__main__':
    main()
