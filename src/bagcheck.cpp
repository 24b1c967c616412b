// The whole-bag header check (bagcheck.h): every offset and length read from
// the bag is checked against the file's size before anything is read there.
#include "bagcheck.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace bag {
namespace {

constexpr std::uint32_t sig_local = 0x04034b50;        // "PK\3\4"
constexpr std::uint32_t sig_central = 0x02014b50;      // "PK\1\2"
constexpr std::uint32_t sig_end = 0x06054b50;          // "PK\5\6"
constexpr std::uint32_t sig_end64 = 0x06064b50;        // "PK\6\6"
constexpr std::uint32_t sig_locator = 0x07064b50;      // "PK\6\7"
constexpr std::uint32_t sig_descriptor = 0x08074b50;   // "PK\7\8"
constexpr std::uint32_t sig_marker = 0x08074b50;       // "PK\7\8", Info-ZIP's spanning marker
constexpr std::uint32_t sig_temp_marker = 0x30304b50;  // "PK00", PKZIP 2's

constexpr std::size_t local_fixed = 30;
constexpr std::size_t central_fixed = 46;
constexpr std::size_t end_fixed = 22;
constexpr std::size_t locator_size = 20;
constexpr std::size_t end64_fixed = 56;
constexpr std::size_t max_comment = 65535;
constexpr std::uint16_t zip64_extra = 0x0001;
constexpr std::uint16_t unicode_path = 0x7075;
constexpr unsigned data_descriptor = 0x0008;  // general-purpose bit 3
// The general-purpose bits that only say how an entry was deflated.
constexpr unsigned deflate_options = 0x0006;

constexpr int needs_descriptor = 20;
constexpr int needs_zip64 = 45;

// The largest piece read at once: a header with its name and extra field.
constexpr std::size_t span_max = central_fixed + 2 * 65535;

unsigned get_le16(const unsigned char* p) { return p[0] | p[1] << 8; }
std::uint32_t get_le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(get_le16(p)) | static_cast<std::uint32_t>(get_le16(p + 2))
                                                         << 16;
}
std::uint64_t get_le64(const unsigned char* p) {
    return static_cast<std::uint64_t>(get_le32(p)) | static_cast<std::uint64_t>(get_le32(p + 4))
                                                         << 32;
}

// Bytes of the bag outside its first read, one piece at a time: each read
// takes at least `chunk` bytes, so that what lies next is there already.
struct window {
    explicit window(std::size_t chunk) : chunk(chunk) {}
    std::size_t chunk;
    std::unique_ptr<unsigned char[]> buf;
    std::uint64_t start = 0;
    std::size_t len = 0;
};

class reader {
public:
    reader(source& src, const unsigned char* head, std::size_t head_len, std::uint64_t size)
        : src_(src), head_(head), head_len_(head_len), size_(size) {}

    std::uint64_t size() const { return size_; }
    bool failed() const { return failed_; }

    // n bytes at off through window w, or nullptr when they are not all in
    // the file or cannot be read (then failed() is true).  What an earlier
    // call on the same window returned stays valid until the next one.
    const unsigned char* at(window& w, std::uint64_t off, std::size_t n) {
        if (off > size_ || n > size_ - off) return nullptr;
        if (off + n <= head_len_) return head_ + off;
        if (w.buf && off >= w.start && off + n <= w.start + w.len)
            return w.buf.get() + (off - w.start);
        if (n > span_max) return nullptr;
        if (!w.buf) w.buf.reset(new unsigned char[span_max]);
        const std::size_t len =
            static_cast<std::size_t>(std::min<std::uint64_t>(std::max(n, w.chunk), size_ - off));
        if (src_.read_at(off, w.buf.get(), len) != static_cast<long>(len)) {
            w.len = 0;
            failed_ = true;
            return nullptr;
        }
        w.start = off;
        w.len = len;
        return w.buf.get();
    }

private:
    source& src_;
    const unsigned char* head_;
    std::size_t head_len_;
    std::uint64_t size_;
    bool failed_ = false;
};

