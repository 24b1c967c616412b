// Storing, and the choice between the methods.
//
// pack() reads the data once to size every choice and once more to write
// the one it takes (Implode of data up to a megabyte writes from the kept
// parse of the first pass instead).  The first pass parses it for Implode with the 8 KB
// window, counting its tokens as each of the four forms would code them,
// and Shrink's encoder counts the bits of the same bytes: after the parse
// for data under a megabyte (until it has lost to Implode's exact size),
// during it for longer data (until it is clearly behind).
// Both 8 KB forms' sizes come out exact (the writing pass parses the same
// way) and so does Shrink's; the 4 KB forms are sized from the 8 KB parse,
// with the matches they cannot reach as literals.  When one of those looks
// best, a parse with the 4 KB window sizes them exactly before the choice.
#include <algorithm>
#include <memory>
#include <vector>

#include "onex/onex_core.h"

namespace onex {

result store(source& in, sink& out) {
    if (!in.rewind()) return {};
    detail::reader src(in);
    detail::bit_writer bits(out);
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
        const long n = src.read(buf.data(), buf.size());
        if (n <= 0) break;
        bits.put_bytes(buf.data(), static_cast<std::size_t>(n));
        if (!bits.ok()) break;
    }
    return detail::finished(stored, 0, src, bits);
}

namespace {

using detail::form;
using detail::tally;

constexpr form forms[4] = {{true, true}, {true, false}, {false, true}, {false, false}};

struct choice {
    method how = stored;
    int form = -1;  // into forms[], for Implode
    std::uint64_t bytes = 0;
};

// Of the sizes, the fewest bytes; storing on a tie, then Implode.
choice best(std::uint64_t stored_bytes, std::uint64_t shrunk_bytes, const std::uint64_t* imploded) {
    choice c{stored, -1, stored_bytes};
    for (int i = 0; i < 4; ++i)
        if (imploded[i] < c.bytes) c = {onex::imploded, i, imploded[i]};
    if (shrunk_bytes < c.bytes) c = {shrunk, -1, shrunk_bytes};
    return c;
}

// Shrink's count.  Data of less than `look_every` bytes is only kept while
// Implode parses it, and counted afterwards against Implode's exact size
// (`count_kept`), which lets the count stop as soon as Shrink has lost.
// Longer data is counted as it is read, and given up once Shrink is
// clearly behind the best imploded form at the same point: the rest of its
// count would cost time for nothing.
class shrink_watch : public detail::observer {
public:
    void parse(const detail::parse_counts* counts) override { counts_ = counts; }

    void seen(const unsigned char* p, std::size_t n) override {
        if (behind_) return;
        if (keeping_) {
            if (seen_ + n < next_look_) {
                kept_->insert(kept_->end(), p, p + n);
                seen_ += n;
                return;
            }
            keeping_ = false;
            counter_.seen(kept_->data(), kept_->size());
            kept_->clear();
        }
        counter_.seen(p, n);
        seen_ += n;
        if (seen_ >= next_look_) {
            next_look_ += look_every;
            behind_ = clearly_behind();
        }
    }

    // After the parse: Shrink's count of kept data, stopped once its codes
    // so far reach `to_beat` bytes.  The codes only add up, so Shrink then
    // ends with at least that many bytes, and the choice, which takes
    // Shrink only when it is smaller than every other, is the same.
    void count_kept(std::uint64_t to_beat) {
        if (!keeping_) return;
        keeping_ = false;
        constexpr std::size_t chunk = 256;
        for (std::size_t i = 0; i < kept_->size() && !behind_; i += chunk) {
            counter_.seen(kept_->data() + i, std::min(chunk, kept_->size() - i));
            behind_ = (counter_.bits() + 7) / 8 >= to_beat;
        }
        kept_->clear();
    }

    // Shrink's size, or none when it fell behind.
    std::uint64_t bytes() { return behind_ ? static_cast<std::uint64_t>(-1) : counter_.bytes(); }

private:
    static constexpr std::uint64_t look_every = std::uint64_t{1} << 20;

    // Bytes per byte of data so far: Shrink's more than 1.2 times the best
    // imploded form's.
    bool clearly_behind() const {
        if (!counts_) return false;
        auto now = std::make_unique<tally[]>(4);
        counts_->tallies(now.get());
        double implode_rate = 1e9;
        for (int i = 0; i < 4; ++i)
            if (now[i].bytes > 0)
                implode_rate = std::min(implode_rate, static_cast<double>(detail::imploded_size(forms[i], now[i])) /
                                                          static_cast<double>(now[i].bytes));
        const double shrink_rate = static_cast<double>(counter_.bits()) / 8 / static_cast<double>(seen_);
        return shrink_rate > 1.2 * implode_rate;
    }

    const detail::parse_counts* counts_ = nullptr;
    detail::shrink_counter counter_;
    detail::kept<std::vector<unsigned char>> kept_;
    bool keeping_ = true;
    std::uint64_t seen_ = 0;
    std::uint64_t next_look_ = look_every;
    bool behind_ = false;
};

}  // namespace

result pack(source& in, sink& out) {
    auto counts = std::make_unique<tally[]>(4);
    detail::kept<detail::parse_record> parse;
    std::uint64_t size = 0, imploded[4];
    shrink_watch shrinking;
    if (!detail::survey(in, 8192, forms, counts.get(), 4, size, &shrinking, &*parse)) return {};
    for (int i = 0; i < 4; ++i) imploded[i] = detail::imploded_size(forms[i], counts[i]);
    // The 4 KB forms' sizes are estimates until parsed with their window;
    // the others are final.
    shrinking.count_kept(std::min({size, imploded[0], imploded[1]}));
    const std::uint64_t shrunk_bytes = shrinking.bytes();
    choice c = best(size, shrunk_bytes, imploded);
    if (c.form >= 2) {
        std::uint64_t again = 0;
        if (!detail::survey(in, 4096, forms + 2, counts.get() + 2, 2, again, nullptr, &*parse)) return {};
        for (int i = 2; i < 4; ++i) imploded[i] = detail::imploded_size(forms[i], counts[i]);
        c = best(size, shrunk_bytes, imploded);
    }
    switch (c.how) {
    case onex::imploded:
        return detail::implode_with(in, out, forms[c.form], counts[c.form], &*parse);
    case shrunk:
        return shrink(in, out);
    default:
        return store(in, out);
    }
}

}  // namespace onex
