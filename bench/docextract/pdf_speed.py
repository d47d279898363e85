#!/usr/bin/env python3
"""Time per PDF document of extraction builds side by side, and of pdftotext.

    bench/docextract/pdf_speed.py [--docs N] [--root DIR] [--no-pdftotext] [--instructions] NAME=DUMP...

Each DUMP is a trovex_docextract_dump binary (say the build before a change
and the one after). Over the first N PDFs under DIR (sorted, under 32 MiB,
as pdf_recall.sh picks them) every build and pdftotext run in turn on one
document, three rounds, and each keeps its best wall and CPU time for that
document: the builds see the same machine state. Prints the median and mean
per document and each one's ratio to the first build. Wall times mean
something only on a quiet machine; the script says when it is not.
--instructions counts instead the instructions each build executes per
document (valgrind's callgrind, six at a time), which the machine's load
does not change.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

ROUNDS = 3


def documents(root, count):
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if name.endswith('.pdf') and os.path.isfile(path) and os.path.getsize(path) < 32 * 1024 * 1024:
                found.append(path)
    return sorted(found)[:count]


def run_once(command):
    start = time.monotonic()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(child.pid, 0)
    return time.monotonic() - start, usage.ru_utime + usage.ru_stime


def instructions(command):
    run = subprocess.run(['valgrind', '--tool=callgrind', '--callgrind-out-file=/dev/null'] + command,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    found = re.search(r'refs:\s+([\d,]+)', run.stderr)
    if not found:
        sys.exit(f'no instruction count from valgrind for {command}')
    return int(found.group(1).replace(',', ''))


def count_instructions(commands, files):
    if not shutil.which('valgrind'):
        sys.exit('valgrind is needed for --instructions')
    first = next(iter(commands))
    counts = {}
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        for name, command in commands.items():
            counts[name] = list(pool.map(lambda f: instructions(command(f)), files))
    print(f'{len(files)} documents, instructions per document:')
    for name, values in counts.items():
        ratio = statistics.median(values) / statistics.median(counts[first])
        print(f'  {name:<12} median {statistics.median(values) / 1e6:8.1f} M mean {statistics.mean(values) / 1e6:8.1f} M'
              f' | median x{ratio:.3f} of {first}')


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--docs', type=int, default=100)
    parser.add_argument('--root', default='/usr/share/doc')
    parser.add_argument('--no-pdftotext', action='store_true')
    parser.add_argument('--instructions', action='store_true')
    parser.add_argument('builds', nargs='+', metavar='NAME=DUMP')
    args = parser.parse_args()
    commands = {}
    for build in args.builds:
        name, _, dump = build.partition('=')
        if not dump or not os.access(dump, os.X_OK):
            sys.exit(f'not an executable dump build: {build}')
        commands[name] = lambda f, dump=dump: [dump, f]
    if not args.no_pdftotext:
        if not shutil.which('pdftotext'):
            sys.exit('pdftotext (poppler-utils) is needed, or --no-pdftotext')
        commands['pdftotext'] = lambda f: ['pdftotext', '-q', '-enc', 'UTF-8', f, '-']
    files = documents(args.root, args.docs)
    if args.instructions:
        return count_instructions(commands, files)
    load = os.getloadavg()[0]
    if load >= 3:
        print(f'note: load average {load:.1f}; wall times are unreliable (CPU times less so)')
    wall = {name: [] for name in commands}
    cpu = {name: [] for name in commands}
    for f in files:
        best = {name: (float('inf'), float('inf')) for name in commands}
        for _ in range(ROUNDS):
            for name, command in commands.items():
                w, c = run_once(command(f))
                best[name] = (min(best[name][0], w), min(best[name][1], c))
        for name in commands:
            wall[name].append(best[name][0])
            cpu[name].append(best[name][1])
    first = next(iter(commands))
    print(f'{len(files)} documents under {args.root}, best of {ROUNDS} each, per document:')
    for name in commands:
        w_med, w_mean = statistics.median(wall[name]), statistics.mean(wall[name])
        c_med, c_mean = statistics.median(cpu[name]), statistics.mean(cpu[name])
        ratio = w_med / statistics.median(wall[first])
        print(f'  {name:<12} wall median {w_med * 1e3:6.1f} ms mean {w_mean * 1e3:6.1f} ms | '
              f'CPU median {c_med * 1e3:6.1f} ms mean {c_mean * 1e3:6.1f} ms | median wall x{ratio:.3f} of {first}')


if __name__ == '__main__':
    main()
