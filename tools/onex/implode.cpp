// Implode (method 6): matches over a 4 or 8 KB window, coded with two or
// three prefix-code trees stored ahead of the data.
//
// The trees cover the whole data, so the tokens are counted before any is
// written (the trees come from the counts).  Data of up to a megabyte is
// parsed once, its tokens kept for writing; larger data is parsed once
// with its tokens spooled to a scratch store, or without one parsed twice
// in the same way.  Memory stays flat: the parser holds the window and a
// bounded read-ahead, and nothing holds the whole of the data.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "onex/onex_core.h"

namespace onex {
namespace detail {
namespace {

constexpr unsigned max_extra = 318;          // longest match beyond the minimum
constexpr unsigned longest = 2 + max_extra;  // the longest match the parser takes

// The parser's search effort.
constexpr unsigned max_chain = 32;     // chain steps per search
constexpr unsigned good_length = 24;   // a match this long searches a quarter as far after it
constexpr unsigned lazy_length = 64;   // no lazy search after a match this long
constexpr unsigned nice_length = 160;  // a match this long ends the search

constexpr std::size_t buf_size = std::size_t{1} << 17;
constexpr std::size_t lookahead = 512;  // at least longest + 2
constexpr unsigned hash_bits = 15;
constexpr unsigned chain_mask = 8191;  // the widest window, less one

// The parser's buffer and tables, kept from file to file.  Positions run
// on across files: each file starts beyond the window's reach of the
// entries the one before left, so those read as none and nothing needs
// clearing.
struct match_tables {
    std::vector<unsigned char> buf = std::vector<unsigned char>(buf_size);
    std::vector<std::uint32_t> head = std::vector<std::uint32_t>(1u << hash_bits, 0);
    std::vector<std::uint32_t> prev = std::vector<std::uint32_t>(chain_mask + 1, 0);
    std::vector<std::uint32_t> pair = std::vector<std::uint32_t>(1u << 16, 0);
    std::uint64_t shift = 0;  // see matcher::entry
    std::uint64_t next_start = 0;
};

// Finds matches with hash chains (three-byte hashes), length-2 matches by
// the last place of each byte pair, and chooses between them lazily, as
// deflate does.  Tokens go to `t.literal(byte)` and `t.match(len, dist,
// bytes)`.
class matcher {
public:
    matcher(reader& in, unsigned window)
        : in_(in),
          window_(window),
          buf_(tables_->buf),
          base_(tables_->next_start),
          shift_(tables_->shift),
          head_(tables_->head),
          prev_(tables_->prev),
          pair_(tables_->pair) {}
    ~matcher() { tables_->next_start = base_ + fill_ + chain_mask + 2; }
    matcher(const matcher&) = delete;
    matcher& operator=(const matcher&) = delete;

    // Table entries are positions less `shift_`, plus one (0 for none), in
    // 32 bits: the shift moves on every 1 GiB, long before they overflow.
    static constexpr std::uint64_t step = std::uint64_t{1} << 30;

    template <class Tokens>
    bool run(Tokens& t) {
        std::uint64_t pos = base_;
        unsigned prev_len = 0, prev_dist = 0;
        bool pending = false;  // a token at pos - 1 waits for the lazy look
        for (;;) {
            if (!top_up(pos)) return false;
            if (pos - shift_ >= 3 * step) rebase();
            const std::uint64_t end = base_ + fill_;
            if (pos >= end) break;
            const unsigned avail =
                static_cast<unsigned>(std::min<std::uint64_t>(longest, end - pos));
            unsigned len = 0, dist = 0;
            if (!pending || prev_len < lazy_length)
                find(pos, avail, pending ? prev_len : 0, len, dist);
            insert(pos, end);
            if (pending && prev_len >= 2 && len <= prev_len) {
                t.match(prev_len, prev_dist, at(pos - 1));
                for (std::uint64_t p = pos + 1; p < pos - 1 + prev_len; ++p) insert(p, end);
                pos += prev_len - 1;
                pending = false;
                continue;
            }
            if (pending) t.literal(*at(pos - 1));
            pending = true;
            prev_len = len;
            prev_dist = dist;
            ++pos;
        }
        if (pending) {
            if (prev_len >= 2)
                t.match(prev_len, prev_dist, at(pos - 1));
            else
                t.literal(*at(pos - 1));
        }
        return true;
    }

private:
    const unsigned char* at(std::uint64_t p) const { return buf_.data() + (p - base_); }

