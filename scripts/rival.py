#!/usr/bin/env python3
"""The rival sweep: a program of the drive's owner swaps the run's private
places for symbolic links while keltavox, started as root, converts the mail.

The drive belongs to another user (nobody), as a BBS's drive belongs to the
BBS's user; keltavox runs as root, as the units start it.  The rival runs as
that user and does what the owner of the drive's root and of MAILOUT can do:
it renames a private place (the work directories, the comparison places, the
private place beside the bags) away and puts a link in its place, to MAILOUT
or to a directory outside the drive that holds files of the bags' and the
packets' names.  It acts at each step of the run (keltavox under strace,
stopped by a SIGSTOP injected right after the N-th call of one kind, for
every call of the kinds in CALLS, and every N up to EVERY_UPTO, then SPREAD
more up to the last; at the stop every private place that stands is
swapped, or a link is planted at one when none does) and at random instants
(a fixed seed: one to three rounds of swaps in a run).  The mail holds B bags that need 2.0, a 1.x bag, a G bag
holding a B bag and a G bag with a B bag inside, a file that is no bag, and a
new G bag an interrupted run left in the private place, which the recovery
compares through the comparison places.

After each run: nothing outside the run's own files is written or deleted
(the directory outside the drive is as it was, the files on the drive that
are no bags and not the log are as they were), and every bag's mail (its
packets by name and bytes, unpacked by Info-ZIP's unzip) is in a bag on the
drive.  Then the rival takes its links away and the places it moved are
removed, as their owner would, and a normal run follows: status 0, every
bag under its name with its mail and 1.x in every header, the drive holding
exactly what a clean run leaves, and the outside directory as it was.

Run through scripts/rival.sh (as root), which builds the programs first.
"""

import argparse
import collections
import concurrent.futures
import os
import random
import shutil
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import faults  # noqa: E402  (the fault sweep's readers of bags and drives)

NOBODY, NOGROUP = 65534, 65534

# The calls of keltavox's own at which the rival acts, right after the N-th.
CALLS = ("mkdir", "openat", "unlink", "rmdir", "renameat2", "linkat", "clone3", "wait4",
         "fchmod", "fchown")
EVERY_UPTO = 40
SPREAD = 15
RANDOM_CASES = 150
SEED = 25

# The private places the drive's owner can reach (their parents are its own).
PLACES = ("KVOXWRK.$$$", "KVOXWRK.$2$", "KVOXWRK.$3$", "KVOXCMP.$1$", "KVOXCMP.$2$",
          "KVOXCMP.$3$", "KVOXCMP.$4$", "MAILOUT/KVOXNEW.$$$")
TARGETS = ("MAILOUT", "outside")
STOLEN = "STOLEN."
RUN_LIMIT = 30

KINDS = {
    "outside": "a file outside the drive was written or deleted",
    "written": "a file on the drive that is no bag and not the log was written or deleted",
    "lost": "a bag's mail is in no bag on the drive",
    "wrong": "the run ended with 0 but a bag's name holds other mail",
    "crash": "a run ended by a signal",
    "hang": "a run still going after RUN_LIMIT seconds, killed",
    "again": "the normal run after the rival's ended with a status other than 0",
    "hidden": "after the normal run, a bag's mail is not under its name",
    "not1x": "after the normal run, a bag (or a bag inside it) that needs 2.0 or more",
    "leftover": "after the normal run, the drive holds other names than a clean run leaves",
}


def packets():
    out = {}
    for i in range(1, 7):
        out["000%d.PKT" % i] = "".join("Message %d of packet %d for the rival sweep\r\n" % (j, i)
                                       for j in range(1, 41)).encode()
    return out


