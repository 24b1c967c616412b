// The hidden scratch directory kvzip and kvunzip each work in: made beside
// their target by mkdtemp (for its owner only) under the tool's own prefix
// (host/dos/hidden.h), and removed with whatever is left in it when the
// tool is done, a failure of its own when it cannot be.
//
// Each failure's text is the caller's `cannot` (what could not be done, on
// which name), then ": " and the system's reason.
#pragma once

#include <string>

#include "common/fd.h"

namespace kvtool {

// Makes PARENT/PREFIX followed by six characters of mkdtemp's choosing; its
// host path in `path`.
bool make_scratch_dir(const std::string& parent, const char* prefix, const std::string& cannot,
                      std::string& path, std::string* err);

// The scratch directory `name` opened relative to the directory `at` opens
// (AT_FDCWD: `name` is a path), without following a link, only when it is
// a directory of ours; -1 with errno.
int open_scratch_dir(int at, const std::string& name);

// Removes the scratch directory `name` (as for open_scratch_dir), `fd`
// being a descriptor open on it (-1: none).  Its name is removed only
// while it still is the directory `fd` opened: a directory moved or
// replaced meanwhile is emptied through `fd` and left, a failure ("was
// moved or replaced").  After a good run it is empty and goes as it is;
// otherwise it is first emptied through `fd`: what goes is what is in the
// directory `fd` opened.  Files go, and directories left empty; no link
// in it is followed.  `fd` stays open.
bool remove_scratch_dir(int at, const std::string& name, int fd, const std::string& cannot,
                        std::string* err);

// A scratch directory held by its descriptor from the moment it is made:
// everything done in it goes through `via()`, "/proc/self/fd/N", which
// reaches that very directory whatever is renamed meanwhile (a child
// program started in it gets there too, as its directory is changed
// before it starts).
struct scratch_dir {
    std::string path;  // the host path it was made at
    fd_owner fd;
    std::string via() const { return "/proc/self/fd/" + std::to_string(fd.get()); }
};
bool make_scratch_dir(const std::string& parent, const char* prefix, const std::string& cannot,
                      scratch_dir& s, std::string* err);
bool remove_scratch_dir(scratch_dir& s, const std::string& cannot, std::string* err);

}  // namespace kvtool
