// A model of what a mail bag needs as a whole, written plainly over the
// bag's bytes in memory, for the tests and the header-check fuzz target to
// hold the program's reader against.  The rules:
//   the highest of every local and central header's version-needed byte,
//   what each header's method needs (0 to 6 nothing; 8: 20, 9: 21, 10: 25,
//   12: 46, 14 and 98: 63, any other 20), 20 for a data descriptor (flag bit
//   3), 45 for zip64 (an extra field 0x0001 or the zip64 end records);
//   a file beginning "PK\3\4" is damaged when its end record, zip64 end
//   records, central directory or the local headers it names do not hang
//   together (see model_needs).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace kvmodel {

constexpr int not_zip = -3;
constexpr int damaged = -4;

inline std::uint64_t le(const std::string& s, std::uint64_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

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
    case 14: case 98: return 63;
    default: return 20;
    }
}

// Zip64 extra field in s[at, at + len): found, and the saturated values
// replaced in the order usize, csize, offset.
inline bool zip64_field(const std::string& s, std::uint64_t at, std::uint64_t len,
                        std::uint64_t* vals = nullptr) {
    bool found = false;
    for (std::uint64_t p = at; p + 4 <= at + len;) {
        const std::uint64_t id = le(s, p, 2), n = le(s, p + 2, 2);
        if (p + 4 + n > at + len) break;
        if (id == 1) {
            found = true;
            std::uint64_t q = p + 4;
            for (int k = 0; vals && k < 3; ++k)
                if (vals[k] == 0xFFFFFFFF) {
                    if (q + 8 > p + 4 + n) break;
                    vals[k] = le(s, q, 8);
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
    // The end record: the last one in the final 65,557 bytes whose comment
    // fits in the file.
    std::int64_t e = -1;
    for (std::int64_t p = static_cast<std::int64_t>(s.size()) - 22;
         p >= 0 && p >= static_cast<std::int64_t>(s.size()) - 65557; --p)
        if (s.compare(p, 4, "PK\5\6") == 0 && p + 22 + le(s, p + 20, 2) <= s.size()) {
            e = p;
            break;
        }
    if (e < 0) return damaged;
    std::uint64_t count = le(s, e + 10, 2), size = le(s, e + 12, 4), start = le(s, e + 16, 4);
    std::uint64_t end = e;
    if (e >= 20 && s.compare(e - 20, 4, "PK\6\7") == 0) {
        need = std::max(need, 45);
        const std::uint64_t rec = le(s, e - 12, 8);
        if (rec + 56 > static_cast<std::uint64_t>(e - 20) || rec + 56 < rec) return damaged;
        if (s.compare(rec, 4, "PK\6\6") != 0) return damaged;
        count = le(s, rec + 32, 8), size = le(s, rec + 40, 8), start = le(s, rec + 48, 8);
        end = rec;
    }
    if (start > end || size > end - start || count > size / 46) return damaged;
    bool first = false;
    std::uint64_t c = start;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (c + 46 > start + size || s.compare(c, 4, "PK\1\2") != 0) return damaged;
        const std::uint64_t n = le(s, c + 28, 2), x = le(s, c + 30, 2), k = le(s, c + 32, 2);
        if (c + 46 + n + x + k > start + size) return damaged;
        std::uint64_t v[3] = {le(s, c + 24, 4), le(s, c + 20, 4), le(s, c + 42, 4)};
        if (zip64_field(s, c + 46 + n, x, v)) need = std::max(need, 45);
        const std::uint64_t flags = le(s, c + 8, 2);
        need = std::max({need, static_cast<int>(static_cast<unsigned char>(s[c + 6])),
                         method_need(le(s, c + 10, 2)), flags & 8 ? 20 : 0});
        const std::uint64_t l = v[2];
        if (!inside(s, l, 30) || s.compare(l, 4, "PK\3\4") != 0) return damaged;
        const std::uint64_t ln = le(s, l + 26, 2), lx = le(s, l + 28, 2);
        if (!inside(s, l, 30 + ln + lx) || ln != n || s.compare(l + 30, n, s, c + 46, n) != 0)
            return damaged;
        if (l + 30 + ln + lx > start || v[1] > start - (l + 30 + ln + lx)) return damaged;
        if (zip64_field(s, l + 30 + ln, lx)) need = std::max(need, 45);
        const std::uint64_t lflags = le(s, l + 6, 2);
        need = std::max({need, static_cast<int>(static_cast<unsigned char>(s[l + 4])),
                         method_need(le(s, l + 8, 2)), lflags & 8 ? 20 : 0});
        if (l == 0) first = true;
        c += 46 + n + x + k;
    }
    return first ? need : damaged;
}

}  // namespace kvmodel
