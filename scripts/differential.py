#!/usr/bin/env python3
"""The differential check of the bag reader: bags built from small fixtures
by a table of mutations, each read by three readers, which must agree
whenever ours takes a bag for whole.

    scripts/differential.py [--bags N] [--seed S] [--jobs J] [--build DIR]
    scripts/differential.py --long            100,000 bags, findings kept
    scripts/differential.py --only I --keep DIR   bag I alone, its readings kept

Our reader is kvunzip (the bag check, then its own extraction) into a
scratch directory: a bag counts as accepted when it extracts it with status
0.  The others are Info-ZIP's unzip and 7-Zip's 7zz (forced to read ZIP),
judged by their exit status and the files they leave, never by their words.
A reading is the set of files: name, kind, size, CRC-32 and bytes.

It fails when ours accepts a bag while either other reader fails on it or
extracts other files, sizes or bytes, or while the two disagree; and when
kvunzip crashes (a signal, a time-out, a sanitizer's finding), whatever the
bag.  Where ours
refuses, the others' disagreements are only counted.  A bag that fails is
written to the findings directory (fuzz/regressions/chk_file/ with --long or
--save), where the bag check's fuzz target replays it in every build.
"""

import argparse
import hashlib
import multiprocessing
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib
from collections import Counter

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# ------------------------------------------------------------ the builder


class Entry:
    """One entry of a fixture, as a packer would write it."""

    def __init__(self, name, data, method=0, descriptor=False, signed=True, zip64=False,
                 extra=b"", local_extra=b"", comment=b"", host=0, attr=0x20):
        self.name = name
        self.data = data
        self.method = method
        self.descriptor = descriptor  # bit 3: CRC and sizes after the data
        self.signed = signed  # the descriptor with its signature
        self.zip64 = zip64  # zip64 fields in both headers
        self.extra = extra
        self.local_extra = local_extra
        self.comment = comment
        self.host = host
        self.attr = attr

    def packed(self):
        if self.method == 8:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            return c.compress(self.data) + c.flush()
        return self.data


