// Files and directories, kept bags and claimed work directories.
//
// Host conventions: a bag DIR/NAME is kept as DIR/.kvkeep.NAME, and a work
// directory P/NAME is claimed by the empty file P/.kvwork.NAME.  Both names
// begin with ".", so no search yields them and no DOS program sees them.
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dosfs.h"
#include "fs_internal.h"
#include "host.h"

namespace host {
namespace {

constexpr std::string_view keep_prefix = ".kvkeep.";
constexpr std::string_view work_prefix = ".kvwork.";

std::string prefixed(std::string_view prefix, std::string_view name) {
    std::string out(prefix);
    out += name;
    return out;
}

std::string base_name(const std::string& host_path) {
    return host_path.substr(host_path.rfind('/') + 1);
}

bool is_dot_entry(std::string_view name) { return name == "." || name == ".."; }

// DOS's read-only attribute is the owner's write bit here.  A symbolic link's
// own mode means nothing, so a link is never read-only.
bool read_only(const struct stat& st) {
    return !S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR);
}

bool lstat_dos(const char* path, std::string& host_path, struct stat& st) {
    return dos::map_path(path, host_path, false) &&
           lstat(host_path.c_str(), &st) == 0;
}

// Rename that fails rather than replace what stands at `to`.
bool rename_noreplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // The file system cannot do it atomically: look, then rename.
    struct stat st;
    return lstat(to.c_str(), &st) != 0 && errno == ENOENT &&
           ::rename(from.c_str(), to.c_str()) == 0;
}

// The host directory of a bag's path and its keep, when there is one.
bool find_keep(const char* path, std::string& dir, std::string& keep) {
    std::string last;
    return dos::map_parent(path, dir, last) &&
           dos::lookup_nocase(dir, prefixed(keep_prefix, last), keep);
}

// Renames a keep back over its bag's own name.  A file made meanwhile under
// another spelling of that name goes first, so that one bag stands there.
// (keep_bag keeps no bag that has a twin in another spelling, so such a
// file can only have been made since.)
bool restore_keep(const std::string& dir, const std::string& keep) {
    const std::string name = base_name(keep).substr(keep_prefix.size());
    const std::string target = fs::join(dir, name);
    std::string other;
    if (dos::lookup_nocase(dir, name, other) && other != target &&
        ::unlink(other.c_str()) != 0)
        return false;
    return ::rename(keep.c_str(), target.c_str()) == 0;
}

// The keeps in a host directory, in DOS order.
std::vector<std::string> keep_names(const std::string& dir) {
    std::vector<std::string> names;
    fs::dir_ptr d(opendir(dir.c_str()));
    if (!d) return names;
    while (const dirent* e = readdir(d.get())) {
        const std::string_view name = e->d_name;
        if (name.size() > keep_prefix.size() && name.starts_with(keep_prefix) &&
            fs::entry_type(d.get(), e) == S_IFREG)
            names.emplace_back(name);
    }
    std::sort(names.begin(), names.end(), fs::nocase_less);
    return names;
}

// dir + "\" + name as a DOS text, adding no separator after one.
std::string dos_child(const char* dir, std::string_view name) {
    std::string path(dir);
    if (!path.empty() && path.back() != '\\' && path.back() != '/' &&
        path.back() != ':')
        path += '\\';
    path += name;
    return path;
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    ::remove(path);  // what cannot go stays, and the directory with it
    return 0;
}

// Removes a real directory with everything in it, never following a link:
// a claimed work directory holds nothing but copies, and our tools'
// scratch directories nothing but parts of bags being made.
bool clear_dir(const std::string& path) {
    if (!fs::open_dir_nofollow(path)) return false;
    nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    struct stat st;
    return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Scratch directories kvzip left beside a bag when the machine stopped
// under it.
void clear_scratch(const std::string& dir) {
    std::vector<std::string> names;
    {
        fs::dir_ptr d(opendir(dir.c_str()));
        if (!d) return;
        while (const dirent* e = readdir(d.get()))
            if (std::string_view(e->d_name).starts_with(dos::scratch_prefix) &&
                fs::entry_type(d.get(), e) == S_IFDIR)
                names.emplace_back(e->d_name);
    }
    for (const std::string& name : names) clear_dir(fs::join(dir, name));
}

bool has_entries(const std::string& path) {
    fs::dir_ptr d = fs::open_dir_nofollow(path);
    if (!d) return true;  // what cannot be looked into counts as occupied
    while (const dirent* e = readdir(d.get()))
        if (!is_dot_entry(e->d_name)) return true;
    return false;
}

}  // namespace

// ---------------------------------------------------------------- environment

const char* env(const char* name) { return name ? std::getenv(name) : nullptr; }

// ----------------------------------------------------------------------- files

