"""kvzip's packing, measured against Info-ZIP on a mail corpus made here.

The corpus: FidoNet type-2 packets (a 58-byte packet header, then packed
messages with their binary headers) of echomail and netmail, with kludge
lines (MSGID, REPLY, PID, PATH), quoted text, tear and origin lines and
SEEN-BY lines, their text drawn from Debian's own English texts (the
licences in /usr/share/common-licenses and a spread of manual pages), in
200 bags of 1 to 100 packets each.  Everything is seeded: every run makes
the same corpus.

Figures (bench.py --only pack):
  6. Size: the 200 bags converted by keltavox, in total, against the same
     files packed by zip -9.  Goal <= 1.10.
  7. Conversion time: keltavox converting the 200 bags (deflated, version
     2.0) against the shell floor of that work (unzip -qo, zip -0 -q -T -m
     and mv per bag: convert-floor.sh).  Goal <= 0.60.
  8. Packing speed: kvzip packing an 8 MB mail text, every choice and check
     included, against zip -9 on it (goal <= 2.0), and kvzip on the worst
     cases (one byte repeated, random bytes, 8 KB + 1 periodic data)
     against kvzip on the text (goal <= 3.0 each).
  9. Memory: kvzip's peak resident size packing 64 MB of mail text minus
     that for 8 MB.  Goal <= 1024 KiB.
"""
import glob
import gzip
import os
import random
import re
import shutil
import subprocess

GOAL_SIZE = 1.032    # no growth: the packer before it was made faster made 1.0315 of this corpus
GOAL_CONVERT_DURABLE = 1.00   # keltavox / durable floor
GOAL_CONVERT_PLAIN = 1.15     # keltavox / plain floor
OLD_CONVERT_PLAIN = 0.60      # withdrawn: a floor that flushes nothing; reference only
GOAL_SPEED = 1.00
GOAL_WORST = 3.0
GOAL_FLAT_KIB = 1024

BAGS = 200
SEED = 1994


# ------------------------------------------------------------- the text

def troff_text(data):
    """The running text of a manual page, without requests and escapes."""
    out = []
    for line in data.decode("latin-1").splitlines():
        if line.startswith((".", "'", '\\"')):
            continue
        line = re.sub(r"\\f(\[[^]]*\]|\(..|.)|\\\(..|\\\[[^]]*\]|\\[&e|^]|\\s[-+]?\d", "", line)
        line = line.replace("\\-", "-").replace("\\", "")
        if line.strip():
            out.append(line.strip())
    return " ".join(out)