def build(entries, prefix=b"", zip64_end=False, comment=b"", gap=b""):
    """The bag's bytes and its fields: (label, offset, size) for every
    header field a mutation may set."""
    out = bytearray(prefix)
    fields = []
    central = bytearray()
    cfields = []  # offsets relative to the central directory's start

    def field(table, base, label, layout):
        at = base
        for name, size in layout:
            table.append((label + "." + name, at, size))
            at += size

    spans = []
    for i, e in enumerate(entries):
        packed = e.packed()
        crc = zlib.crc32(e.data)
        offset = len(out)
        flags = 8 if e.descriptor else 0
        needed = 45 if e.zip64 else (20 if e.method == 8 or e.descriptor else 10)
        lsize = (0xFFFFFFFF, 0xFFFFFFFF) if e.zip64 else (len(packed), len(e.data))
        lextra = e.local_extra
        if e.zip64:
            lextra = struct.pack("<HHQQ", 1, 16, len(e.data), len(packed)) + lextra
        lcrc, lcs, lus = (0, 0, 0) if e.descriptor and not e.zip64 else (crc,) + lsize
        field(fields, len(out), "loc%d" % i,
              [("sig", 4), ("version", 2), ("flags", 2), ("method", 2), ("time", 2),
               ("date", 2), ("crc", 4), ("csize", 4), ("usize", 4), ("namelen", 2),
               ("extralen", 2)])
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, needed, flags, e.method, 0x6000,
                           0x1C21, lcrc, lcs, lus, len(e.name), len(lextra))
        out += e.name + lextra
        out += packed
        if e.descriptor:
            start = len(out)
            if e.signed:
                out += b"PK\x07\x08"
            w = "Q" if e.zip64 else "I"
            layout = [("crc", 4), ("csize", 8 if e.zip64 else 4), ("usize", 8 if e.zip64 else 4)]
            field(fields, len(out), "desc%d" % i, layout)
            out += struct.pack("<I" + w + w, crc, len(packed), len(e.data))
            spans.append((offset, len(out)))
            del start
        cextra = e.extra
        csize, usize, coff = len(packed), len(e.data), offset
        if e.zip64:
            cextra = struct.pack("<HHQQQ", 1, 24, usize, csize, coff) + cextra
            csize = usize = coff = 0xFFFFFFFF
        field(cfields, len(central), "cen%d" % i,
              [("sig", 4), ("made", 1), ("host", 1), ("version", 2), ("flags", 2),
               ("method", 2), ("time", 2), ("date", 2), ("crc", 4), ("csize", 4),
               ("usize", 4), ("namelen", 2), ("extralen", 2), ("commentlen", 2), ("disk", 2),
               ("internal", 2), ("attr", 4), ("offset", 4)])
        central += struct.pack("<IBBHHHHHIIIHHHHHII", 0x02014B50, 20, e.host, needed, flags,
                               e.method, 0x6000, 0x1C21, crc, csize, usize, len(e.name),
                               len(cextra), len(e.comment), 0, 0, e.attr, coff)
        central += e.name + cextra + e.comment
    start = len(out)
    fields += [(label, at + start, size) for label, at, size in cfields]
    out += central + gap
    n = len(entries)
    if zip64_end:
        at = len(out)
        field(fields, at, "z64end",
              [("sig", 4), ("size", 8), ("made", 2), ("version", 2), ("disk", 4),
               ("cddisk", 4), ("here", 8), ("count", 8), ("cdsize", 8), ("cdoffset", 8)])
        out += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, n, n, len(central),
                           start)
        field(fields, len(out), "z64loc", [("sig", 4), ("disk", 4), ("offset", 8), ("disks", 4)])
        out += struct.pack("<IIQI", 0x07064B50, 0, at, 1)
    field(fields, len(out), "end",
          [("sig", 4), ("disk", 2), ("cddisk", 2), ("here", 2), ("count", 2), ("cdsize", 4),
           ("cdoffset", 4), ("commentlen", 2)])
    sat = zip64_end
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF if sat else n, 0xFFFF if sat else n,
                       0xFFFFFFFF if sat else len(central), 0xFFFFFFFF if sat else start,
                       len(comment))
    out += comment
    return bytes(out), fields


def fields_of(b):
    """The fields of a bag that holds together (one a real packer wrote),
    as build() lists them."""
    fields = []

    def field(base, label, layout):
        at = base
        for name, size in layout:
            fields.append((label + "." + name, at, size))
            at += size

    e = b.rfind(b"PK\x05\x06")
    field(e, "end", [("sig", 4), ("disk", 2), ("cddisk", 2), ("here", 2), ("count", 2),
                     ("cdsize", 4), ("cdoffset", 4), ("commentlen", 2)])
    start, count = le(b, e + 16, 4), le(b, e + 10, 2)
    c = start
    for i in range(count):
        field(c, "cen%d" % i,
              [("sig", 4), ("made", 1), ("host", 1), ("version", 2), ("flags", 2),
               ("method", 2), ("time", 2), ("date", 2), ("crc", 4), ("csize", 4),
               ("usize", 4), ("namelen", 2), ("extralen", 2), ("commentlen", 2), ("disk", 2),
               ("internal", 2), ("attr", 4), ("offset", 4)])
        off = le(b, c + 42, 4)
        field(off, "loc%d" % i,
              [("sig", 4), ("version", 2), ("flags", 2), ("method", 2), ("time", 2),
               ("date", 2), ("crc", 4), ("csize", 4), ("usize", 4), ("namelen", 2),
               ("extralen", 2)])
        if le(b, off + 6, 2) & 8:
            d = off + 30 + le(b, off + 26, 2) + le(b, off + 28, 2) + le(b, c + 20, 4)
            if b[d:d + 4] == b"PK\x07\x08":
                d += 4
            field(d, "desc%d" % i, [("crc", 4), ("csize", 4), ("usize", 4)])
        c += 46 + le(b, c + 28, 2) + le(b, c + 30, 2) + le(b, c + 32, 2)
    return fields


