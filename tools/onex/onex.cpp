// Storing, and the choice between the methods.
//
// pack() reads the data once to size every choice and once more to write
// the one it takes.  Implode writes from the parse of the first pass: kept
// in memory for data up to a megabyte, its tokens in the caller's scratch
// store for longer data (without one, it parses again).  The first pass
// parses it for Implode with the 8 KB window, counting its tokens as each
// of the four forms would code them, and Shrink's encoder counts the bits
// of the same bytes: after the parse for data under a megabyte (until it
// has lost to Implode's exact size), beside it on a thread of its own for
// longer data (until it is clearly behind).
// Both 8 KB forms' sizes come out exact (the writing pass codes the same
// parse) and so does Shrink's; the 4 KB forms are sized from the 8 KB
// parse, with the matches they cannot reach as literals.  When one of
// those looks best, a parse with the 4 KB window sizes them exactly before
// the choice.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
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

// Shrink's count of long data, on a thread of its own beside the parse.
// The parse hands it copies of the bytes as they are read and, at each
// look, the best imploded rate at that point; the thread compares its own
// rate with it once it has counted the same bytes.  So the count and the
// verdicts are those of counting in turn, in the time the parse takes
// anyway.  Where no thread can be had, the bytes are counted in turn.
class shrink_beside {
public:
    explicit shrink_beside(detail::shrink_counter& counter) : counter_(counter) {}
    ~shrink_beside() { stop(); }
    shrink_beside(const shrink_beside&) = delete;
    shrink_beside& operator=(const shrink_beside&) = delete;

    // Bytes seen next; `rate` >= 0 asks for the look after them.
    void give(const unsigned char* p, std::size_t n, double rate) {
        if (!thread_.joinable() && !inline_ && !start()) inline_ = true;
        if (inline_) return count(p, n, rate);
        std::unique_lock<std::mutex> l(m_);
        room_.wait(l, [this] { return waiting_ < ring_.size() || behind_; });
        if (behind_) return;
        chunk& c = ring_[(first_ + waiting_) % ring_.size()];
        l.unlock();  // the slot is the parse's alone until it is counted in
        c.bytes.assign(p, p + n);
        c.rate = rate;
        l.lock();
        ++waiting_;
        l.unlock();
        ready_.notify_one();
    }

    bool behind() {
        std::lock_guard<std::mutex> l(m_);
        return behind_;
    }

    // Once the thread is done with everything given.
    void finish() { stop(); }

private:
    struct chunk {
        std::vector<unsigned char> bytes;
        double rate = -1;
    };

    bool start() {
        try {
            thread_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> l(m_);
            done_ = true;
        }
        ready_.notify_one();
        thread_.join();
    }

    void work() {
        for (;;) {
            std::unique_lock<std::mutex> l(m_);
            ready_.wait(l, [this] { return waiting_ > 0 || done_; });
            if (waiting_ == 0) return;
            chunk& c = ring_[first_];
            l.unlock();
            count(c.bytes.data(), c.bytes.size(), c.rate);
            l.lock();
            first_ = (first_ + 1) % ring_.size();
            --waiting_;
            const bool lost = behind_;
            l.unlock();
            room_.notify_one();
            if (lost) return;
        }
    }

    // Bytes per byte of data so far: Shrink's more than 1.2 times the best
    // imploded form's.
    void count(const unsigned char* p, std::size_t n, double rate) {
        counter_.seen(p, n);
        counted_ += n;
        if (rate < 0) return;
        const double shrink_rate =
            static_cast<double>(counter_.bits()) / 8 / static_cast<double>(counted_);
        if (shrink_rate > 1.2 * rate) {
            std::lock_guard<std::mutex> l(m_);
            behind_ = true;
        }
    }

    detail::shrink_counter& counter_;
    std::uint64_t counted_ = 0;
    bool inline_ = false;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable ready_, room_;
    std::array<chunk, 4> ring_;
    std::size_t first_ = 0, waiting_ = 0;  // the chunks given, not yet counted
    bool done_ = false;
    bool behind_ = false;
};

