// A model of what a mail bag needs as a whole, written plainly over the
// bag's bytes in memory, for the tests and the header-check fuzz target to
// hold the program's reader against.  The rules:
//   the highest of every local and central header's version-needed byte,
//   what each header's method needs (0 to 6 nothing; 8: 20, 9: 21, 10: 25,
//   12: 46, 14 and 98: 63, any other 20), 20 for a data descriptor (flag bit
//   3), 45 for zip64 (an extra field 0x0001 or the zip64 end records);
//   a file beginning "PK\3\4" is damaged when its end record, zip64 end
//   records (counted only behind a locator that holds together), central
//   directory (ending where the end records begin) or the local headers it
//   names (same name and method, and without a data descriptor the same
//   CRC and sizes) do not hang together (see model_needs).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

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
// and `missing` tells whether it lacked one of them.
inline int zip64_fields(const std::string& s, std::uint64_t at, std::uint64_t len,
                        std::uint64_t* vals = nullptr, bool* missing = nullptr) {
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
        }
        p += 4 + n;
    }
    return found;
}

inline int model_needs(const std::string& s) {
    if (s.size() < 5 || s.compare(0, 4, "PK\3\4") != 0) return not_zip;
    int need = static_cast<unsigned char>(s[4]);
    // The end record: in the final 65,557 bytes, the last one whose comment
    // ends exactly at the end of the file, or else the last one whose
    // comment fits in the file.
    std::int64_t e = -1, fits = -1;
    for (std::int64_t p = static_cast<std::int64_t>(s.size()) - 22;
         p >= 0 && p >= static_cast<std::int64_t>(s.size()) - 65557; --p) {
        if (s.compare(p, 4, "PK\5\6") != 0) continue;
        if (p + 22 + get_le(s, p + 20, 2) == s.size()) {
            e = p;
            break;
        }
        if (fits < 0 && p + 22 + get_le(s, p + 20, 2) < s.size()) fits = p;
    }
    if (e < 0) e = fits;
    if (e < 0) return damaged;
    std::uint64_t count = get_le(s, e + 10, 2), size = get_le(s, e + 12, 4),
                  start = get_le(s, e + 16, 4);
    std::uint64_t end = e;
    // A locator only when it holds together; otherwise those bytes are
    // another entry's.
    if (e >= 20 && s.compare(e - 20, 4, "PK\6\7") == 0 && get_le(s, e - 16, 4) == 0 &&
        get_le(s, e - 4, 4) == 1) {
        const std::uint64_t rec = get_le(s, e - 12, 8), loc = e - 20;
        if (rec <= loc && loc - rec >= 56 && s.compare(rec, 4, "PK\6\6") == 0) {
            need = std::max(need, 45);
            const std::uint64_t n64 = get_le(s, rec + 32, 8), size64 = get_le(s, rec + 40, 8),
                                start64 = get_le(s, rec + 48, 8);
            if (rec + 12 + get_le(s, rec + 4, 8) != loc) return damaged;
            if (get_le(s, rec + 16, 4) != 0 || get_le(s, rec + 20, 4) != 0 ||
                get_le(s, rec + 24, 8) != n64)
                return damaged;
            if (count != 0xFFFF && count != n64) return damaged;
            if (size != 0xFFFFFFFF && size != size64) return damaged;
            if (start != 0xFFFFFFFF && start != start64) return damaged;
            count = n64, size = size64, start = start64;
            end = rec;
        }
    }
    if (start > end || size != end - start || count > size / 46) return damaged;
    bool first = false;
    std::uint64_t c = start;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (c + 46 > start + size || s.compare(c, 4, "PK\1\2") != 0) return damaged;
        const std::uint64_t n = get_le(s, c + 28, 2), x = get_le(s, c + 30, 2),
                            k = get_le(s, c + 32, 2);
        if (c + 46 + n + x + k > start + size) return damaged;
        std::uint64_t v[3] = {get_le(s, c + 24, 4), get_le(s, c + 20, 4), get_le(s, c + 42, 4)};
        bool missing = false;
        const int z = zip64_fields(s, c + 46 + n, x, v, &missing);
        if (z) need = std::max(need, 45);
        // A saturated size or offset that no zip64 field gives.
        if (missing || (!z && (v[0] == 0xFFFFFFFF || v[1] == 0xFFFFFFFF || v[2] == 0xFFFFFFFF)))
            return damaged;
        const std::uint64_t flags = get_le(s, c + 8, 2);
        need = std::max({need, static_cast<int>(static_cast<unsigned char>(s[c + 6])),
                         method_need(get_le(s, c + 10, 2)), flags & 8 ? 20 : 0});
        const std::uint64_t l = v[2];
        if (!inside(s, l, 30) || s.compare(l, 4, "PK\3\4") != 0) return damaged;
        const std::uint64_t ln = get_le(s, l + 26, 2), lx = get_le(s, l + 28, 2);
        if (!inside(s, l, 30 + ln + lx) || ln != n || s.compare(l + 30, n, s, c + 46, n) != 0)
            return damaged;
        if (l + 30 + ln + lx > start || v[1] > start - (l + 30 + ln + lx)) return damaged;
        std::uint64_t lv[3] = {get_le(s, l + 22, 4), get_le(s, l + 18, 4), 0};
        const int lz = zip64_fields(s, l + 30 + ln, lx, lv);
        if (lz > 1) return damaged;
        if (lz) need = std::max(need, 45);
        const std::uint64_t lflags = get_le(s, l + 6, 2);
        // Both headers name one method; without a data descriptor they
        // give one CRC and the same sizes.
        if (get_le(s, l + 8, 2) != get_le(s, c + 10, 2)) return damaged;
        if (!((flags | lflags) & 8) &&
            (get_le(s, l + 14, 4) != get_le(s, c + 16, 4) || lv[0] != v[0] || lv[1] != v[1]))
            return damaged;
        need = std::max({need, static_cast<int>(static_cast<unsigned char>(s[l + 4])),
                         method_need(get_le(s, l + 8, 2)), lflags & 8 ? 20 : 0});
        if (l == 0) first = true;
        c += 46 + n + x + k;
    }
    return first ? need : damaged;
}

}  // namespace kvmodel
