// Pieces the 1.x encoders share: reading the source with its count and
// CRC-32, and writing (or only counting) bits least-significant first.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "onex/onex.h"

namespace onex::detail {

// An object of T kept by the thread between uses: the encoders' tables are
// made once per process and reused from file to file, not made (and their
// pages faulted in) for every file.  A use while the kept one is taken
// gets one of its own.
template <class T>
class kept {
public:
    kept() : p_(spare() ? std::move(spare()) : std::make_unique<T>()) {}
    ~kept() {
        if (!spare()) spare() = std::move(p_);
    }
    kept(const kept&) = delete;
    kept& operator=(const kept&) = delete;
    T& operator*() const { return *p_; }
    T* operator->() const { return p_.get(); }

private:
    static std::unique_ptr<T>& spare() {
        thread_local std::unique_ptr<T> s;
        return s;
    }
    std::unique_ptr<T> p_;
};

struct tally;

// The counts of a parse so far, in the terms of each form it is made for.
class parse_counts {
public:
    virtual void tallies(tally* out) const = 0;  // one for each form, in order

protected:
    ~parse_counts() = default;
};

// Sees every byte a reader reads, in order: lets one pass over the data
// serve two uses.
class observer {
public:
    virtual ~observer() = default;
    virtual void seen(const unsigned char* p, std::size_t n) = 0;
    // The counts of the parse the bytes are read for, while it runs (null
    // after it).
    virtual void parse(const parse_counts*) {}
};

// The source with a running count and CRC-32 of what was read.
class reader {
public:
    explicit reader(source& in, observer* also = nullptr) : in_(in), also_(also) {}

    // Up to n bytes (n at most 1 GiB): the count, 0 at the end, -1 on error.
    long read(unsigned char* buf, std::size_t n) {
        const long got = in_.read(buf, n);
        if (got < 0 || static_cast<std::size_t>(got) > n) {
            failed_ = true;
            return -1;
        }
        if (got > 0) {
            crc_ = crc32(crc_, buf, static_cast<uInt>(got));
            size_ += static_cast<std::uint64_t>(got);
            if (also_) also_->seen(buf, static_cast<std::size_t>(got));
        }
        return got;
    }
    bool failed() const { return failed_; }
    std::uint64_t size() const { return size_; }
    std::uint32_t crc() const { return static_cast<std::uint32_t>(crc_); }

private:
    source& in_;
    observer* also_;
    uLong crc_ = crc32(0L, Z_NULL, 0);
    std::uint64_t size_ = 0;
    bool failed_ = false;
};

// Bits into a sink, least-significant first, through a block buffer.
class bit_writer {
public:
    explicit bit_writer(sink& out) : out_(out), buf_(new unsigned char[buf_size]) {}

    // The low n bits of v, n at most 32.
    void put(std::uint32_t v, int n) {
        if (n < 32) v &= (std::uint32_t{1} << n) - 1;
        acc_ |= std::uint64_t{v} << used_;
        used_ += n;
        while (used_ >= 8) {
            buf_[len_++] = static_cast<unsigned char>(acc_);
            acc_ >>= 8;
            used_ -= 8;
            if (len_ == buf_size) drain();
        }
    }
    // Whole bytes, at a byte boundary.
    void put_bytes(const unsigned char* p, std::size_t n) {
        drain();
        if (ok_ && n > 0) ok_ = out_.write(p, n);
        written_ += n;
    }
    // Pads the last byte with zero bits and writes what is left.
    bool finish() {
        if (used_ > 0) put(0, 8 - used_);
        drain();
        return ok_;
    }
    bool ok() const { return ok_; }
    std::uint64_t bytes() const { return written_ + len_; }

private:
    void drain() {
        if (ok_ && len_ > 0) ok_ = out_.write(buf_.get(), len_);
        written_ += len_;
        len_ = 0;
    }