    // At least `lookahead` bytes from pos in the buffer, or all that is left.
    bool top_up(std::uint64_t pos) {
        const std::size_t i = static_cast<std::size_t>(pos - base_);
        if (eof_ || fill_ - i >= lookahead) return true;
        if (i > window_) {
            const std::size_t drop = i - window_;
            std::memmove(buf_.data(), buf_.data() + drop, fill_ - drop);
            fill_ -= drop;
            base_ += drop;
        }
        while (fill_ < buf_size) {
            const long n = in_.read(buf_.data() + fill_, buf_size - fill_);
            if (n < 0) return false;
            if (n == 0) {
                eof_ = true;
                break;
            }
            fill_ += static_cast<std::size_t>(n);
        }
        return true;
    }

    void rebase() {
        shift_ += step;
        for (auto* table : {&head_, &prev_, &pair_})
            for (std::uint32_t& e : *table) e = e > step ? static_cast<std::uint32_t>(e - step) : 0;
    }

    std::uint32_t entry(std::uint64_t p) const {
        return static_cast<std::uint32_t>(p - shift_ + 1);
    }
    std::uint64_t place(std::uint32_t e) const { return shift_ + e - 1; }

    static std::uint32_t hash3(const unsigned char* p) {
        const std::uint32_t v = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
        return (v * 0x9E3779B1u) >> (32 - hash_bits);
    }
    static std::uint32_t pair(const unsigned char* p) { return std::uint32_t{p[0]} << 8 | p[1]; }

    void insert(std::uint64_t p, std::uint64_t end) {
        const unsigned char* s = at(p);
        if (p + 2 < end) {
            std::uint32_t& h = head_[hash3(s)];
            prev_[p & chain_mask] = h;
            h = entry(p);
        }
        if (p + 1 < end) pair_[pair(s)] = entry(p);
    }

    static unsigned same(const unsigned char* a, const unsigned char* b, unsigned n) {
        unsigned i = 0;
        while (i + 8 <= n) {
            std::uint64_t x, y;
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y) return i + static_cast<unsigned>(__builtin_ctzll(x ^ y) / 8);
            i += 8;
        }
        while (i < n && a[i] == b[i]) ++i;
        return i;
    }

    // The longest match at pos longer than `floor` (len 0 when none).
    void find(std::uint64_t pos, unsigned avail, unsigned floor, unsigned& len, unsigned& dist) {
        const unsigned char* cur = at(pos);
        unsigned best = std::max(floor, 1u);
        if (avail >= 3) {
            unsigned chain = floor >= good_length ? max_chain / 4 : max_chain;
            std::uint32_t cand = head_[hash3(cur)];
            while (cand != 0 && chain-- > 0 && best < avail) {
                const std::uint64_t c = place(cand);
                if (pos - c > window_) break;
                const unsigned char* m = at(c);
                if (m[best] == cur[best] && m[0] == cur[0] && m[1] == cur[1]) {
                    const unsigned l = same(m, cur, avail);
                    if (l > best) {
                        best = l;
                        len = l;
                        dist = static_cast<unsigned>(pos - c);
                        if (l >= nice_length) break;
                    }
                }
                const std::uint32_t next = prev_[c & chain_mask];
                if (next >= cand) break;
                cand = next;
            }
        }
        if (best < 2 && avail >= 2) {
            const std::uint32_t e = pair_[pair(cur)];
            if (e != 0 && pos - place(e) <= window_) {
                len = 2;
                dist = static_cast<unsigned>(pos - place(e));
            }
        }
    }

