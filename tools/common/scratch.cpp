// The tools' hidden scratch directories (scratch.h).
#include "common/scratch.h"

#include <fcntl.h>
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
    // Saved first: building the text may allocate and change errno.
    const int e = errno;
    return fail(err, cannot + ": " + std::strerror(e));
}

// The directory `name` at `at`, emptied first through `fd` (-1: not).
bool remove_emptied(int at, const std::string& name, int fd, const std::string& cannot,
                    std::string* err) {
    // The names are gathered before anything goes, so removals cannot disturb the listing.
    // Failures here are not reported: whatever stays behind makes the final removal fail, and that
    // error is the one given.
    std::vector<std::string> names;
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
    // mkdtemp fills in the X's in place, so `pattern` then holds the real name; `path` is
    // untouched on failure.
    if (!mkdtemp(pattern.data())) return fail_with_errno(cannot, err);
    path = pattern;
    return true;
}

int open_scratch_dir(int at, const std::string& name) {
    return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool remove_scratch_dir(int at, const std::string& name, int fd, const std::string& cannot,
                        std::string* err) {
    // `err` is left alone when this first try works, and its failure is not reported, as the
    // second try decides.
    if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0) return true;
    return remove_emptied(at, name, fd, cannot, err);
}

bool remove_scratch_dir(const std::string& path, const std::string& cannot, std::string* err) {
    if (::rmdir(path.c_str()) == 0) return true;
    // When the open fails, as it does on a link, fd is -1: nothing is emptied and the removal is
    // merely tried again, which supplies the error text.
    const int fd = open_scratch_dir(AT_FDCWD, path);
    const bool gone = remove_emptied(AT_FDCWD, path, fd, cannot, err);
    if (fd >= 0) ::close(fd);
    return gone;
}

}  // namespace kvtool
