"""The 1.x encoders (bench.py --only encode): onex::pack() on an 8 MB mail
text against Info-ZIP's `zip -9 -q` of the same file, the worst cases
against that text, peak memory at 1 MB and 32 MB, and the sizes against
zip -9.  bench/onex_pack.cpp does the packing; bench/README.md has the
figures.
"""
import glob
import gzip
import json
import os
import random
import re
import statistics
import struct
import subprocess
import time
import zlib

GOAL_SPEED = 2.0      # pack() / zip -9, 8 MB mail text
GOAL_WORST = 3.0      # each worst case / the text, pack() alone
GOAL_RSS_KIB = 1024   # peak resident size at 32 MB minus that at 1 MB
GOAL_SIZE = 1.10      # packed bytes / zip -9's compressed bytes, mail text

MB = 1 << 20


ROFF_ESCAPE = re.compile(rb"\\f[BIRP]|\\f\(..|\\\(..|\\[-&e|^]|\\s[-+]?[0-9]")


def prose(page):
    """A man page's text without its roff requests, macros and escapes."""
    lines = []
    for line in page.split(b"\n"):
        if line.startswith((b".", b"'")):
            words = line.split(None, 1)
            if len(words) == 2 and words[0] in (b".SH", b".SS", b".B", b".I", b".BR", b".IR"):
                lines.append(words[1].replace(b'"', b""))
            continue
        lines.append(ROFF_ESCAPE.sub(b"", line))
    return b"\n".join(l for l in lines if l.strip())


def sources():
    """Lines of Debian's own text files: the licences and man pages (as
    prose, without their roff)."""
    texts = []
    for path in sorted(glob.glob("/usr/share/common-licenses/*")):
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                texts.append(f.read())
    for path in sorted(glob.glob("/usr/share/man/man[1-8]/*.gz"))[:1500]:
        try:
            with gzip.open(path) as f:
                texts.append(prose(f.read()))
        except OSError:
            pass
    return [t.replace(b"\r", b"").split(b"\n") for t in texts if t]


class Lines:
    """The sources' lines in turn, texts shuffled: each message says
    something new, as in real mail (no text comes round again before all
    the others have)."""

    def __init__(self, rnd, texts):
        self.rnd, self.texts, self.queue = rnd, texts, []

    def take(self, n):
        out = []
        while len(out) < n:
            if not self.queue:
                order = list(self.texts)
                self.rnd.shuffle(order)
                self.queue = [line for t in order for line in t][::-1]
            out.append(self.queue.pop())
        return out


def packet(rnd, lines, messages):
    """A FidoNet type-2 packet: its header, then messages with kludge
    lines, text from the sources, quoting, tear line, origin, SEEN-BY and
    PATH lines."""
    node = rnd.randrange(1, 999)
    out = [struct.pack("<12H", node, 1, 1994, rnd.randrange(12), rnd.randrange(1, 29),
                       rnd.randrange(24), rnd.randrange(60), rnd.randrange(60), 0, 2, 250, 250),
           b"\0" * 34]
    for _ in range(messages):
        name = b"Sysop %d" % rnd.randrange(100)
        out.append(struct.pack("<7H", 2, node, 1, 250, 250, 0, 0))
        out.append(b"%02d Jan 94  %02d:%02d:%02d\0" % (rnd.randrange(1, 29), rnd.randrange(24),
                                                       rnd.randrange(60), rnd.randrange(60)))
        out.append(b"All\0" + name + b"\0Re: " + rnd.choice([b"node list", b"licences",
                                                              b"the manual", b"echo rules"]) + b"\0")
        body = [b"AREA:FIDO_SYSOP", b"\x01MSGID: 2:250/%d %08x" % (node, rnd.getrandbits(32)),
                b"\x01PID: GT 17.00"]
        quote = b" %s> " % name[:1]
        for line in lines.take(rnd.randrange(5, 60)):
            body.append(quote + line if rnd.random() < 0.2 else line)
        body += [b"", b"--- GT Power", b" * Origin: The Keltic Board (2:250/%d)" % node,
                 b"SEEN-BY: 250/1 2 3 %d" % rnd.randrange(999), b"\x01PATH: 250/1"]
        out.append(b"\r".join(body) + b"\0")
    out.append(b"\0\0")
    return b"".join(out)


def mail_text(size, seed=1):
    """Packets end to end, cut to size bytes."""
    rnd = random.Random(seed)
    lines = Lines(rnd, sources())
    parts, n = [], 0
    while n < size:
        p = packet(rnd, lines, rnd.randrange(1, 20))
        parts.append(p)
        n += len(p)
    return b"".join(parts)[:size]