    kept<match_tables> tables_;
    reader& in_;
    const unsigned window_;
    std::vector<unsigned char>& buf_;
    std::uint64_t base_;  // the position of buf_[0]
    std::size_t fill_ = 0;
    bool eof_ = false;
    std::uint64_t& shift_;
    std::vector<std::uint32_t>&head_, &prev_, &pair_;
};

unsigned window_of(const form& f) { return f.wide ? 8192 : 4096; }
int low_bits(const form& f) { return f.wide ? 7 : 6; }
unsigned min_match(const form& f) { return f.literals ? 3 : 2; }

// A parser token in a form's own terms: `out.literal(byte)` or
// `out.match(len - minimum, dist - 1)`.
template <class Out>
void in_form(const form& f, Out& out, unsigned len, unsigned dist, const unsigned char* bytes) {
    if (len < min_match(f) || dist > window_of(f)) {
        for (unsigned i = 0; i < len; ++i) out.literal(bytes[i]);
        return;
    }
    out.match(len - min_match(f), dist - 1);
}

// ------------------------------------------------------- spooled tokens

// A parse's tokens in a scratch store: before each match the count of
// literals since the one before (seven bits a byte, low first, the top bit
// saying more follow), then the match in three bytes, (length - 2) << 13 |
// (distance - 1); at the end the last count and `end_mark`.  Literals'
// bytes are not stored: the writing pass reads them from the data again.
constexpr std::uint32_t end_mark = 0xFFFFFF;  // a length no match has
constexpr std::size_t spool_block = std::size_t{1} << 16;

class token_out {
public:
    explicit token_out(scratch* s) : s_(s) {}
    // Empties the store, when it is first needed; false when it cannot be
    // used.
    bool start() {
        ok_ = s_ && s_->clear();
        return ok_;
    }
    bool ok() const { return ok_; }
    void literal() { ++run_; }
    void match(unsigned len, unsigned dist) {
        put_run();
        put3((len - 2) << 13 | (dist - 1));
        if (buf_.size() >= spool_block) flush();
    }
    // The end; whether every token reached the store.
    bool finish() {
        put_run();
        put3(end_mark);
        flush();
        return ok_;
    }

private:
    void put_run() {
        while (run_ >= 0x80) {
            buf_.push_back(static_cast<unsigned char>(run_ | 0x80));
            run_ >>= 7;
        }
        buf_.push_back(static_cast<unsigned char>(run_));
        run_ = 0;
    }
    void put3(std::uint32_t v) {
        buf_.push_back(static_cast<unsigned char>(v));
        buf_.push_back(static_cast<unsigned char>(v >> 8));
        buf_.push_back(static_cast<unsigned char>(v >> 16));
    }
    void flush() {
        if (ok_ && !buf_.empty()) ok_ = s_->write(buf_.data(), buf_.size());
        buf_.clear();
    }

    scratch* s_;
    bool ok_ = false;
    std::vector<unsigned char> buf_;
    std::uint64_t run_ = 0;
};

// The tokens back from the store, in order.
class token_in {
public:
    explicit token_in(scratch& s) : s_(s), buf_(spool_block) {}
    // The next count of literals, then the next match (or end_mark); false
    // when the store cannot be read or holds no such token.
    bool run(std::uint64_t& n) {
        n = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            unsigned char b;
            if (!next(b)) return false;
            n |= std::uint64_t{b & 0x7Fu} << shift;
            if (!(b & 0x80)) return true;
        }
        return false;
    }
    bool match(std::uint32_t& v) {
        unsigned char b[3];
        for (unsigned char& x : b)
            if (!next(x)) return false;
        v = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16;
        return true;
    }

private:
    bool next(unsigned char& b) {
        if (i_ == fill_) {
            const long n = s_.read(at_, buf_.data(), buf_.size());
            if (n <= 0 || static_cast<std::size_t>(n) > buf_.size()) return false;
            at_ += static_cast<std::uint64_t>(n);
            fill_ = static_cast<std::size_t>(n);
            i_ = 0;
        }
        b = buf_[i_++];
        return true;
    }