def producers(rng):
    """Bags as Info-ZIP's zip and 7-Zip write them, made once for the run."""
    made = {}
    with tempfile.TemporaryDirectory() as d:
        files = {"0001.PKT": b"x", "0002.PKT": text(rng, 80), "0003.PKT": text(rng, 40)}
        for name, data in files.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)
        for kind, argv in (("zip", ["/usr/bin/zip", "-q", "-X", "-9", "Z.ZIP"]),
                           ("zip stored", ["/usr/bin/zip", "-q", "-X", "-0", "S.ZIP"]),
                           ("7zz", ["/usr/bin/7zz", "a", "-tzip", "-bd", "-mx=9", "Y.ZIP"])):
            out = argv[-1]
            if run(argv + sorted(files), cwd=d) == 0:
                with open(os.path.join(d, out), "rb") as f:
                    made[kind] = f.read()
    return made


def text(rng, n):
    words = [b"Area NETMAIL", b"from 2:283/1", b"to All", b"Message", b"\r\n", b"--- Quendal"]
    return b" ".join(rng.choice(words) for _ in range(n))


def unicode_path(header, name):
    v = struct.pack("<BI", 1, zlib.crc32(header)) + name
    return struct.pack("<HH", 0x7075, len(v)) + v


def fixture(kind, rng):
    """A small bag of one of the fixture kinds, its entries and layout."""
    names = [b"%04d.PKT" % i for i in range(1, 6)]
    if kind == "stored":
        return [Entry(names[0], text(rng, 8)), Entry(names[1], text(rng, 12))], {}
    if kind == "deflated":
        return [Entry(names[0], b"x"), Entry(names[1], text(rng, 60), method=8),
                Entry(names[2], text(rng, 30), method=8)], {}
    if kind == "descriptors":
        return [Entry(names[0], text(rng, 20), method=8, descriptor=True),
                Entry(names[1], text(rng, 9), descriptor=True, signed=rng.random() < 0.7)], {}
    if kind == "zip64":
        return [Entry(names[0], text(rng, 10), zip64=True),
                Entry(names[1], text(rng, 25), method=8)], {"zip64_end": True}
    if kind == "extras":
        ut = struct.pack("<HHBI", 0x5455, 5, 1, 0x2EAB1C00)
        return [Entry(names[0], text(rng, 10), extra=ut, local_extra=ut, comment=b"first"),
                Entry(names[1], text(rng, 15), method=8,
                      extra=unicode_path(names[1], names[1]))], {"comment": b"Mail bag"}
    if kind == "twins":  # one name twice, or twice but for case
        other = names[0] if rng.random() < 0.5 else names[0].lower()
        return [Entry(names[0], text(rng, 10)), Entry(other, text(rng, 11), method=8)], {}
    if kind == "hosts":
        return [Entry(names[0], text(rng, 10), host=3, attr=(0o100644 << 16)),
                Entry(names[1], text(rng, 10), method=8, host=rng.choice([2, 5, 11, 16]),
                      attr=(0o100644 << 16) | 0x20)], {}
    raise ValueError(kind)


KINDS = ["stored", "deflated", "descriptors", "zip64", "extras", "hosts", "twins", "zip",
         "zip stored", "7zz"]
PRODUCED = {}  # the bags of real packers, by kind

# ------------------------------------------------------------ mutations


def le(b, at, size):
    return int.from_bytes(b[at:at + size], "little")


def put(b, at, size, v):
    b[at:at + size] = (v % (1 << (8 * size))).to_bytes(size, "little")


