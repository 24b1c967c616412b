// The whole-bag header check (bagcheck.h): every offset and length read from
// the bag is checked against the file's size before anything is read there.
#include "bagcheck.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace bag {
namespace {

constexpr std::uint32_t sig_local = 0x04034b50;    // "PK\3\4"
constexpr std::uint32_t sig_central = 0x02014b50;  // "PK\1\2"
constexpr std::uint32_t sig_end = 0x06054b50;      // "PK\5\6"
constexpr std::uint32_t sig_end64 = 0x06064b50;    // "PK\6\6"
constexpr std::uint32_t sig_locator = 0x07064b50;  // "PK\6\7"

constexpr std::size_t local_fixed = 30;
constexpr std::size_t central_fixed = 46;
constexpr std::size_t end_fixed = 22;
constexpr std::size_t locator_size = 20;
constexpr std::size_t end64_fixed = 56;
constexpr std::size_t max_comment = 65535;
constexpr std::uint16_t zip64_extra = 0x0001;
constexpr unsigned data_descriptor = 0x0008;  // general-purpose bit 3

constexpr int needs_descriptor = 20;
constexpr int needs_zip64 = 45;

// The largest piece read at once: a header with its name and extra field.
constexpr std::size_t span = central_fixed + 2 * 65535;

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
        if (n > span) return nullptr;
        if (!w.buf) w.buf.reset(new unsigned char[span]);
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
};

// Walks an extra field.  The first zip64 field's values replace the
// record's saturated ones in their fixed order.  The walk ends at the first
// field that runs past the end: what follows cannot be told apart.
extra_walk walk_extra(const unsigned char* extra, std::size_t len, entry_place* e) {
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
        if (id == zip64_extra && w.zip64++ == 0 && e) {
            const unsigned char* v = extra + pos + 4;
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

// The end record: the last signature whose comment reaches exactly the end
// of the file, failing that the last one whose comment ends inside it; -1
// when there is none.
std::int64_t end_record(const unsigned char* tail, std::uint64_t lo, std::uint64_t size) {
    std::int64_t fits = -1;
    for (std::uint64_t p = size - end_fixed + 1; p-- > lo;) {
        const unsigned char* e = tail + (p - lo);
        if (get_le32(e) != sig_end) continue;
        const std::uint64_t ends = p + end_fixed + get_le16(e + 20);
        if (ends == size) return static_cast<std::int64_t>(p);
        if (ends < size && fits < 0) fits = static_cast<std::int64_t>(p);
    }
    return fits;
}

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

// Finds the end records and checks that they hold together and that the
// central directory ends where they begin.
ends find_end(reader& r, window& w, directory* d) {
    const std::uint64_t size = r.size();
    if (size < end_fixed) return ends::none;
    const std::uint64_t lo = size > end_fixed + max_comment ? size - end_fixed - max_comment : 0;
    const unsigned char* tail = r.at(w, lo, static_cast<std::size_t>(size - lo));
    if (!tail) return ends::none;
    const std::int64_t found = end_record(tail, lo, size);
    if (found < 0) return ends::none;
    const auto p = static_cast<std::uint64_t>(found);
    const unsigned char* e = tail + (p - lo);
    d->entries = get_le16(e + 10);
    d->size = get_le32(e + 12);
    d->offset = get_le32(e + 16);
    d->end = p;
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
            if (get_le64(rec + 4) != at_loc - at - 12 || get_le32(rec + 16) != 0 ||
                get_le32(rec + 20) != 0 || get_le64(rec + 24) != entries ||
                !agrees(d->entries, entries, 0xFFFF) || !agrees(d->size, cd_size, saturated) ||
                !agrees(d->offset, cd_offset, saturated))
                return ends::damaged;
            d->entries = entries;
            d->size = cd_size;
            d->offset = cd_offset;
            d->end = at;
        }
    }
    // Nothing between the central directory and the end records.
    if (d->offset > d->end || d->size != d->end - d->offset) return ends::damaged;
    return ends::whole;
}

enum class walk { whole, damaged };

// The local header of an entry against its central record: the same method
// and name, and without a data descriptor the same CRC and sizes (zip64
// ones from the local zip64 field).  A local header that leaves its CRC and
// sizes to a data descriptor may hold zeros or some of them: Info-ZIP's zip
// writing to a pipe, and libarchive's store mode, fill in part.
bool local_agrees(const unsigned char* l, const unsigned char* f, const entry_place& e,
                  const entry_place& local) {
    if (get_le16(l + 8) != get_le16(f + 10)) return false;
    if ((get_le16(l + 6) | get_le16(f + 8)) & data_descriptor) return true;
    return get_le32(l + 14) == get_le32(f + 16) && local.usize == e.usize && local.csize == e.csize;
}