    scratch& s_;
    std::vector<unsigned char> buf_;
    std::uint64_t at_ = 0;
    std::size_t i_ = 0, fill_ = 0;
};

// The data read again, in order, with the bytes of the longest match ahead
// of the current one at hand.
class data_again {
public:
    explicit data_again(reader& in) : in_(in), buf_(buf_size) {}
    // At least n bytes from here in the buffer; false at a short end or a
    // read error (`failed`).
    bool need(std::size_t n) {
        if (fill_ - i_ >= n) return true;
        std::memmove(buf_.data(), buf_.data() + i_, fill_ - i_);
        fill_ -= i_;
        i_ = 0;
        while (fill_ < n) {
            const long got = in_.read(buf_.data() + fill_, buf_.size() - fill_);
            if (got <= 0) return false;
            fill_ += static_cast<std::size_t>(got);
        }
        return true;
    }
    const unsigned char* here() const { return buf_.data() + i_; }
    void skip(std::size_t n) { i_ += n; }
    // Whether the data ends here.
    bool at_end() {
        unsigned char b;
        return i_ == fill_ && in_.read(&b, 1) == 0;
    }

private:
    reader& in_;
    std::vector<unsigned char> buf_;
    std::size_t i_ = 0, fill_ = 0;
};

// Keeps a parse's bytes and tokens while they fit; beyond, its tokens in the
// scratch store when there is one.  `r` is null once neither holds them.
struct recorder {
    parse_record* r;
    token_out* spill = nullptr;
    bool spilling = false;  // the tokens go to `spill` now

    void literal(unsigned char b) {
        if (spilling) return spill->literal();
        if (!r) return;
        if (r->data.size() >= parse_record::max_data) {
            if (!to_spill()) return drop();
            return spill->literal();
        }
        r->data.push_back(b);
        r->tokens.push_back(0);
    }
    void match(unsigned len, unsigned dist, const unsigned char* bytes) {
        if (spilling) return spill->match(len, dist);
        if (!r) return;
        if (r->data.size() + len > parse_record::max_data) {
            if (!to_spill()) return drop();
            return spill->match(len, dist);
        }
        r->data.insert(r->data.end(), bytes, bytes + len);
        r->tokens.push_back(len << 16 | dist);
    }
    void drop() {
        r->data.clear();
        r->tokens.clear();
        r = nullptr;
    }
    // The tokens kept so far, and those to come, into the scratch store.
    bool to_spill() {
        if (!spill || !spill->start()) return false;
        for (const std::uint32_t token : r->tokens) {
            if (token == 0)
                spill->literal();
            else
                spill->match(token >> 16, token & 0xFFFF);
        }
        r->data.clear();
        r->tokens.clear();
        spilling = true;
        return true;
    }
};

// Counts a parse's tokens by kind, once, however many forms it is sized
// for: each form's symbols follow from the kinds (a two-byte match is a
// match or two literals, a match beyond 4 KB a match or its literals).
class counters final : public parse_counts {
public:
    counters(const form* forms, int n, parse_record* keep, token_out* spill)
        : forms_(forms), n_(n), rec_{keep, spill} {
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < kinds; ++k)
                bytes_needed_[k] = bytes_needed_[k] || literals_in(forms[i], k);
    }

    void literal(unsigned char b) {
        ++lit_[b];
        ++bytes_;
        rec_.literal(b);
    }
    void match(unsigned len, unsigned dist, const unsigned char* bytes) {
        const int k = (len > 2 ? long_near : two_near) + (dist > 4096 ? 1 : 0);
        ++len_[k][len];
        ++dist_[k][(dist - 1) >> 6];
        if (bytes_needed_[k])
            for (unsigned i = 0; i < len; ++i) ++lit_in_[k][bytes[i]];
        bytes_ += len;
        rec_.match(len, dist, bytes);
    }