def plausible(rng, old, size, b, fields):
    """A wrong value a packer or a liar could write."""
    top = (1 << (8 * size)) - 1
    pick = rng.randrange(9)
    if pick == 0:
        return old + 1
    if pick == 1:
        return old - 1 if old else 1
    if pick == 2:
        return 0
    if pick == 3:
        return top
    if pick == 4:  # another field's value of the same size
        same = [f for f in fields if f[2] == size]
        f = rng.choice(same)
        return le(b, f[1], f[2])
    if pick == 5:
        return rng.randrange(0, 8)
    if pick == 6:
        return old ^ (1 << rng.randrange(8 * size))
    if pick == 7:
        return len(b) - rng.randrange(0, 64)
    return rng.randrange(top + 1)


def mutate_field(rng, b, fields):
    label, at, size = rng.choice(fields)
    if label.endswith(".sig") and rng.random() < 0.7:
        label, at, size = rng.choice(fields)
    put(b, at, size, plausible(rng, le(b, at, size), size, b, fields))
    return "field " + label.split(".")[0].rstrip("0123456789") + "." + label.split(".")[1]


def central_records(b, fields):
    """(start, end) of every central record, in order."""
    starts = sorted(at for label, at, size in fields if label.startswith("cen") and
                    label.endswith(".sig"))
    end = min(at for label, at, size in fields if label in ("end.sig", "z64end.sig"))
    out = []
    for i, s in enumerate(starts):
        n, x, c = le(b, s + 28, 2), le(b, s + 30, 2), le(b, s + 32, 2)
        out.append((s, s + 46 + n + x + c))
    del end
    return out


def end_at(fields):
    return [at for label, at, size in fields if label == "end.sig"][0]


def fix_directory(b, fields, start, size, count):
    """The end records' fields for a directory of `count` records."""
    e = end_at(fields)
    if le(b, e + 16, 4) != 0xFFFFFFFF:
        put(b, e + 8, 2, count)
        put(b, e + 10, 2, count)
        put(b, e + 12, 4, size)
        put(b, e + 16, 4, start)
    for label, at, sz in fields:
        if label == "z64end.here" or label == "z64end.count":
            put(b, at, 8, count)
        if label == "z64end.cdsize":
            put(b, at, 8, size)


def mutate_entries(rng, b, fields):
    """Central records duplicated, removed or reordered (the counts kept or
    set to what is there); an entry pointed into another's data."""
    recs = central_records(b, fields)
    if not recs:  # a mutation before took them out of the field list
        return mutate_field(rng, b, fields)
    start, stop = recs[0][0], recs[-1][1]
    parts = [bytes(b[s:t]) for s, t in recs]
    what = rng.choice(["duplicate", "remove", "reorder", "overlap", "offset"])
    if what == "duplicate":
        parts.insert(rng.randrange(len(parts) + 1), rng.choice(parts))
    elif what == "remove" and len(parts) > 1:
        del parts[rng.randrange(len(parts))]
    elif what == "reorder":
        rng.shuffle(parts)
    elif what in ("overlap", "offset"):
        i = rng.randrange(len(parts))
        p = bytearray(parts[i])
        if le(p, 42, 4) != 0xFFFFFFFF:
            locs = sorted(at for label, at, size in fields if label.startswith("loc") and
                          label.endswith(".sig"))
            target = rng.choice(locs) + (rng.randrange(1, 40) if what == "overlap" else 0)
            put(p, 42, 4, target)
        parts[i] = bytes(p)
    new = b"".join(parts)
    delta = len(new) - (stop - start)
    b[start:stop] = new
    # Whatever follows the directory moved by delta: the fields after it.
    moved = [(label, at + (delta if at >= stop else 0), size) for label, at, size in fields]
    fields[:] = [f for f in moved if not f[0].startswith("cen")]
    for label, at, size in list(fields):
        if label == "z64loc.offset":
            put(b, at, 8, le(b, at, 8) + delta)
    if rng.random() < 0.6:
        fix_directory(b, fields, start, len(new), len(parts))
    return "entries " + what


