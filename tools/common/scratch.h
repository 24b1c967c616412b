// The hidden scratch directory kvzip and kvunzip each work in: made beside
// their target by mkdtemp (for its owner only) under the tool's own prefix
// (host/dos/hidden.h), and removed with whatever is left in it when the
// tool is done, a failure of its own when it cannot be.
//
// Each failure's text is the caller's `cannot` (what could not be done, on
// which name), then ": " and the system's reason.
#pragma once

#include <string>

namespace kvtool {

// Makes PARENT/PREFIX followed by six characters of mkdtemp's choosing; its
// host path in `path`.
bool make_scratch_dir(const std::string& parent, const char* prefix, const std::string& cannot,
                      std::string& path, std::string* err);

// The scratch directory `name` opened relative to the directory `at` opens
// (AT_FDCWD: `name` is a path), without following a link; -1 with errno.
int open_scratch_dir(int at, const std::string& name);

// Removes the scratch directory `name` (as for open_scratch_dir).  After a
// good run it is empty and goes as it is; otherwise it is first emptied
// through `fd`, a descriptor open on it (-1: not emptied): what goes is
// what is in the directory `fd` opened, even when its name leads elsewhere
// by now.  Files go, and directories left empty; no link in it is
// followed.  `fd` stays open.
bool remove_scratch_dir(int at, const std::string& name, int fd, const std::string& cannot,
                        std::string* err);

// The same for the scratch directory at host path `path`, opened without
// following a link only when it must be emptied.
bool remove_scratch_dir(const std::string& path, const std::string& cannot, std::string* err);

}  // namespace kvtool
