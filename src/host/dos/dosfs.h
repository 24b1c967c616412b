// The DOS file system on the Linux host: drives, path mapping and DOS names.
// Shared by the host services, by kvzip and kvunzip, and by the tests.
//
// Drives: KVOX_DRIVE_<letter> names the host directory that stands for that
// drive's root; without KVOX_DRIVE_C, drive C: is the working directory at
// start.  The current drive is the mapped drive whose directory holds the
// working directory (the deepest one), otherwise C:; its current directory
// is the working directory's place inside it (its root when outside).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace host::dos {

// The host directory standing for a drive's root ('A' to 'Z', any case),
// or "" when the drive is not mapped.
std::string drive_root(char letter);
// The current drive's letter (upper case).
char current_drive();
// Forget the drive table read from the environment, so that the next call
// reads it again (for tests that change KVOX_DRIVE_* or the directory).
void reset_drives();

// Map a DOS path onto the host.  Each existing component is matched against
// the host directory's entries without regard to case, the exact spelling
// tried first.  When every component exists, the result is that host path.
// When only the last one is missing and allow_new is true, the result ends
// in that name as written (a file or directory about to be made).  Returns
// false when the drive is not mapped or a component is missing otherwise.
bool map_path(const char* dos_path, std::string& host_path, bool allow_new = true);

// The host path a DOS path maps onto when every component stands there
// spelled as written; false only when the drive is not mapped.  Nothing is
// looked up: a caller that finds the path there has what map_path would
// give, and one that does not falls back on map_path.
bool map_exact(const char* dos_path, std::string& host_path);

// Private places held by descriptor.  A directory of the run's own (a work
// directory, the private place beside the bags, a comparison place) is
// opened once, without following a link, when it is made or claimed, and
// held: from then on every DOS path below it is mapped through that
// descriptor ("/proc/self/fd/N/."), so that whatever is renamed meanwhile,
// what is made, listed or removed there is in that very directory.  The
// place itself maps so too; its parent part (map_parent) is its name, so
// that it is removed by name only after its name was checked.  A child
// program gets the held places in KVOX_PLACES ("C:\KVOXWRK.$$$=N:DEV:INO",
// ";" between them) with the descriptors: its mapping reads them at its
// first path, and a place whose descriptor is not that directory any more
// is found nowhere, never by its name.
inline constexpr const char* places_var = "KVOX_PLACES";
// Holds the place at a DOS path by an open descriptor (this process's own
// table; a place held again replaces the first, whose descriptor is
// closed): false when the path has no drive or the descriptor cannot be
// reached through /proc.
bool hold(const char* dos_path, int fd);
// The descriptor of the place held at exactly this path, or -1.
int held_fd(const char* dos_path);
// Lets a held place go: its descriptor, now the caller's to close, or -1.
int let_go(const char* dos_path);
// The held places as a child program reads them from KVOX_PLACES.
std::string held_text();
// map_path by names alone, through no held place: the host path a person
// finds a file at, for messages.
bool map_by_name(const char* dos_path, std::string& host_path);

// Split a DOS path into its directory part (mapped onto the host) and its
// last component (as written).  False when the directory does not exist.
bool map_parent(const char* dos_path, std::string& host_dir, std::string& last);

// The entry of a host directory whose name equals `name` ignoring case, the
// exact spelling tried first: its full host path, or false.
bool lookup_nocase(const std::string& host_dir, const std::string& name, std::string& host_path);

// lookup_nocase for several names in turn in one host directory, read at
// most once for all of them: each find gives what lookup_nocase would.
class dir_lookup {
public:
    explicit dir_lookup(std::string host_dir) : dir_(std::move(host_dir)) {}
    bool find(const std::string& name, std::string& host_path);

private:
    std::string dir_;
    bool read_ = false;
    std::vector<std::string> names_;  // the directory's entries, once read
};

// Renames the host path `from` to `to`, never replacing what stands at
// `to`: 0, or the errno of why not (EEXIST: something stands there).  Where
// the file system refuses RENAME_NOREPLACE, a link to the new name, then
// the old name unlinked; where it makes no links either, EOPNOTSUPP.  The
// test seams KVOX_TEST_NO_NOREPLACE and KVOX_TEST_NO_LINK (seams.h) refuse
// each.  keltavox's renames and kvzip's taking of its bag's name.
int rename_noreplace(const std::string& from, const std::string& to);

// DOS wildcard matching of one name against the last component of a
// pattern: 8-character name and 3-character extension fields, "*" fills the
// rest of its field with "?", "?" matches any one character (the padding
// blank too), longer fields are cut, case is ignored.
bool wild_match(const char* pattern, const char* name);

// A valid DOS 8.3 file name: 1 to 8 valid characters, optionally a point and
// 1 to 3 more.  Never "." or "..", never a name beginning with ".".
bool valid_name(const char* name);

}  // namespace host::dos