    void tallies(tally* out) const override {
        for (int i = 0; i < n_; ++i) out[i] = tally_of(forms_[i]);
    }
    bool keeps() const { return rec_.r != nullptr && !rec_.spilling; }
    bool spills() const { return rec_.spilling; }

private:
    enum { two_near, two_far, long_near, long_far, kinds };

    // Whether the form codes a match of this kind as literals.
    static bool literals_in(const form& f, int kind) {
        const bool two = kind == two_near || kind == two_far;
        const bool far = kind == two_far || kind == long_far;
        return (two && min_match(f) > 2) || (far && window_of(f) < 8192);
    }

    tally tally_of(const form& f) const {
        tally t;
        const int low = low_bits(f);
        auto literals = [&](const std::uint64_t* counts) {
            for (int b = 0; b < 256; ++b) {
                if (f.literals) {
                    t.lit[b] += counts[b];
                    t.raw_bits += counts[b];
                } else {
                    t.raw_bits += 9 * counts[b];
                }
            }
        };
        literals(lit_);
        for (int k = 0; k < kinds; ++k) {
            if (literals_in(f, k)) {
                literals(lit_in_[k]);
                continue;
            }
            for (unsigned len = 2; len <= longest; ++len) {
                const std::uint64_t n = len_[k][len];
                const unsigned l = len - min_match(f);
                if (l >= 63) {
                    t.len[63] += n;
                    t.raw_bits += 8 * n;
                } else {
                    t.len[l] += n;
                }
                t.raw_bits += n * (1 + static_cast<unsigned>(low));
            }
            // Near matches, the only ones a 4 KB form codes as matches, fill
            // the first 64.
            const int buckets = f.wide ? 128 : 64;
            for (int d = 0; d < buckets; ++d) t.dist[f.wide ? d >> 1 : d] += dist_[k][d];
        }
        t.bytes = bytes_;
        return t;
    }

    const form* forms_;
    int n_;
    recorder rec_;
    bool bytes_needed_[kinds] = {};
    std::uint64_t lit_[256] = {};
    std::uint64_t lit_in_[kinds][256] = {};  // the bytes of matches, where a form needs them
    std::uint64_t len_[kinds][longest + 1] = {};
    std::uint64_t dist_[kinds][128] = {};  // by (distance - 1) / 64
    std::uint64_t bytes_ = 0;
};

// ---------------------------------------------------------------- trees

constexpr int max_length = 16;

