// A model of what a mail bag needs as a whole, written plainly over the
// bag's bytes in memory, for the tests and the header-check fuzz target to
// hold the program's reader against.  The rules:
//   the highest of every local and central header's version-needed byte,
//   what each header's method needs (0 to 6 nothing; 8: 20, 9: 21, 10: 25,
//   12: 46, 14 and 98: 63, any other 20), 20 for a data descriptor (flag bit
//   3), 45 for zip64 (an extra field 0x0001 or the zip64 end records);
//   a file beginning "PK\3\4" (or a spanning marker "PK\7\8" or "PK00"
//   and then "PK\3\4") is damaged when its end record (the last
//   signature), zip64 end records (counted only behind a locator that
//   holds together), central directory (ending where the end records
//   begin, holding as many records as both counts say, on disk 0) or the
//   local headers
//   it names (same name, method and flags; without a data
//   descriptor the same CRC and sizes, with one a descriptor giving them;
//   no two entries sharing a byte) do not hang together, when another end
//   record gives another central directory, or when a Unicode Path field
//   names another name (see model_needs).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/le.h"

namespace kvmodel {

constexpr int not_zip = -3;
constexpr int damaged = -4;

using kvtest::get_le;

// Whether [at, at + n) lies in s.
inline bool inside(const std::string& s, std::uint64_t at, std::uint64_t n) {
    return at <= s.size() && n <= s.size() - at;
}

inline int method_need(std::uint64_t m) {
    if (m <= 6) return 0;
    switch (m) {
    case 9: return 21;
    case 10: return 25;
    case 12: return 46;
    case 14:
    case 98: return 63;
    default: return 20;
    }
}

// The extra field s[at, at + len), walked up to a field that runs past its
// end: how many zip64 fields (0x0001) it holds; the first one's values
// replace the saturated ones of vals (usize, csize, offset) in that order,
// and `missing` tells whether it lacked one of them.  `renamed` tells
// whether a Unicode Path field (0x7075, version 1) names another name than
// `name`.
inline int zip64_fields(const std::string& s, std::uint64_t at, std::uint64_t len,
                        std::uint64_t* vals = nullptr, bool* missing = nullptr,
                        const std::string* name = nullptr, bool* renamed = nullptr) {
    int found = 0;
    for (std::uint64_t p = at; p + 4 <= at + len;) {
        const std::uint64_t id = get_le(s, p, 2), n = get_le(s, p + 2, 2);
        if (p + 4 + n > at + len) break;
        if (id == 1 && ++found == 1) {
            std::uint64_t q = p + 4;
            for (int k = 0; vals && k < 3; ++k)
                if (vals[k] == 0xFFFFFFFF) {
                    if (q + 8 > p + 4 + n) {
                        if (missing) *missing = true;
                        break;
                    }
                    vals[k] = get_le(s, q, 8);
                    q += 8;
                }
        } else if (id == 0x7075 && n >= 5 && s[p + 4] == 1 && name && renamed &&
                   s.compare(p + 9, n - 5, *name) != 0) {
            *renamed = true;
        }
        p += 4 + n;
    }
    return found;
}

// The central directory an end record at e gives: its entries (the count
// on this disk and in all, the same), size and start, and where the end
// records begin, which is where it must end; false when they do not hold
// together.  zip64 tells whether zip64 end records were read.
struct model_dir {
    std::uint64_t count = 0, size = 0, start = 0, end = 0;
    bool zip64 = false;
};

inline bool model_end(const std::string& s, std::uint64_t e, model_dir& d) {
    const std::uint64_t here = get_le(s, e + 8, 2), disk = get_le(s, e + 4, 2),
                        cd_disk = get_le(s, e + 6, 2);
    d.count = get_le(s, e + 10, 2);
    d.size = get_le(s, e + 12, 4);
    d.start = get_le(s, e + 16, 4);
    d.end = e;
    d.zip64 = false;
    if (here != d.count) return false;
    // A locator only when it holds together; otherwise those bytes are
    // another entry's.
    if (e >= 20 && s.compare(e - 20, 4, "PK\6\7") == 0 && get_le(s, e - 16, 4) == 0 &&
        get_le(s, e - 4, 4) == 1) {
        const std::uint64_t rec = get_le(s, e - 12, 8), loc = e - 20;
        if (rec <= loc && loc - rec >= 56 && s.compare(rec, 4, "PK\6\6") == 0) {
            d.zip64 = true;
            const std::uint64_t n64 = get_le(s, rec + 32, 8), size64 = get_le(s, rec + 40, 8),
                                start64 = get_le(s, rec + 48, 8);
            if (rec + 12 + get_le(s, rec + 4, 8) != loc) return false;
            if ((disk != 0 && disk != 0xFFFF) || (cd_disk != 0 && cd_disk != 0xFFFF)) return false;
            if (get_le(s, rec + 16, 4) != 0 || get_le(s, rec + 20, 4) != 0 ||
                get_le(s, rec + 24, 8) != n64)
                return false;
            if (d.count != 0xFFFF && d.count != n64) return false;
            if (d.size != 0xFFFFFFFF && d.size != size64) return false;
            if (d.start != 0xFFFFFFFF && d.start != start64) return false;
            d.count = n64, d.size = size64, d.start = start64;
            d.end = rec;
            return d.start <= d.end && d.size == d.end - d.start;
        }
    }
    return disk == 0 && cd_disk == 0 && d.start <= d.end && d.size == d.end - d.start;
}

inline int model_needs(const std::string& s) {
    // A spanning marker before the first local header is stepped over.
    std::uint64_t lead = 0;
    if (s.size() >= 9 && (s.compare(0, 4, "PK\7\x08") == 0 || s.compare(0, 4, "PK00") == 0) &&
        s.compare(4, 4, "PK\3\4") == 0)
        lead = 4;
    else if (s.size() < 5 || s.compare(0, 4, "PK\3\4") != 0)
        return not_zip;
    int need = static_cast<unsigned char>(s[lead + 4]);
    // The end record: the last signature in the final 65,557 bytes, whose
    // comment must end inside the file.
    std::int64_t e = -1;
    const auto low = static_cast<std::int64_t>(s.size()) - 65557;
    for (std::int64_t p = static_cast<std::int64_t>(s.size()) - 22; p >= 0 && p >= low; --p)
        if (s.compare(p, 4, "PK\5\6") == 0) {
            e = p;
            break;
        }
    if (e < 0 || e + 22 + get_le(s, e + 20, 2) > s.size()) return damaged;
    model_dir d;
    if (!model_end(s, e, d)) return damaged;
    if (d.zip64) need = std::max(need, 45);
    // No other end record there that makes sense gives another directory.
    for (std::int64_t q = e - 1; q >= 0 && q >= low; --q) {
        if (s.compare(q, 4, "PK\5\6") != 0 || q + 22 + get_le(s, q + 20, 2) > s.size()) continue;
        model_dir o;
        if (model_end(s, q, o) && o.count > 0 && inside(s, o.start, 4) &&
            s.compare(o.start, 4, "PK\1\2") == 0 && (o.start != d.start || o.size != d.size))
            return damaged;
    }
    const std::uint64_t start = d.start, size = d.size;
    bool first = false;
    std::uint64_t found = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (std::uint64_t c = start; c < start + size; ++found) {
        if (c + 46 > start + size || s.compare(c, 4, "PK\1\2") != 0) return damaged;
        const std::uint64_t n = get_le(s, c + 28, 2), x = get_le(s, c + 30, 2),
                            k = get_le(s, c + 32, 2);
        if (c + 46 + n + x + k > start + size) return damaged;
        const std::string name = s.substr(c + 46, n);
        std::uint64_t v[3] = {get_le(s, c + 24, 4), get_le(s, c + 20, 4), get_le(s, c + 42, 4)};
        bool missing = false, renamed = false;
        const int z = zip64_fields(s, c + 46 + n, x, v, &missing, &name, &renamed);
        if (z) need = std::max(need, 45);
        // A saturated size or offset that no zip64 field gives.
        if (missing || (!z && (v[0] == 0xFFFFFFFF || v[1] == 0xFFFFFFFF || v[2] == 0xFFFFFFFF)))
            return damaged;
        if (renamed || get_le(s, c + 34, 2) != 0) return damaged;
        const std::uint64_t flags = get_le(s, c + 8, 2), crc = get_le(s, c + 16, 4);
        need = std::max({need, static_cast<int>(static_cast<unsigned char>(s[c + 6])),
                         method_need(get_le(s, c + 10, 2)), flags & 8 ? 20 : 0});
        const std::uint64_t l = v[2];
        if (!inside(s, l, 30) || s.compare(l, 4, "PK\3\4") != 0) return damaged;
        const std::uint64_t ln = get_le(s, l + 26, 2), lx = get_le(s, l + 28, 2);
        if (!inside(s, l, 30 + ln + lx) || ln != n || s.compare(l + 30, n, name) != 0)
            return damaged;
        const std::uint64_t data = l + 30 + ln + lx;
        if (data > start || v[1] > start - data) return damaged;
        std::uint64_t lv[3] = {get_le(s, l + 22, 4), get_le(s, l + 18, 4), 0};
        const int lz = zip64_fields(s, l + 30 + ln, lx, lv, nullptr, &name, &renamed);
        if (lz > 1 || renamed) return damaged;
        if (lz) need = std::max(need, 45);
        const std::uint64_t lflags = get_le(s, l + 6, 2);
        // Both headers name one method and the same flags (deflate's
        // options aside); without a data descriptor they give
        // one CRC and the same sizes, with one the descriptor gives them.
        if (get_le(s, l + 8, 2) != get_le(s, c + 10, 2)) return damaged;
        if ((flags ^ lflags) & (get_le(s, c + 10, 2) == 8 ? ~6ull : ~0ull)) return damaged;
        std::uint64_t to = data + v[1];
        if (!(lflags & 8)) {
            if (get_le(s, l + 14, 4) != crc || lv[0] != v[0] || lv[1] != v[1]) return damaged;
        } else {
            const std::uint64_t w = lz ? 8 : 4, body = 4 + 2 * w;
            std::uint64_t len = 0;
            for (const std::uint64_t sig : {4, 0}) {
                if (!inside(s, to, sig + body)) continue;
                if (sig && s.compare(to, 4, "PK\7\x08") != 0) continue;
                const std::uint64_t q = to + sig;
                if (get_le(s, q, 4) == crc && get_le(s, q + 4, w) == v[1] &&
                    get_le(s, q + 4 + w, w) == v[0]) {
                    len = sig + body;
                    break;
                }
            }
            if (len == 0 || to + len > start) return damaged;
            to += len;
        }
        spans.emplace_back(l, to);
        need = std::max({need, static_cast<int>(static_cast<unsigned char>(s[l + 4])),
                         method_need(get_le(s, l + 8, 2)), lflags & 8 ? 20 : 0});
        if (l == lead) first = true;
        c += 46 + n + x + k;
    }
    if (found != d.count) return damaged;
    // No two entries share a byte.
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].first < spans[i - 1].second) return damaged;
    return first ? need : damaged;
}

}  // namespace kvmodel
