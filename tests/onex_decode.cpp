/*
 * Expands whole Shrink and Implode entries held in memory, both through one bit reader whose
 * position moves on with each read. Shrink data grows a table of strings linked by parent codes,
 * while Implode data first gives its prefix-code trees and then literals and matches copied from
 * the output so far. The wanted size, not the end of the packed data, stops the decoding. The
 * first thing that does not fit ends it with nullopt, and partial output is never returned.
 */
#include "onex_decode.h"

#include <algorithm>
#include <array>
#include <vector>

namespace onex_test {
namespace {

// Bits least-significant first.
class bits {
public:
    // Keeps a reference, so the string must outlive the reader.
    explicit bits(const std::string& s) : s_(s) {}
    // n bits (up to 16) into v; false when the data ends first.
    bool get(int n, unsigned& v) {
        v = 0;
        for (int i = 0; i < n; ++i) {
            if (at_ >= s_.size() * 8) return false;
            // The first bit read becomes the lowest of v: from the byte 0x05, get(1) gives 1 and a
            // following get(2) gives 2.
            const unsigned bit = (static_cast<unsigned char>(s_[at_ / 8]) >> (at_ % 8)) & 1;
            v |= bit << i;
            ++at_;
        }
        return true;
    }
    bool byte(unsigned& v) { return get(8, v); }

private:
    const std::string& s_;
    std::size_t at_ = 0;
};

// ------------------------------------------------------------ unshrink

std::optional<std::string> unshrink_all(const std::string& packed, std::uint64_t size) {
    // 13 bits are the widest code, so a code read from the data can't index past these tables.
    constexpr int n = 8192;
    // -1 marks the end of a chain; the 256 single bytes keep it for good.
    std::vector<int> parent(n, -1);
    std::vector<unsigned char> last(n, 0);
    std::vector<bool> have(n, false);
    for (int c = 0; c < 256; ++c) {
        have[c] = true;
        last[c] = static_cast<unsigned char>(c);
    }
    bits in(packed);
    int width = 9;
    int old = -1;
    int hint = 257;  // every code below it is taken
    std::string out;
    std::string piece;
    while (out.size() < size) {
        unsigned code;
        if (!in.get(width, code)) return std::nullopt;
        // 256 is no string but a command, its number following at the current width: 1 widens the
        // codes by a bit, 2 clears part of the table.
        if (code == 256) {
            unsigned what;
            if (!in.get(width, what)) return std::nullopt;
            if (what == 1) {
                if (width == 13) return std::nullopt;
                ++width;
            } else if (what == 2) {
                // Frees the codes that no other code builds on. All parents are marked before
                // anything is freed, so if 258 extends 257 and nothing extends 258, only 258 goes
                // in this clearing.
                std::vector<bool> prefix(n, false);
                for (int c = 257; c < n; ++c)
                    if (have[c]) prefix[parent[c]] = true;
                for (int c = 257; c < n; ++c)
                    if (have[c] && !prefix[c]) have[c] = false;
                // Freed codes are handed out again from the lowest.
                hint = 257;
            } else {
                return std::nullopt;
            }
            continue;
        }
        // Tested before this round's entry is added, so a code naming that very entry is refused
        // too.
        if (!have[code]) return std::nullopt;
        piece.clear();
        for (int c = static_cast<int>(code); c >= 0; c = parent[c]) {
            piece.push_back(static_cast<char>(last[c]));
            // A clearing can free the code in old, and the next entry may then reuse that number
            // with itself as parent. Such a chain has no end; this bound stops it.
            if (piece.size() > static_cast<std::size_t>(n)) return std::nullopt;
        }
        std::reverse(piece.begin(), piece.end());
        // The new entry is the previous string plus the first byte of this one: after the codes
        // for A and B, 257 stands for "AB". The first code has no predecessor and adds nothing.
        // With the table full, entries stop until a clearing.
        if (old >= 0) {
            while (hint < n && have[hint]) ++hint;
            if (hint < n) {
                parent[hint] = old;
                last[hint] = static_cast<unsigned char>(piece[0]);
                have[hint] = true;
            }
        }
        if (out.size() + piece.size() > size) return std::nullopt;
        out += piece;
        old = static_cast<int>(code);
    }
    return out;
}

// ------------------------------------------------------------- explode

// A prefix code read from its run-length-coded bit lengths, as a binary
// tree walked one bit at a time, most significant bit first.
class code_tree {
public:
    // The first byte is the number of runs less one. In each run byte the high half is the repeat
    // count less one and the low half the bit length less one: 0x35 means four symbols of 6 bits.
    bool read(bits& in, int count) {
        std::vector<int> len;
        unsigned runs;
        if (!in.byte(runs)) return false;
        for (unsigned r = 0; r <= runs; ++r) {
            unsigned b;
            if (!in.byte(b)) return false;
            for (unsigned k = 0; k <= (b >> 4); ++k) len.push_back(static_cast<int>(b & 15) + 1);
        }
        if (static_cast<int>(len.size()) != count) return false;
        // Codes handed out from the longest, from a 16-bit running value.
        std::vector<int> order(count);
        for (int i = 0; i < count; ++i) order[i] = i;
        // Equal lengths are ordered by symbol, and the loop below goes backwards, so the longest
        // code with the highest symbol comes first.
        std::sort(order.begin(), order.end(),
                  [&](int a, int b) { return len[a] != len[b] ? len[a] < len[b] : a < b; });
        nodes_.assign(1, node{{-1, -1}, -1});
        unsigned value = 0, step = 0;
        int before = 0;
        for (int i = count - 1; i >= 0; --i) {
            const int s = order[i];
            // The step added is that of the code before, so the first code is all zeros. Lengths
            // 1, 2, 2 give symbol 2 the code 00, symbol 1 the code 01 and symbol 0 the code 1.
            value += step;
            if (value > 0xFFFF) return false;  // lengths that no prefix code has
            if (len[s] != before) {
                before = len[s];
                step = 1u << (16 - before);
            }
            if (!add(value >> (16 - len[s]), len[s], s)) return false;
        }
        return true;
    }

