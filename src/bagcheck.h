// What a mail bag needs of an unpacker, judged by all of its headers.
//
// A 1.x unpacker reads stored, shrunk, reduced and imploded entries (methods
// 0 to 6) whose local headers hold their sizes, in archives without zip64.
// Real packers do not always say when a bag is more than that: Info-ZIP zip
// stores a first file that does not compress (1.0) and deflates the rest,
// some packers write "needs 1.0" on deflated entries or on entries with data
// descriptors.  So a bag needs the highest of
//   - the version-needed byte of every local header and every
//     central-directory entry;
//   - for each entry's method, in either header, what that method needs
//     (method_needs);
//   - 20 for an entry with a data descriptor (general-purpose bit 3 in
//     either header);
//   - 45 for zip64: a zip64 extra field in either header, or the zip64 end
//     records.
//
// A bag begins with a local header, or with a spanning marker ("PK\7\8",
// which Info-ZIP's zip -s writes when the bag fits in one piece, or
// "PK00", PKZIP 2's temporary one) directly followed by one; its offsets
// are read as they stand.  Anything else before the first local header (a
// self-extractor's stub) is no ZIP bag.
//
// The end record is the last "PK\5\6" within the final 65,557 bytes, as
// Info-ZIP takes it.  The 20 bytes before it are a zip64 locator only when
// they hold together (signature, one disk, the zip64 end record on disk 0
// with its signature where the locator says, inside the file and before
// the locator); otherwise they belong to the last central entry.
//
// A bag is whole only when its bytes allow one reading.  It is damaged when
//   - it has no end record, or the end record's comment runs past the end
//     of the file;
//   - its zip64 end record does not hold together: its size field does not
//     reach the locator, a disk number is not 0, its two entry counts
//     differ, or a field of the plain end record is neither saturated nor
//     the zip64 value;
//   - a disk number is not 0 (end record, zip64 end record, an entry's);
//   - its central directory does not end where the end records begin
//     (nothing may lie between them but what the comment accounts for);
//   - another end-record signature there makes sense as well (its comment
//     inside the file, its records holding together, a central record
//     where it says) and gives another central directory;
//   - the records found from the directory's offset to its end are not as
//     many as the end record's counts on this disk and in all (and the
//     zip64 end record's) say, or do not fill it exactly;
//   - an entry's size or offset is saturated (0xFFFFFFFF) with no zip64
//     field to give it;
//   - an entry's local header is not inside the file, has not the
//     signature, holds another name or method, other general-purpose flags
//     (but for deflate's options, bits 1 and 2), gives a zip64 field twice, or
//     its data runs into the central directory;
//   - without a data descriptor, its local header gives another CRC or
//     other sizes than the central directory; with one, no descriptor
//     (with its signature or without) after the data gives the central
//     CRC and sizes before the directory;
//   - two entries share a byte (local header, data, descriptor);
//   - an Info-ZIP Unicode Path field (0x7075) in either header names
//     another name than the header;
//   - no entry's local header is the first one in the file.
// Extra fields that cannot be walked (a field running past the end, bytes
// left over) are ignored past that point, and the entry says so.
//
// Pure functions over a reading interface, so that they can be fed from a
// file or from bytes in memory alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bag {

// The first read of a bag: a bag that fits is read in one go.
constexpr std::size_t head_size = 65536;

// Where a bag's bytes come from.
class source {
public:
    virtual ~source() = default;
    // Up to n bytes from offset off: the count read, which is less than n
    // only at the end of the file, or -1 on a read error.
    virtual long read_at(std::uint64_t off, unsigned char* buf, std::size_t n) = 0;
    // The size in bytes, or -1 when it cannot be learned.
    virtual long long size() = 0;
};

// A bag held in memory.
class memory_source : public source {
public:
    memory_source(const unsigned char* data, std::size_t n) : data_(data), n_(n) {}
    long read_at(std::uint64_t off, unsigned char* buf, std::size_t n) override;
    long long size() override { return static_cast<long long>(n_); }

private:
    const unsigned char* data_;
    std::size_t n_;
};

enum class kind {
    unreadable,  // a read failed
    not_zip,     // no local header at the start (after a spanning marker)
    whole,       // a ZIP bag whose headers hang together
    damaged,     // begins like a ZIP bag, but see above
};

struct verdict {
    kind what = kind::unreadable;
    int first = -1;  // the version byte of the first local header
    int needs = -1;  // for a whole bag, what it needs (major * 10 + minor)
};

// One entry as the central directory gives it (zip64 values in place of
// saturated ones), with where its local header and its data lie.
struct entry {
    std::string name;  // the bytes stored, unchanged
    int method = 0;
    unsigned flags = 0;  // general-purpose bits
    std::uint32_t crc = 0;
    std::uint64_t size = 0;      // uncompressed
    std::uint64_t packed = 0;    // compressed
    std::uint64_t header = 0;    // offset of the local header
    std::uint64_t data = 0;      // offset of the first byte of data
    unsigned made_by = 0;        // the host in the high byte
    unsigned needed = 0;         // version needed to extract, the host in the high byte
    std::uint32_t external = 0;  // external attributes
    unsigned dos_time = 0, dos_date = 0;
    bool bad_extra = false;  // an extra field that could not be walked to its end
};

// The version a compression method needs beyond what 1.x reads: 0 for
// methods 0 to 6.
int method_needs(int method);

// Judges the bag from its reading interface.  The first read asks for
// `head` bytes from the start; a shorter answer is taken for the whole file,
// and its size is asked only when that would make the bag damaged.
verdict judge(source& src, std::size_t head = head_size);

// The same judgement, and for a whole bag its entries in the order of the
// central directory (empty for any other verdict).
verdict read_entries(source& src, std::vector<entry>& entries, std::size_t head = head_size);

}  // namespace bag
