#!/usr/bin/env python3
"""The fault sweep: a small mail directory converted while strace makes one
file-system call of one process fail, for every call that process makes.

A counting run first traces every process of a clean conversion (keltavox,
each kvunzip, each kvzip, each unzip those start) and counts, per process and
per call, how many times it is made.  Then each case runs keltavox on a fresh
copy of the mail with one fault: in one process (one run of one program, by
its order in the run), the N-th call of one kind fails with ENOSPC or EIO.
A normal run follows on the same drive.  After both runs every bag's mail
(its packets by name and bytes, unpacked by Info-ZIP unzip; a bag inside a
G bag counts by its own mail) must be in a bag: after the faulty run under
its name or, when that run says it failed, at least somewhere on the drive;
a status of 0 is allowed only when the drive and the log are exactly as a
clean run leaves them.  After the normal run the mail must be under its
names again, every bag one a 1.x unpacker reads and with its original mode,
the drive must hold exactly the names it held at the start, and the status
must be 0.  The kinds of violation are in KINDS.

Run through scripts/faults.sh, which builds the programs first.
"""

import argparse
import collections
import concurrent.futures
import hashlib
import math
import os
import re
import shlex
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

PROGRAMS = ("keltavox", "kvunzip", "kvzip", "unzip")
ERRORS = ("ENOSPC", "EIO")

# The calls that touch files, directories and their descriptors; of these the
# sweep takes the ones the counting run saw.  Process, memory and signal
# calls are left out: they do not fail with ENOSPC or EIO.
FS_CALLS = frozenset("""
    open openat openat2 creat read pread64 readv preadv preadv2 write pwrite64 writev
    pwritev pwritev2 close close_range fsync fdatasync sync_file_range syncfs
    rename renameat renameat2 unlink unlinkat mkdir mkdirat rmdir getdents64
    stat lstat fstat newfstatat statx statfs fstatfs access faccessat faccessat2
    chmod fchmod fchmodat chown lchown fchown fchownat truncate ftruncate fallocate
    link linkat symlink symlinkat readlink readlinkat utimensat futimesat utime utimes
    flock lseek chdir fchdir getcwd mknod mknodat copy_file_range sendfile splice
""".split())

# Every N up to EVERY_UPTO is tried; beyond it, SPREAD values evenly spread up
# to the count (the last call always among them).  Today only keltavox's
# newfstatat goes beyond (some 450 calls); the whole sweep is some 3,400
# cases, about six minutes on two cores.
EVERY_UPTO = 200
SPREAD = 50

RUN_LIMIT = 15  # seconds before a run counts as hanging (a clean run takes well under 1 s)

# Kinds of finding that are not violations.  strace makes a call fail by not
# making it, so a close that "fails" leaves the descriptor open, which Linux
# never does (close releases it whatever it returns): a program that closed
# its end of a pipe then waits for an end of file that never comes.  Such a
# run is killed and counted as "held"; the normal run after it is checked
# as after any other.
NOT_VIOLATIONS = {"held"}

KINDS = {
    "lost": "a bag's mail is in no bag on the drive",
    "wrong": "a bag's name holds other mail (part of it, another's, or no bag)",
    "status": "the faulty run ended with 0, but the drive or the log is not as a clean run"
              " leaves them",
    "crash": "a run ended by a signal",
    "hang": "a run still going after RUN_LIMIT seconds, killed",
    "held": "a run waiting on a descriptor the injection kept open, killed (not a violation)",
    "hidden": "after the normal run, a bag's mail is only under another name",
    "leftover": "after the normal run, names on the drive that were not there at the start,"
                " or names gone",
    "not1x": "after the normal run, a bag (or a bag inside it) that needs 2.0 or more",
    "mode": "after the normal run, a bag without the original's permission bits",
    "again": "the normal run after the faulty one ended with a status other than 0",
}

LOG = "GT/KELTAVOX.LOG"
DATE_LINE = re.compile(rb"^[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\r?$",
                       re.M)


# ---- bags -------------------------------------------------------------------

