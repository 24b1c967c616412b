// Pieces shared by the file-system half of the host layer.  Not for callers
// outside src/host: they see host.h and dosfs.h only.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "host/host.h"

namespace host::fs {

// Case folds as DOS folds it, ASCII letters only (host.h).
using host::ascii_upper;
using host::same_nocase;

inline char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The order DOS listings follow here: by name ignoring case, then by the
// exact bytes, so that names differing only in case still sort one way.
bool nocase_less(std::string_view a, std::string_view b);

// Whether a host directory holds, besides `name`, an entry whose name
// differs from it in case only (found as the path mapping finds other
// spellings).  A directory that cannot be looked at counts as holding one.
bool has_twin(const std::string& dir, const std::string& name);

// dir + "/" + name, without doubling the separator after "/".
std::string join(const std::string& dir, std::string_view name);

struct dir_closer {
    void operator()(DIR* d) const { closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

// The file type bits (S_IFREG, S_IFDIR, ...) of a directory entry, never
// following a symbolic link: d_type when the file system gives it, one
// lstat otherwise; 0 when the entry is gone.
mode_t entry_type(DIR* dir, const dirent* e);

// Opens a directory for reading only when it is a real one: a symbolic link
// standing at `path` is refused, never followed.
dir_ptr open_dir_nofollow(const std::string& path);

// True for a directory DOS would call in use: a drive's root, or the current
// directory of the current drive.
bool dir_in_use(const struct stat& st);

// Whether this process may give a file another owner and group: root, or
// a run that kept that one right when it took the drive owner's (owner.cpp).
bool may_give_away();

}  // namespace host::fs