def english():
    """Paragraph-sized runs of words from the licences and manual pages."""
    texts = []
    for path in sorted(glob.glob("/usr/share/common-licenses/*")):
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                texts.append(" ".join(f.read().decode("latin-1").split()))
    # One family of generated pages (gcloud) would drown the rest.
    pages = sorted(p for p in glob.glob("/usr/share/man/man1/*.1.gz")
                   if not os.path.basename(p).startswith("gcloud"))
    for path in pages[:: max(1, len(pages) // 400)]:
        try:
            with gzip.open(path, "rb") as f:
                texts.append(troff_text(f.read()))
        except (OSError, EOFError):
            continue
    words = [t.split() for t in texts if len(t) > 2000]
    if not words:
        raise SystemExit("no English text found in /usr/share")
    return words


def wrap(words, width=72):
    lines, line = [], ""
    for w in words:
        if line and len(line) + 1 + len(w) > width:
            lines.append(line)
            line = w
        else:
            line = (line + " " + w) if line else w
    if line:
        lines.append(line)
    return lines


# ---------------------------------------------------------- the packets

NAMES = ["Ron Bloom", "Alice Marwood", "Joe Tanaka", "Sysop", "Mary Quendal",
         "Pete Holloway", "Dana Fitch", "Carl Brennan", "Lisa Okafor", "All"]
AREAS = ["FIDO.GENERAL", "GTPOWER", "NETMAIL", "BBS.SYSOPS", "TECH.TALK",
         "HAM.RADIO", "DOS.HELP", "COOKING", "SCI.FI", "ECHO.ADMIN"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct",
          "Nov", "Dec"]


def le16(v):
    return bytes((v & 0xFF, (v >> 8) & 0xFF))


def initials(name):
    return "".join(p[0] for p in name.split())[:2]


class Mail:
    def __init__(self, seed):
        self.r = random.Random(seed)
        self.words = english()
        self.serial = 0x2C1A0000

    def passage(self, n):
        t = self.r.choice(self.words)
        start = self.r.randrange(0, max(1, len(t) - n))
        return t[start:start + n]

    def body(self, sender, to):
        r = self.r
        lines = []
        if r.random() < 0.6:  # a reply: part of the other message quoted
            q = initials(to)
            lines.append("In a message to %s, %s wrote:" % (sender, to))
            lines.append("")
            for para in range(r.randint(1, 3)):
                lines += [" %s> %s" % (q, l) for l in wrap(self.passage(r.randint(15, 60)), 66)]
                lines.append("")
                lines += wrap(self.passage(r.randint(20, 120)))
                lines.append("")
        else:
            lines.append("Hello %s," % to.split()[0])
            lines.append("")
            for para in range(r.randint(1, 4)):
                lines += wrap(self.passage(r.randint(20, 150)))
                lines.append("")
        lines.append("Regards, %s" % sender.split()[0])
        return lines

    def message(self, zone, net, node):
        r = self.r
        sender, to = r.sample(NAMES, 2)
        area = r.choice(AREAS)
        subject = " ".join(self.passage(r.randint(2, 6)))[:71]
        self.serial += r.randint(1, 500)
        head = b"".join([le16(2), le16(node), le16(r.randint(1, 400)), le16(net),
                         le16(r.choice([100, 104, 250, 280])), le16(0x0100), le16(0)])
        when = "%02d %s %02d  %02d:%02d:%02d" % (r.randint(1, 28), r.choice(MONTHS),
                                                 r.randint(90, 99), r.randint(0, 23),
                                                 r.randint(0, 59), r.randint(0, 59))
        text = []
        if area != "NETMAIL":
            text.append("AREA:" + area)
        text.append("\x01MSGID: %d:%d/%d %08x" % (zone, net, node, self.serial))
        if r.random() < 0.6:
            text.append("\x01REPLY: %d:%d/%d %08x" % (zone, net, r.randint(1, 400),
                                                      self.serial - r.randint(1, 9999)))
        text.append("\x01PID: GT 19.00")
        text += self.body(sender, to)
        text.append("--- GT Power 19.00")
        text.append(" * Origin: %s BBS, %s (%d:%d/%d)"
                    % (" ".join(self.passage(2)).title()[:30], r.choice(AREAS).title(),
                       zone, net, node))
        if area != "NETMAIL":
            seen = sorted(r.sample(range(1, 900), r.randint(6, 40)))
            line = "SEEN-BY: %d/%d" % (net, seen[0])
            for s in seen[1:]:
                if len(line) > 70:
                    text.append(line)
                    line = "SEEN-BY: %d" % s
                else:
                    line += " %d" % s
            text.append(line)
            text.append("\x01PATH: %d/%d %d" % (net, node, r.randint(1, 900)))
        body = "\r".join(text) + "\r"
        return (head + when.encode() + b"\0" + to.encode() + b"\0" + sender.encode() +
                b"\0" + subject.encode("latin-1") + b"\0" + body.encode("latin-1") + b"\0")

    def packet(self):
        r = self.r
        zone, net, node = 1, r.choice([234, 250, 396, 3603]), r.randint(1, 400)
        header = b"".join([le16(node), le16(r.randint(1, 400)), le16(1994),
                           le16(r.randint(0, 11)), le16(r.randint(1, 28)),
                           le16(r.randint(0, 23)), le16(r.randint(0, 59)),
                           le16(r.randint(0, 59)), le16(9600), le16(2), le16(net),
                           le16(net), b"\x00\x00", b"\0" * 8, le16(zone), le16(zone),
                           b"\0" * 20])
        assert len(header) == 58
        msgs = b"".join(self.message(zone, net, node) for _ in range(r.randint(1, 6)))
        return header + msgs + b"\0\0"


# ------------------------------------------------------------ the drives

def packet_dir(path, packets):
    os.makedirs(path)
    for i, p in enumerate(packets):
        with open(os.path.join(path, "%04X%04d.PKT" % (i * 2654435761 & 0xFFFF, i)), "wb") as f:
            f.write(p)


def corpus(b, work):
    """The 200 bags as zip -9 makes them: (drive root, total bytes of the
    bags, total bytes of the packets)."""
    mail = Mail(SEED)
    root = os.path.join(work, "pack-conv")
    os.makedirs(os.path.join(root, "GT", "KELTA"))
    os.makedirs(os.path.join(root, "MAILOUT"))
    with open(os.path.join(root, "GT", "KELTA", "KELTA.INI"), "wb") as f:
        f.write(b.INI)
    bags = packets = 0
    src = os.path.join(work, "pack-src")
    for i in range(BAGS):
        shutil.rmtree(src, ignore_errors=True)
        pk = [mail.packet() for _ in range(mail.r.randint(1, 100))]
        packet_dir(src, pk)
        bag = os.path.join(root, "MAILOUT", "B%07d.MO%d" % (i, i % 7))
        b.run(["zip", "-q", "-X", "-j", "-9", bag] + sorted(glob.glob(src + "/*")))
        with open(bag, "rb") as f:
            if f.read(5)[4] != 20:
                raise SystemExit(bag + " does not need version 2.0")
        bags += os.path.getsize(bag)
        packets += sum(len(p) for p in pk)
    shutil.rmtree(src)
    return root, bags, packets


def text_of(mail, size):
    out, n = [], 0
    while n < size:
        p = mail.packet()
        out.append(p)
        n += len(p)
    return b"".join(out)[:size]


# ------------------------------------------------------------ the figures

def size_and_time(b, work, runs):
    print("\n6. Size of %d converted bags against zip -9 of the same packets" % BAGS,
          flush=True)
    root, bags, packets = corpus(b, work)
    fresh = os.path.join(work, "pack-mail")
    shutil.copytree(os.path.join(root, "MAILOUT"), fresh)
    prepare = "rm -rf MAILOUT && cp -a %s MAILOUT" % fresh
    b.run(["sh", "-c", prepare], cwd=root)
    r = subprocess.run([b.prog("keltavox")], cwd=root, env=b.drive_env(root),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    mail = os.path.join(root, "MAILOUT")
    names = sorted(os.listdir(mail))
    versions = {b.read(os.path.join(mail, n))[4] for n in names}
    if r.returncode != 0 or versions != {10} or len(names) != BAGS:
        raise SystemExit("keltavox did not convert every bag (status %d, versions %s)"
                         % (r.returncode, versions))
    converted = sum(os.path.getsize(os.path.join(mail, n)) for n in names)
    print("   packets %.1f MB; zip -9 bags %d bytes; converted %d bytes"
          % (packets / 1e6, bags, converted))
    b.report("   converted / zip -9: %.4f  (goal <= %.4f)" % (converted / bags, GOAL_SIZE),
             converted / bags <= GOAL_SIZE)

    print("\n7. Conversion of the %d bags against the shell floor, median of %d runs"
          % (BAGS, runs), flush=True)
    err = os.path.join(work, "pack.err")
    k, f, d = b.convert_floors(work, root, runs, prepare, BAGS, err)
    b.report("   keltavox %.2f s, durable floor %.2f s: %.2f  (goal <= %.2f)"
             % (k, d, k / d, GOAL_CONVERT_DURABLE), k / d <= GOAL_CONVERT_DURABLE)
    b.report("   keltavox %.2f s, plain floor %.2f s: %.2f  (goal <= %.2f)"
             % (k, f, k / f, GOAL_CONVERT_PLAIN), k / f <= GOAL_CONVERT_PLAIN)
    print("   (for reference: the plain floor's withdrawn goal was <= %.2f)" % OLD_CONVERT_PLAIN)
    packing_half(b, work, root, runs)
    shutil.rmtree(root)
    shutil.rmtree(fresh)


# The packing half of the floor, and kvzip doing the same, over the files of
# every bag, one directory each (P0 to P199).
PACK_FLOOR = """set -eu
for d in P*; do
  zip -q -m -0 -X -j -T $d.NEW $d/*
  mv -f $d.NEW $d.ZIP
done
"""
PACK_KVZIP = r"""set -eu
for d in P*; do
  %s /m "C:\\$d.ZIP" "C:\\$d\\*.*" >/dev/null
done
"""


def packing_half(b, work, conv_root, runs):
    """For reference: the packing half of the conversion alone (kvzip
    against zip -0 -T -m and mv per bag), without the unpacking."""
    root = os.path.join(work, "pack-half")
    fresh = os.path.join(work, "pack-half-src")
    os.makedirs(fresh)
    mail = os.path.join(conv_root, "MAILOUT")
    for i, name in enumerate(sorted(os.listdir(mail))):
        b.run(["unzip", "-qq", "-o", os.path.join(mail, name), "-d",
               os.path.join(fresh, "P%d" % i)])
    os.makedirs(root)
    for name, body in (("floor.sh", PACK_FLOOR), ("kvzip.sh", PACK_KVZIP % b.prog("kvzip"))):
        with open(os.path.join(root, name), "w") as f:
            f.write(body)
    prepare = "rm -rf P* && cp -a %s/. ." % fresh
    k, f = b.hyperfine(work, root, ["sh kvzip.sh", "sh floor.sh"], runs, prepare=prepare)
    print("   for reference, packing alone: kvzip %.2f s, zip -0 -T -m and mv %.2f s: %.2f"
          % (k, f, k / f))
    shutil.rmtree(root)
    shutil.rmtree(fresh)


def pack_drive(b, work, name, data):
    """A drive with the file to pack in W\\; (root, shell command that
    restores it)."""
    root = os.path.join(work, "pack-" + name)
    os.makedirs(os.path.join(root, "W"))
    os.makedirs(os.path.join(root, "OUT"))
    src = os.path.join(root, "MAIL.SRC")
    with open(src, "wb") as f:
        f.write(data)
    return root, "rm -f OUT/* && cp MAIL.SRC W/MAIL.PKT"


KVZIP = "%s /m 'C:\\OUT\\B0001.ZIP' 'C:\\W\\*.*' >/dev/null"


def speed(b, work, runs):
    print("\n8. Packing 8 MB with kvzip (choice and check included), median of %d runs"
          % runs, flush=True)
    mail = Mail(SEED + 1)
    size = 8 << 20
    r = random.Random(SEED)
    period = bytes(r.getrandbits(8) for _ in range(8193))
    cases = [("text", text_of(mail, size)),
             ("one byte", b"a" * size),
             ("random", r.randbytes(size)),
             ("8 KB + 1 periodic", (period * (size // len(period) + 1))[:size])]
    times = {}
    for name, data in cases:
        root, prepare = pack_drive(b, work, name.split()[0], data)
        commands = [KVZIP % b.prog("kvzip")]
        if name == "text":
            commands.append("zip -q -9 -X -j OUT/B0001.ZIP MAIL.SRC")
        t = b.hyperfine(work, root, commands, runs, prepare=prepare)
        times[name] = t[0]
        if name == "text":
            times["zip -9"] = t[1]
        shutil.rmtree(root)
    text = times["text"]
    b.report("   text: kvzip %.3f s, zip -9 %.3f s: %.2f  (goal <= %.2f)"
             % (text, times["zip -9"], text / times["zip -9"], GOAL_SPEED),
             text / times["zip -9"] <= GOAL_SPEED)
    for name, _ in cases[1:]:
        b.report("   %s: %.3f s, %.2f times the text  (goal <= %.1f)"
                 % (name, times[name], times[name] / text, GOAL_WORST),
                 times[name] / text <= GOAL_WORST)


def memory(b, work, runs):
    print("\n9. kvzip's peak resident size (ru_maxrss), median of %d runs" % runs, flush=True)
    mail = Mail(SEED + 2)
    text = text_of(mail, 8 << 20)
    peaks = {}
    for mb, data in ((8, text), (64, text * 8)):
        root, prepare = pack_drive(b, work, "mem%d" % mb, data)
        got = []
        for _ in range(runs):
            b.run(["sh", "-c", prepare], cwd=root)
            _, peak, status = b.timed(work, root, [b.prog("kvzip"), "/m", "C:\\OUT\\B0001.ZIP",
                                                   "C:\\W\\*.*"], os.devnull)
            if status != 0:
                raise SystemExit("kvzip ended with status %d" % status)
            got.append(peak)
        peaks[mb] = sorted(got)[len(got) // 2]
        print("   %2d MB: %d KiB" % (mb, peaks[mb]))
        shutil.rmtree(root)
    d = peaks[64] - peaks[8]
    b.report("   64 MB minus 8 MB: %d KiB  (goal <= %d KiB)" % (d, GOAL_FLAT_KIB),
             d <= GOAL_FLAT_KIB)


def figures(b, work, runs):
    """All of this file's figures; `b` is the bench module (its helpers and
    its report)."""
    size_and_time(b, work, runs)
    speed(b, work, runs)
    memory(b, work, min(runs, 5))