def one_x_problem(data):
    """None when every header of the bag is one a 1.x unpacker reads (version
    needed below 2.0, methods 0 to 6, no data descriptor, no zip64), else
    what is wrong."""
    eocd = data.rfind(b"PK\x05\x06", max(0, len(data) - 65557))
    if eocd < 0 or eocd + 22 > len(data):
        return "no end-of-central-directory record"
    if eocd >= 20 and data[eocd - 20:eocd - 16] == b"PK\x06\x07":
        return "zip64 end records"
    _, _, _, _, count, _, offset, _ = struct.unpack_from("<IHHHHIIH", data, eocd)
    if count == 0xFFFF or offset == 0xFFFFFFFF:
        return "zip64 sizes"
    pos = offset
    for _ in range(count):
        if data[pos:pos + 4] != b"PK\x01\x02" or pos + 46 > len(data):
            return "central directory entry missing at %d" % pos
        (_, _, need, flags, method, _, _, _, _, _, nlen, xlen, clen, _, _, _,
         local) = struct.unpack_from("<IHHHHHHIIIHHHHHII", data, pos)
        name = data[pos + 46:pos + 46 + nlen].decode("latin-1")
        if data[local:local + 4] != b"PK\x03\x04" or local + 30 > len(data):
            return "%s: no local header" % name
        lneed, lflags, lmethod = struct.unpack_from("<HHH", data, local + 4)
        for where, n, f, m in (("central", need, flags, method),
                               ("local", lneed, lflags, lmethod)):
            if (n & 0xFF) >= 20:
                return "%s: %s header needs %d.%d" % (name, where, (n & 0xFF) // 10,
                                                     (n & 0xFF) % 10)
            if f & 8:
                return "%s: %s header has a data descriptor" % (name, where)
            if m > 6:
                return "%s: method %d" % (name, m)
        pos += 46 + nlen + xlen + clen
    return None


class Bags:
    """What bags hold, unpacked by Info-ZIP unzip and kept by content.

    The mail of a bag is the set of its packets, (NAME, bytes), where an inner
    bag counts by its own mail: a converted copy holds the same mail as its
    original whatever its bytes."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.lock = threading.Lock()
        self.cache = {}

    def examine(self, data):
        """(mail, problem): mail None when unzip cannot unpack the bag whole;
        problem None when it and every bag inside are 1.x bags."""
        key = hashlib.sha256(data).digest()
        with self.lock:
            if key in self.cache:
                return self.cache[key]
        result = self._examine(data)
        with self.lock:
            self.cache[key] = result
        return result

    def _examine(self, data):
        problem = one_x_problem(data)
        tmp = tempfile.mkdtemp(dir=self.scratch)
        try:
            bag = os.path.join(tmp, "bag.zip")
            out = os.path.join(tmp, "out")
            with open(bag, "wb") as f:
                f.write(data)
            r = subprocess.run(["unzip", "-qq", "-o", bag, "-d", out],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            if r.returncode != 0:
                return None, problem or "unzip cannot unpack it"
            mail = set()
            for dirpath, _, names in os.walk(out):
                for n in names:
                    path = os.path.join(dirpath, n)
                    rel = os.path.relpath(path, out).upper()
                    with open(path, "rb") as f:
                        content = f.read()
                    inner = None
                    if content.startswith(b"PK\x03\x04"):
                        inner, inner_problem = self.examine(content)
                        if inner is not None:
                            problem = problem or (inner_problem and rel + ": " + inner_problem)
                    mail.add((rel, "bag", inner) if inner is not None else (rel, "file", content))
            return frozenset(mail), problem
        finally:
            shutil.rmtree(tmp, ignore_errors=True)

    def of_file(self, path):
        try:
            st = os.lstat(path)
            if not stat.S_ISREG(st.st_mode):
                return None, "not a regular file"
            with open(path, "rb") as f:
                data = f.read()
        except OSError as e:
            return None, str(e)
        if not data.startswith(b"PK\x03\x04"):
            return None, "not a ZIP bag"
        return self.examine(data)


# ---- drives -----------------------------------------------------------------

def tree(root):
    """Every name under the drive's root, hidden ones too, but the log."""
    names = set()

    def walk(d, rel):
        with os.scandir(d) as it:
            for e in it:
                r = rel + e.name
                if r == LOG:
                    continue
                if e.is_dir(follow_symlinks=False):
                    names.add(r + "/")
                    walk(e.path, r + "/")
                else:
                    names.add(r)
    walk(root, "")
    return names