// Shrink's count.  Data of less than `look_every` bytes is only kept while
// Implode parses it, and counted afterwards against Implode's exact size
// (`count_kept`), which lets the count stop as soon as Shrink has lost.
// Longer data is counted as it is read (beside the parse), and given up
// once Shrink is clearly behind the best imploded form at the same point:
// the rest of its count would cost time for nothing.
class shrink_watch : public detail::observer {
public:
    void parse(const detail::parse_counts* counts) override { counts_ = counts; }

    void seen(const unsigned char* p, std::size_t n) override {
        if (keeping_) {
            if (seen_ + n < next_look_) {
                kept_->insert(kept_->end(), p, p + n);
                seen_ += n;
                return;
            }
            keeping_ = false;
            beside_.give(kept_->data(), kept_->size(), -1);
            kept_->clear();
        }
        if (beside_.behind()) return;
        seen_ += n;
        double look = -1;
        if (seen_ >= next_look_) {
            next_look_ += look_every;
            look = implode_rate();
        }
        beside_.give(p, n, look);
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
        kept_only_ = true;
    }

    // Shrink's size, or none when it fell behind.
    std::uint64_t bytes() {
        constexpr std::uint64_t none = static_cast<std::uint64_t>(-1);
        if (kept_only_) return behind_ ? none : counter_.bytes();
        beside_.finish();
        return beside_.behind() ? none : counter_.bytes();
    }

private:
    static constexpr std::uint64_t look_every = std::uint64_t{1} << 20;

    // Bytes per byte of data so far of the best imploded form.
    double implode_rate() const {
        double rate = std::numeric_limits<double>::infinity();
        if (!counts_) return rate;
        auto now = std::make_unique<tally[]>(4);
        counts_->tallies(now.get());
        for (int i = 0; i < 4; ++i)
            if (now[i].bytes > 0)
                rate = std::min(rate, static_cast<double>(detail::imploded_size(forms[i], now[i])) /
                                          static_cast<double>(now[i].bytes));
        return rate;
    }

    const detail::parse_counts* counts_ = nullptr;
    detail::shrink_counter counter_;
    shrink_beside beside_{counter_};  // counts longer data into counter_
    detail::kept<std::vector<unsigned char>> kept_;
    bool keeping_ = true;
    bool kept_only_ = false;
    std::uint64_t seen_ = 0;
    std::uint64_t next_look_ = look_every;
    bool behind_ = false;
};

result pack_with(source& in, sink& out, scratch* tokens) {
    auto counts = std::make_unique<tally[]>(4);
    detail::kept<detail::parse_record> parse;
    std::uint64_t size = 0, imploded[4];
    shrink_watch shrinking;
    if (!detail::survey(in, 8192, forms, counts.get(), 4, size, &shrinking, &*parse, tokens))
        return {};
    for (int i = 0; i < 4; ++i) imploded[i] = detail::imploded_size(forms[i], counts[i]);
    // The 4 KB forms' sizes are estimates until parsed with their window;
    // the others are final.
    shrinking.count_kept(std::min({size, imploded[0], imploded[1]}));
    const std::uint64_t shrunk_bytes = shrinking.bytes();
    choice c = best(size, shrunk_bytes, imploded);
    if (c.form >= 2) {
        std::uint64_t again = 0;
        if (!detail::survey(in, 4096, forms + 2, counts.get() + 2, 2, again, nullptr, &*parse,
                            tokens))
            return {};
        for (int i = 2; i < 4; ++i) imploded[i] = detail::imploded_size(forms[i], counts[i]);
        c = best(size, shrunk_bytes, imploded);
    }
    switch (c.how) {
    case onex::imploded:
        return detail::implode_with(in, out, forms[c.form], counts[c.form], &*parse, tokens);
    case shrunk: return shrink(in, out);
    default: return store(in, out);
    }
}

}  // namespace

result pack(source& in, sink& out) { return pack_with(in, out, nullptr); }
result pack(source& in, sink& out, scratch& tokens) { return pack_with(in, out, &tokens); }

}  // namespace onex
