// The compression methods a version 1.x unpacker reads, as kvzip packs
// with them: Shrink (method 1), Implode (method 6) and storing (method 0).
//
// The data comes from a source that can be read again from its start, since
// Implode stores its code trees ahead of the data and the choice between
// methods may look at the data more than once.  Memory stays flat in the
// size of the data: nothing holds the whole of it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace onex {

// The data to pack.
class source {
public:
    virtual ~source() = default;
    // Up to n bytes: the count read, 0 at the end, -1 on a read error.
    virtual long read(unsigned char* buf, std::size_t n) = 0;
    // Back to the first byte; false on error.
    virtual bool rewind() = 0;
};

// Where the packed bytes go.
class sink {
public:
    virtual ~sink() = default;
    // All n bytes, or false.
    virtual bool write(const unsigned char* buf, std::size_t n) = 0;
};

enum method : std::uint16_t { stored = 0, shrunk = 1, imploded = 6 };

// General-purpose flag bits of an imploded entry.
constexpr std::uint16_t implode_8k_window = 0x0002;     // else 4 KB
constexpr std::uint16_t implode_literal_tree = 0x0004;  // three trees, else two

struct result {
    bool ok = false;  // false: a read or a write failed
    method how = stored;
    std::uint16_t flags = 0;   // implode_* bits, for method 6 only
    std::uint64_t size = 0;    // bytes read from the source
    std::uint64_t packed = 0;  // bytes written to the sink
    std::uint32_t crc = 0;     // CRC-32 of the bytes read
    bool changed = false;      // the data read otherwise the second time (ok is false)
};

// Room for one parse's tokens between the sizing and the writing of data too
// long to keep them in memory: with it, such data is parsed once, not twice.
// Written from its start, then read back.  A failure while it is written
// costs only the second parse; one while it is read back fails the packing.
class scratch {
public:
    virtual ~scratch() = default;
    // Empty, to be written again from its start; false on error.
    virtual bool clear() = 0;
    // All n bytes, after those written before, or false.
    virtual bool write(const unsigned char* buf, std::size_t n) = 0;
    // Up to n bytes from offset `at`: the count, 0 at the end, -1 on error.
    virtual long read(std::uint64_t at, unsigned char* buf, std::size_t n) = 0;
};

// All of `in`, from its start, into `out`, with whichever of Implode (in the
// form the data favours), Shrink and storing gives the fewest bytes.
result pack(source& in, sink& out);
// The same, the parse's tokens of long data kept in `tokens` meanwhile: the
// same bytes, in less time.
result pack(source& in, sink& out, scratch& tokens);

// One method alone, from the start of `in`: for tests, fuzzing and
// benchmarks.  `flags` of implode: implode_8k_window, implode_literal_tree.
result store(source& in, sink& out);
result shrink(source& in, sink& out);
result implode(source& in, sink& out, std::uint16_t flags);

}  // namespace onex