def drive_files(root):
    for dirpath, _, names in os.walk(root):
        for n in names:
            yield os.path.join(dirpath, n)


def normal_log(drive):
    try:
        with open(os.path.join(drive, LOG), "rb") as f:
            return DATE_LINE.sub(b"DATE", f.read())
    except OSError:
        return None


def write_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


class Sweep:
    def __init__(self, build, base):
        self.build = os.path.abspath(build)
        self.base = base
        self.bags = Bags(self._dir("scratch"))
        self.fixture = self._dir("fixture")
        self.make_fixture()
        self.start_tree = tree(self.fixture)
        self.mail = {}   # bag name -> (mail, mode)
        for name in sorted(os.listdir(os.path.join(self.fixture, "MAILOUT"))):
            path = os.path.join(self.fixture, "MAILOUT", name)
            mail, _ = self.bags.of_file(path)
            self.mail[name] = (mail, stat.S_IMODE(os.stat(path).st_mode))
        self.clean_log = None

    def _dir(self, name):
        d = os.path.join(self.base, name)
        os.makedirs(d)
        return d

    # The mail: two B bags that need 2.0 (deflated by zip -9), a stored 1.x
    # bag, and a G bag holding a 2.0 bag and a 1.x bag.
    def make_fixture(self):
        work = self._dir("packets")
        for i in range(1, 7):
            with open(os.path.join(work, "000%d.PKT" % i), "w") as f:
                for j in range(1, 31):
                    f.write("Message %d of packet %d for the fault sweep\r\n" % (j, i))
        mailout = os.path.join(self.fixture, "MAILOUT")
        os.makedirs(mailout)
        os.makedirs(os.path.join(self.fixture, "GT", "KELTA"))
        with open(os.path.join(self.fixture, "GT", "KELTA", "KELTA.INI"), "wb") as f:
            f.write(b"[KELTAVOX]\r\nZIP=KVZIP\r\nUNZIP=KVUNZIP\r\n")

        def zip_(opt, bag, *files):
            subprocess.run(["zip", "-q", "-X", opt, bag] + list(files), cwd=work, check=True)
            os.chmod(bag, 0o644)
            return bag

        needs = {
            zip_("-9", os.path.join(mailout, "B0000001.MO1"), "0001.PKT", "0002.PKT"): True,
            zip_("-9", os.path.join(mailout, "B0000002.TU1"), "0003.PKT"): True,
            zip_("-0", os.path.join(mailout, "B0000003.WE1"), "0004.PKT"): False,
            zip_("-9", os.path.join(work, "B0000011.WE1"), "0005.PKT"): True,
            zip_("-0", os.path.join(work, "B0000012.WE1"), "0006.PKT"): False,
            zip_("-0", os.path.join(mailout, "G0000001.FR1"), "B0000011.WE1",
                 "B0000012.WE1"): False,
        }
        for bag, needs_2 in needs.items():
            with open(bag, "rb") as f:
                if (one_x_problem(f.read()) is not None) != needs_2:
                    sys.exit("faults: the fixture's %s is not what the sweep needs" % bag)

    # ---- runs ---------------------------------------------------------------

    def new_case(self):
        case = tempfile.mkdtemp(dir=self.base, prefix="case.")
        drive = os.path.join(case, "C")
        shutil.copytree(self.fixture, drive, symlinks=True)
        os.makedirs(os.path.join(case, "tools"))
        os.makedirs(os.path.join(case, "runs"))
        return case, drive

    def wrap(self, case, program, strace, which):
        """Puts a wrapper for `program` first on PATH (or, for unzip, where
        kvzip and kvunzip look for it): the run of the program numbered
        `which` (1 = the first; 0 = every run) goes under strace.  Each run
        takes its number from the first free directory runs/PROGRAM.N, and
        `strace` (shell text) may use it as $i."""
        real = "/usr/bin/unzip" if program == "unzip" else os.path.join(self.build, program)
        runs = os.path.join(case, "runs", program)
        write_script(os.path.join(case, "tools", program), f"""#!/bin/sh
i=1
while ! mkdir {shlex.quote(runs)}.$i 2>/dev/null; do i=$((i + 1)); done
if [ {which} = 0 ] || [ $i = {which} ]; then
  exec strace -f -b execve {strace} {shlex.quote(real)} "$@"
fi
exec {shlex.quote(real)} "$@"
""")

    def keltavox(self, case, drive, strace_args=None, tag="run"):
        """Runs keltavox on the drive; strace_args put keltavox itself under
        strace.  Returns (status, hung): status negative for a signal."""
        env = {"PATH": ":".join([os.path.join(case, "tools"), self.build, "/usr/bin", "/bin"]),
               "KVOX_DRIVE_C": drive, "GTPATH": "C:\\GT", "LC_ALL": "C",
               "HOME": os.environ.get("HOME", "/")}
        if os.path.exists(os.path.join(case, "tools", "unzip")):
            env["KVOX_UNZIP"] = os.path.join(case, "tools", "unzip")
        argv = [os.path.join(self.build, "keltavox")]
        if strace_args:
            argv = ["strace", "-f", "-b", "execve"] + strace_args + argv
        with open(os.path.join(case, tag + ".err"), "wb") as err:
            p = subprocess.Popen(argv, cwd=drive, env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
            try:
                return p.wait(timeout=RUN_LIMIT), False
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                return p.wait(), True

    def count(self):
        """The counting run: {(program, run number): {call: count}}, the count
        of a process being the most any of its threads made."""
        case, drive = self.new_case()
        traces = os.path.join(case, "traces")
        os.makedirs(traces)
        for p in PROGRAMS[1:]:
            self.wrap(case, p, "-ff -o %s.$i" % shlex.quote(os.path.join(traces, p)), 0)
        status, _ = self.keltavox(case, drive, ["-ff", "-o", os.path.join(traces, "keltavox.1")])
        if status != 0:
            sys.exit("faults: the counting run ended with status %d" % status)
        counts = collections.defaultdict(dict)
        call = re.compile(r"^([a-z0-9_]+)\(", re.M)
        for name in os.listdir(traces):
            program, which, _pid = name.split(".")
            with open(os.path.join(traces, name)) as f:
                seen = collections.Counter(call.findall(f.read()))
            per = counts[(program, int(which))]
            for c, n in seen.items():
                if c in FS_CALLS:
                    per[c] = max(per.get(c, 0), n)
        missing = [p for p in PROGRAMS if not any(k[0] == p for k in counts)]
        if missing:
            sys.exit("faults: the counting run never ran %s" % ", ".join(missing))
        shutil.rmtree(case, ignore_errors=True)
        return counts

    # ---- checks -------------------------------------------------------------

    def mail_checks(self, drive, after_followup):
        """Every bag's mail under its name; when it is not, somewhere on the
        drive at least (allowed after a faulty run, which must then end with
        status 1)."""
        found = []
        for name, (mail, _) in self.mail.items():
            here, _ = self.bags.of_file(os.path.join(drive, "MAILOUT", name))
            if here == mail:
                continue
            if os.path.lexists(os.path.join(drive, "MAILOUT", name)):
                found.append(("wrong", "%s holds other mail than the original" % name))
            own = os.path.join(drive, "MAILOUT", name)
            elsewhere = [p for p in drive_files(drive)
                         if p != own and self.bags.of_file(p)[0] == mail]
            if not elsewhere:
                found.append(("lost", "%s: its mail is nowhere on the drive" % name))
            elif after_followup:
                found.append(("hidden", "%s: its mail is only in %s" %
                              (name, os.path.relpath(elsewhere[0], drive))))
        return found

    def clean_checks(self, drive):
        """What differs from the drive a clean run leaves: the names, each
        bag's mail, 1.x headers and mode, and the log."""
        found = []
        now = tree(drive)
        extra, gone = sorted(now - self.start_tree), sorted(self.start_tree - now)
        if extra or gone:
            found.append(("leftover", "left over: %s; gone: %s" %
                          (" ".join(extra) or "-", " ".join(gone) or "-")))
        for name, (mail, mode) in self.mail.items():
            path = os.path.join(drive, "MAILOUT", name)
            here, problem = self.bags.of_file(path)
            if here != mail:
                continue  # reported by mail_checks
            if problem:
                found.append(("not1x", "%s: %s" % (name, problem)))
            m = stat.S_IMODE(os.lstat(path).st_mode)
            if m != mode:
                found.append(("mode", "%s has mode %04o, the original %04o" % (name, m, mode)))
        return found

    def check(self, drive, status, hung, after_followup, call=None):
        found = []
        if hung:
            found.append(("held" if call == "close" else "hang", "killed after %d s" % RUN_LIMIT))
        elif status < 0:
            found.append(("crash", "ended by signal %d" % -status))
        found += self.mail_checks(drive, after_followup)
        clean = self.clean_checks(drive)
        if after_followup:
            found += clean
            if status != 0 and not hung:
                found.append(("again", "the normal run after it ended with status %d" % status))
        elif status == 0:
            if normal_log(drive) != self.clean_log:
                clean.append(("log", "the log differs from a clean run's"))
            if clean or found:
                found.append(("status", "status 0, but " + "; ".join(d for _, d in clean + found)))
        return found

    def reference(self):
        """A clean run, which must leave the drive as the checks want it."""
        case, drive = self.new_case()
        status, hung = self.keltavox(case, drive)
        self.clean_log = normal_log(drive)
        found = self.check(drive, status, hung, True)
        if found or self.clean_log is None:
            sys.exit("faults: a run without faults fails the checks: %s" % found)
        shutil.rmtree(case, ignore_errors=True)

    def case(self, program, which, call, error, n, keep=False):
        case, drive = self.new_case()
        inject = ["-o", "/dev/null", "-e", "trace=" + call,
                  "-e", "inject=%s:error=%s:when=%d" % (call, error, n)]
        if program == "keltavox":
            status, hung = self.keltavox(case, drive, inject, "faulty")
        else:
            self.wrap(case, program, " ".join(shlex.quote(a) for a in inject), which)
            status, hung = self.keltavox(case, drive, None, "faulty")
        found = [("after the faulty run (status %d)" % status, k, d)
                 for k, d in self.check(drive, status, hung, False, call)]
        if keep:
            for name, text in (("faulty.log", normal_log(drive)), ("clean.log", self.clean_log)):
                with open(os.path.join(case, name), "wb") as f:
                    f.write((text or b"").replace(b"\r", b""))
        shutil.rmtree(os.path.join(case, "tools"))
        os.makedirs(os.path.join(case, "tools"))
        status, hung = self.keltavox(case, drive, None, "normal")
        found += [("after the normal run", k, d)
                  for k, d in self.check(drive, status, hung, True)]
        if not keep:
            shutil.rmtree(case, ignore_errors=True)
        return case, found


def plan(counts, upto, spread):
    cases = []
    for (program, which), calls in sorted(counts.items()):
        for call, count in sorted(calls.items()):
            ns = list(range(1, min(count, upto) + 1))
            if count > upto:
                ns += sorted({upto + math.ceil((count - upto) * k / spread)
                              for k in range(1, spread + 1)})
            for error in ERRORS:
                cases += [(program, which, call, error, n) for n in ns]
    return cases


def probe():
    """strace must be able to inject a failure here."""
    with tempfile.TemporaryDirectory() as d:
        target = os.path.join(d, "x")
        r = subprocess.run(["strace", "-f", "-b", "execve", "-o", "/dev/null",
                            "-e", "trace=mkdir", "-e", "inject=mkdir:error=ENOSPC:when=1",
                            "mkdir", target], stderr=subprocess.DEVNULL)
        if r.returncode == 0 or os.path.exists(target):
            sys.exit("faults: strace cannot inject failures on this machine")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("-j", "--jobs", type=int, default=os.cpu_count())
    ap.add_argument("--plan", action="store_true",
                    help="print the counting run's counts and the cases, run none")
    ap.add_argument("--case", metavar="PROGRAM:RUN:CALL:ERROR:N",
                    help="one case alone; its drive is kept")
    args = ap.parse_args()

    probe()
    base = tempfile.mkdtemp(prefix="kvfaults.")
    try:
        sweep = Sweep(args.build, base)
        sweep.reference()
        if args.case:
            program, which, call, error, n = args.case.split(":")
            sweep.base = tempfile.mkdtemp(prefix="kvfault.")
            case, found = sweep.case(program, int(which), call, error, int(n), keep=True)
            for when, kind, detail in found:
                print("%s: %s: %s" % (when, kind, detail))
            print("kept in %s (faulty.log and clean.log: the logs with dates masked)" % case)
            return 1 if violations(found) else 0

        started = time.monotonic()
        counts = sweep.count()
        cases = plan(counts, EVERY_UPTO, SPREAD)
        if args.plan:
            for (program, which), calls in sorted(counts.items()):
                print("%s run %d: %s" % (program, which, " ".join(
                    "%s %d" % kv for kv in sorted(calls.items()))))
            print("faults: %d cases" % len(cases))
            return 0
        print("faults: %d cases on %d jobs" % (len(cases), args.jobs), flush=True)
        results = []
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            futures = {pool.submit(sweep.case, *c): c for c in cases}
            for f in concurrent.futures.as_completed(futures):
                results.append((futures[f], f.result()[1]))
        report(results, counts, time.monotonic() - started)
        return 1 if any(violations(found) for _, found in results) else 0
    finally:
        shutil.rmtree(base, ignore_errors=True)


def violations(found):
    return [f for f in found if f[1] not in NOT_VIOLATIONS]


def report(results, counts, seconds):
    """The table per program and call, then the first violations of each
    kind with the case that shows them."""
    table = collections.defaultdict(lambda: [0, 0, collections.Counter()])
    examples = collections.defaultdict(list)
    for (program, which, call, error, n), found in sorted(results):
        row = table[(program, call)]
        row[0] += 1
        row[1] += bool(violations(found))
        for when, kind, detail in found:
            row[2][kind] += 1
            examples[(program, call, kind)].append(
                "%s:%d:%s:%s:%d %s: %s" % (program, which, call, error, n, when, detail))

    print("\n%-9s %-11s %5s %10s  %s" % ("program", "call", "runs", "violations",
                                        "kinds (a run may show several)"))
    for (program, call), (runs, bad, kinds) in sorted(table.items()):
        print("%-9s %-11s %5d %10d  %s" % (program, call, runs, bad,
              ", ".join("%s %d" % kv for kv in sorted(kinds.items()))))
    seen = set(k for _, _, k in examples)
    if seen:
        print("\nkinds:")
    for kind in KINDS:
        if kind in seen:
            print("  %-9s %s" % (kind + ":", KINDS[kind]))
    processes = collections.Counter(p for p, _ in counts)
    print("\nprocesses faulted in turn: %s" %
          ", ".join("%s %d" % kv for kv in sorted(processes.items())))
    if examples:
        print("\nfindings (PROGRAM:RUN:CALL:ERROR:N, the first three of each kind; "
              "scripts/faults.sh --case PROGRAM:RUN:CALL:ERROR:N runs one alone):")
        for (program, call, kind), lines in sorted(examples.items()):
            for line in lines[:3]:
                print("  " + line)
            if len(lines) > 3:
                print("  ... and %d more %s for %s %s" % (len(lines) - 3, kind, program, call))
    failed = sum(1 for _, found in results if violations(found))
    print("\nsweep took %.0f s" % seconds)
    print("faults: %d passed, %d failed" % (len(results) - failed, failed))


if __name__ == "__main__":
    sys.exit(main())
