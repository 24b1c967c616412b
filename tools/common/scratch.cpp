// The tools' hidden scratch directories (scratch.h).
#include "common/scratch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/paths.h"
#include "common/ziptool.h"

namespace kvtool {

namespace {

bool fail_with_errno(const std::string& cannot, std::string* err) {
    // Read before the message is built, as the string work below may change errno.
    const int e = errno;
    return fail(err, cannot + ": " + std::strerror(e));
}

// The directory `name` at `at`, emptied first through `fd` (-1: not).
bool remove_emptied(int at, const std::string& name, int fd, const std::string& cannot,
                    std::string* err) {
    std::vector<std::string> names;
    // With no descriptor, or a listing cut short, nothing is deleted here; entries that cannot be
    // deleted are passed over. Either way the removal below fails on a directory that is not
    // empty, and that is the error reported.
    if (fd >= 0 && names_in(fd, names))
        for (const std::string& n : names)
            if (::unlinkat(fd, n.c_str(), 0) != 0) ::unlinkat(fd, n.c_str(), AT_REMOVEDIR);
    if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0) return fail_with_errno(cannot, err);
    return true;
}

}  // namespace

bool make_scratch_dir(const std::string& parent, const char* prefix, const std::string& cannot,
                      std::string& path, std::string* err) {
    std::string pattern = parent + "/" + prefix + "XXXXXX";
    // mkdtemp overwrites the six X's in place, so `pattern` then holds the real name; `path` is
    // set only on success.
    if (!mkdtemp(pattern.data())) return fail_with_errno(cannot, err);
    path = pattern;
    return true;
}

int open_scratch_dir(int at, const std::string& name) {
    const int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_uid != geteuid())) {
        ::close(fd);
        // Set after the close, which could change errno; a failed fstat is reported as EPERM too.
        errno = EPERM;
        return -1;
    }
    return fd;
}

bool remove_scratch_dir(int at, const std::string& name, int fd, const std::string& cannot,
                        std::string* err) {
    struct stat held, named;
    // Device and inode together identify a directory. The name is looked up without following
    // links, so a link put in its place counts as a replacement.
    if (fd >= 0 &&
        (fstat(fd, &held) != 0 || fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
         held.st_dev != named.st_dev || held.st_ino != named.st_ino)) {
        std::vector<std::string> names;
        if (names_in(fd, names))
            for (const std::string& n : names)
                if (::unlinkat(fd, n.c_str(), 0) != 0) ::unlinkat(fd, n.c_str(), AT_REMOVEDIR);
        return fail(err, cannot + ": it was moved or replaced");
    }
    // Succeeds only on an empty directory; any failure leads to a second try after emptying, whose
    // errno is the one reported.
    if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0) return true;
    return remove_emptied(at, name, fd, cannot, err);
}

bool make_scratch_dir(const std::string& parent, const char* prefix, const std::string& cannot,
                      scratch_dir& s, std::string* err) {
    if (!make_scratch_dir(parent, prefix, cannot, s.path, err)) return false;
    s.fd.reset(open_scratch_dir(AT_FDCWD, s.path));
    if (s.fd.get() >= 0) return true;
    // Before the rmdir, which could change the errno of the failed open.
    fail_with_errno(cannot, err);
    ::rmdir(s.path.c_str());  // made but not held: it is still empty
    return false;
}

// A relative `s.path` needs the same working directory as when it was made.
bool remove_scratch_dir(scratch_dir& s, const std::string& cannot, std::string* err) {
    return remove_scratch_dir(AT_FDCWD, s.path, s.fd.get(), cannot, err);
}

}  // namespace kvtool
