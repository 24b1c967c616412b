// kvzip: the packer, in place of the DOS PKZIP, as a library: the program
// (main.cpp) checks its arguments and calls pack().
//
//   kvzip /m BAG PATTERN      ("/M" too; BAG and PATTERN are DOS paths)
//
// Creates the ZIP bag BAG from the files that PATTERN matches in a DOS
// directory search (attribute 0: no hidden files, no names that are not DOS
// 8.3 names), each under the name the search found it by, in upper case.
// Every file is packed as a version 1.x unpacker reads it: imploded, shrunk
// or stored, whichever is smallest (onex.h), into a bag whose every header
// needs version 1.0 (bagwrite.h).  A bag of many files has them packed on
// several threads at once (packahead.h); the bag is the same either way.  The bag is written in a scratch
// directory of ours beside BAG and flushed to disk; the bag check then
// reads it back against what was packed (names, sizes, CRCs, local headers
// against the central directory), Info-ZIP's unzip tests every entry (unzip -tqq), and
// only then is it moved onto BAG and are the packed files removed.  BAG
// must not exist yet: a bag is never added to.  A failure leaves no bag of
// this run behind and the files where they were; only when some of them
// were already removed does the bag stay, as their only copy.
//
// Standard output (the caller's log), every line ending in "\r\n":
//
//   KVZIP: Creating C:\MAILOUT\B0001.ZIP      BAG as given
//    Adding: B0001.PKT (imploded 38%)         each file, in search order,
//    Adding: README.TXT (stored)              with how it was packed and
//    Adding: NOTES.TXT (shrunk 20%)           the saving, rounded down
//    Testing: OK                              both checks passed
//   KVZIP: 3 files packed                     ("1 file")
//
// A failure ends the output with "KVZIP: ERROR: <reason>", after whatever
// unzip itself had to say.  Nothing is written on standard error.
//
// Exit status: 0 bag made, tested and files removed; 1 refused or failed;
// 2 wrong arguments; 3 unzip could not be run.
//
// Info-ZIP's unzip is /usr/bin/unzip, or the host path in KVOX_UNZIP; it is
// the only program kvzip runs.
#pragma once

#include <string>

namespace kvzip {

// What the program was asked.
struct job {
    std::string bag_dos, pattern_dos;  // BAG and PATTERN as given: every message uses these
    std::string unzip;                 // host path of Info-ZIP's unzip
};

// Make the bag: its log lines on standard output; the exit status.
int pack(const job& j);

// The DOS directory a path names its file in: "C:\WORK\" of "C:\WORK\*.*".
std::string dos_dir_of(const std::string& path);

}  // namespace kvzip
