#!/usr/bin/env python3
"""Keltavox benchmarks: the program's own cost against the floor of the work
it has to do, measured side by side in one run.  bench/run.sh builds the
programs and runs this; bench/README.md says what each figure means.

  bench/run.sh [--runs N] [--quick] [--only LIST] [--build DIR] [--keep]

--runs N     timed runs of each program per figure (default 7; medians)
--quick      N = 1,000 and 5,000 instead of up to 50,000, and 3 runs (a trial)
--only LIST  some of the figures: plain,tmux,bytes,memory,convert,unpack,encode,pack,
             startup
--build DIR  the programs of another build directory (default build-bench)
--term LIST  the TERM values of the tmux scan (default tmux-256color; the
             pane is tmux either way, the entry decides what is sent)
--keep       keep the scratch directory (its path is printed)
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import pack  # kvzip's figures (bench/pack.py)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build-bench")  # --build changes it
HERE = os.path.join(ROOT, "bench")

GOAL_SCAN = 1.20        # keltavox / floor, every N, plain console
GOAL_SCAN_TERM = 1.30   # the same on a terminal
GOAL_LINEAR = 1.20      # time per bag at the largest N / at the smallest
GOAL_CONVERT = 1.15     # keltavox / plain floor, 200 conversions
GOAL_CONVERT_DURABLE = 1.00  # keltavox / durable floor, the same
GOAL_STARTUP_MS = 0.3   # kvzip's and kvunzip's start above an empty program
GOAL_TERM_BYTES = 3.0   # terminal bytes per message line / its text
GOAL_RSS_KIB = 1024     # peak resident size, largest N minus smallest

INI = b"[KELTAVOX]\r\nZIP=KVZIP\r\nUNZIP=KVUNZIP\r\n"
DATE = re.compile(rb"(Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} [0-9]{2} "
                  rb"[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}")


def prog(name):
    return os.path.join(BUILD, name)


def run(argv, **kw):
    return subprocess.run(argv, check=True, **kw)


def verdict(ok):
    return "PASS" if ok else "MISS"


results = []  # (figure, ok) for the closing summary


def report(line, ok):
    print(line + "  " + verdict(ok), flush=True)
    results.append((line.strip(), ok))


# ------------------------------------------------------------------ set-up

def make_bag(work, name, options, text):
    """A bag made by Info-ZIP zip from one packet; its bytes."""
    src = os.path.join(work, "src")
    os.makedirs(src, exist_ok=True)
    with open(os.path.join(src, "0001.PKT"), "wb") as f:
        f.write(text)
    bag = os.path.join(src, name)
    if os.path.exists(bag):
        os.unlink(bag)
    run(["zip", "-q", "-X", "-j"] + options + [bag, os.path.join(src, "0001.PKT")])
    with open(bag, "rb") as f:
        return f.read()


def make_drive(path, n, bag):
    """Drive C: at path: C:\\GT\\KELTA\\KELTA.INI and n copies of the bag in
    C:\\MAILOUT.  Each copy is its own file (written, not linked)."""
    os.makedirs(os.path.join(path, "GT", "KELTA"))
    mail = os.path.join(path, "MAILOUT")
    os.makedirs(mail)
    with open(os.path.join(path, "GT", "KELTA", "KELTA.INI"), "wb") as f:
        f.write(INI)
    for i in range(n):
        fd = os.open(os.path.join(mail, "B%07d.ZIP" % i),
                     os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        os.write(fd, bag)
        os.close(fd)
    return path


def drive_env(root):
    env = dict(os.environ)
    for k in list(env):
        if k.startswith("KVOX_") or k in ("KELTA", "ZIP", "UNZIP", "ZIPOPT", "UNZIPOPT"):
            del env[k]
    env.update(KVOX_DRIVE_C=root, GTPATH="C:\\GT", PATH=BUILD + ":" + env["PATH"])
    return env


def undated(data):
    return DATE.sub(b"<DATE>", data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------- timing with hyperfine

def hyperfine(work, root, commands, runs, prepare=None, warmup=1):
    """Median wall times (seconds) of shell commands run in root, side by
    side in one hyperfine run (each command's runs in a row)."""
    out = os.path.join(work, "hyperfine.json")
    argv = ["hyperfine", "--style", "none", "--runs", str(runs),
            "--warmup", str(warmup), "--export-json", out]
    if prepare:
        argv += ["--prepare", prepare]
    argv += commands
    r = subprocess.run(argv, cwd=root, env=drive_env(root), stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.exit("hyperfine failed:\n" + r.stderr)
    with open(out) as f:
        data = json.load(f)
    return [r["median"] for r in data["results"]]


def rounds(runs, measures):
    """Median seconds of each measure, taken in turn round after round, so
    that whatever else the machine does weighs on all of them alike; the
    first round only warms up.  A measure returns (seconds, ...) or seconds."""
    times = [[] for _ in measures]
    for i in range(runs + 1):
        for t, m in zip(times, measures):
            r = m()
            if isinstance(r, tuple):
                if r[2] != 0:
                    sys.exit("a measured run ended with status %d" % r[2])
                r = r[0]
            if i:
                t.append(r)
    return [statistics.median(t) for t in times]


def timed(work, root, argv, stderr):
    """One run under bench/timed: (seconds, peak resident KiB, status)."""
    res = os.path.join(work, "timed.res")
    subprocess.run([prog("timed"), res, "--cwd", root, "--stderr", stderr,
                    "--stdout", os.devnull, "--"] + argv,
                   env=drive_env(root))
    ns, rss, status = read(res).split()
    os.unlink(res)
    return int(ns) / 1e9, int(rss), int(status)


# ------------------------------------------------------------- the figures

def check_same_text(work, root):
    """The floor must write what keltavox writes: the same log and the same
    plain console text (dates aside)."""
    out = {}
    for name, argv in (("keltavox", [prog("keltavox")]),
                       ("floor", [prog("floor"), root]),
                       ("floor --host", [prog("floor"), "--host", root])):
        err = os.path.join(work, name.replace(" ", "") + ".err")
        _, _, status = timed(work, root, argv, err)
        if status != 0:
            sys.exit("%s ended with status %d" % (name, status))
        out[name] = (undated(read(os.path.join(root, "GT", "KELTAVOX.LOG"))),
                     undated(read(err)))
        os.unlink(err)
    for name in ("floor", "floor --host"):
        if out[name] != out["keltavox"]:
            sys.exit(name + " does not write what keltavox writes in " + root)


def scan_plain(work, drives, runs):
    print("\n1. Scan, console in its plain form (standard error to a file), "
          "median of %d runs" % runs, flush=True)
    print("   %7s %12s %12s %7s" % ("N", "keltavox", "floor", "ratio"))
    per_bag = {}
    beyond = []
    for n, root in drives:
        check_same_text(work, root)
        err = os.path.join(work, "scan.err")
        k, f, h = rounds(runs, [
            lambda: timed(work, root, [prog("keltavox")], err),
            lambda: timed(work, root, [prog("floor"), root], err),
            lambda: timed(work, root, [prog("floor"), "--host", root], err)])
        per_bag[n] = k / n
        beyond.append((n, h, k / h))
        report("   %7d %9.1f ms %9.1f ms %7.2f  (goal <= %.2f)"
               % (n, k * 1e3, f * 1e3, k / f, GOAL_SCAN), k / f <= GOAL_SCAN)
    linear(per_bag, "plain")
    print("   (for reference: the floor plus the host layer's own system calls, "
          "floor --host:")
    for n, h, r in beyond:
        print("    N=%d: %.1f ms, keltavox / that = %.2f" % (n, h * 1e3, r))
    print("   )")


def linear(per_bag, what):
    lo, hi = min(per_bag), max(per_bag)
    r = per_bag[hi] / per_bag[lo]
    report("   time per bag at N=%d / at N=%d (%s): %.2f us / %.2f us = %.2f"
           "  (goal <= %.2f)" % (hi, lo, what, per_bag[hi] * 1e6, per_bag[lo] * 1e6,
                                 r, GOAL_LINEAR), r <= GOAL_LINEAR)


class Tmux:
    """A private tmux server with one 80x25 pane; each run is started in the
    pane and times itself there (bench/timed), and is waited for by polling
    for its result file."""

    def __init__(self, work, term):
        self.work = work
        self.term = term
        self.name = "kvox-bench-%d" % os.getpid()
        self.tmux(["new-session", "-d", "-s", "b", "-x", "80", "-y", "25"],
                  ["set-option", "-g", "remain-on-exit", "on"])
        self.socket = self.tmux(["display-message", "-p", "#{socket_path}"]).strip()
        size = self.tmux(["display-message", "-p", "-t", "b:0",
                          "#{pane_width}x#{pane_height}"]).strip()
        if size != "80x25":
            sys.exit("the tmux pane is %s, not 80x25" % size)

    def tmux(self, *commands):
        argv = ["tmux", "-L", self.name, "-f", "/dev/null"]
        for i, c in enumerate(commands):
            argv += ([";"] if i else []) + c
        return subprocess.run(argv, check=True, capture_output=True, text=True).stdout

    def time(self, root, argv, limit=600):
        res = os.path.join(self.work, "pane.res")
        script = os.path.join(self.work, "pane.sh")
        env = drive_env(root)
        with open(script, "w") as f:
            f.write("cd '%s' || exit 1\n" % root)
            for k in ("KVOX_DRIVE_C", "GTPATH", "PATH"):
                f.write("export %s='%s'\n" % (k, env[k]))
            f.write("export TERM=%s\n" % self.term)
            f.write("exec %s %s -- %s\n" % (prog("timed"), res, " ".join(argv)))
        self.tmux(["respawn-pane", "-k", "-t", "b:0", "sh " + script])
        deadline = time.monotonic() + limit
        while not os.path.exists(res):
            if time.monotonic() > deadline:
                sys.exit("no result from the tmux pane after %d s" % limit)
            time.sleep(0.01)
        ns, _, status = read(res).split()
        os.unlink(res)
        if int(status) != 0:
            sys.exit("%s ended with status %s in tmux" % (argv[0], status))
        return int(ns) / 1e9

    def close(self):
        subprocess.run(["tmux", "-L", self.name, "kill-server"], capture_output=True)
        if self.socket.endswith("/" + self.name) and os.path.exists(self.socket):
            os.unlink(self.socket)


def scan_tmux(work, drives, runs, term):
    print("\n2. Scan, console on a terminal (tmux, 80x25, TERM=%s), "
          "median of %d runs" % (term, runs), flush=True)
    print("   %7s %12s %12s %7s" % ("N", "keltavox", "floor", "ratio"))
    t = Tmux(work, term)
    per_bag = {}
    try:
        for n, root in drives:
            k, f = rounds(runs, [lambda: t.time(root, [prog("keltavox")]),
                                 lambda: t.time(root, [prog("floor"), root])])
            per_bag[n] = k / n
            report("   %7d %9.1f ms %9.1f ms %7.2f  (goal <= %.2f)"
                   % (n, k * 1e3, f * 1e3, k / f, GOAL_SCAN_TERM), k / f <= GOAL_SCAN_TERM)
    finally:
        t.close()
    linear(per_bag, "tmux, " + term)


def terminal_bytes(work, bag):
    """Bytes sent to an 80x25 terminal per message line once the message
    window is full: the difference between a run of n2 bags and one of n1
    bags, over the lines the extra bags add, against the text of those
    lines."""
    print("\n3. Terminal output while the message window scrolls "
          "(pseudo-terminal, 80x25)", flush=True)
    n1, n2 = 100, 1100
    roots = {n: make_drive(os.path.join(work, "pty%d" % n), n, bag) for n in (n1, n2)}
    # The extra lines and their text: what the plain console shows for them.
    lines = []
    for i in range(n1, n2):
        name = "C:\\MAILOUT\\B%07d.ZIP" % i
        lines += ["Checking " + name, "Required PKUnzip Version for %s = 1.00" % name]
    text = sum(len(s) for s in lines) / len(lines)
    for term in ("xterm-256color", "tmux-256color"):
        count = {}
        for name in ("keltavox", "floor"):
            for n, root in roots.items():
                env = drive_env(root)
                env["TERM"] = term
                argv = [prog(name)] + ([root] if name == "floor" else [])
                out = subprocess.run([prog("ptyrun"), "80", "25", "--"] + argv, cwd=root,
                                     env=env, check=True, capture_output=True,
                                     text=True).stdout.split()
                if out[1] != "0":
                    sys.exit("%s ended with status %s on the pty" % (name, out[1]))
                count[name, n] = int(out[0])
        k = (count["keltavox", n2] - count["keltavox", n1]) / len(lines)
        f = (count["floor", n2] - count["floor", n1]) / len(lines)
        report("   TERM=%-15s %6.1f bytes per line of %.1f characters (floor %.1f): "
               "%.2f  (goal <= %.1f)" % (term, k, text, f, k / text, GOAL_TERM_BYTES),
               k / text <= GOAL_TERM_BYTES)


def memory(work, drives, runs):
    print("\n4. Peak resident size of a scan (ru_maxrss), median of %d runs" % runs,
          flush=True)
    rss = {}
    for n, root in (drives[0], drives[-1]):
        err = os.path.join(work, "rss.err")
        peaks = []
        for _ in range(runs):
            _, peak, status = timed(work, root, [prog("keltavox")], err)
            if status != 0:
                sys.exit("keltavox ended with status %d" % status)
            peaks.append(peak)
        rss[n] = statistics.median(peaks)
        print("   N=%7d: %d KiB" % (n, rss[n]))
    lo, hi = drives[0][0], drives[-1][0]
    d = rss[hi] - rss[lo]
    report("   N=%d minus N=%d: %d KiB  (goal <= %d KiB)" % (hi, lo, d, GOAL_RSS_KIB),
           d <= GOAL_RSS_KIB)


def conversion(work, runs):
    print("\n5. Conversion of 200 bags of version 2.0 (deflated), median of %d runs"
          % runs, flush=True)
    n = 200
    text = b"".join(b"Message %d of the bench network, to be packed again\r\n" % i
                    for i in range(120))
    bag = make_bag(work, "DEFL.ZIP", ["-9"], text)
    if bag[4] != 20:
        sys.exit("the deflated bag needs version %d, not 2.0" % bag[4])
    root = make_drive(os.path.join(work, "conv"), n, bag)
    fresh = os.path.join(work, "conv-mail")
    shutil.copytree(os.path.join(root, "MAILOUT"), fresh)
    prepare = "rm -rf MAILOUT && cp -a %s MAILOUT" % fresh
    err = os.path.join(work, "conv.err")
    k, f, d = convert_floors(work, root, runs, prepare, n, err)
    report("   N=%d: keltavox %.2f s, plain floor %.2f s: %.2f  (goal <= %.2f)"
           % (n, k, f, k / f, GOAL_CONVERT), k / f <= GOAL_CONVERT)
    print("   (for reference: durable floor %.2f s, keltavox / that = %.2f)" % (d, k / d))


FLOOR = os.path.join(HERE, "convert-floor.sh")


def convert_floors(work, root, runs, prepare, n, err):
    """keltavox, the plain floor and the durable floor converting the bags
    of root's MAILOUT, side by side in one hyperfine run: their median
    seconds.  Each is checked to leave n bags of version 1.0."""
    k, f, d = hyperfine(work, root, ["%s 2>%s" % (prog("keltavox"), err),
                                     "sh %s 2>%s" % (FLOOR, err),
                                     "sh %s --durable 2>%s" % (FLOOR, err)],
                        runs, prepare=prepare)
    for argv in ([prog("keltavox")], ["sh", FLOOR], ["sh", FLOOR, "--durable"]):
        run(["sh", "-c", prepare], cwd=root)
        run(argv, cwd=root, env=drive_env(root), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        mail = os.path.join(root, "MAILOUT")
        versions = {read(os.path.join(mail, b))[4] for b in os.listdir(mail)}
        if versions != {10} or len(os.listdir(mail)) != n:
            sys.exit("%s did not convert every bag: versions %s" % (" ".join(argv[1:]) or
                                                                   argv[0], versions))
    return k, f, d


def startup(work, runs):
    """Each program started with no work to do, against an empty program
    linked the same way: the median of many starts each."""
    starts = max(200, 40 * runs)
    print("\n10. Start-up with no work, median of %d starts each" % starts, flush=True)
    root = make_drive(os.path.join(work, "start"), 0, b"")
    # The least work each program can be given: kvzip and kvunzip without
    # arguments say how to call them, keltavox stops at a parameter it does
    # not know; none of them reads or writes a file.
    programs = [("empty", [prog("empty")]),
                ("kvzip", [prog("kvzip")]),
                ("kvunzip", [prog("kvunzip")]),
                ("keltavox", [prog("keltavox"), "NOWORK"])]
    out = os.path.join(work, "startup.json")
    argv = ["hyperfine", "-N", "-i", "--style", "none", "--runs", str(starts),
            "--warmup", "20", "--export-json", out] + [" ".join(a) for _, a in programs]
    r = subprocess.run(argv, cwd=root, env=drive_env(root), stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.exit("hyperfine failed:\n" + r.stderr)
    with open(out) as f:
        t = {name: res["median"] for (name, _), res in zip(programs, json.load(f)["results"])}
    print("   empty program: %.2f ms" % (t["empty"] * 1e3))
    for name in ("kvzip", "kvunzip"):
        above = (t[name] - t["empty"]) * 1e3
        report("   %s: %.2f ms, %.2f ms above it  (goal <= %.1f ms)"
               % (name, t[name] * 1e3, above, GOAL_STARTUP_MS), above <= GOAL_STARTUP_MS)
    print("   (for reference: keltavox %.2f ms, %.2f ms above it)"
          % (t["keltavox"] * 1e3, (t["keltavox"] - t["empty"]) * 1e3))


def machine():
    def first(cmd):
        try:
            return subprocess.run(cmd, shell=True, capture_output=True,
                                  text=True).stdout.strip()
        except OSError:
            return "?"
    cpu = first("lscpu | sed -n 's/^Model name: *//p'")
    mem = first("free -g | awk '/^Mem:/ {print $2 \" GiB\"}'")
    fs = first("df -T %s | awk 'NR == 2 {print $2 \" on \" $1}'" % tempfile.gettempdir())
    print("Machine: %s cores, %s, %s memory; scratch in %s (%s)"
          % (os.cpu_count(), cpu, mem, tempfile.gettempdir(), fs))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only",
                    default="plain,tmux,bytes,memory,convert,unpack,encode,pack,startup")
    ap.add_argument("--build")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--term", default="tmux-256color")
    a = ap.parse_args()
    if a.build:
        global BUILD
        BUILD = os.path.abspath(a.build)
    only = set(a.only.split(","))
    sizes = (1000, 5000) if a.quick else (1000, 10000, 50000)
    runs = 3 if a.quick else a.runs

    machine()
    work = tempfile.mkdtemp(prefix="kvox-bench-")
    started = time.monotonic()
    try:
        bag = make_bag(work, "STORED.ZIP", ["-0"], b"A packet of mail\r\n")
        if bag[4] != 10:
            sys.exit("the stored bag needs version %d, not 1.0" % bag[4])
        if only & {"plain", "tmux", "memory"}:
            drives = [(n, make_drive(os.path.join(work, "scan%d" % n), n, bag))
                      for n in sizes]
        os.sync()  # no write-back of the new drives during the measurements
        if "plain" in only:
            scan_plain(work, drives, runs)
        if "tmux" in only:
            for term in a.term.split(","):
                scan_tmux(work, drives, runs, term)
        if "bytes" in only:
            terminal_bytes(work, bag)
        if "memory" in only:
            memory(work, drives, min(runs, 5))
        if "convert" in only:
            conversion(work, runs)
        if "unpack" in only:
            import unpack  # bench/unpack.py
            unpack.figures(sys.modules[__name__], work, runs)
        if "encode" in only:
            import encode
            encode.run(work, runs, report, prog)
        if "pack" in only:
            pack.figures(sys.modules[__name__], work, runs)
        if "startup" in only:
            startup(work, runs)
    finally:
        if a.keep:
            print("\nScratch directory kept: " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    missed = [f for f, ok in results if not ok]
    print("\n%d figures, %d PASS, %d MISS (%.0f s)"
          % (len(results), len(results) - len(missed), len(missed),
             time.monotonic() - started))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
