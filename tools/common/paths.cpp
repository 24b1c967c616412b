// Host and DOS paths as kvzip and kvunzip build them.
#include "common/paths.h"

#include <unistd.h>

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

}  // namespace kvtool