def worst_cases(size):
    rnd = random.Random(2)
    block = bytes(rnd.getrandbits(8) for _ in range(8193))
    return [("all one byte", b"\0" * size),
            ("random", rnd.randbytes(size)),
            ("periodic 8193", (block * (size // 8193 + 1))[:size])]


def pack(prog, work, path, *how):
    out = os.path.join(work, "packed")
    r = subprocess.run([prog("onex_pack"), path, out] + list(how), check=True,
                       stdout=subprocess.PIPE)
    return json.loads(r.stdout)


def zip9(work, path):
    bag = os.path.join(work, "z9.zip")
    if os.path.exists(bag):
        os.unlink(bag)
    t0 = time.monotonic()
    subprocess.run(["zip", "-9", "-q", "-j", bag, path], check=True)
    seconds = time.monotonic() - t0
    with open(bag, "rb") as f:
        data = f.read()
    cd = data.rfind(b"PK\x01\x02")
    compressed = struct.unpack_from("<I", data, cd + 20)[0]
    return seconds, compressed


def write(work, name, data):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def run(work, runs, report, prog):
    work = os.path.join(work, "encode")
    os.makedirs(work, exist_ok=True)
    print("\n== The 1.x encoders: pack() against zip -9")
    text = write(work, "mail.txt", mail_text(8 * MB))

    # Speed: turns of pack() and zip -9, medians.
    ours, theirs = [], []
    for _ in range(runs):
        ours.append(pack(prog, work, text)["seconds"])
        theirs.append(zip9(work, text)[0])
    t_ours, t_zip = statistics.median(ours), statistics.median(theirs)
    report("  8 MB mail text: pack() %.3f s, zip -9 %.3f s: %.2f (goal <= %.1f)"
           % (t_ours, t_zip, t_ours / t_zip, GOAL_SPEED), t_ours / t_zip <= GOAL_SPEED)

    # Size, per form and for pack()'s choice, against zip -9.
    z = zip9(work, text)[1]
    chosen = pack(prog, work, text)
    for how in (["store"], ["shrink"], ["implode", "6"], ["implode", "2"],
                ["implode", "4"], ["implode", "0"]):
        r = pack(prog, work, text, *how)
        print("    %-12s %9d bytes  %.3f of zip -9  %.3f s" % (" ".join(how), r["packed"],
                                                             r["packed"] / z, r["seconds"]))
    # For reference: deflate -9 held to Implode's widest window (zlib,
    # 8 KB), the bound of what a window that size finds.
    with open(text, "rb") as f:
        c = zlib.compressobj(9, zlib.DEFLATED, -13)
        narrow = len(c.compress(f.read()) + c.flush())
    print("    deflate -9 with an 8 KB window: %d bytes, %.3f of zip -9" % (narrow, narrow / z))
    report("  8 MB mail text: pack() %d bytes (method %d, flags %d), zip -9 %d: %.3f (goal <= %.2f)"
           % (chosen["packed"], chosen["method"], chosen["flags"], z, chosen["packed"] / z, GOAL_SIZE),
           chosen["packed"] / z <= GOAL_SIZE)
    # Bags of 1 to 100 packets, one file each.
    rnd = random.Random(3)
    lines = Lines(rnd, sources())
    total_ours = total_zip = 0
    for i in range(40):
        data = b"".join(packet(rnd, lines, rnd.randrange(1, 20))
                        for _ in range(rnd.choice([1, 2, 5, 10, 30, 100])))
        path = write(work, "bag%d.pkt" % i, data)
        total_ours += pack(prog, work, path)["packed"]
        total_zip += zip9(work, path)[1]
    report("  40 packet files of 1 to 100 packets: pack() %d bytes, zip -9 %d: %.3f (goal <= %.2f)"
           % (total_ours, total_zip, total_ours / total_zip, GOAL_SIZE),
           total_ours / total_zip <= GOAL_SIZE)

    # Worst cases against the text, pack() alone.
    for name, data in worst_cases(8 * MB):
        path = write(work, "worst", data)
        t = statistics.median(pack(prog, work, path)["seconds"] for _ in range(runs))
        r = pack(prog, work, path)
        report("  %s, 8 MB: %.3f s (method %d, %d bytes): %.2f of the text (goal <= %.1f)"
               % (name, t, r["method"], r["packed"], t / t_ours, GOAL_WORST), t / t_ours <= GOAL_WORST)

    # Memory: flat in the size of the file.
    small = write(work, "small.txt", mail_text(MB, 4))
    large = write(work, "large.txt", mail_text(32 * MB, 5))
    rss_small = pack(prog, work, small)["maxrss_kib"]
    rss_large = pack(prog, work, large)["maxrss_kib"]
    report("  peak memory: 1 MB %d KiB, 32 MB %d KiB: +%d KiB (goal <= %d)"
           % (rss_small, rss_large, rss_large - rss_small, GOAL_RSS_KIB),
           rss_large - rss_small <= GOAL_RSS_KIB)