// Sizes and offset of an entry, as its record gives them (zip64 ones taken
// from its extra field).
struct entry_place {
    std::uint64_t usize, csize, offset;
};

constexpr std::uint32_t saturated = 0xFFFFFFFFu;

// What an extra field holds, as far as it can be walked.
struct extra_walk {
    int zip64 = 0;             // zip64 fields found
    bool malformed = false;    // a field runs past the end, or bytes are left over
    bool short_zip64 = false;  // the first zip64 field lacks a value the record saturates
    bool other_name = false;   // a Unicode Path field naming another name than the header
};

// A header's name, for the Unicode Path field to be held against.
struct name_bytes {
    const unsigned char* p;
    std::size_t n;
};

// Walks an extra field.  The first zip64 field's values replace the
// record's saturated ones in their fixed order.  The walk ends at the first
// field that runs past the end: what follows cannot be told apart.  An
// Info-ZIP Unicode Path field (version 1) gives the name that unzip and
// 7-Zip extract the file under: another name than the header's is a second
// name for one file.
extra_walk walk_extra(const unsigned char* extra, std::size_t len, entry_place* e,
                      name_bytes name) {
    extra_walk w;
    std::size_t pos = 0;
    while (pos < len) {
        if (len - pos < 4) {
            w.malformed = true;
            break;
        }
        const unsigned id = get_le16(extra + pos), n = get_le16(extra + pos + 2);
        if (n > len - pos - 4) {
            w.malformed = true;
            break;
        }
        const unsigned char* v = extra + pos + 4;
        if (id == zip64_extra && w.zip64++ == 0 && e) {
            std::size_t left = n;
            for (std::uint64_t* field : {&e->usize, &e->csize, &e->offset}) {
                if (*field != saturated) continue;
                if (left < 8) {
                    w.short_zip64 = true;
                    break;
                }
                *field = get_le64(v);
                v += 8;
                left -= 8;
            }
        } else if (id == unicode_path && n >= 5 && v[0] == 1 &&
                   (n - 5 != name.n || std::memcmp(v + 5, name.p, name.n) != 0)) {
            w.other_name = true;
        }
        pos += 4 + n;
    }
    return w;
}

// Whether a saturated value is left that no zip64 field replaced.
bool unresolved(const entry_place& e, const extra_walk& w) {
    return w.short_zip64 ||
           (!w.zip64 && (e.usize == saturated || e.csize == saturated || e.offset == saturated));
}

int header_needs(int ver, unsigned flags, int method) {
    return std::max({ver, method_needs(method), flags & data_descriptor ? needs_descriptor : 0});
}

// Where the central directory is, from the end records.
struct directory {
    std::uint64_t entries = 0, size = 0, offset = 0;
    std::uint64_t end = 0;  // where the end records begin
    bool zip64 = false;
};

// A locator counts only when it holds together: one disk, the zip64 end
// record on it, and that record's signature where it says, inside the file
// and before the locator.  Otherwise its bytes are the end of the last
// central entry (a name, an extra field or a comment).
bool real_locator(reader& r, window& w, const unsigned char* loc, std::uint64_t at_loc) {
    if (get_le32(loc) != sig_locator || get_le32(loc + 4) != 0 || get_le32(loc + 16) != 1)
        return false;
    const std::uint64_t at = get_le64(loc + 8);
    if (at > at_loc || at_loc - at < end64_fixed) return false;
    const unsigned char* rec = r.at(w, at, 4);
    return rec && get_le32(rec) == sig_end64;
}

// A plain end record's field agrees with its zip64 counterpart when it is
// that value or saturated.
bool agrees(std::uint64_t plain, std::uint64_t full, std::uint64_t all_ones) {
    return plain == all_ones || plain == full;
}