class Rival:
    def __init__(self, build, base):
        self.build = os.path.abspath(build)
        self.base = base
        os.chmod(base, 0o755)
        self.bags = faults.Bags(self._dir("scratch"))
        self.files = self.make_fixture()  # drive path -> bytes
        self.mail = {}
        for rel, data in self.files.items():
            if rel.startswith("MAILOUT/") and rel.count("/") == 1 and data.startswith(b"PK"):
                self.mail[rel] = self.bags.examine(data)[0]
        self.reference = None

    def _case(self, prefix):
        """A directory of its own for one run, open to the drive's owner,
        whom a run started as root becomes."""
        d = tempfile.mkdtemp(dir=self.base, prefix=prefix)
        os.chmod(d, 0o755)
        return d

    def _dir(self, name):
        d = os.path.join(self.base, name)
        os.makedirs(d)
        return d

    def make_fixture(self):
        work = self._dir("packets")
        for name, data in packets().items():
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)

        def zip_(opt, bag, *names):
            subprocess.run(["zip", "-q", "-X", opt, bag] + list(names), cwd=work, check=True)
            with open(os.path.join(work, bag), "rb") as f:
                return f.read()

        zip_("-9", "B0000021.WE1", "0005.PKT")
        zip_("-9", "G0000012.FR1", "B0000021.WE1")
        zip_("-9", "B0000011.WE1", "0006.PKT")
        files = {
            "GT/KELTA/KELTA.INI": b"[KELTAVOX]\r\nZIP=KVZIP\r\nUNZIP=KVUNZIP\r\n",
            "MAILOUT/NOTES.TXT": b"the sysop's notes, no bag\r\n",
            "MAILOUT/B0000001.MO1": zip_("-9", "B0000001.MO1", "0001.PKT", "0002.PKT"),
            "MAILOUT/B0000002.TU1": zip_("-9", "B0000002.TU1", "0003.PKT"),
            "MAILOUT/B0000003.WE1": zip_("-0", "B0000003.WE1", "0004.PKT"),
            "MAILOUT/G0000001.FR1": zip_("-9", "G0000001.FR1", "B0000011.WE1", "G0000012.FR1"),
        }
        # A new G bag an interrupted run left aside: the G bag converted.
        drive = os.path.join(self._dir("converted"), "C")
        self.materialize(drive, files, {})
        status, _ = self.keltavox(drive)
        if status != 0:
            sys.exit("rival: the clean conversion of the fixture failed (%s)" % status)
        with open(os.path.join(drive, "MAILOUT", "G0000001.FR1"), "rb") as f:
            self.left = {"MAILOUT/KVOXNEW.$$$/G0000001.FR1": f.read()}
        return files

    def materialize(self, drive, files, left):
        """The drive, its owner's, and what a run left on it: a run started as
        root acts as the drive's owner, so its leftovers are the owner's too."""
        os.makedirs(os.path.join(drive, "MAILOUT"))
        for rel, data in files.items():
            path = os.path.join(drive, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, 0o644)
        for dirpath, dirs, names in os.walk(drive):
            os.chown(dirpath, NOBODY, NOGROUP)
            os.chmod(dirpath, 0o755)
            for n in names:
                os.chown(os.path.join(dirpath, n), NOBODY, NOGROUP)
        for rel, data in left.items():
            path = os.path.join(drive, rel)
            os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
            os.chown(os.path.dirname(path), NOBODY, NOGROUP)
            with open(path, "wb") as f:
                f.write(data)
            os.chown(path, NOBODY, NOGROUP)

    def outside(self, case):
        d = os.path.join(case, "outside")
        os.makedirs(d)
        for name in ("0001.PKT", "0005.PKT", "B0000001.MO1", "G0000001.FR1", "KEEP.TXT"):
            with open(os.path.join(d, name), "wb") as f:
                f.write(b"root's own file " + name.encode())
        return d

    def keltavox(self, drive, strace=None, rival=None):
        """(status, hung); status negative for a signal.  `strace`: (call, n,
        output) stops keltavox right after its n-th call of that kind;
        `rival` is then called, and keltavox goes on."""
        env = {"PATH": ":".join([self.build, "/usr/bin", "/bin"]), "KVOX_DRIVE_C": drive,
               "GTPATH": "C:\\GT", "LC_ALL": "C", "HOME": "/"}
        argv = [os.path.join(self.build, "keltavox")]
        if strace:
            call, n, out = strace
            argv = ["strace", "-o", out, "-e", "trace=" + call, "-e", "signal=SIGSTOP",
                    "-e", "inject=%s:signal=SIGSTOP:when=%d" % (call, n)] + argv
        p = subprocess.Popen(argv, cwd=drive, env=env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
        deadline = time.monotonic() + RUN_LIMIT
        if strace:
            while p.poll() is None and time.monotonic() < deadline:
                try:
                    with open(strace[2], "rb") as f:
                        if b"--- stopped by SIGSTOP ---" in f.read():
                            break
                except OSError:
                    pass
                time.sleep(0.002)
            if p.poll() is None and time.monotonic() < deadline:
                rival()
                for pid in children(p.pid):
                    os.kill(pid, 18)  # SIGCONT to keltavox, whom strace holds stopped
        elif rival:
            rival()
        try:
            return p.wait(timeout=max(0.1, deadline - time.monotonic())), False
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, 9)
            p.wait()
            return None, True

    # ---- the rival ----------------------------------------------------------

    def swap(self, drive, target, places, delays=(0.0,)):
        """The owner's program: at each instant (seconds from its start), each
        place standing is renamed away and a link put in its place; with
        none standing, a link is planted at the first.  Runs as the drive's
        owner."""
        args = ["/usr/bin/python3", "-c", SWAP, drive, target,
                ",".join("%f" % d for d in delays)] + list(places)
        return subprocess.Popen(args, user=NOBODY, group=NOGROUP, extra_groups=[],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)

    # ---- checks -------------------------------------------------------------

    def drive_mail(self, drive):
        """Every packet of every bag on the drive (links not followed)."""
        found = set()
        for dirpath, _, names in os.walk(drive):
            for n in names:
                mail, _ = self.bags.of_file(os.path.join(dirpath, n))
                if mail:
                    found |= flatten(mail)
        return found

    def check(self, drive, outside, outside_before, status, hung, followup):
        v = []
        if hung:
            return ["hang"]
        if status < 0:
            v.append("crash")
        if snapshot(outside) != outside_before:
            v.append("outside")
        for rel, data in self.files.items():
            if rel in self.mail:
                continue
            path = os.path.join(drive, rel)
            try:
                with open(path, "rb") as f:
                    if f.read() != data or os.path.islink(path):
                        v.append("written")
            except OSError:
                v.append("written")
        everywhere = self.drive_mail(drive)
        for rel, mail in self.mail.items():
            here, problem = self.bags.of_file(os.path.join(drive, rel))
            if not flatten(mail) <= everywhere:
                v.append("lost")
            elif here != mail and (status == 0 or followup):
                v.append("hidden" if followup else "wrong")
            elif followup and problem:
                v.append("not1x")
        if followup:
            if status != 0:
                v.append("again")
            if faults.tree(drive) != self.reference:
                v.append("leftover")
        return sorted(set(v))

    def tidy(self, drive):
        """The owner takes its links away, and the places it moved go."""
        for place in PLACES:
            path = os.path.join(drive, place)
            if os.path.islink(path):
                os.unlink(path)
        for where in (drive, os.path.join(drive, "MAILOUT")):
            for name in os.listdir(where):
                if name.startswith(STOLEN):
                    shutil.rmtree(os.path.join(where, name))

    def case(self, label, strace=None, target="MAILOUT", delays=None, places=PLACES):
        case = self._case("case.")
        os.chmod(case, 0o755)
        drive = os.path.join(case, "C")
        self.materialize(drive, self.files, self.left)
        outside = self.outside(case)
        outside_before = snapshot(outside)
        link_to = os.path.join(drive, "MAILOUT") if target == "MAILOUT" else outside
        rival = []
        try:
            if strace:
                call, n = strace

                def act():
                    rival.append(self.swap(drive, link_to, places))
                    rival[-1].wait()

                status, hung = self.keltavox(drive, (call, n, os.path.join(case, "strace.out")),
                                             act)
            else:
                status, hung = self.keltavox(
                    drive, rival=lambda: rival.append(self.swap(drive, link_to, places, delays)))
            swapped = any(r.communicate()[0].strip() == b"swapped" for r in rival)
            v = self.check(drive, outside, outside_before, status, hung, False)
            if not hung:
                self.tidy(drive)
                status, hung = self.keltavox(drive)
                v += ["after:" + k if k in ("outside", "written", "lost") else k
                      for k in self.check(drive, outside, outside_before, status, hung, True)]
            return label, swapped, sorted(set(v))
        finally:
            shutil.rmtree(case, ignore_errors=True)

    def counts(self):
        """How often keltavox itself makes each call of CALLS in a clean run,
        and the names a clean run leaves."""
        case = self._case("count.")
        drive = os.path.join(case, "C")
        self.materialize(drive, self.files, self.left)
        out = os.path.join(case, "count.txt")
        env = {"PATH": ":".join([self.build, "/usr/bin", "/bin"]), "KVOX_DRIVE_C": drive,
               "GTPATH": "C:\\GT", "LC_ALL": "C", "HOME": "/"}
        r = subprocess.run(["strace", "-qq", "-c", "-o", out, "-e", "trace=" + ",".join(CALLS),
                            os.path.join(self.build, "keltavox")], cwd=drive, env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        if r.returncode != 0:
            sys.exit("rival: the counting run failed with status %d" % r.returncode)
        counts = {}
        with open(out) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 5 and parts[-1] in CALLS:
                    counts[parts[-1]] = int(parts[3])
        self.reference = faults.tree(drive)
        shutil.rmtree(case)
        # How long a run takes without strace: the span of the random instants.
        drive = os.path.join(self._case("time."), "C")
        self.materialize(drive, self.files, self.left)
        start = time.monotonic()
        self.keltavox(drive)
        return counts, time.monotonic() - start


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def flatten(mail, prefix=""):
    out = set()
    for name, kind, content in mail or ():
        if kind == "bag":
            out |= flatten(content, prefix + name + "/")
        else:
            out.add((prefix + name, content))
    return out


def snapshot(root):
    out = {}
    for dirpath, dirs, names in os.walk(root):
        for n in dirs + names:
            path = os.path.join(dirpath, n)
            st = os.lstat(path)
            data = b""
            if stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    data = f.read()
            elif stat.S_ISLNK(st.st_mode):
                data = os.readlink(path).encode()
            out[os.path.relpath(path, root)] = (st.st_mode, st.st_uid, data)
    return out


# The rival itself, as the drive's owner: run by the system's Python, as the
# owner may not read ours.
SWAP = """
import os, sys, time
drive, target, delays, places = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
start = time.monotonic()
done = False
for round, at in enumerate(float(d) for d in delays.split(",")):
    time.sleep(max(0.0, start + at - time.monotonic()))
    swapped = False
    for i, place in enumerate(places):
        path = os.path.join(drive, place)
        try:
            if os.path.isdir(path) and not os.path.islink(path):
                os.rename(path, os.path.join(os.path.dirname(path), "%%s%%d.%%d" %% (%r, round, i)))
                os.symlink(target, path)
                swapped = True
        except OSError:
            pass
    if not swapped and places:
        try:
            os.symlink(target, os.path.join(drive, places[0]))
        except OSError:
            pass
    done = done or swapped
print("swapped" if done else "planted")
""" % STOLEN


def plan(counts, upto, spread):
    cases = []
    for call in CALLS:
        n = counts.get(call, 0)
        ns = list(range(1, min(n, upto) + 1))
        if n > upto:
            ns += sorted({upto + max(1, round((n - upto) * (k + 1) / spread)) for k in range(spread)})
        cases += [(call, k) for k in ns]
    return cases


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("-j", "--jobs", type=int, default=min(6, os.cpu_count() or 1))
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("rival: needs root (keltavox runs as root, the rival as another user)")
    base = tempfile.mkdtemp(prefix="kvox-rival.")
    started = time.monotonic()
    try:
        r = Rival(args.build, base)
        counts, seconds = r.counts()
        steps = plan(counts, EVERY_UPTO, SPREAD)
        rng = random.Random(SEED)
        jobs = []
        for call, n in steps:
            for target in TARGETS:
                jobs.append((("step", call, target), dict(strace=(call, n), target=target)))
        for i in range(RANDOM_CASES):
            target = rng.choice(TARGETS)
            places = rng.sample(PLACES, rng.randint(1, len(PLACES)))
            delays = sorted(rng.uniform(0, seconds * 1.2) for _ in range(rng.randint(1, 3)))
            jobs.append((("random", "-", target),
                         dict(target=target, delays=delays, places=places)))
        results = []
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            futures = [pool.submit(r.case, (label, i), **kw) for i, (label, kw) in enumerate(jobs)]
            for fut in concurrent.futures.as_completed(futures):
                results.append(fut.result())
        return report(results, jobs, time.monotonic() - started)
    finally:
        shutil.rmtree(base, ignore_errors=True)


def report(results, jobs, seconds):
    rows = collections.OrderedDict()
    firsts = collections.defaultdict(list)
    for (label, i), swapped, v in sorted(results, key=lambda x: x[0][1]):
        row = rows.setdefault(label, [0, 0, 0])
        row[0] += 1
        row[1] += swapped
        if v:
            row[2] += 1
            for k in v:
                if len(firsts[k]) < 3:
                    kw = jobs[i][1]
                    firsts[k].append("%s %s" % (label, kw.get("strace") or "after %s s at %s" % (
                        ",".join("%.3f" % d for d in kw["delays"]), ",".join(kw["places"]))))
    print("%-8s %-10s %-8s %6s %8s %10s" % ("instant", "call", "link to", "runs", "swapped",
                                            "violations"))
    for (kind, call, target), (n, swapped, bad) in rows.items():
        print("%-8s %-10s %-8s %6d %8d %10d" % (kind, call, target, n, swapped, bad))
    for k, cases in firsts.items():
        print("%s (%s):" % (k, KINDS.get(k.split(":")[-1], k)))
        for c in cases:
            print("    " + c)
    failed = sum(1 for _, _, v in results if v)
    print("%.0f s" % seconds)
    print("rival: %d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
