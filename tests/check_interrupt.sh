#!/usr/bin/env bash
# Signals during a run. The first SIGINT stops taking input: the pictures
# taken are finished and written, the summary line says the run was
# interrupted, status 130. A second SIGINT ends the process at once, as
# SIGINT's default action does, also while a write waits on a full pipe.
# SIGTERM and SIGKILL end it at once and leave no HEIF file. Every wait polls
# for what the run has done (console lines, bytes in a pipe) rather than
# sleeping for a guessed time.
source "$(dirname "$0")/lib.sh"

lavfi testsrc2=size=64x64:rate=25 -frames:v 10 -pix_fmt yuv420p -f rawvideo ten.yuv
# Noise at QP 0: each coded picture is larger than a pipe holds.
lavfi "color=gray:size=256x256:rate=25,noise=alls=100:allf=t+u" -frames:v 40 -pix_fmt yuv420p -f rawvideo noise.yuv

python3 - "$app" <<'PY'
import fcntl, os, signal, subprocess, sys, termios, time
app = sys.argv[1]
ten = open('ten.yuv', 'rb').read()
open('long.yuv', 'wb').write(ten * 100)

def fail(what):
    sys.exit(f'FAIL: {what}')

def wait_for(ready, what, seconds=120):
    end = time.time() + seconds
    while not ready():
        if time.time() > end:
            fail(f'timed out waiting for {what}')
        time.sleep(0.01)

def start(args, stdin=subprocess.DEVNULL, stdout=None):
    # SIGINT as a terminal's Ctrl-C finds it, whatever the caller ignores.
    console = open('out.txt', 'wb')
    return subprocess.Popen([app] + args, stdin=stdin, stdout=stdout or console,
                            stderr=open('err.txt', 'wb'), preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))

def text(name):
    return open(name, 'rb').read().decode(errors='replace')

def taken():   # pictures handed to the encoder, by their console lines
    return (text('out.txt') + text('err.txt')).count('introducida en NUVEX_enc_encode')

def finish(p, what, seconds=120):
    try:
        return p.wait(seconds)
    except subprocess.TimeoutExpired:
        p.kill()
        fail(f'{what}: still running {seconds} s after the signal')

def summary_count():
    lines = [l for l in text('err.txt').splitlines() if l.startswith('encoded ')]
    if len(lines) != 1 or not lines[0].endswith(', interrupted'):
        fail(f'summary lines: {lines}')
    return int(lines[0].split()[1])

def decoded(path, picture):
    r = subprocess.run(['ffmpeg', '-v', 'error', '-i', path, '-f', 'rawvideo', '-'], capture_output=True)
    if r.returncode or r.stderr or len(r.stdout) % picture:
        fail(f'{path} does not decode: {r.stderr[:300]}')
    return len(r.stdout) // picture