enum class ends { none, whole, damaged };

// The end record at p (its 22 bytes at e, held by the caller) with the
// zip64 end records before it: whether they hold together, and the central
// directory they give, which must end where they begin.  The directory's
// entries are the count on this disk and in all, which must be the same.
ends read_end(reader& r, window& w, const unsigned char* e, std::uint64_t p, directory* d) {
    const std::uint64_t this_disk = get_le16(e + 8);
    // One piece: this disk and the directory's are disk 0.
    const bool one_disk = get_le16(e + 4) == 0 && get_le16(e + 6) == 0;
    d->entries = get_le16(e + 10);
    d->size = get_le32(e + 12);
    d->offset = get_le32(e + 16);
    d->end = p;
    d->zip64 = false;
    // The two counts are one, saturated or not (7-Zip takes two for
    // several disks).
    if (this_disk != d->entries) return ends::damaged;
    if (p >= locator_size) {
        const std::uint64_t at_loc = p - locator_size;
        const unsigned char* loc = r.at(w, at_loc, locator_size);
        if (!loc) return ends::damaged;
        unsigned char held[locator_size];
        std::memcpy(held, loc, locator_size);  // the window moves on below
        if (real_locator(r, w, held, at_loc)) {
            d->zip64 = true;
            const std::uint64_t at = get_le64(held + 8);
            const unsigned char* rec = r.at(w, at, end64_fixed);
            if (!rec) return ends::damaged;
            const std::uint64_t entries = get_le64(rec + 32), cd_size = get_le64(rec + 40),
                                cd_offset = get_le64(rec + 48);
            if (!agrees(get_le16(e + 4), 0, 0xFFFF) || !agrees(get_le16(e + 6), 0, 0xFFFF) ||
                get_le64(rec + 4) != at_loc - at - 12 || get_le32(rec + 16) != 0 ||
                get_le32(rec + 20) != 0 || get_le64(rec + 24) != entries ||
                !agrees(d->entries, entries, 0xFFFF) || !agrees(d->size, cd_size, saturated) ||
                !agrees(d->offset, cd_offset, saturated))
                return ends::damaged;
            d->entries = entries;
            d->size = cd_size;
            d->offset = cd_offset;
            d->end = at;
            return d->offset <= d->end && d->size == d->end - d->offset ? ends::whole
                                                                        : ends::damaged;
        }
    }
    if (!one_disk) return ends::damaged;
    // Nothing between the central directory and the end records.
    if (d->offset > d->end || d->size != d->end - d->offset) return ends::damaged;
    return ends::whole;
}

// Whether another end record at q (22 bytes at e) makes sense too: its
// comment ends inside the file, its records hold together, and its central
// directory holds entries, the first with its signature where it says.
bool another_reading(reader& r, window& w, const unsigned char* e, std::uint64_t q,
                     directory* other) {
    if (q + end_fixed + get_le16(e + 20) > r.size()) return false;
    if (read_end(r, w, e, q, other) != ends::whole || other->entries == 0) return false;
    const unsigned char* first = r.at(w, other->offset, 4);
    return first && get_le32(first) == sig_central;
}

// The last end-record signature at or before `from` in the tail (which
// begins at offset lo), or -1.
std::int64_t last_signature(const unsigned char* tail, std::uint64_t lo, std::uint64_t from) {
    for (std::uint64_t p = from + 1; p-- > lo;)
        if (get_le32(tail + (p - lo)) == sig_end) return static_cast<std::int64_t>(p);
    return -1;
}