walk walk_directory(reader& r, const directory& d, int* needs, std::vector<entry>* out) {
    // The directory is read through in large pieces; local headers lie
    // apart, each with its entry's data after it, so they are read in
    // smaller ones: 16 KiB holds the next few headers of a bag of mail
    // packets, packed to some kilobytes each, and costs a bag of large
    // files little more than one header's read.
    window cw(span), lw(16384);
    if (d.entries > d.size / central_fixed) return walk::damaged;
    const std::uint64_t cd_end = d.offset + d.size;
    bool first_seen = false;
    std::uint64_t off = d.offset;
    for (std::uint64_t i = 0; i < d.entries; ++i) {
        if (cd_end - off < central_fixed) return walk::damaged;
        const unsigned char* f = r.at(cw, off, central_fixed);
        if (!f || get_le32(f) != sig_central) return walk::damaged;
        const std::size_t n = get_le16(f + 28), x = get_le16(f + 30), c = get_le16(f + 32);
        if (cd_end - off < central_fixed + n + x + c) return walk::damaged;
        f = r.at(cw, off, central_fixed + n + x);
        if (!f) return walk::damaged;
        entry_place e{get_le32(f + 24), get_le32(f + 20), get_le32(f + 42)};
        const extra_walk cx = walk_extra(f + central_fixed + n, x, &e);
        if (unresolved(e, cx)) return walk::damaged;
        *needs = std::max({*needs, header_needs(f[6], get_le16(f + 8), get_le16(f + 10)),
                           cx.zip64 ? needs_zip64 : 0});

        const unsigned char* l = r.at(lw, e.offset, local_fixed);
        if (!l || get_le32(l) != sig_local) return walk::damaged;
        const std::size_t ln = get_le16(l + 26), lx = get_le16(l + 28);
        l = r.at(lw, e.offset, local_fixed + ln + lx);
        if (!l || ln != n || std::memcmp(l + local_fixed, f + central_fixed, n) != 0)
            return walk::damaged;
        const std::uint64_t data = e.offset + local_fixed + ln + lx;
        if (data > d.offset || e.csize > d.offset - data) return walk::damaged;
        entry_place local{get_le32(l + 22), get_le32(l + 18), 0};
        const extra_walk lxw = walk_extra(l + local_fixed + ln, lx, &local);
        if (lxw.zip64 > 1 || !local_agrees(l, f, e, local)) return walk::damaged;
        *needs = std::max({*needs, header_needs(l[4], get_le16(l + 6), get_le16(l + 8)),
                           lxw.zip64 ? needs_zip64 : 0});
        if (e.offset == 0) first_seen = true;
        if (out) {
            out->push_back({std::string(reinterpret_cast<const char*>(f + central_fixed), n),
                            static_cast<int>(get_le16(f + 10)), get_le16(f + 8), get_le32(f + 16),
                            e.usize, e.csize, e.offset, data, get_le16(f + 4), get_le32(f + 38),
                            get_le16(f + 12), get_le16(f + 14), cx.malformed || lxw.malformed});
        }
        off += central_fixed + n + x + c;
    }
    return first_seen ? walk::whole : walk::damaged;
}

verdict parse(source& src, const unsigned char* head, std::size_t head_len, std::uint64_t size,
              int first, std::vector<entry>* out) {
    reader r(src, head, head_len, size);
    window ew(0);
    directory d;
    int needs = first;
    bool ok = find_end(r, ew, &d) == ends::whole;
    if (ok) {
        if (d.zip64) needs = std::max(needs, needs_zip64);
        if (out) out->clear();
        ok = walk_directory(r, d, &needs, out) == walk::whole;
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

// The judgement, and the entries when `out` is given.
verdict examine(source& src, std::size_t head, std::vector<entry>* out) {
    std::unique_ptr<unsigned char[]> buf(new unsigned char[head]);
    const long got = src.read_at(0, buf.get(), head);
    if (got < 0) return {};
    if (got < 5 || get_le32(buf.get()) != sig_local) return {kind::not_zip, -1, -1};
    const int first = buf[4];
    const auto len = static_cast<std::size_t>(got);
    long long size = len;
    if (len == head && (size = src.size()) < 0) return {kind::unreadable, first, -1};
    verdict v = parse(src, buf.get(), len, static_cast<std::uint64_t>(size), first, out);
    if (v.what == kind::damaged && len < head) {
        // A short first read is the end of the file; make sure before
        // calling the bag damaged.
        const long long real = src.size();
        if (real < 0) return {kind::unreadable, first, -1};
        if (real != size)
            v = parse(src, buf.get(), len, static_cast<std::uint64_t>(real), first, out);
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
