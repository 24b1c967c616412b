// Bags that allow more than one reading, made byte by byte for the bag
// check's table and the end-to-end runs alike: each shows one way in which
// readers (Info-ZIP's unzip, 7-Zip, Python's zipfile) could see other files
// in the same bytes.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "testutil.h"

namespace kvtest {

// Where a bag's central directory begins (its end record has no comment
// holding a signature).
inline std::size_t central_start(const std::string& b) {
    const std::size_t end = b.rfind("PK\5\6");
    return get_le(b, end + 16, 4);
}

// Three stored packets.
inline std::vector<raw_entry> three_packets() {
    return {stored_entry("0001.PKT", "packet one\r\n"), stored_entry("0002.PKT", "packet two\r\n"),
            stored_entry("0003.PKT", "packet three\r\n")};
}

// The bag with its end record's count on this disk and in all set.
inline std::string with_counts(std::string b, std::uint64_t this_disk, std::uint64_t total) {
    const std::size_t end = b.rfind("PK\5\6");
    set_le(b, end + 8, this_disk, 2);
    set_le(b, end + 10, total, 2);
    return b;
}

// A bag of n empty entries written without zip64 records, as a packer
// without zip64 writes it: its counts are n modulo 65,536.
inline std::string wrapped_count_bag(std::size_t n) {
    std::string local, central;
    for (std::size_t i = 0; i < n; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%07zu", i % 10000000);
        std::string h;
        put_le(h, 10, 2);  // version needed
        put_le(h, 0, 8);   // flags, method, time, date
        put_le(h, 0, 4);   // CRC
        put_le(h, 0, 8);   // sizes
        put_le(h, 7, 2);   // the name's length
        put_le(h, 0, 2);
        std::string c = "PK\1\2";
        put_le(c, 10, 2);  // made by
        c += h;
        put_le(c, 0, 6);  // comment, disk, internal attributes
        put_le(c, 0x20, 4);
        put_le(c, local.size(), 4);
        local += "PK\3\4" + h + name;
        central += c + name;
    }
    std::string end = "PK\5\6";
    put_le(end, 0, 4);
    put_le(end, n & 0xFFFF, 2);
    put_le(end, n & 0xFFFF, 2);
    put_le(end, central.size(), 4);
    put_le(end, local.size(), 4);
    put_le(end, 0, 2);
    return local + central + end;
}

// The bag of `entries` with another end record inside the last entry's
// comment, after a copy of the first central record: it gives a directory
// of that entry alone, and its comment runs to the end of the file, which
// 37 bytes of 0x1A pad after the real end record (as XMODEM leaves them).
// Info-ZIP takes the last signature; a reader that takes the end record
// whose comment reaches the end (Python's zipfile) sees one file.
inline std::string second_end_record_bag(std::vector<raw_entry> entries) {
    const std::string whole = raw_bag(entries);
    const std::size_t start = central_start(whole);
    const std::size_t first_len = 46 + entries[0].name.size() + entries[0].extra.size();
    const std::string first = whole.substr(start, first_len);
    entries.back().comment = first + std::string(22, '\0');
    std::string b = raw_bag(entries) + std::string(37, '\x1a');
    const std::size_t copy = b.rfind(first), other = copy + first.size();
    b.replace(other, 4, "PK\5\6");
    set_le(b, other + 8, 1, 2);
    set_le(b, other + 10, 1, 2);
    set_le(b, other + 12, first.size(), 4);
    set_le(b, other + 16, copy, 4);
    set_le(b, other + 20, b.size() - other - 22, 2);
    return b;
}

// One stored entry of 2,050 bytes whose central record sets bit 3 and
// gives the CRC and sizes of the first 1,000 bytes; its local header, bit 3
// clear, the full ones.  Info-ZIP extracts 2,050 bytes.
inline std::string cut_by_the_directory_bag() {
    const std::string data = noise(2050, 7);
    std::string b = raw_bag({stored_entry("0001.PKT", data)});
    const std::size_t c = central_start(b);
    set_le(b, c + 8, 8, 2);
    set_le(b, c + 16, crc_of(data.substr(0, 1000)), 4);
    set_le(b, c + 20, 1000, 4);
    set_le(b, c + 24, 1000, 4);
    return b;
}

// Entry 2's local header (and data) inside entry 1's stored data: Info-ZIP
// refuses the overlap and extracts one file, 7-Zip two.
inline std::string overlapping_bag() {
    const raw_entry inner = stored_entry("0002.PKT", "second\r\n");
    const std::string alone = raw_bag({inner});
    const std::string header = alone.substr(0, central_start(alone));
    const std::string lead = "first\r\n";
    std::string b = raw_bag({stored_entry("0001.PKT", lead + header + "rest\r\n"), inner});
    const std::size_t c = central_start(b) + 46 + 8;  // the second central record
    set_le(b, c + 42, 30 + 8 + lead.size(), 4);
    return b;
}

// A stored entry whose central record alone sets bit 3, its local CRC and
// sizes 0: Info-ZIP extracts an empty file, 7-Zip the data.
inline std::string central_only_descriptor_bag() {
    raw_entry e = stored_entry("0001.PKT", "packet\r\n");
    e.flags = 8;
    e.local_flags = 0;
    std::string b = raw_bag({e});
    set_le(b, 14, 0, 4);  // CRC
    set_le(b, 18, 0, 8);  // sizes
    return b;
}

// A Unicode Path field (version 1, the CRC of the header's name) naming
// `name`.
inline std::string unicode_path(const std::string& header_name, const std::string& name) {
    std::string v(1, '\1');
    put_le(v, crc_of(header_name), 4);
    return extra_block(0x7075, v + name);
}

}  // namespace kvtest