// Finds the end records as Info-ZIP does, the last signature within the
// final 65,557 bytes, and checks that they hold together: its comment ends
// inside the file, and no other end record there gives another central
// directory (a reader that chose that one would read other files).
ends find_end(reader& r, window& tw, window& w, directory* d) {
    const std::uint64_t size = r.size();
    if (size < end_fixed) return ends::none;
    const std::uint64_t lo = size > end_fixed + max_comment ? size - end_fixed - max_comment : 0;
    const unsigned char* tail = r.at(tw, lo, static_cast<std::size_t>(size - lo));
    if (!tail) return ends::none;
    const std::int64_t found = last_signature(tail, lo, size - end_fixed);
    if (found < 0) return ends::none;
    const auto p = static_cast<std::uint64_t>(found);
    const unsigned char* e = tail + (p - lo);
    if (p + end_fixed + get_le16(e + 20) > size) return ends::damaged;
    if (read_end(r, w, e, p, d) != ends::whole) return ends::damaged;
    for (std::int64_t q = p > lo ? last_signature(tail, lo, p - 1) : -1; q >= 0;
         q = static_cast<std::uint64_t>(q) > lo ? last_signature(tail, lo, q - 1) : -1) {
        const auto at = static_cast<std::uint64_t>(q);
        directory other;
        if (another_reading(r, w, tail + (at - lo), at, &other) &&
            (other.offset != d->offset || other.size != d->size))
            return ends::damaged;
    }
    return ends::whole;
}

enum class walk { whole, damaged };

// A local header's fields, copied out before the window moves on.
struct local_header {
    unsigned version = 0, flags = 0, method = 0;
    std::uint32_t crc = 0;
    entry_place place{};
    std::uint64_t data = 0;  // the first byte of data
    bool zip64 = false;      // a zip64 field: a data descriptor's sizes take 8 bytes
    bool malformed = false;
};

// The data descriptor after an entry's data, with its signature or
// without: its length when it gives the central directory's CRC and sizes,
// 0 when neither form does or it is not in the file.
std::size_t descriptor_length(reader& r, window& w, std::uint64_t at, bool wide, std::uint32_t crc,
                              const entry_place& e) {
    const std::size_t body = wide ? 20 : 12;
    for (const std::size_t sig : {std::size_t{4}, std::size_t{0}}) {
        const unsigned char* p = r.at(w, at, sig + body);
        if (!p || (sig && get_le32(p) != sig_descriptor)) continue;
        const unsigned char* q = p + sig;
        const std::uint64_t csize = wide ? get_le64(q + 4) : get_le32(q + 4);
        const std::uint64_t usize = wide ? get_le64(q + 12) : get_le32(q + 8);
        if (get_le32(q) == crc && csize == e.csize && usize == e.usize) return sig + body;
    }
    return 0;
}

// The local header of an entry against its central record: the same name
// and method, the same flags (7-Zip holds them to each other; only
// deflate's options may differ), and without a data descriptor the same CRC
// and sizes (zip64 ones from the local zip64 field).  A local header that
// leaves its CRC and sizes to a data descriptor may hold zeros or some of
// them: Info-ZIP's zip writing to a pipe, and libarchive's store mode, fill
// in part; the descriptor must then give them.
bool local_agrees(const local_header& l, unsigned flags, int method, std::uint32_t crc,
                  const entry_place& e) {
    if (l.method != static_cast<unsigned>(method)) return false;
    if ((l.flags ^ flags) & ~(method == 8 ? deflate_options : 0u)) return false;
    if (l.flags & data_descriptor) return true;
    return l.crc == crc && l.place.usize == e.usize && l.place.csize == e.csize;
}

// Where an entry lies, from its local header to the end of its data or
// data descriptor.
struct span {
    std::uint64_t from, to;
};

