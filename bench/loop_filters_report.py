"""The BD-rate of -sao 1 against -sao 0 for every clip and options of a
bench/loop_filters.sh results file (bench/bdrate.py's fit).

Usage: loop_filters_report.py RESULTS   (lines: clip options sao qp bytes psnr_y)
"""
import os
import sys
from collections import defaultdict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bdrate import bd_rate  # noqa: E402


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
        print(f'{clip:28} {options:34} ' + ('no overlap'.rjust(18) if rate is None else f'{rate:17.2f}%'))


if __name__ == '__main__':
    main()