// Prefix-code bit lengths, 1 to 16, for every one of n symbols (2 to 256):
// Huffman's, with the counts flattened until no code is longer than 16
// bits.  Unused symbols get a code as well, as long as the others allow.
void code_lengths(const std::uint64_t* freq, int n, unsigned char* len) {
    std::uint64_t w[256];
    std::uint64_t heaviest = 0;
    for (int i = 0; i < n; ++i) {
        w[i] = freq[i] ? freq[i] << 8 : 1;
        heaviest = std::max(heaviest, w[i]);
    }
    struct node {
        std::uint64_t w;
        int parent;
    };
    node nodes[511];
    int order[256];
    for (;;) {
        // Ordered by weight, ties by symbol.  The unused symbols (weight 1,
        // which no used one reaches: 1 + w / 2 > 1 for w > 1) come first,
        // so only the used ones need sorting.
        // The used ones are sorted as keys of weight and symbol in one word
        // (a weight below 2^55 leaves the symbol's 8 bits room).
        int unused = 0;
        for (int i = 0; i < n; ++i)
            if (w[i] == 1) order[unused++] = i;
        if (heaviest < std::uint64_t{1} << 55) {
            std::uint64_t key[256];
            int used = 0;
            for (int i = 0; i < n; ++i)
                if (w[i] != 1) key[used++] = w[i] << 8 | static_cast<unsigned>(i);
            std::sort(key, key + used);
            for (int j = 0; j < used; ++j) order[unused + j] = static_cast<int>(key[j] & 0xFF);
        } else {
            int k = unused;
            for (int i = 0; i < n; ++i)
                if (w[i] != 1) order[k++] = i;
            std::sort(order + unused, order + n,
                      [&](int a, int b) { return w[a] < w[b] || (w[a] == w[b] && a < b); });
        }
        for (int i = 0; i < n; ++i) nodes[i] = {w[order[i]], -1};
        int leaf = 0, inner = n, made = n;
        auto smallest = [&]() {
            if (leaf < n && (inner >= made || nodes[leaf].w <= nodes[inner].w)) return leaf++;
            return inner++;
        };
        while (made < 2 * n - 1) {
            const int a = smallest();
            const int b = smallest();
            nodes[made] = {nodes[a].w + nodes[b].w, -1};
            nodes[a].parent = nodes[b].parent = made;
            ++made;
        }
        int depth[511];
        depth[2 * n - 2] = 0;
        int deepest = 0;
        for (int i = 2 * n - 3; i >= 0; --i) {
            depth[i] = depth[nodes[i].parent] + 1;
            deepest = std::max(deepest, depth[i]);
        }
        if (deepest <= max_length) {
            for (int i = 0; i < n; ++i) len[order[i]] = static_cast<unsigned char>(depth[i]);
            return;
        }
        for (int i = 0; i < n; ++i) w[i] = 1 + w[i] / 2;
        heaviest = 1 + heaviest / 2;
    }
}

// The low n bits of v in reverse order.
unsigned reversed(unsigned v, int n) {
    static const auto bytes = [] {
        std::array<unsigned char, 256> r{};
        for (unsigned b = 0; b < 256; ++b)
            for (int i = 0; i < 8; ++i)
                r[b] |= static_cast<unsigned char>(((b >> i) & 1) << (7 - i));
        return r;
    }();
    const unsigned r16 = unsigned{bytes[v & 0xFF]} << 8 | bytes[(v >> 8) & 0xFF];
    return r16 >> (16 - n);
}

struct tree {
    int n = 0;
    unsigned char len[256] = {};
    std::uint16_t code[256] = {};  // bit-reversed: ready for the least-significant-first stream

    // The code lengths, which are all that sizing needs.
    void make(const std::uint64_t* freq, int count) {
        n = count;
        code_lengths(freq, n, len);
    }

    // The codes of those lengths, for writing.
    void make_codes() {
        // Sorted by (length, symbol), codes handed out from the longest.
        int order[256], start[max_length + 2] = {};
        for (int i = 0; i < n; ++i) ++start[len[i] + 1];
        for (int l = 1; l <= max_length + 1; ++l) start[l] += start[l - 1];
        for (int i = 0; i < n; ++i) order[start[len[i]]++] = i;
        std::uint32_t running = 0, step = 0;
        int last = 0;
        for (int i = n - 1; i >= 0; --i) {
            const int s = order[i];
            running += step;
            if (len[s] != last) {
                last = len[s];
                step = std::uint32_t{1} << (16 - last);
            }
            code[s] = static_cast<std::uint16_t>(reversed((running & 0xFFFF) >> (16 - last), last));
        }
    }

    // Run-length-coded lengths: the count of run bytes less one, then per
    // run (count - 1) << 4 | (length - 1).
    std::vector<unsigned char> stored() const {
        std::vector<unsigned char> runs;
        for (int i = 0; i < n;) {
            int j = i + 1;
            while (j < n && j - i < 16 && len[j] == len[i]) ++j;
            runs.push_back(static_cast<unsigned char>((j - i - 1) << 4 | (len[i] - 1)));
            i = j;
        }
        runs.insert(runs.begin(), static_cast<unsigned char>(runs.size() - 1));
        return runs;
    }