def mutate_layout(rng, b, fields):
    """End records copied into comments, markers and stubs prepended,
    bytes appended."""
    what = rng.choice(["end copy", "marker", "marker counted", "stub",
                       "stub counted", "append", "padding"])
    e = end_at(fields)
    if what == "end copy":
        rec = bytes(b[e:e + 22])
        extra = rec if rng.random() < 0.5 else rec[:20] + b"\0\0"
        put(b, e + 20, 2, le(b, e + 20, 2) + len(extra))
        b += extra
    elif what.startswith("marker") or what.startswith("stub"):
        lead = rng.choice([b"PK\x07\x08", b"PK00"]) if what.startswith("marker") else \
            b"MZ" + bytes(rng.randrange(256) for _ in range(rng.randrange(2, 30)))
        if what.endswith("counted"):
            shift(b, fields, len(lead))
        b[0:0] = lead
        fields[:] = [(label, at + len(lead), size) for label, at, size in fields]
    elif what == "append":
        b += bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64)))
    else:
        b += b"\x1a" * rng.randrange(1, 128)
    return "layout " + what


def shift(b, fields, n):
    """Every offset the bag holds, moved by n (a prefix counted in them)."""
    for label, at, size in fields:
        if label.endswith(".offset") or label in ("end.cdoffset", "z64end.cdoffset"):
            v = le(b, at, size)
            if v != (1 << (8 * size)) - 1:
                put(b, at, size, v + n)
    # zip64 offsets in the central extra fields
    for label, at, size in fields:
        if label.startswith("cen") and label.endswith(".sig"):
            nlen, x = le(b, at + 28, 2), le(b, at + 30, 2)
            p, q = at + 46 + nlen, at + 46 + nlen + x
            while p + 4 <= q:
                fid, flen = le(b, p, 2), le(b, p + 2, 2)
                if fid == 1 and flen >= 24:
                    put(b, p + 4 + 16, 8, le(b, p + 4 + 16, 8) + n)
                p += 4 + flen


def noise(rng, b):
    """Random flips and splices on top."""
    for _ in range(rng.randrange(1, 4)):
        pick = rng.randrange(3)
        if pick == 0:
            i = rng.randrange(len(b))
            b[i] ^= 1 << rng.randrange(8)
        elif pick == 1:
            i, j = sorted(rng.randrange(len(b)) for _ in range(2))
            k = rng.randrange(len(b))
            b[k:k] = b[i:j][:64]
        else:
            i = rng.randrange(len(b))
            del b[i:i + rng.randrange(1, 16)]


def end_earlier(rng, entries, layout):
    """Another end record before the real one, in the last entry's comment
    after a copy of the first central record, giving a directory of that
    record alone, its comment reaching the end of the file (which padding
    may follow the real end record to)."""
    whole, fields = build(entries, **layout)
    recs = central_records(bytearray(whole), fields)
    first = whole[recs[0][0]:recs[0][1]]
    entries[-1].comment = first + bytes(22)
    b, fields = build(entries, **layout)
    b = bytearray(b) + b"\x1a" * rng.randrange(0, 40)
    copy = b.rfind(first)
    other = copy + len(first)
    b[other:other + 22] = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(first), copy,
                                      len(b) - other - 22)
    return b, fields


def make_bag(seed, index):
    """Bag `index` of the run: its bytes and what was done to it."""
    rng = random.Random("%d/%d" % (seed, index))
    kind = KINDS[index % len(KINDS)]
    entries, layout = fixture(kind, rng) if kind not in PRODUCED else (None, None)
    done = [kind]
    if kind in PRODUCED:
        b, fields = PRODUCED[kind], fields_of(PRODUCED[kind])
    elif index % 10 != 0 and rng.random() < 0.04:
        b, fields = end_earlier(rng, entries, layout)
        done.append("layout end earlier")
    else:
        b, fields = build(entries, **layout)
    b = bytearray(b)
    if index % 10 != 0:  # a tenth stay as built
        for _ in range(1 if rng.random() < 0.7 else 2):
            pick = rng.random()
            if pick < 0.55:
                done.append(mutate_field(rng, b, fields))
            elif pick < 0.8:
                done.append(mutate_entries(rng, b, fields))
            else:
                done.append(mutate_layout(rng, b, fields))
        if rng.random() < 0.15:
            noise(rng, b)
            done.append("noise")
    return bytes(b), done


