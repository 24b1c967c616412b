// The bag container kvzip writes: a ZIP archive every version 1.x unpacker
// reads.  Each file is packed by onex::pack straight into the bag, behind a
// local header whose CRC and sizes are filled in afterwards, in place (no
// data descriptor); then come the central directory and the end record.
//
// Every header says version 1.0 (made by 1.0 on MS-DOS, needed 1.0), names
// are stored in upper case, times as the file's DOS date and time, and the
// DOS attributes archive, plus read-only when the file has no owner write
// permission.  No extra fields, no comment, no zip64: a file, or a bag,
// beyond the 32-bit fields is refused.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "onex/onex.h"

namespace bagwrite {

// DOS attribute bits the bag records.
constexpr std::uint8_t attr_read_only = 0x01;
constexpr std::uint8_t attr_archive = 0x20;

// The largest value a 32-bit field of a 1.x bag may hold; 0xFFFFFFFF means
// "see the zip64 record" to later unpackers.
constexpr std::uint64_t max_field = 0xFFFFFFFEu;
// The most entries a bag may hold (0xFFFF means zip64 too).
constexpr std::size_t max_entries = 0xFFFE;

// A file time as DOS keeps it, in local time; times before 1980 become
// 1 January 1980 00:00:00, times after 2107 the last second DOS can show.
struct dos_stamp {
    std::uint16_t time = 0;  // hour << 11 | minute << 5 | second / 2
    std::uint16_t date = 0;  // (year - 1980) << 9 | month << 5 | day
};
dos_stamp dos_time_of(std::time_t t);

// One entry as written.
struct entry {
    std::string name;     // as stored: upper case
    onex::result packed;  // method, flags, sizes, CRC
    dos_stamp stamp;
    std::uint8_t attributes = attr_archive;
    std::uint32_t offset = 0;  // of its local header
};

// Packed bytes held for a while before they go into a bag: in memory up to
// a limit, the rest in an unnamed file of the spill directory, which goes
// when the spool does.
class spool : public onex::sink {
public:
    spool(std::string spill_dir, std::size_t memory_limit)
        : dir_(std::move(spill_dir)), limit_(memory_limit) {}
    ~spool() override;
    spool(const spool&) = delete;
    spool& operator=(const spool&) = delete;

    bool write(const unsigned char* buf, std::size_t n) override;
    // All the bytes, in order, appended to `fd`; false with errno on error.
    bool copy_to(int fd);

    std::uint64_t size() const { return memory_.size() + spilled_; }
    int error = 0;  // of the last failed write or read

private:
    bool spill(const unsigned char* buf, std::size_t n);

    std::string dir_;
    std::size_t limit_;
    std::string memory_;
    int file_ = -1;
    std::uint64_t spilled_ = 0;
};

// One file packed before its place in the bag is reached.
struct packed_ahead {
    packed_ahead(const std::string& spill_dir, std::size_t memory_limit)
        : bytes(spill_dir, memory_limit) {}
    entry e;      // all but its offset
    spool bytes;  // e.packed.packed of them
    // "" when packed, otherwise what went wrong: the `*err` of a packing
    // on another thread, held until the writer reaches the file.
    std::string err;
};

// A file to pack: its name in the bag (upper-cased there), its host path,
// its name for messages.
struct file_to_pack {
    std::string name, host, shown;
};

// Packs one file into a spool of its own; the packer's scratch data, and the
// spool's bytes past `memory_limit`, go to unnamed files of `spill_dir`.
std::unique_ptr<packed_ahead> pack_ahead(const file_to_pack& f, const std::string& spill_dir,
                                         std::size_t memory_limit);

// Writes one new bag into the open, empty file `fd` (not closed here);
// `shown` is the bag's name for messages.  The packer may keep scratch data
// in unnamed files of `spill_dir` ("" for none).  Each step is false on
// failure, with `*err` saying what went wrong; the file is then of no use.
class writer {
public:
    writer(int fd, const std::string& shown, std::string spill_dir = "")
        : fd_(fd), shown_(shown), spill_dir_(std::move(spill_dir)) {}

    // Pack the regular file open on `in` under `name` (upper-cased here),
    // reading it from its start.  `shown` is the file's name for messages.
    bool add(const std::string& name, int in, const std::string& shown, std::string* err);
    // The same, opening the file.
    bool add(const file_to_pack& f, std::string* err);
    // A file packed ahead: its header and its bytes.
    bool add(packed_ahead& p, std::string* err);
    // The central directory and the end record, then everything flushed to
    // the disk.
    bool finish(std::string* err);

    const std::vector<entry>& entries() const { return entries_; }

private:
    bool too_large(std::string* err) const;
    bool put(const std::string& bytes, std::string* err);

    int fd_;
    std::string shown_;
    std::string spill_dir_;
    std::uint64_t size_ = 0;  // bytes written so far
    std::vector<entry> entries_;
};

// The bag at host path `path` as the bag check reads it (bagcheck.h: every
// local header against the central directory, and against it the end
// records): a whole bag of exactly `entries`, in order, each with its name,
// method, sizes and CRC.  False with `*err` saying what differs otherwise.
bool compare_with_packed(const std::string& path, const std::vector<entry>& entries,
                         std::string* err);

// How an entry was packed, as the log shows it: "stored", "imploded 38%",
// "shrunk 20%" (the saving, rounded down).
std::string packing_note(const onex::result& r);

}  // namespace bagwrite