    std::uint64_t cost(const std::uint64_t* freq) const {
        std::uint64_t bits = 0;
        for (int i = 0; i < n; ++i) bits += freq[i] * len[i];
        return bits;
    }
};

struct trees {
    tree lit, len, dist;
    trees(const form& f, const tally& t) {
        if (f.literals) lit.make(t.lit, 256);
        len.make(t.len, 64);
        dist.make(t.dist, 64);
    }
    void make_codes() {
        lit.make_codes();
        len.make_codes();
        dist.make_codes();
    }
};

// The trees of the last forms sized on this thread: the form chosen is
// written with the trees its sizing made, not made again.  What `of`
// gives lasts until its next call on the thread.
class made_trees {
public:
    static const trees& of(const form& f, const tally& t) {
        made_trees& m = mine();
        for (const auto& e : m.entries_)
            if (e && e->f.wide == f.wide && e->f.literals == f.literals &&
                std::memcmp(&e->t, &t, sizeof t) == 0)
                return e->tr;
        auto& slot = m.entries_[m.next_];
        m.next_ = (m.next_ + 1) % m.entries_.size();
        slot = std::make_unique<entry>(f, t);
        return slot->tr;
    }

private:
    struct entry {
        entry(const form& form_, const tally& tally_) : f(form_), t(tally_), tr(form_, tally_) {}
        form f;
        tally t;
        trees tr;
    };
    static made_trees& mine() {
        thread_local made_trees m;
        return m;
    }
    std::array<std::unique_ptr<entry>, 6>
        entries_;  // the four forms of one choice, two sized again
    std::size_t next_ = 0;
};

// Writes a form's tokens.
struct coder {
    form f;
    const trees& tr;
    bit_writer& bits;
    void literal(unsigned char b) {
        if (f.literals) {
            bits.put(1, 1);
            bits.put(tr.lit.code[b], tr.lit.len[b]);
        } else {
            bits.put(1u | unsigned{b} << 1, 9);
        }
    }
    void match(unsigned l, unsigned d) {
        const int low = low_bits(f);
        bits.put((d & ((1u << low) - 1)) << 1, 1 + low);
        const unsigned hi = d >> low;
        bits.put(tr.dist.code[hi], tr.dist.len[hi]);
        if (l >= 63) {
            bits.put(tr.len.code[63], tr.len.len[63]);
            bits.put(l - 63, 8);
        } else {
            bits.put(tr.len.code[l], tr.len.len[l]);
        }
    }
    // The parser's side.
    void match(unsigned len, unsigned dist, const unsigned char* bytes) {
        in_form(f, *this, len, dist, bytes);
    }
};

}  // namespace

bool survey(source& in, unsigned window, const form* forms, tally* tallies, int n,
            std::uint64_t& size, observer* also, parse_record* keep, scratch* spill) {
    token_out spilled(spill);
    if (keep) {
        keep->data.clear();
        keep->tokens.clear();
        keep->whole = false;
        keep->spooled = false;
        keep->window = window;
    }
    if (!in.rewind()) return false;
    reader src(in, also);
    auto c = std::make_unique<counters>(forms, n, keep, spill ? &spilled : nullptr);
    if (also) also->parse(c.get());
    matcher m(src, window);
    const bool ok = m.run(*c);
    if (also) also->parse(nullptr);
    c->tallies(tallies);
    size = src.size();
    if (ok && (c->keeps() || (c->spills() && spilled.finish()))) {
        keep->whole = c->keeps();
        keep->spooled = !keep->whole;
        keep->size = src.size();
        keep->crc = src.crc();
    }
    return ok;
}

std::uint64_t imploded_size(const form& f, const tally& t) {
    const trees& tr = made_trees::of(f, t);
    std::uint64_t head = tr.len.stored().size() + tr.dist.stored().size();
    std::uint64_t bits = t.raw_bits + tr.len.cost(t.len) + tr.dist.cost(t.dist);
    if (f.literals) {
        head += tr.lit.stored().size();
        bits += tr.lit.cost(t.lit);
    }
    return head + (bits + 7) / 8;
}

