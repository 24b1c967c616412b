// The 1.x encoders: every method and form, and pack()'s choice, decoded
// again by our own test decoders and by Info-ZIP's unzip (the independent
// judge), from a one-entry ZIP made here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "onex/onex.h"
#include "onex_decode.h"
#include "testutil.h"

namespace {

// ------------------------------------------------------------ plumbing

// Bytes from memory, in pieces of at most `piece` bytes; it can be told to
// fail reads after `fail_after` bytes of a pass, or to refuse to rewind.
class text_source : public onex::source {
public:
    explicit text_source(const std::string& s, std::size_t piece = 1 << 20)
        : s_(s), piece_(piece) {}
    long read(unsigned char* buf, std::size_t n) override {
        const bool failing = rewinds >= fail_from_pass;
        if (failing && at_ >= fail_after) return -1;
        n = std::min({n, piece_, s_.size() - at_});
        if (failing) n = std::min(n, fail_after - at_);
        std::memcpy(buf, s_.data() + at_, n);
        at_ += n;
        return static_cast<long>(n);
    }
    bool rewind() override {
        ++rewinds;
        if (rewinds > rewinds_allowed) return false;
        at_ = 0;
        return true;
    }
    int fail_from_pass = 1 << 30;
    std::size_t fail_after = static_cast<std::size_t>(-1);
    int rewinds_allowed = 1 << 30;
    int rewinds = 0;

private:
    const std::string& s_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

class text_sink : public onex::sink {
public:
    bool write(const unsigned char* buf, std::size_t n) override {
        ++writes;
        if (bytes.size() + n > room) return false;
        bytes.append(reinterpret_cast<const char*>(buf), n);
        return true;
    }
    std::string bytes;
    std::size_t room = static_cast<std::size_t>(-1);
    int writes = 0;
};

// A scratch store in memory, which can be told to fail.
class memory_scratch : public onex::scratch {
public:
    bool clear() override {
        ++clears;
        bytes.clear();
        return !refuse_clear;
    }
    bool write(const unsigned char* buf, std::size_t n) override {
        if (bytes.size() + n > room) return false;
        bytes.append(reinterpret_cast<const char*>(buf), n);
        return true;
    }
    long read(std::uint64_t at, unsigned char* buf, std::size_t n) override {
        if (refuse_read || at > bytes.size()) return -1;
        n = std::min<std::size_t>(n, bytes.size() - at);
        std::memcpy(buf, bytes.data() + at, n);
        return static_cast<long>(n);
    }
    std::string bytes;
    std::size_t room = static_cast<std::size_t>(-1);
    bool refuse_clear = false, refuse_read = false;
    int clears = 0;
};

// A one-entry ZIP as a 1.x packer writes it: version 1.0, no data
// descriptor, no extra fields; the CRC and sizes as the encoder told them.
std::string one_entry_zip(const std::string& name, const onex::result& r, const std::string& data) {
    kvtest::raw_entry e;
    e.name = name;
    e.method = static_cast<std::uint16_t>(r.how);
    e.flags = static_cast<std::uint16_t>(r.flags);
    e.packed = data;
    e.crc = r.crc;
    e.declared = static_cast<std::int64_t>(r.size);
    e.declared_packed = static_cast<std::int64_t>(r.packed);
    e.time = 0;       // 00:00:00
    e.date = 0x0021;  // 1980-01-01
    return kvtest::raw_bag({e});
}

// What Info-ZIP's unzip makes of the entry: its test passes, and the
// extracted bytes.
struct judged {
    bool tested = false;
    std::string out;
};

judged unzip(const std::string& zip) {
    kvtest::temp_dir dir;
    kvtest::write_file(dir.path + "/T.ZIP", zip);
    judged j;
    const auto env = kvtest::base_env();
    j.tested = kvtest::run({"/usr/bin/unzip", "-tqq", "T.ZIP"}, env, dir.path).status == 0;
    const auto p = kvtest::run({"/usr/bin/unzip", "-p", "T.ZIP", "DATA.BIN"}, env, dir.path, true);
    if (p.status == 0) j.out = p.out;
    return j;
}

// --------------------------------------------------------------- data

struct rng {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    unsigned below(unsigned n) { return static_cast<unsigned>(next() % n); }
};

std::string random_bytes(std::size_t n, std::uint64_t seed) {
    rng r{seed};
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(r.next());
    return s;
}

// Echomail as FidoNet packets carry it: kludge lines, quoted text,
// tear line, origin and SEEN-BY lines, in CR-ended lines.
std::string mail_text(std::size_t n, std::uint64_t seed) {
    static const char* const words[] = {
        "the",     "of",      "and",        "to",         "a",          "in",       "is",
        "that",    "for",     "it",         "as",         "with",       "be",       "on",
        "not",     "this",    "by",         "are",        "or",         "from",     "at",
        "which",   "but",     "have",       "an",         "they",       "you",      "were",
        "their",   "one",     "all",        "we",         "can",        "her",      "has",
        "there",   "been",    "if",         "more",       "when",       "will",     "would",
        "who",     "so",      "no",         "message",    "node",       "software", "license",
        "program", "modem",   "echo",       "conference", "sysop",      "bulletin", "board",
        "system",  "mail",    "packet",     "network",    "distribute", "copy",     "source",
        "code",    "modify",  "warranty",   "free",       "public",     "terms",    "conditions",
        "general", "version", "permission", "notice",     "provided",   "without",  "including",
        "limited"};
    const std::size_t nwords = sizeof words / sizeof words[0];
    rng r{seed};
    std::string s;
    while (s.size() < n) {
        s += "AREA:FIDO_SYSOP\r\x01MSGID: 2:250/" + std::to_string(r.below(999)) + " " +
             std::to_string(r.next() & 0xFFFFFFF) + "\r\x01PID: GT 17.00\r";
        for (int para = 0, paras = 1 + static_cast<int>(r.below(4)); para < paras; ++para) {
            const bool quote = r.below(3) == 0;
            std::string line = quote ? " JS> " : "";
            for (int w = 0, ws = 20 + static_cast<int>(r.below(60)); w < ws; ++w) {
                line += words[r.below(static_cast<unsigned>(nwords))];
                line += r.below(9) == 0 ? ". " : " ";
                if (line.size() > 70) {
                    s += line + "\r";
                    line = quote ? " JS> " : "";
                }
            }
            s += line + "\r\r";
        }
        s += "--- GT Power\r * Origin: The Keltic Board (2:250/" + std::to_string(r.below(999)) +
             ")\rSEEN-BY: 250/1 2 3 " + std::to_string(r.below(999)) + "\r\x01PATH: 250/1\r";
    }
    s.resize(n);
    return s;
}

// Packet and message headers of type-2 packets, little-endian binary
// fields between short texts.
std::string packet_headers(std::size_t n, std::uint64_t seed) {
    rng r{seed};
    std::string s;
    auto u16 = [&](unsigned v) { kvtest::put_le(s, v, 2); };
    while (s.size() < n) {
        u16(r.below(1000));  // origin node
        u16(1);              // destination node
        u16(1994);
        u16(r.below(12));
        u16(r.below(28));
        u16(r.below(24));
        u16(r.below(60));
        u16(0);
        u16(0);
        u16(2);  // packet type
        u16(250);
        u16(250);
        s += std::string(10, '\0');
        for (int m = 0, ms = 1 + static_cast<int>(r.below(5)); m < ms; ++m) {
            u16(2);
            u16(r.below(1000));
            u16(1);
            u16(250);
            u16(250);
            u16(0x0101);
            u16(0);
            s += "0" + std::to_string(1 + r.below(28)) + " Jan 94  12:34:56";
            s.push_back('\0');
            s += "All";
            s.push_back('\0');
            s += "Sysop " + std::to_string(r.below(100));
            s.push_back('\0');
            s += "Re: node list";
            s.push_back('\0');
            s += random_bytes(r.below(40), r.next());
            s.push_back('\0');
        }
        u16(0);
    }
    s.resize(n);
    return s;
}

// A random block repeated: period 8193 is just out of reach of the
// widest window.
std::string periodic(std::size_t n, std::size_t period, std::uint64_t seed) {
    const std::string block = random_bytes(period, seed);
    std::string s;
    while (s.size() < n) s += block;
    s.resize(n);
    return s;
}

// Byte i as often as the i-th Fibonacci number, shuffled: the skew that
// drives prefix codes past 16 bits unless their lengths are limited.
std::string fibonacci_bytes(std::uint64_t seed) {
    std::string s;
    std::uint64_t a = 1, b = 1;
    for (int i = 0; i < 26; ++i) {
        s += std::string(a, static_cast<char>('A' + i));
        const std::uint64_t c = a + b;
        a = b;
        b = c;
    }
    rng r{seed};
    for (std::size_t i = s.size() - 1; i > 0; --i) std::swap(s[i], s[r.next() % (i + 1)]);
    return s;
}

struct input {
    const char* name;
    std::string bytes;
};

const std::vector<input>& inputs() {
    static const std::vector<input> all = [] {
        std::vector<input> v = {
            {"empty", ""},
            {"one byte", "A"},
            {"two bytes", "AB"},
            {"all one byte", std::string(300000, 'x')},
            {"random", random_bytes(200000, 1)},
            {"text", mail_text(150000, 2)},
            {"packet headers", packet_headers(60000, 3)},
            {"periodic 8193", periodic(60000, 8193, 4)},
            {"fibonacci", fibonacci_bytes(9)},
            {"periodic 4097", periodic(30000, 4097, 5)},
            {"a few MB", mail_text(3 << 20, 6)},
            // Up to a megabyte a parse is kept for writing; beyond, parsed again.
            {"text of the kept parse's bound", mail_text(1 << 20, 15)},
            {"text just past it", mail_text((1 << 20) + 1, 16)},
        };
        for (std::size_t n : {4095, 4096, 4097, 8191, 8192, 8193})
            v.push_back({"text cut", mail_text(n, 7 + n)});
        // Matches reaching exactly as far as each window allows.
        for (std::size_t period : {4096, 8192})
            v.push_back({"periodic at the window", periodic(40000, period, 8)});
        return v;
    }();
    return all;
}

// ---------------------------------------------------------------- runs

struct variant {
    const char* name;
    onex::result (*pack)(onex::source&, onex::sink&);
};

onex::result imp_8k_3(onex::source& i, onex::sink& o) {
    return onex::implode(i, o, onex::implode_8k_window | onex::implode_literal_tree);
}
onex::result imp_8k_2(onex::source& i, onex::sink& o) {
    return onex::implode(i, o, onex::implode_8k_window);
}
onex::result imp_4k_3(onex::source& i, onex::sink& o) {
    return onex::implode(i, o, onex::implode_literal_tree);
}
onex::result imp_4k_2(onex::source& i, onex::sink& o) { return onex::implode(i, o, 0); }
onex::result pack_spooled(onex::source& i, onex::sink& o) {
    memory_scratch tokens;
    return onex::pack(i, o, tokens);
}

const variant variants[] = {
    {"store", onex::store},
    {"shrink", onex::shrink},
    {"implode 8k 3 trees", imp_8k_3},
    {"implode 8k 2 trees", imp_8k_2},
    {"implode 4k 3 trees", imp_4k_3},
    {"implode 4k 2 trees", imp_4k_2},
    {"pack", onex::pack},
    {"pack, tokens spooled", pack_spooled},
};

std::optional<std::string> decoded(const onex::result& r, const std::string& packed) {
    switch (r.how) {
    case onex::stored: return packed;
    case onex::shrunk: return onex_test::unshrink(packed, r.size);
    case onex::imploded: return onex_test::explode(packed, r.flags, r.size);
    }
    return std::nullopt;
}

// Packs `data`, checks the result's own figures and our decoder; the
// packed bytes.
std::string packed_and_checked(const variant& v, const std::string& data, const std::string& what,
                               onex::result& r, std::size_t piece = 1 << 20) {
    text_source in(data, piece);
    text_sink out;
    r = v.pack(in, out);
    EXPECT_TRUE(r.ok) << what;
    EXPECT_EQ(r.size, data.size()) << what;
    EXPECT_EQ(r.packed, out.bytes.size()) << what;
    EXPECT_EQ(r.crc, kvtest::crc_of(data)) << what;
    const auto back = decoded(r, out.bytes);
    EXPECT_TRUE(back && *back == data) << what << ": our decoder disagrees";
    return out.bytes;
}

void judge(const onex::result& r, const std::string& packed, const std::string& data,
           const std::string& what) {
    const judged j = unzip(one_entry_zip("DATA.BIN", r, packed));
    EXPECT_TRUE(j.tested) << what << ": unzip -t fails";
    EXPECT_TRUE(j.out == data) << what << ": unzip -p gives " << j.out.size() << " bytes";
}

TEST(OnexRoundTrip, EveryInputEveryMethodThroughUnzip) {
    for (const input& in : inputs()) {
        for (const variant& v : variants) {
            const std::string what = std::string(in.name) + " (" + std::to_string(in.bytes.size()) +
                                     " bytes), " + v.name;
            onex::result r;
            const std::string packed = packed_and_checked(v, in.bytes, what, r);
            judge(r, packed, in.bytes, what);
        }
    }
}

// Generated data of every kind the encoders meet, read back in small
// pieces as a pipe or a slow disk may give it.
TEST(OnexRoundTrip, GeneratedDataThroughUnzip) {
    rng r{20261222};
    for (int round = 0; round < 24; ++round) {
        const std::size_t n = r.below(round % 4 == 0 ? 400000 : 40000);
        std::string data;
        switch (round % 6) {
        case 0: data = mail_text(n, r.next()); break;
        case 1: data = random_bytes(n, r.next()); break;
        case 2: data = periodic(n, 1 + r.below(9000), r.next()); break;
        case 3: data = packet_headers(n, r.next()); break;
        case 4: {  // a few distinct bytes, in runs
            rng g{r.next()};
            while (data.size() < n)
                data += std::string(1 + g.below(400), static_cast<char>('a' + g.below(3)));
            data.resize(n);
            break;
        }
        default:  // pieces of text and noise, mixed
            while (data.size() < n)
                data += r.below(2) ? mail_text(1 + r.below(5000), r.next())
                                   : random_bytes(r.below(700), r.next());
            data.resize(n);
        }
        const std::size_t piece = 1 + r.below(5000);
        for (const variant& v : variants) {
            const std::string what = "round " + std::to_string(round) + " (" + std::to_string(n) +
                                     " bytes, pieces of " + std::to_string(piece) + "), " + v.name;
            onex::result res;
            const std::string packed = packed_and_checked(v, data, what, res, piece);
            judge(res, packed, data, what);
        }
    }
}

// ------------------------------------------------------------- choosing

onex::result packed_with(const variant& v, const std::string& data) {
    text_source in(data);
    text_sink out;
    return v.pack(in, out);
}

TEST(OnexPack, TakesTheFewestBytes) {
    struct expect {
        const char* name;
        std::string data;
        onex::method how;
    } cases[] = {
        {"empty", "", onex::stored},
        {"random", random_bytes(100000, 11), onex::stored},
        {"text", mail_text(200000, 12), onex::imploded},
        {"all one byte", std::string(100000, '\0'), onex::imploded},
        // Shrink's strings grow without bound; Implode's matches stop at 321.
        {"a long run", std::string(300000, '\0'), onex::shrunk},
    };
    for (const expect& c : cases) {
        const onex::result p = packed_with(variants[6], c.data);
        EXPECT_EQ(p.how, c.how) << c.name;
        EXPECT_LE(p.packed, c.data.size()) << c.name;
        // Storing, Shrink and the 8 KB forms are sized exactly before the
        // choice: none of them may come out smaller than what it chose.
        for (int i : {0, 1, 2, 3}) {
            const onex::result r = packed_with(variants[i], c.data);
            EXPECT_LE(p.packed, r.packed) << c.name << " against " << variants[i].name;
        }
    }
}

// Sizes where the 4 KB window comes out ahead: pack() finds it.
TEST(OnexPack, TakesTheNarrowWindowWhenItWins) {
    // Short distances only: the 4 KB form's 6 raw distance bits beat 7.
    const std::string data = periodic(200000, 300, 13);
    const onex::result p = packed_with(variants[6], data);
    EXPECT_EQ(p.how, onex::imploded);
    EXPECT_EQ(p.flags & onex::implode_8k_window, 0);
    for (int i : {2, 3, 4, 5})
        EXPECT_LE(p.packed, packed_with(variants[i], data).packed) << variants[i].name;
}

// Long data parsed once, its tokens spooled, comes out as parsed twice,
// whichever method and form wins; a store that fails before the writing
// only costs the second parse.
TEST(OnexPack, SpooledTokensGiveTheSameBytes) {
    const struct {
        const char* name;
        std::string data;
    } cases[] = {
        {"packet headers: an 8 KB form wins", packet_headers(3 << 20, 23)},
        {"a 4 KB form wins", periodic(2 << 20, 300, 24)},
        {"text: Shrink wins", mail_text(3 << 20, 25)},
        {"stored", random_bytes((1 << 20) + 100, 26)},
        {"under a megabyte: kept in memory", packet_headers(900000, 27)},
    };
    const struct {
        const char* name;
        bool refuse_clear;
        std::size_t room;
    } stores[] = {
        {"store works", false, static_cast<std::size_t>(-1)},
        {"cannot be emptied", true, static_cast<std::size_t>(-1)},
        {"full at once", false, 0},
        {"full midway", false, 100000},
    };
    for (const auto& c : cases) {
        const onex::result twice = packed_with(variants[6], c.data);
        text_source again(c.data);
        text_sink plain;
        ASSERT_TRUE(onex::pack(again, plain).ok) << c.name;
        for (const auto& st : stores) {
            memory_scratch tokens;
            tokens.refuse_clear = st.refuse_clear;
            tokens.room = st.room;
            text_source in(c.data);
            text_sink out;
            const onex::result r = onex::pack(in, out, tokens);
            const std::string what = std::string(c.name) + ", " + st.name;
            ASSERT_TRUE(r.ok) << what;
            EXPECT_EQ(r.how, twice.how) << what;
            EXPECT_EQ(r.flags, twice.flags) << what;
            EXPECT_EQ(r.crc, twice.crc) << what;
            EXPECT_TRUE(out.bytes == plain.bytes) << what;
            if (c.data.size() <= std::size_t{1} << 20) {
                EXPECT_EQ(tokens.clears, 0) << what << ": the store is not even opened";
            } else if (!st.refuse_clear && st.room > 0) {
                EXPECT_FALSE(tokens.bytes.empty()) << what;
            }
        }
    }
}

// The writing pass takes the spooled tokens and the data's bytes read
// again: data that reads otherwise now is refused, never packed from a
// parse of other bytes, and a store that cannot be read back fails.
TEST(OnexFaults, SpooledTokensMeetOtherData) {
    const std::string data = packet_headers((2 << 20) + 77, 27);
    std::string flipped = data;
    flipped[(3 << 19) + 5] ^= 0x20;
    const struct {
        const char* name;
        std::string second;  // what the writing pass reads
        bool refuse_read;
        bool changed;
    } cases[] = {
        {"one byte other", flipped, false, true},
        {"longer", data + "more mail", false, true},
        {"shorter", data.substr(0, data.size() - 1), false, true},
        {"cut in the middle", data.substr(0, 1 << 20), false, true},
        {"store unreadable", data, true, false},
    };
    for (const auto& c : cases) {
        // A source that reads `data` in its first pass and `c.second` after.
        struct two_pass : onex::source {
            const std::string* passes[2];
            int pass = -1;
            std::size_t at = 0;
            long read(unsigned char* buf, std::size_t n) override {
                const std::string& s = *passes[std::min(pass, 1)];
                n = std::min(n, s.size() - at);
                std::memcpy(buf, s.data() + at, n);
                at += n;
                return static_cast<long>(n);
            }
            bool rewind() override {
                ++pass;
                at = 0;
                return true;
            }
        } in;
        in.passes[0] = &data;
        in.passes[1] = &c.second;
        memory_scratch tokens;
        tokens.refuse_read = c.refuse_read;
        text_sink out;
        const onex::result r = onex::pack(in, out, tokens);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_FALSE(tokens.bytes.empty()) << c.name;
        EXPECT_EQ(r.changed, c.changed) << c.name;
        EXPECT_EQ(in.pass, 1) << c.name << ": sized and written, one parse each";
    }
}

// --------------------------------------------------------------- faults

// A fault in the writing pass, after the sizing pass went through, still
// fails the packing: nothing half-read passes for the data.
TEST(OnexFaults, ReadWriteAndRewindFailuresAreReported) {
    // Up to a megabyte, Implode keeps its parse and reads the data once;
    // past it, it reads the data twice.
    const struct {
        const char* name;
        std::string data;
        bool read_once;
    } sizes[] = {
        {"100 KB", mail_text(100000, 14), true},
        {"1 MB and more", mail_text((1 << 20) + 5000, 14), false},
    };
    constexpr std::size_t never = static_cast<std::size_t>(-1);
    struct fault {
        const char* name;
        int fail_from_pass;      // reads fail from this pass on (1 = the first)
        std::size_t fail_after;  // bytes into such a pass
        int rewinds_allowed;
        std::size_t room;  // bytes the sink takes
        bool one_pass_ok;  // what reads the data once passes
    } faults[] = {
        {"read fails at once", 1, 0, 1 << 30, never, false},
        {"read fails midway", 1, 50000, 1 << 30, never, false},
        {"read fails in the second pass", 2, 1000, 1 << 30, never, true},
        {"no rewind", 1, never, 0, never, false},
        {"one rewind only", 1, never, 1, never, true},
        {"sink refuses", 1, never, 1 << 30, 0, false},
        {"sink full midway", 1, never, 1 << 30, 2000, false},
    };
    for (const auto& size : sizes) {
        for (const fault& f : faults) {
            for (const variant& v : variants) {
                text_source in(size.data);
                in.fail_from_pass = f.fail_from_pass;
                in.fail_after = f.fail_after;
                in.rewinds_allowed = f.rewinds_allowed;
                text_sink out;
                out.room = f.room;
                const onex::result r = v.pack(in, out);
                const bool one_pass =
                    v.pack == onex::store || v.pack == onex::shrink || size.read_once;
                EXPECT_EQ(r.ok, f.one_pass_ok && one_pass)
                    << size.name << ", " << f.name << ", " << v.name;
            }
        }
    }
}

// The encoders keep their tables from one file to the next: what was
// packed before must not change what comes out.
TEST(OnexPack, SameBytesWhateverWasPackedBefore) {
    // Small text, and text that fills Shrink's table.
    const std::string first[] = {mail_text(5000, 17), mail_text(60000, 18)};
    const std::string between[] = {mail_text(3 << 20, 19), std::string(300000, '\0'),
                                   random_bytes(50000, 20), mail_text(200000, 21),
                                   mail_text(4000, 22)};
    for (const variant& v : variants) {
        for (const std::string& data : first) {
            text_source in(data);
            text_sink before;
            ASSERT_TRUE(v.pack(in, before).ok) << v.name;
            for (const std::string& other : between) packed_with(v, other);
            text_source again(data);
            text_sink after;
            ASSERT_TRUE(v.pack(again, after).ok) << v.name;
            EXPECT_TRUE(before.bytes == after.bytes) << v.name << ", " << data.size() << " bytes";
        }
    }
}

}  // namespace
