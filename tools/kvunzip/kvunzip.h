// kvunzip: the unpacker, in place of the DOS PKUNZIP, as a library: the
// program (main.cpp) checks its arguments and calls unpack().
//
//   kvunzip /o BAG DIR        ("/O" too; BAG and DIR are DOS paths)
//
// Extracts every file of the ZIP bag BAG into the existing directory DIR,
// replacing any file there of the same name ignoring case.  Only plain
// files with DOS 8.3 names are extracted: a bag holding a directory, a path,
// a long name, a DOS device name, a symbolic link or any file but a plain
// one (as Info-ZIP or 7-Zip would make it), a volume label, an encrypted
// entry, an entry needing more than unzip reads, or two names equal
// ignoring case is refused before
// anything is written, and so is one whose headers do not hang together
// (the bag check, bagcheck.h), one whose declared sizes do not fit on DIR's
// file system, and one that would replace a read-only file or a directory.
//
// The central directory comes from the bag check.  Stored entries are
// copied, deflated ones decoded with zlib's raw inflate, bzip2 ones with
// libbz2; the rest (the old methods Shrink, Reduce and Implode, Deflate64,
// ...) go to one run of Info-ZIP's unzip for the whole bag, held by a
// file-size limit.  An entry whose extra field cannot be read to its end
// is extracted all the same (nothing in it is needed but a zip64 field,
// and a bag missing one of those is damaged), with a warning naming it.  Every file is first written into a
// hidden scratch directory of ours inside DIR, and must come out exactly as
// large as the bag declares and with its CRC; only when every file of the
// bag passed are they moved into DIR, so that a damaged bag or one lying
// about its sizes leaves nothing in DIR.  A file gets its DOS read-only
// attribute as its mode (no write permission), as a DOS unpacker gives it.
// Moving the files in can still fail half-way (say a file is put in the
// way meanwhile): DIR may then hold part of the bag, and emptying it is the
// caller's business.
//
// Standard output (the caller's log), every line ending in "\r\n":
//
//   KVUNZIP: Extracting from C:\MAILOUT\B0001.ZIP      BAG as given
//    Extracting: B0001.PKT                             each file, in the
//    Extracting: README.TXT                            bag's order
//   KVUNZIP: 2 files extracted                         ("1 file")
//
// A failure ends the output with "KVUNZIP: ERROR: <reason>", after whatever
// unzip itself had to say.  Nothing is written on standard error.
//
// Exit status: 0 every file extracted and checked; 1 bag refused or
// extraction failed; 2 wrong arguments; 3 unzip was needed and could not be
// run.
//
// Info-ZIP's unzip is /usr/bin/unzip, or the host path in KVOX_UNZIP.
//
// The rules by which an entry is refused or decoded are pure functions,
// declared here so that they can be tested without a bag.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "bagcheck.h"

namespace kvunzip {

// What the program was asked.
struct job {
    std::string bag_dos, dir_dos;  // BAG and DIR as given: every message uses these
    std::string unzip;             // host path of Info-ZIP's unzip
    mode_t umask_bits = 022;       // the process's umask, for the files' modes
};

// Unpack the bag: its log lines on standard output; the exit status.
int unpack(const job& j);

// ------------------------------------------------------------ the rules

// The kind of an entry as Info-ZIP's unzip or 7-Zip would make it: a
// directory or a link when either of them would (by the host that made it,
// its external attributes, and a name ending in "/"), whatever the host;
// special for any other file type a mode gives (a FIFO, a device).
enum class kind { file, directory, link, volume_label, special };

// Made-by hosts as Info-ZIP numbers them.
constexpr unsigned host_dos = 0, host_amiga = 1, host_vms = 2, host_unix = 3, host_atari = 5,
                   host_hpfs = 6, host_ntfs = 11, host_vfat = 14;
// The Amiga's file type in the high half of the attributes.
constexpr std::uint32_t amiga_type = 0x0C00, amiga_dir = 0x0800;

kind kind_of(const std::string& name, unsigned host, std::uint32_t attr);

// No write permission for anybody who counts: the DOS read-only attribute
// on DOS-like hosts, a mode without the owner's write bit on Unix.
bool read_only(unsigned host, std::uint32_t attr);

// CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9 and CLOCK$ open the device
// on DOS, whatever extension follows.
bool dos_device(const std::string& name);

// Encrypted: traditional PKWARE encryption (bit 0), strong encryption
// (bit 6), or WinZip's AES (method 99, its 0x9901 extra field).
bool encrypted(const bag::entry& e);

// Info-ZIP's unzip skips an entry that needs a later version than its own
// (4.6, or 4.2 for an entry from VMS), whatever the method: so does kvunzip
// with the entries it decodes itself.
bool beyond_unzip(unsigned needed);

// The methods decoded here: stored, deflated, bzip2.  The rest go to unzip.
bool decoded_here(int method);

// A method's name for a message: "imploded", "deflate64", "unknown".
std::string method_name(std::int32_t m);

// unzip takes the names after the archive as patterns, and "-x" there as an
// option: a backslash makes each character stand for itself.
std::string literal_pattern(const std::string& name);

}  // namespace kvunzip