    // Needs a successful read() first. Fails when the data ends or the bits lead to no symbol, and
    // then leaves sym alone.
    bool decode(bits& in, int& sym) const {
        int at = 0;
        for (int depth = 0; depth < 16; ++depth) {
            unsigned b;
            if (!in.get(1, b)) return false;
            at = nodes_[at].child[b];
            if (at < 0) return false;
            if (nodes_[at].sym >= 0) {
                sym = nodes_[at].sym;
                return true;
            }
        }
        return false;
    }

private:
    struct node {
        int child[2];
        int sym;
    };

    // Keeps the code prefix-free: a new code may neither run through a finished symbol nor end on
    // a node already in use.
    bool add(unsigned code, int len, int sym) {
        int at = 0;
        for (int i = len - 1; i >= 0; --i) {
            if (nodes_[at].sym >= 0) return false;
            const unsigned b = (code >> i) & 1;
            if (nodes_[at].child[b] < 0) {
                nodes_[at].child[b] = static_cast<int>(nodes_.size());
                nodes_.push_back({{-1, -1}, -1});
            }
            at = nodes_[at].child[b];
        }
        if (nodes_[at].sym >= 0 || nodes_[at].child[0] >= 0 || nodes_[at].child[1] >= 0)
            return false;
        nodes_[at].sym = sym;
        return true;
    }

    // Node 0 is the root. Children are indexes, which stay valid when the vector grows.
    std::vector<node> nodes_;
};

std::optional<std::string> explode_all(const std::string& packed, std::uint16_t flags,
                                       std::uint64_t size) {
    // The wide form has 7 raw distance bits and reaches back 64 * 128 = 8192 bytes, the other has
    // 6 and reaches 4096. With a literal tree the shortest match is 3 bytes instead of 2.
    const bool wide = flags & 2;
    const bool literals = flags & 4;
    const int low = wide ? 7 : 6;
    const unsigned minimum = literals ? 3 : 2;
    bits in(packed);
    code_tree lit, len, dist;
    // The trees follow one another in the data, so they must be read in this order.
    if (literals && !lit.read(in, 256)) return std::nullopt;
    if (!len.read(in, 64) || !dist.read(in, 64)) return std::nullopt;
    std::string out;
    while (out.size() < size) {
        unsigned flag;
        if (!in.get(1, flag)) return std::nullopt;
        if (flag) {
            unsigned b;
            int s;
            if (literals) {
                if (!lit.decode(in, s)) return std::nullopt;
                b = static_cast<unsigned>(s);
            } else if (!in.byte(b)) {
                return std::nullopt;
            }
            out.push_back(static_cast<char>(b));
            continue;
        }
        unsigned lo, extra = 0;
        int hi, l;
        // The reads happen left to right, as the fields lie in the data: low distance bits,
        // distance symbol, length symbol.
        if (!in.get(low, lo) || !dist.decode(in, hi) || !len.decode(in, l)) return std::nullopt;
        // The top length symbol brings one more byte, for at most 63 + 3 + 255 = 321 bytes.
        if (l == 63 && !in.byte(extra)) return std::nullopt;
        // With 6 low bits, hi 2 and lo 5 give (128 | 5) + 1 = 134; the 1 makes the smallest
        // distance the byte just written.
        const std::size_t d = (static_cast<std::size_t>(hi) << low | lo) + 1;
        const std::size_t n = static_cast<std::size_t>(l) + minimum + extra;
        if (d > out.size() || out.size() + n > size) return std::nullopt;
        // Goes byte by byte because a match may overlap its own output: distance 1 and length 5
        // repeat the last byte five times.
        for (std::size_t i = 0; i < n; ++i) out.push_back(out[out.size() - d]);
    }
    return out;
}

}  // namespace

std::optional<std::string> unshrink(const std::string& packed, std::uint64_t size) {
    return unshrink_all(packed, size);
}

std::optional<std::string> explode(const std::string& packed, std::uint16_t flags,
                                   std::uint64_t size) {
    return explode_all(packed, flags, size);
}

}  // namespace onex_test
