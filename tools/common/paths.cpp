// Host and DOS paths as kvzip and kvunzip build them, and the names a host
// directory holds.
#include "common/paths.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvtool {

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return path;
    return std::string(buf) + "/" + path;
}

void split_path(const std::string& path, std::string& dir, std::string& name) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        // Built, not assigned from a literal: GCC 12 warns falsely (-Wrestrict)
        // about assigning one here.
        dir = std::string(1, '.');
        name = path;
    } else {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

std::string dos_join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    char last = dir.back();
    if (last == '\\' || last == '/' || last == ':') return dir + name;
    return dir + "\\" + name;
}

bool names_in(int fd, std::vector<std::string>& names) {
    const int copy = ::dup(fd);
    DIR* d = copy < 0 ? nullptr : fdopendir(copy);
    if (!d) {
        const int e = errno;
        if (copy >= 0) ::close(copy);
        errno = e;
        return false;
    }
    // The copy shares the original's place in the listing: from the start,
    // whoever read it before.
    rewinddir(d);
    for (;;) {
        errno = 0;
        const dirent* e = readdir(d);
        if (!e) break;
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    // A listing cut short is no shorter list of names.
    const int e = errno;
    closedir(d);
    errno = e;
    return e == 0;
}

}  // namespace kvtool