// Reads the local header at e.offset and checks it against the central
// record f (its name n bytes long); fills l.
bool read_local(reader& r, window& lw, const unsigned char* f, std::size_t n, const entry_place& e,
                local_header& l) {
    const unsigned char* h = r.at(lw, e.offset, local_fixed);
    if (!h || get_le32(h) != sig_local) return false;
    const std::size_t ln = get_le16(h + 26), lx = get_le16(h + 28);
    h = r.at(lw, e.offset, local_fixed + ln + lx);
    if (!h || ln != n || std::memcmp(h + local_fixed, f + central_fixed, n) != 0) return false;
    l.version = h[4];
    l.flags = get_le16(h + 6);
    l.method = get_le16(h + 8);
    l.crc = get_le32(h + 14);
    l.place = {get_le32(h + 22), get_le32(h + 18), 0};
    l.data = e.offset + local_fixed + ln + lx;
    const extra_walk lxw = walk_extra(h + local_fixed + ln, lx, &l.place, {h + local_fixed, ln});
    l.zip64 = lxw.zip64 != 0;
    l.malformed = lxw.malformed;
    return lxw.zip64 <= 1 && !lxw.other_name;
}

// No two entries share a byte.
bool apart(std::vector<span>& spans) {
    std::sort(spans.begin(), spans.end(),
              [](const span& a, const span& b) { return a.from < b.from; });
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].from < spans[i - 1].to) return false;
    return true;
}

// Every record from the directory's offset to its end: as many as both
// end-record counts say, each pointing at its own local header and data,
// apart from every other entry's and before the directory.
walk walk_directory(reader& r, const directory& d, std::uint64_t lead, int* needs,
                    std::vector<entry>* out) {
    // The directory is read through in large pieces; local headers lie
    // apart, each with its entry's data after it, so they are read in
    // smaller ones: 16 KiB holds the next few headers of a bag of mail
    // packets, packed to some kilobytes each, and costs a bag of large
    // files little more than one header's read.
    window cw(span_max), lw(16384);
    const std::uint64_t cd_end = d.offset + d.size;
    bool first_seen = false;
    std::uint64_t found = 0;
    std::vector<span> spans;
    for (std::uint64_t off = d.offset; off < cd_end; ++found) {
        if (cd_end - off < central_fixed) return walk::damaged;
        const unsigned char* f = r.at(cw, off, central_fixed);
        if (!f || get_le32(f) != sig_central) return walk::damaged;
        const std::size_t n = get_le16(f + 28), x = get_le16(f + 30), c = get_le16(f + 32);
        if (cd_end - off < central_fixed + n + x + c) return walk::damaged;
        f = r.at(cw, off, central_fixed + n + x);
        if (!f) return walk::damaged;
        entry_place e{get_le32(f + 24), get_le32(f + 20), get_le32(f + 42)};
        const extra_walk cx = walk_extra(f + central_fixed + n, x, &e, {f + central_fixed, n});
        // The entry starts on disk 0, the only one.
        if (unresolved(e, cx) || cx.other_name || get_le16(f + 34) != 0) return walk::damaged;
        const unsigned flags = get_le16(f + 8);
        const int method = static_cast<int>(get_le16(f + 10));
        const std::uint32_t crc = get_le32(f + 16);
        *needs = std::max({*needs, header_needs(f[6], flags, method), cx.zip64 ? needs_zip64 : 0});

        local_header l;
        if (!read_local(r, lw, f, n, e, l) || !local_agrees(l, flags, method, crc, e))
            return walk::damaged;
        // The central record stays in its window while the local header's
        // window moves on.
        std::uint64_t to = l.data;
        if (to > d.offset || e.csize > d.offset - to) return walk::damaged;
        to += e.csize;
        if (l.flags & data_descriptor) {
            const std::size_t len = descriptor_length(r, lw, to, l.zip64, crc, e);
            if (len == 0 || len > d.offset - to) return walk::damaged;
            to += len;
        }
        spans.push_back({e.offset, to});
        *needs = std::max(
            {*needs, header_needs(static_cast<int>(l.version), l.flags, static_cast<int>(l.method)),
             l.zip64 ? needs_zip64 : 0});
        if (e.offset == lead) first_seen = true;
        if (out) {
            out->push_back({std::string(reinterpret_cast<const char*>(f + central_fixed), n),
                            method, flags, crc, e.usize, e.csize, e.offset, l.data, get_le16(f + 4),
                            get_le16(f + 6), get_le32(f + 38), get_le16(f + 12), get_le16(f + 14),
                            cx.malformed || l.malformed});
        }
        off += central_fixed + n + x + c;
    }
    if (found != d.entries) return walk::damaged;
    return first_seen && apart(spans) ? walk::whole : walk::damaged;
}