int open_read(const char* path) {
    // O_NONBLOCK keeps a FIFO from stalling the open; regular files ignore it.
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    // The spelling as written is what the mapping finds first, so it is
    // opened straight away; only when it is not there is the path mapped.
    std::string h;
    if (!dos::map_exact(path, h)) return -1;
    int fd = ::open(h.c_str(), flags);
    if (fd < 0) {
        if (!dos::map_path(path, h, false)) return -1;
        fd = ::open(h.c_str(), flags);
    }
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int read(int handle, void* buf, unsigned n) {
    const std::size_t want = std::min<std::size_t>(n, INT_MAX);
    std::size_t got = 0;
    while (got < want) {
        const ssize_t r = ::read(handle, static_cast<char*>(buf) + got, want - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<int>(got);
}

int read_at(int handle, long off, void* buf, unsigned n) {
    if (off < 0) return -1;
    const std::size_t want = std::min<std::size_t>(n, INT_MAX);
    for (;;) {
        const ssize_t r = ::pread(handle, buf, want, off);
        if (r < 0 && errno == EINTR) continue;
        return r < 0 ? -1 : static_cast<int>(r);
    }
}

long filelength(int handle) {
    struct stat st;
    return fstat(handle, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

int close(int handle) { return ::close(handle) == 0 ? 0 : -1; }

int delete_file(const char* path) {
    std::string h;
    struct stat st;
    // Checked here, since unlink would let root delete a read-only file.
    if (!lstat_dos(path, h, st) || S_ISDIR(st.st_mode) || read_only(st)) return -1;
    return ::unlink(h.c_str()) == 0 ? 0 : -1;
}

int is_read_only(const char* path) {
    std::string h;
    struct stat st;
    return lstat_dos(path, h, st) && read_only(st) ? 1 : 0;
}

int make_dir(const char* path) {
    // An existing entry of the name in any case maps onto itself, so mkdir
    // refuses it.
    std::string h;
    if (!dos::map_path(path, h, true)) return -1;
    return ::mkdir(h.c_str(), 0777) == 0 ? 0 : -1;
}

int remove_dir(const char* path) {
    std::string h;
    struct stat st;
    if (!lstat_dos(path, h, st) || !S_ISDIR(st.st_mode) || fs::dir_in_use(st))
        return -1;
    return ::rmdir(h.c_str()) == 0 ? 0 : -1;
}

// ------------------------------------------------- kept bags and work places

place dir_state(const char* path) {
    std::string h;
    struct stat st;
    if (!lstat_dos(path, h, st)) return place::missing;
    if (!S_ISDIR(st.st_mode)) return place::not_dir;
    return has_entries(h) ? place::full_dir : place::empty_dir;
}

int keep_bag(const char* path) {
    std::string dir, last, bag, keep;
    struct stat st;
    if (!dos::map_parent(path, dir, last) || !dos::lookup_nocase(dir, last, bag) ||
        lstat(bag.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        fs::has_twin(dir, base_name(bag)))
        return -1;
    const std::string keep_name = prefixed(keep_prefix, base_name(bag));
    if (dos::lookup_nocase(dir, keep_name, keep)) return -1;
    return rename_noreplace(bag, fs::join(dir, keep_name)) ? 0 : -1;
}

int drop_kept(const char* path) {
    std::string dir, keep;
    if (!find_keep(path, dir, keep)) return -1;
    return ::unlink(keep.c_str()) == 0 ? 0 : -1;
}

int restore_bag(const char* path) {
    std::string dir, keep;
    return find_keep(path, dir, keep) && restore_keep(dir, keep) ? 0 : -1;
}

void restore_kept(const char* dir, void (*found)(const char* path),
                  void (*failed)(const char* path)) {
    std::string host_dir;
    if (!dir || !dos::map_path(dir, host_dir, false)) return;
    for (const std::string& keep : keep_names(host_dir)) {
        const std::string bag =
            dos_child(dir, std::string_view(keep).substr(keep_prefix.size()));
        const bool ok = restore_keep(host_dir, fs::join(host_dir, keep));
        if (auto report = ok ? found : failed) report(bag.c_str());
    }
    clear_scratch(host_dir);
}

int claim_work_dir(const char* path) {
    std::string parent, last, marker, work;
    if (!dos::map_parent(path, parent, last)) return -1;
    if (dos::lookup_nocase(parent, prefixed(work_prefix, last), marker)) return 0;
    // The marker follows the directory's own spelling when it stands there.
    const std::string name =
        dos::lookup_nocase(parent, last, work) ? base_name(work) : last;
    const std::string file = fs::join(parent, prefixed(work_prefix, name));
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EEXIST ? 0 : -1;
    ::close(fd);
    return 0;
}

int release_work_dir(const char* path) {
    std::string parent, last, marker;
    if (!dos::map_parent(path, parent, last) ||
        !dos::lookup_nocase(parent, prefixed(work_prefix, last), marker))
        return -1;
    return ::unlink(marker.c_str()) == 0 ? 0 : -1;
}

int recover_work_dir(const char* path) {
    std::string parent, last, marker, work;
    if (!dos::map_parent(path, parent, last)) return 0;  // nor is the place
    const bool claimed =
        dos::lookup_nocase(parent, prefixed(work_prefix, last), marker);
    struct stat st;
    const bool present =
        dos::lookup_nocase(parent, last, work) && lstat(work.c_str(), &st) == 0;
    // rmdir takes nothing but an empty real directory, never a link.
    if (!claimed) return present && ::rmdir(work.c_str()) == 0 ? 1 : 0;
    // A claimed place that is not a real directory is never followed or
    // deleted: the marker stays and the caller hears of it.
    if (present && !(S_ISDIR(st.st_mode) && clear_dir(work))) return -1;
    ::unlink(marker.c_str());
    return 1;
}

}  // namespace host