# ------------------------------------------------------------ the readers


def reading(directory):
    """Every file a reader left: relative name -> (kind, size, CRC, digest)."""
    found = {}
    for base, dirs, names in os.walk(directory):
        for d in dirs:
            p = os.path.join(base, d)
            if os.path.islink(p):
                found[os.path.relpath(p, directory)] = ("link", os.readlink(p))
            else:
                found[os.path.relpath(p, directory) + "/"] = ("dir",)
        for n in names:
            p = os.path.join(base, n)
            rel = os.path.relpath(p, directory)
            if os.path.islink(p):
                found[rel] = ("link", os.readlink(p))
            elif os.path.isfile(p):
                with open(p, "rb") as f:
                    data = f.read()
                found[rel] = ("file", len(data), zlib.crc32(data), hashlib.sha1(data).hexdigest())
            else:
                found[rel] = ("other",)
    return found


def run(argv, env=None, cwd=None):
    try:
        return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, env=env, cwd=cwd, timeout=30).returncode
    except subprocess.TimeoutExpired:
        return -1


class Readers:
    def __init__(self, build_dir, scratch):
        self.kvunzip = os.path.join(build_dir, "kvunzip")
        self.scratch = scratch
        self.env = {"PATH": "/usr/bin:/bin", "KVOX_DRIVE_C": scratch, "LC_ALL": "C"}
        # In a sanitizer's build, what it finds ends kvunzip with a status
        # of its own.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            given = os.environ.get(name)
            self.env[name] = (given + ":" if given else "") + "halt_on_error=1:exitcode=97"
        self.crashed = False

    def fresh(self, name):
        d = os.path.join(self.scratch, name)
        shutil.rmtree(d, ignore_errors=True)
        os.mkdir(d)
        return d

    def read_all(self, bag):
        path = os.path.join(self.scratch, "BAG.ZIP")
        with open(path, "wb") as f:
            f.write(bag)
        out = self.fresh("OURS")
        status = run([self.kvunzip, "/o", "C:\\BAG.ZIP", "C:\\OURS"], env=self.env)
        ours = status == 0
        mine = reading(out) if ours else {}
        self.crashed = status < 0 or status > 3  # a signal, a time-out, a sanitizer
        u = self.fresh("UNZIP")
        st = run(["/usr/bin/unzip", "-o", "-qq", path, "-d", u], env=self.env)
        theirs_u = (st in (0, 1), reading(u))
        z = self.fresh("SEVENZ")
        st = run(["/usr/bin/7zz", "x", "-tzip", "-y", "-bd", "-o" + z, path], env=self.env)
        theirs_z = (st in (0, 1), reading(z))
        return ours, mine, theirs_u, theirs_z


def difference(a, b):
    """How two readings differ, or None."""
    ok_a, files_a = a
    ok_b, files_b = b
    if ok_a != ok_b:
        return "one fails"
    if set(files_a) != set(files_b):
        return "other files"
    for name in files_a:
        x, y = files_a[name], files_b[name]
        if x[0] != y[0]:
            return "other kinds"
        if x[0] == "file" and x[1] != y[1]:
            return "other sizes"
        if x != y:
            return "other bytes"
    return None


def judge(readers, seed, index):
    bag, done = make_bag(seed, index)
    ours, mine, u, z = readers.read_all(bag)
    findings = ["ours crashed"] if readers.crashed else []
    if ours:
        for who, theirs in (("unzip", u), ("7zz", z)):
            if not theirs[0]:
                findings.append("accepted, %s fails" % who)
            else:
                d = difference((True, mine), theirs)
                if d:
                    findings.append("accepted, %s: %s" % (who, d))
        d = difference(u, z)
        if d:
            findings.append("accepted, unzip and 7zz: " + d)
    others = difference(u, z)
    return index, ours, findings, others, done, bag