def once(name, p, expected=None, stream=None, picture=64 * 64 * 3 // 2):
    rc = finish(p, name)
    if rc != 130:
        fail(f'{name}: status {rc}: {text("err.txt")[-300:]}')
    n = summary_count()
    if n != taken() or (expected is not None and n != expected):
        fail(f'{name}: the summary says {n} pictures, {taken()} were taken, {expected} expected')
    if stream and decoded(stream, picture) != n:
        fail(f'{name}: {stream} holds other than {n} pictures')
    return n

def catches_sigint(p):   # the handler is in place: SIGINT's bit in SigCgt
    status = open(f'/proc/{p.pid}/status').read()
    caught = int(status.split('SigCgt:')[1].split()[0], 16)
    return caught >> (signal.SIGINT - 1) & 1

# Before the first picture, while the Y4M header is awaited on a pipe:
# status 130, no output file, no error.
p = start(['-i', '-', '-o', 'early.265'], stdin=subprocess.PIPE)
wait_for(lambda: catches_sigint(p), 'the SIGINT handler')
p.send_signal(signal.SIGINT)
rc = finish(p, 'before the first picture', seconds=30)
p.stdin.close()
if rc != 130 or os.path.exists('early.265') or 'Error' in text('err.txt'):
    fail(f'before the first picture: status {rc}, {os.listdir(".")}, {text("err.txt")[:300]}')

# Once, while the run waits for more input from a pipe: every picture
# given is taken, coded and written, and no other.
p = start(['-i', '-', '-widthxheight', '64x64', '-o', 'pipe.265', '-frames', '0'], stdin=subprocess.PIPE)
p.stdin.write(ten[:5 * len(ten) // 10])
p.stdin.flush()
wait_for(lambda: 'input_frame 4 introducida' in text('out.txt'), 'the fifth picture')
p.send_signal(signal.SIGINT)
once('pipe', p, expected=5, stream='pipe.265')
p.stdin.close()

# Once, on a longer file: the run stops after the pictures taken.
p = start(['-i', 'long.yuv', '-widthxheight', '64x64', '-o', 'long.265', '-frames', '0', '-preset', 'placebo'])
wait_for(lambda: 'input_frame 2 introducida' in text('out.txt'), 'the third picture')
p.send_signal(signal.SIGINT)
if once('file', p, stream='long.265') >= 1000:
    fail('file: the whole input was coded')

# While a write of the stream waits on a full pipe: the first SIGINT lets
# the run finish, with no byte lost; the second ends it at once.
def blocked_writer():
    r, w = os.pipe()
    p = start(['-i', 'noise.yuv', '-widthxheight', '256x256', '-o', '-', '-frames', '0', '-qp', '0'],
              stdout=os.fdopen(w, 'wb'))
    def queued():
        return int.from_bytes(fcntl.ioctl(r, termios.FIONREAD, b'\0\0\0\0'), 'little')
    wait_for(lambda: queued() >= 65536, 'a full pipe')
    p.send_signal(signal.SIGINT)
    time.sleep(0.3)
    if p.poll() is not None:
        fail(f'a full pipe: the first SIGINT ended the run ({p.returncode})')
    return p, os.fdopen(r, 'rb')

p, reader = blocked_writer()
open('piped.265', 'wb').write(reader.read())
if once('full pipe', p, stream='piped.265', picture=256 * 256 * 3 // 2) >= 40:
    fail('full pipe: the whole input was coded')
p, reader = blocked_writer()
p.send_signal(signal.SIGINT)
if finish(p, 'twice', seconds=10) != -signal.SIGINT:
    fail(f'twice: status {p.returncode}, not the end by SIGINT')
if 'encoded ' in text('err.txt'):
    fail('twice: a summary line')

# HEIF: stopped by SIGINT, the file holds the pictures taken; ended by
# SIGTERM or SIGKILL, no file of the name (SIGTERM leaves no temporary
# either; after SIGKILL nothing can remove it).
os.mkdir('heif')
p = start(['-i', '-', '-widthxheight', '64x64', '-o', 'heif/stopped.heic'], stdin=subprocess.PIPE)
p.stdin.write(ten[:3 * len(ten) // 10])
p.stdin.flush()
wait_for(lambda: 'input_frame 2 introducida' in text('out.txt'), 'the third picture')
p.send_signal(signal.SIGINT)
once('heif', p, expected=3)
p.stdin.close()
info = subprocess.run(['heif-info', 'heif/stopped.heic'], capture_output=True, text=True).stdout
if info.count('image: 64x64 (id=') != 3:
    fail(f'heif: heif-info says {info[:300]}')
for sig in (signal.SIGTERM, signal.SIGKILL):
    p = start(['-i', '-', '-widthxheight', '64x64', '-o', 'heif/ended.heic'], stdin=subprocess.PIPE)
    p.stdin.write(ten[:3 * len(ten) // 10])
    p.stdin.flush()
    wait_for(lambda: 'input_frame 2 introducida' in text('out.txt'), 'the third picture')
    p.send_signal(sig)
    if finish(p, sig.name) != -sig:
        fail(f'{sig.name}: status {p.returncode}')
    p.stdin.close()
    left = sorted(os.listdir('heif'))
    if 'ended.heic' in left or (sig == signal.SIGTERM and left != ['stopped.heic']):
        fail(f'{sig.name}: left {left}')
PY
echo "check_interrupt: all passed"