    static constexpr std::size_t buf_size = std::size_t{1} << 16;
    sink& out_;
    std::unique_ptr<unsigned char[]> buf_;  // left uninitialised: filled before it is written
    std::size_t len_ = 0;
    std::uint64_t acc_ = 0;
    int used_ = 0;
    std::uint64_t written_ = 0;
    bool ok_ = true;
};

// Counts the bits a bit_writer would write.
class bit_counter {
public:
    void put(std::uint32_t, int n) { bits_ += static_cast<std::uint64_t>(n); }
    std::uint64_t bytes() const { return (bits_ + 7) / 8; }
    std::uint64_t bits() const { return bits_; }

private:
    std::uint64_t bits_ = 0;
};

// The outcome of a pass that wrote packed data.
inline result finished(onex::method how, std::uint16_t flags, const reader& in, bit_writer& out) {
    result r;
    const bool wrote = out.finish();
    if (in.failed() || !wrote) return r;
    r.ok = true;
    r.how = how;
    r.flags = flags;
    r.size = in.size();
    r.packed = out.bytes();
    r.crc = in.crc();
    return r;
}

// Counts Shrink's output for the bytes seen, without writing it.
class shrink_counter : public observer {
public:
    shrink_counter();
    ~shrink_counter() override;
    void seen(const unsigned char* p, std::size_t n) override;
    // The packed size of everything seen; ends the count.
    std::uint64_t bytes();
    // The bits of the codes sent so far.
    std::uint64_t bits() const;

private:
    struct impl;
    impl* impl_;
};

// Imploded forms: the general-purpose flag bits.
struct form {
    bool wide;      // 8 KB window
    bool literals;  // literal tree
    std::uint16_t flags() const {
        return static_cast<std::uint16_t>((wide ? implode_8k_window : 0) |
                                          (literals ? implode_literal_tree : 0));
    }
};

// The symbol counts of one parse in one form.
struct tally {
    std::uint64_t lit[256] = {};
    std::uint64_t len[64] = {};
    std::uint64_t dist[64] = {};
    std::uint64_t raw_bits = 0;  // flag bits, raw literals, raw distance and length bits
    std::uint64_t bytes = 0;     // of the data, covered by the tokens
};

// One parse kept for writing, so that writing needs no second parse: in
// memory, its bytes and its tokens, when the data is small enough; for
// larger data its tokens alone in a scratch store, when there is one.
// Bounded: data larger than `max_data` with no scratch store is not kept,
// and is parsed again to be written.
struct parse_record {
    static constexpr std::size_t max_data = std::size_t{1} << 20;
    std::vector<unsigned char> data;
    std::vector<std::uint32_t> tokens;  // 0 for a literal, else length << 16 | distance
    bool whole = false;                 // the tokens cover all of the data
    bool spooled = false;               // ... or the scratch store's tokens do
    unsigned window = 0;                // of the parse
    std::uint64_t size = 0;             // bytes read, with their CRC-32
    std::uint32_t crc = 0;
};

// Parses the source once from its start with the window of `window`
// bytes and counts its tokens for each of `n` forms (none wider than the
// window; tokens a form cannot use are counted as literals).  False on a
// read error.  `size` gets the count of bytes read.  With `keep`, the
// parse is kept there when the data fits, or in `spill` when it does not.
bool survey(source& in, unsigned window, const form* forms, tally* tallies, int n,
            std::uint64_t& size, observer* also = nullptr, parse_record* keep = nullptr,
            scratch* spill = nullptr);

// The exact imploded size of a parse with these counts.
std::uint64_t imploded_size(const form& f, const tally& t);

// Implodes the source from its start, with code trees made from `t`
// (the counts of the same parse, for the best code; any counts give a
// correct one).  With a whole parse in `parse` made with this form's
// window, its tokens are written and the source is not read again; with
// its tokens in `spill`, those are written, the source read again for the
// bytes, and a source that reads otherwise this time fails (`changed`).
result implode_with(source& in, sink& out, const form& f, const tally& t,
                    const parse_record* parse = nullptr, scratch* spill = nullptr);

}  // namespace onex::detail