_readers = None


def setup_worker(build_dir, base, produced):
    global _readers
    PRODUCED.update(produced)
    scratch = tempfile.mkdtemp(prefix="worker-", dir=base)
    _readers = Readers(build_dir, scratch)


def work(args):
    seed, index = args
    return judge(_readers, seed, index)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bags", type=int, default=3000)
    ap.add_argument("--seed", type=int, default=24)
    ap.add_argument("--jobs", type=int, default=min(6, os.cpu_count() or 1))
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--long", action="store_true", help="100,000 bags, findings kept")
    ap.add_argument("--save", action="store_true", help="findings into fuzz/regressions/")
    ap.add_argument("--findings", default=None, help="where failing bags go")
    ap.add_argument("--only", type=int, default=None, help="bag INDEX alone")
    ap.add_argument("--keep", default=None, help="with --only: keep the readings here")
    a = ap.parse_args()
    if a.long:
        a.bags = max(a.bags, 100000)
        a.save = True
    findings_dir = a.findings or (os.path.join(ROOT, "fuzz", "regressions", "chk_file") if a.save
                                  else None)
    for tool in (os.path.join(a.build, "kvunzip"), "/usr/bin/unzip", "/usr/bin/7zz"):
        if not os.access(tool, os.X_OK):
            sys.exit("differential: %s is missing (scripts/setup.sh, then a build)" % tool)

    base = tempfile.mkdtemp(prefix="kvdiff-")
    PRODUCED.update(producers(random.Random(a.seed)))
    try:
        if a.only is not None:
            keep = a.keep or base
            os.makedirs(keep, exist_ok=True)
            r = Readers(a.build, os.path.abspath(keep))
            index, ours, found, others, done, bag = judge(r, a.seed, a.only)
            print("bag %d: %s; ours %s; %s" % (index, ", ".join(done),
                                                "accepts" if ours else "refuses",
                                                "; ".join(found) or "no finding"))
            print("readings in %s (BAG.ZIP, OURS, UNZIP, SEVENZ)" % keep)
            return 1 if found else 0
        built = accepted = 0
        failures = Counter()
        others = Counter()
        mutations = Counter()
        failed = []
        with multiprocessing.Pool(a.jobs, setup_worker, (a.build, base, PRODUCED)) as pool:
            for index, ours, found, other, done, bag in pool.imap_unordered(
                    work, ((a.seed, i) for i in range(a.bags)), chunksize=16):
                built += 1
                accepted += ours
                for d in done[1:]:
                    mutations[d.split(" ")[0]] += 1
                if other and not ours:
                    others[other] += 1
                for f in found:
                    failures[f] += 1
                if found:
                    failed.append((index, found, done))
                    if findings_dir:
                        os.makedirs(findings_dir, exist_ok=True)
                        name = "differential-" + hashlib.sha1(bag).hexdigest()
                        with open(os.path.join(findings_dir, name), "wb") as f:
                            f.write(bag)
        print("differential check, seed %d" % a.seed)
        print("  %-44s %8d" % ("bags built", built))
        print("  %-44s %8d" % ("accepted by ours (kvunzip extracts them)", accepted))
        print("  %-44s %8d" % ("refused by ours", built - accepted))
        print("  disagreements while ours accepts (failures):")
        for k in sorted(failures):
            print("    %-42s %8d" % (k, failures[k]))
        if not failures:
            print("    %-42s %8d" % ("none", 0))
        print("  unzip against 7zz where ours refuses (counted only):")
        for k in sorted(others):
            print("    %-42s %8d" % (k, others[k]))
        for index, found, done in sorted(failed)[:10]:
            print("  bag %d (%s): %s" % (index, ", ".join(done), "; ".join(found)))
        if failed:
            print("  (scripts/differential.py --seed %d --only N --keep DIR shows one)" % a.seed)
        failed_n = len(failed)
        print("differential: %d passed, %d failed" % (built - failed_n, failed_n))
        return 1 if failed else 0
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
