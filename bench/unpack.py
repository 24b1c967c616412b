"""Unpacking figures (bench.py --only unpack): what a conversion costs as a
bag's entry count grows, and kvunzip against Info-ZIP's unzip.

1. Processes per conversion: keltavox converting one bag of N entries,
   stored, deflated and bzip2 in turn (Python's zipfile), under
   `strace -f -e trace=execve`: the programs started, at N = 10 and 1,000.
   Goal: the same programs, whatever N.
2. Time per entry: the same conversions timed (the bag put back before each
   run, outside the timing).  Goal: per entry at 1,000 at most 1.5 times
   per entry at 10.
3. kvunzip against `unzip -qo`: ten 20 KB packets (zip -9), each unpacked
   into an emptied directory, side by side in one hyperfine run.  Goal:
   kvunzip at most 0.90 times unzip.
"""
import os
import shutil
import subprocess
import sys
import time
import zipfile

GOAL_PER_ENTRY = 1.5   # per entry at 1,000 entries / per entry at 10
GOAL_UNZIP = 0.90      # kvunzip / unzip -qo, ten 20 KB packets

METHODS = (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2)


def packet(i, size):
    lines = []
    n = 0
    while n < size:
        line = "Msg %d.%d from Sysop to All: area NETMAIL, %d\r\n" % (i, len(lines), i * 7919 % 10007)
        lines.append(line)
        n += len(line)
    return "".join(lines)[:size].encode()


def mixed_bag(path, n):
    """A bag of n 2 KB packets, stored, deflated and bzip2 in turn."""
    with zipfile.ZipFile(path, "w") as z:
        for i in range(n):
            z.writestr("P%07d.PKT" % i, packet(i, 2048), compress_type=METHODS[i % 3])
    with open(path, "rb") as f:
        return f.read()


def conversion_drive(b, work, n):
    root = os.path.join(work, "unpack%d" % n)
    os.makedirs(os.path.join(root, "GT", "KELTA"))
    os.makedirs(os.path.join(root, "MAILOUT"))
    with open(os.path.join(root, "GT", "KELTA", "KELTA.INI"), "wb") as f:
        f.write(b.INI)
    bag = mixed_bag(os.path.join(work, "mixed%d.zip" % n), n)
    return root, bag


def put_back(root, bag):
    path = os.path.join(root, "MAILOUT", "B0000001.ZIP")
    with open(path, "wb") as f:
        f.write(bag)
    return path


def convert_once(b, root, bag, argv_prefix=()):
    path = put_back(root, bag)
    r = subprocess.run(list(argv_prefix) + [b.prog("keltavox")], cwd=root, env=b.drive_env(root),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if r.returncode != 0:
        sys.exit("the conversion ended with status %d" % r.returncode)
    with open(path, "rb") as f:
        if f.read(5)[4] != 10:
            sys.exit("the bag was not converted")


def programs_started(b, work, root, bag):
    """The programs a conversion starts (successful execve calls), sorted."""
    trace = os.path.join(work, "execve.trace")
    convert_once(b, root, bag, ["strace", "-f", "-qq", "-e", "trace=execve", "-e", "signal=none",
                                "-o", trace])
    started = []
    with open(trace) as f:
        for line in f:
            if "execve(\"" in line and line.rstrip().endswith("= 0"):
                started.append(os.path.basename(line.split("execve(\"", 1)[1].split("\"", 1)[0]))
    os.unlink(trace)
    return sorted(started)


def processes(b, work, drives):
    counts = {}
    for n, (root, bag) in drives.items():
        counts[n] = programs_started(b, work, root, bag)
    small, large = min(counts), max(counts)
    b.report("processes per conversion, %d / %d entries: %d / %d (%s)"
             % (small, large, len(counts[small]), len(counts[large]), " ".join(counts[large])),
             counts[small] == counts[large])


def per_entry(b, drives, runs):
    def measure(root, bag):
        def m():
            put_back(root, bag)
            start = time.perf_counter()
            r = subprocess.run([b.prog("keltavox")], cwd=root, env=b.drive_env(root),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            return (time.perf_counter() - start, 0, r.returncode)
        return m
    sizes = sorted(drives)
    times = b.rounds(runs, [measure(*drives[n]) for n in sizes])
    per = {n: t / n for n, t in zip(sizes, times)}
    small, large = sizes[0], sizes[-1]
    ratio = per[large] / per[small]
    b.report("time per entry, %d / %d entries: %.1f / %.1f us (conversion %.1f / %.1f ms)  ratio %.2f  goal %.2f"
             % (large, small, per[large] * 1e6, per[small] * 1e6, times[-1] * 1e3, times[0] * 1e3,
                ratio, GOAL_PER_ENTRY),
             ratio <= GOAL_PER_ENTRY)


def against_unzip(b, work, runs):
    root = os.path.join(work, "unzipcmp")
    src = os.path.join(root, "src")
    os.makedirs(src)
    os.makedirs(os.path.join(root, "MAILOUT"))
    names = []
    for i in range(10):
        name = "%08d.PKT" % (i + 1)
        with open(os.path.join(src, name), "wb") as f:
            f.write(packet(i, 20 * 1024))
        names.append(os.path.join(src, name))
    bag = os.path.join(root, "MAILOUT", "B0000001.ZIP")
    b.run(["zip", "-q", "-X", "-j", "-9", bag] + names)
    kv = b.prog("kvunzip") + " /o 'C:\\MAILOUT\\B0000001.ZIP' 'C:\\W'"
    uz = "unzip -qo MAILOUT/B0000001.ZIP -d W"
    prepare = "rm -rf W && mkdir W"
    for command in (prepare + " && " + kv, prepare + " && " + uz):
        if subprocess.run(command, shell=True, cwd=root, env=b.drive_env(root),
                          stdout=subprocess.DEVNULL).returncode != 0:
            sys.exit("failed: " + command)
    kv_t, uz_t = b.hyperfine(work, root, [kv, uz], max(runs, 30), prepare=prepare, warmup=3)
    ratio = kv_t / uz_t
    b.report("ten 20 KB packets: kvunzip %.2f ms, unzip -qo %.2f ms  ratio %.2f  goal %.2f"
             % (kv_t * 1e3, uz_t * 1e3, ratio, GOAL_UNZIP), ratio <= GOAL_UNZIP)


def figures(b, work, runs):
    """b: the bench module (report, rounds, hyperfine, prog, drive_env)."""
    if not shutil.which("strace"):
        sys.exit("strace is missing (bench/run.sh installs it)")
    drives = {n: conversion_drive(b, work, n) for n in (10, 1000)}
    processes(b, work, drives)
    per_entry(b, drives, runs)
    against_unzip(b, work, runs)
