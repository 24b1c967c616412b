// Shrink (method 1): LZW with codes of 9 to 13 bits and partial clearing.
//
// The encoder keeps an exact model of the decoder's table.  The decoder
// adds an entry when it reads a code (after the first): the previous code
// plus the first byte of this one, at the lowest free code.  So the entry a
// code brings is usable from the next code on, and the encoder never sends
// a code the decoder has not made yet (no "KwKwK" code).
//
// When the table is full the encoder sends a partial clear, which frees
// every code that is nobody's prefix.  The code whose entry fills the table
// is always a single byte: the entry the code after the clear brings has
// that code as its prefix, and a byte is never freed.
#include <cstring>
#include <memory>

#include "onex/onex_core.h"

namespace onex {
namespace detail {
namespace {

constexpr int first_code = 257;
constexpr int codes = 8192;  // 13-bit codes at most
constexpr std::uint32_t escape = 256;
constexpr std::uint32_t grow = 1;
constexpr std::uint32_t clear = 2;

struct slot {
    std::uint32_t key;  // (prefix << 8 | byte) + 1; 0 when empty
    std::uint16_t code;
};
constexpr std::uint32_t slot_mask = (1u << 14) - 1;

// The encoder's table, kept from file to file.  A file that never fills
// the table is undone by its own entries alone: its codes were the first
// free ones, in order, and the slots it filled are listed.
struct shrink_table {
    std::vector<std::uint16_t> free;    // free codes, ascending
    std::size_t next = 0;               // the next of them to take
    bool cleared = false;               // a partial clear has run: `free` is another list
    std::vector<std::uint16_t> filled;  // the slots in use
    std::uint16_t prefix[codes] = {};
    unsigned char byte[codes] = {};
    bool used[codes] = {};
    slot slots[slot_mask + 1] = {};

    shrink_table() {
        free.reserve(codes - first_code);
        for (int c = first_code; c < codes; ++c) free.push_back(static_cast<std::uint16_t>(c));
        filled.reserve(codes);
    }

    // Back to the table of a new file.
    void reset() {
        for (const std::uint16_t s : filled) slots[s] = {};
        filled.clear();
        if (cleared) {
            std::memset(used, 0, sizeof used);
            free.clear();
            for (int c = first_code; c < codes; ++c) free.push_back(static_cast<std::uint16_t>(c));
            cleared = false;
        } else {
            for (std::size_t i = 0; i < next; ++i) used[free[i]] = false;
        }
        next = 0;
    }
};

template <class Bits>
class shrinker {
public:
    explicit shrinker(Bits& bits)
        : bits_(bits),
          free_(table_->free),
          next_(table_->next),
          prefix_(table_->prefix),
          byte_(table_->byte),
          used_(table_->used),
          slots_(table_->slots) {
        table_->reset();
    }
    shrinker(const shrinker&) = delete;
    shrinker& operator=(const shrinker&) = delete;

    void feed(const unsigned char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned b = p[i];
            if (cur_ < 0) {
                start(b);
                continue;
            }
            if (!single_) {
                const int c = find(cur_, b);
                if (c >= 0) {
                    cur_ = c;
                    continue;
                }
            }
            send(cur_);
            start(b);
        }
    }

    void finish() {
        if (cur_ >= 0) send(cur_);
        cur_ = -1;
    }

private:
    std::size_t free_left() const { return free_.size() - next_; }

    void start(unsigned b) {
        cur_ = static_cast<int>(b);
        first_ = static_cast<unsigned char>(b);
        // This string's code takes the last free entry: send it alone.
        single_ = last_ >= 0 && free_left() == 1;
    }

    void code(std::uint32_t c) { bits_.put(c, size_); }

    void send(int c) {
        while (c >= (1 << size_)) {
            code(escape);
            code(grow);
            ++size_;
        }
        code(static_cast<std::uint32_t>(c));
        if (last_ >= 0 && free_left() > 0) add(last_, first_);
        last_ = c;
        if (free_left() == 0) {
            code(escape);
            code(clear);
            partial_clear();
        }
    }

    static std::uint32_t spot(std::uint32_t key) { return (key * 0x9E3779B1u) >> 18; }

    int find(int prefix, unsigned b) const {
        const std::uint32_t key = (static_cast<std::uint32_t>(prefix) << 8 | b) + 1;
        for (std::uint32_t s = spot(key);; s = (s + 1) & slot_mask) {
            if (slots_[s].key == key) return slots_[s].code;
            if (slots_[s].key == 0) return -1;
        }
    }

    // A duplicate entry (the decoder makes those too) keeps the older code
    // as the one found.
    void index(int c) {
        const std::uint32_t key = (static_cast<std::uint32_t>(prefix_[c]) << 8 | byte_[c]) + 1;
        std::uint32_t s = spot(key);
        while (slots_[s].key != 0) {
            if (slots_[s].key == key) return;
            s = (s + 1) & slot_mask;
        }
        slots_[s] = {key, static_cast<std::uint16_t>(c)};
        table_->filled.push_back(static_cast<std::uint16_t>(s));
    }

    void add(int prefix, unsigned char b) {
        const int c = free_[next_++];
        prefix_[c] = static_cast<std::uint16_t>(prefix);
        byte_[c] = b;
        used_[c] = true;
        index(c);
    }

    void partial_clear() {
        bool parent[codes] = {};
        for (int c = first_code; c < codes; ++c)
            if (used_[c]) parent[prefix_[c]] = true;
        free_.clear();
        next_ = 0;
        table_->cleared = true;
        for (int c = first_code; c < codes; ++c) {
            if (used_[c] && !parent[c]) {
                used_[c] = false;
                free_.push_back(static_cast<std::uint16_t>(c));
            }
        }
        for (const std::uint16_t s : table_->filled) slots_[s] = {};
        table_->filled.clear();
        for (int c = first_code; c < codes; ++c)
            if (used_[c]) index(c);
    }

    kept<shrink_table> table_;
    Bits& bits_;
    int size_ = 9;
    int cur_ = -1;             // the code of the string being matched
    unsigned char first_ = 0;  // its first byte
    bool single_ = false;
    int last_ = -1;  // the code sent last
    std::vector<std::uint16_t>& free_;
    std::size_t& next_;
    std::uint16_t* prefix_;
    unsigned char* byte_;
    bool* used_;
    slot* slots_;
};

}  // namespace

struct shrink_counter::impl {
    bit_counter bits;
    shrinker<bit_counter> enc{bits};
};

shrink_counter::shrink_counter() : impl_(new impl) {}
shrink_counter::~shrink_counter() { delete impl_; }
void shrink_counter::seen(const unsigned char* p, std::size_t n) { impl_->enc.feed(p, n); }

std::uint64_t shrink_counter::bits() const { return impl_->bits.bits(); }

std::uint64_t shrink_counter::bytes() {
    impl_->enc.finish();
    return impl_->bits.bytes();
}

}  // namespace detail

result shrink(source& in, sink& out) {
    if (!in.rewind()) return {};
    detail::reader src(in);
    detail::bit_writer bits(out);
    auto enc = std::make_unique<detail::shrinker<detail::bit_writer>>(bits);
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
        const long n = src.read(buf.data(), buf.size());
        if (n <= 0) break;
        enc->feed(buf.data(), static_cast<std::size_t>(n));
        if (!bits.ok()) break;
    }
    enc->finish();
    return detail::finished(shrunk, 0, src, bits);
}

}  // namespace onex