verdict parse(source& src, const unsigned char* head, std::size_t head_len, std::uint64_t size,
              std::uint64_t lead, int first, std::vector<entry>* out) {
    reader r(src, head, head_len, size);
    window tw(0), ew(0);
    directory d;
    int needs = first;
    bool ok = find_end(r, tw, ew, &d) == ends::whole;
    if (ok) {
        if (d.zip64) needs = std::max(needs, needs_zip64);
        if (out) out->clear();
        ok = walk_directory(r, d, lead, &needs, out) == walk::whole;
    }
    if (r.failed() || !ok) {
        if (out) out->clear();
        return {r.failed() ? kind::unreadable : kind::damaged, first, -1};
    }
    return {kind::whole, first, needs};
}

}  // namespace

long memory_source::read_at(std::uint64_t off, unsigned char* buf, std::size_t n) {
    if (off >= n_) return 0;
    const std::size_t k = std::min<std::uint64_t>(n, n_ - off);
    std::memcpy(buf, data_ + off, k);
    return static_cast<long>(k);
}

int method_needs(int method) {
    switch (method) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6: return 0;
    case 8: return 20;   // deflate
    case 9: return 21;   // deflate64
    case 10: return 25;  // PKWARE DCL implode
    case 12: return 46;  // bzip2
    case 14: return 63;  // LZMA
    case 98: return 63;  // PPMd
    default: return 20;
    }
}

namespace {

// The bytes before the first local header: none, or a spanning marker that
// Info-ZIP's zip -s (a bag that fits in one piece) and PKZIP 2 (a
// temporary one) leave at the start, which every reader steps over, the
// offsets counting from the start of the file as they stand.
std::size_t lead_of(const unsigned char* buf, std::size_t len) {
    if (len >= 5 && get_le32(buf) == sig_local) return 0;
    if (len >= 9 && (get_le32(buf) == sig_marker || get_le32(buf) == sig_temp_marker) &&
        get_le32(buf + 4) == sig_local)
        return 4;
    return std::string::npos;
}

// The judgement, and the entries when `out` is given.
verdict examine(source& src, std::size_t head, std::vector<entry>* out) {
    const std::size_t want = std::max<std::size_t>(head, 9);  // room for a marker's header
    std::unique_ptr<unsigned char[]> buf(new unsigned char[want]);
    const long got = src.read_at(0, buf.get(), want);
    if (got < 0) return {};
    const auto len = static_cast<std::size_t>(got);
    const std::size_t lead = lead_of(buf.get(), len);
    if (lead == std::string::npos) return {kind::not_zip, -1, -1};
    const int first = buf[lead + 4];
    long long size = len;
    if (len == want && (size = src.size()) < 0) return {kind::unreadable, first, -1};
    verdict v = parse(src, buf.get(), len, static_cast<std::uint64_t>(size), lead, first, out);
    if (v.what == kind::damaged && len < want) {
        // A short first read is the end of the file; make sure before
        // calling the bag damaged.
        const long long real = src.size();
        if (real < 0) return {kind::unreadable, first, -1};
        if (real != size)
            v = parse(src, buf.get(), len, static_cast<std::uint64_t>(real), lead, first, out);
    }
    return v;
}

}  // namespace

verdict judge(source& src, std::size_t head) { return examine(src, head, nullptr); }

verdict read_entries(source& src, std::vector<entry>& entries, std::size_t head) {
    entries.clear();
    return examine(src, head, &entries);
}

}  // namespace bag