namespace {

// Writes the trees, then the tokens the parser gives.
template <class Tokens>
bool write_imploded(bit_writer& bits, const form& f, const trees& tr, Tokens&& tokens) {
    for (const tree* x : {&tr.lit, &tr.len, &tr.dist}) {
        if (x == &tr.lit && !f.literals) continue;
        for (unsigned char b : x->stored()) bits.put(b, 8);
    }
    coder c{f, tr, bits};
    return tokens(c);
}

}  // namespace

namespace {

// The spooled tokens of `parse`, with the bytes of the data read again.
result written_from(scratch& spill, const parse_record& parse, source& in, sink& out, const form& f,
                    const trees& tr) {
    if (!in.rewind()) return {};
    reader src(in);
    data_again data(src);
    token_in tokens(spill);
    bit_writer bits(out);
    bool same = true;  // the data as the parse read it, as far as it goes
    const bool spooled = write_imploded(bits, f, tr, [&](coder& c) {
        for (;;) {
            std::uint64_t literals;
            std::uint32_t m;
            if (!tokens.run(literals)) return false;
            for (; literals > 0; --literals) {
                if (!data.need(1)) return same = false;
                c.literal(*data.here());
                data.skip(1);
            }
            if (!tokens.match(m)) return false;
            if (m == end_mark) return same = data.at_end();
            const unsigned len = (m >> 13) + 2, dist = (m & 0x1FFF) + 1;
            if (len > longest) return false;
            if (!data.need(len)) return same = false;
            c.match(len, dist, data.here());
            data.skip(len);
        }
    });
    const result r = finished(imploded, f.flags(), src, bits);
    if (src.failed() || (same && !spooled)) return {};  // the data or the store unreadable
    if (!same || src.size() != parse.size || src.crc() != parse.crc) {
        result changed;
        changed.changed = true;
        return changed;
    }
    return r;
}

}  // namespace

result implode_with(source& in, sink& out, const form& f, const tally& t, const parse_record* parse,
                    scratch* spill) {
    trees tr = made_trees::of(f, t);
    tr.make_codes();
    if (parse && parse->spooled && spill && parse->window == window_of(f))
        return written_from(*spill, *parse, in, out, f, tr);
    if (parse && parse->whole && parse->window == window_of(f)) {
        bit_writer bits(out);
        write_imploded(bits, f, tr, [parse](coder& c) {
            const unsigned char* d = parse->data.data();
            for (const std::uint32_t token : parse->tokens) {
                if (token == 0) {
                    c.literal(*d++);
                } else {
                    c.match(token >> 16, token & 0xFFFF, d);
                    d += token >> 16;
                }
            }
            return true;
        });
        result r;
        if (!bits.finish()) return r;
        r.ok = true;
        r.how = imploded;
        r.flags = f.flags();
        r.size = parse->size;
        r.packed = bits.bytes();
        r.crc = parse->crc;
        return r;
    }
    if (!in.rewind()) return {};
    reader src(in);
    bit_writer bits(out);
    if (!write_imploded(bits, f, tr, [&src, &f](coder& c) {
            matcher m(src, window_of(f));
            return m.run(c);
        }))
        return {};
    return finished(imploded, f.flags(), src, bits);
}

}  // namespace detail

result implode(source& in, sink& out, std::uint16_t flags) {
    const detail::form f{(flags & implode_8k_window) != 0, (flags & implode_literal_tree) != 0};
    auto t = std::make_unique<detail::tally>();
    detail::kept<detail::parse_record> parse;
    std::uint64_t size = 0;
    if (!detail::survey(in, f.wide ? 8192 : 4096, &f, t.get(), 1, size, nullptr, &*parse))
        return {};
    return detail::implode_with(in, out, f, *t, &*parse);
}

}  // namespace onex
