// Files and directories, and the identities, private places and locks the
// bag-safety protocol is built from.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "host/dos/dosfs.h"
#include "host/dos/fs_internal.h"
#include "host/dos/hidden.h"
#include "host/dos/seams.h"
#include "host/host.h"
#include "host/sys/sysio.h"

namespace host {
namespace {

std::string base_name(const std::string& host_path) {
    return host_path.substr(host_path.rfind('/') + 1);
}

// The machine stops (SIGKILL) right after the exchange a test asks for.
void stop_after_exchange() {
    static long exchanges = 0;
    const long stop = seam::stop_after_exchange();
    if (stop > 0 && ++exchanges == stop) ::kill(::getpid(), SIGKILL);
}

bool is_dot_entry(std::string_view name) { return name == "." || name == ".."; }

// DOS's read-only attribute is the owner's write bit here.  A symbolic link's
// own mode means nothing, so a link is never read-only.
bool read_only(const struct stat& st) { return !S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR); }

bool lstat_dos(const char* path, std::string& host_path, struct stat& st) {
    return dos::map_path(path, host_path, false) && lstat(host_path.c_str(), &st) == 0;
}

// The names in the directory `fd` is open on, but "." and "..", read
// through a copy of it from its start: false when it cannot be read to its
// end.
bool names_at(int fd, std::vector<std::string>& names) {
    const int copy = ::dup(fd);
    DIR* d = copy < 0 ? nullptr : fdopendir(copy);
    if (!d) {
        if (copy >= 0) ::close(copy);
        return false;
    }
    fs::dir_ptr owner(d);
    rewinddir(d);
    for (;;) {
        errno = 0;
        const dirent* e = readdir(d);
        if (!e) return errno == 0;
        if (!is_dot_entry(e->d_name)) names.emplace_back(e->d_name);
    }
}

// Empties the directory `fd` is open on, never following a link: files and
// links go, directories are emptied through descriptors of their own and
// go.  A claimed work directory holds nothing but copies, and our tools'
// scratch directories nothing but parts of bags being made.
void empty_at(int fd, int depth) {
    std::vector<std::string> names;
    names_at(fd, names);
    for (const std::string& n : names) {
        if (::unlinkat(fd, n.c_str(), 0) == 0) continue;
        const int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;  // what cannot go stays, and the directory with it
        if (depth < 8) empty_at(sub, depth + 1);
        ::close(sub);
        ::unlinkat(fd, n.c_str(), AT_REMOVEDIR);
    }
}

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The host path of the name a directory stands under (its parent mapped,
// the last component by name), when that name still is the directory
// `fd` is open on.
bool named_is(const char* path, int fd, std::string& by_name) {
    std::string dir, last;
    struct stat held, named;
    return dos::map_parent(path, dir, last) && dos::lookup_nocase(dir, last, by_name) &&
           fstat(fd, &held) == 0 && lstat(by_name.c_str(), &named) == 0 && S_ISDIR(named.st_mode) &&
           same_inode(held, named);
}

// Removes the empty directory `fd` is open on by its name, once the name
// was found to be it: 0, 1 when the name is another's now (moved or
// replaced: nothing is removed), -1 when it cannot be removed.
int remove_named(const char* path, int fd) {
    std::string h;
    if (!named_is(path, fd, h)) return 1;
    return ::rmdir(h.c_str()) == 0 ? 0 : -1;
}

bool has_entries(const std::string& path) {
    fs::dir_ptr d = fs::open_dir_nofollow(path);
    if (!d) return true;  // what cannot be looked into counts as occupied
    while (const dirent* e = readdir(d.get())) {
        if (is_dot_entry(e->d_name)) continue;
        // The claim inside a work directory is no entry of its own.
        if (std::string_view(dos::claim_name) == e->d_name && fs::entry_type(d.get(), e) == S_IFREG)
            continue;
        return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- environment

const char* env(const char* name) { return name ? std::getenv(name) : nullptr; }

// ----------------------------------------------------------------------- files

namespace {

int open_mapped(const char* path, int flags) {
    // The spelling as written is what the mapping finds first, so it is
    // opened straight away; only when it is not there is the path mapped.
    std::string h;
    if (!dos::map_exact(path, h)) return -1;
    int fd = ::open(h.c_str(), flags);
    if (fd < 0) {
        if (!dos::map_path(path, h, false)) return -1;
        fd = ::open(h.c_str(), flags);
    }
    return fd;
}

}  // namespace

int open_read(const char* path) {
    // O_NONBLOCK keeps a FIFO from stalling the open; regular files ignore it.
    const int fd = open_mapped(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// No fstat: the search that yielded the name took its type from the
// listing, and what may stand there since cannot be read as a file.  A
// link is refused by the open, a FIFO opened without a writer or a
// directory fails the first read (pread: ESPIPE, EISDIR), and nothing
// becomes the controlling terminal or holds the open.
int open_bag(const char* path) {
    return open_mapped(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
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
    // Only files go, and links (never what they point to): a FIFO or a
    // device is no file DOS could delete.
    if (!lstat_dos(path, h, st) || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) || read_only(st))
        return -1;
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
    if (!lstat_dos(path, h, st) || !S_ISDIR(st.st_mode) || fs::dir_in_use(st)) return -1;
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

int identify(const char* path, file_id* id) {
    std::string h;
    struct stat st;
    if (!dos::map_path(path, h, false)) return -1;
    if (lstat(h.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? -1 : -2;
    if (!S_ISREG(st.st_mode)) return -1;
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    id->size = st.st_size;
    id->mtime_s = st.st_mtim.tv_sec;
    id->mtime_ns = st.st_mtim.tv_nsec;
    id->ctime_s = st.st_ctim.tv_sec;
    id->ctime_ns = st.st_ctim.tv_nsec;
    id->mode = st.st_mode & 07777;
    id->uid = st.st_uid;
    id->gid = st.st_gid;
    return 0;
}

namespace {

// What a file system answers for an operation it does not have.
bool not_supported(int err) {
    return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EPERM;
}

// A second name for the file, then the first one goes: link(2) fails with
// EEXIST instead of replacing anything.  For the instant between the two
// the file has both names, each of which the recovery settles by its mail.
int link_then_unlink(const std::string& from, const std::string& to) {
    if (seam::link_refused()) return EOPNOTSUPP;
    if (::link(from.c_str(), to.c_str()) != 0) return not_supported(errno) ? EOPNOTSUPP : errno;
    if (::unlink(from.c_str()) == 0) return 0;
    const int err = errno;
    ::unlink(to.c_str());  // the name just made, for the same file
    return err;
}

}  // namespace

void (*before_rename)() = nullptr;

namespace dos {

int rename_noreplace(const std::string& from, const std::string& to) {
    if (before_rename != nullptr) before_rename();
    if (!seam::noreplace_refused()) {
        if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return 0;
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    }
    return link_then_unlink(from, to);
}

}  // namespace dos

int rename_new(const char* from, const char* to) {
    std::string f, t;
    if (!dos::map_path(from, f, false) || !dos::map_path(to, t, true)) return -1;
    struct stat st;
    if (lstat(t.c_str(), &st) == 0) return 1;  // another spelling maps onto it
    switch (dos::rename_noreplace(f, t)) {
    case 0: return 0;
    case EEXIST: return 1;
    case EOPNOTSUPP: return 2;
    default: return -1;
    }
}

void (*before_exchange)() = nullptr;

int exchange(const char* a, const char* b) {
    std::string ha, hb;
    if (!dos::map_path(a, ha, false) || !dos::map_path(b, hb, false)) return -1;
    if (before_exchange != nullptr) before_exchange();
    if (seam::exchange_refused()) return 1;
    if (renameat2(AT_FDCWD, ha.c_str(), AT_FDCWD, hb.c_str(), RENAME_EXCHANGE) == 0) {
        stop_after_exchange();
        return 0;
    }
    return errno == EINVAL || errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP ? 1 : -1;
}

bool host_name(const char* path, std::string& name) {
    std::string dir, last, found;
    if (!dos::map_parent(path, dir, last) || !dos::lookup_nocase(dir, last, found)) return false;
    name = base_name(found);
    return true;
}

std::string host_path(const char* path) {
    std::string h;
    return dos::map_by_name(path, h) ? h : std::string(path);
}

int has_twin(const char* path) {
    std::string dir, last, found;
    if (!dos::map_parent(path, dir, last)) return 1;
    const std::string name = dos::lookup_nocase(dir, last, found) ? base_name(found) : last;
    return fs::has_twin(dir, name) ? 1 : 0;
}

namespace {

bool copy_file(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (in < 0) return false;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return false;
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    char buf[65536];
    while (ok) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = io::write_all(out, buf, static_cast<std::size_t>(n));
    }
    ::close(in);
    if (out >= 0 && ::close(out) != 0) ok = false;
    if (!ok && out >= 0) ::unlink(to.c_str());
    return ok;
}

}  // namespace

int link_or_copy(const char* from, const char* to) {
    std::string f, t;
    struct stat st;
    if (!dos::map_path(from, f, false) || !dos::map_path(to, t, true) ||
        lstat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    // linkat without AT_SYMLINK_FOLLOW links a link itself, never what it
    // points to; the look above makes it a file.
    if (::linkat(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), 0) == 0) return 0;
    if (errno == EEXIST) return -1;
    return copy_file(f, t) ? 0 : -1;
}

int make_private_dir(const char* path) {
    std::string h;
    if (!dos::map_path(path, h, true)) return -1;
    if (::mkdir(h.c_str(), 0700) != 0) return -1;
    // The mode again, as the mask may have taken bits off: through the
    // directory itself, only when it is still ours, never through a link
    // put in its place.
    const int fd = ::open(h.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    const bool ok = fstat(fd, &st) == 0 && st.st_uid == geteuid() && ::fchmod(fd, 0700) == 0;
    ::close(fd);
    return ok ? 0 : -1;
}

int is_private_dir(const char* path) {
    std::string h;
    struct stat st;
    return lstat_dos(path, h, st) && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
                   !(st.st_mode & (S_IWGRP | S_IWOTH))
               ? 1
               : 0;
}

int remove_tree(const char* path) {
    std::string h;
    struct stat st;
    if (!lstat_dos(path, h, st)) return 0;
    if (!S_ISDIR(st.st_mode)) return -1;
    int fd = dos::held_fd(path);
    const bool held = fd >= 0;
    if (!held) fd = ::open(h.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    empty_at(fd, 0);
    const int gone = remove_named(path, fd);
    ::close(held ? dos::let_go(path) : fd);
    return gone;
}

int hold_place(const char* path) {
    std::string dir, last, h;
    if (!dos::map_parent(path, dir, last) || !dos::lookup_nocase(dir, last, h)) return -1;
    const int fd = ::open(h.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? 1 : -1;
    // Handed to the packer and the unpacker, and never one of the standard
    // descriptors.
    const int kept = ::fcntl(fd, F_DUPFD, 3);
    ::close(fd);
    if (kept < 0) return -1;
    if (!dos::hold(path, kept)) {
        ::close(kept);
        return -1;
    }
    return 0;
}

int place_here(const char* path) {
    const int fd = dos::held_fd(path);
    std::string h;
    return fd >= 0 && named_is(path, fd, h) ? 1 : 0;
}

int drop_place(const char* path, bool remove) {
    const int fd = dos::held_fd(path);
    if (fd < 0) return -1;
    const int gone = remove ? remove_named(path, fd) : 0;
    ::close(dos::let_go(path));
    return gone;
}

int make_marker(const char* path) {
    std::string h;
    if (!dos::map_path(path, h, true)) return -1;
    const int fd = ::open(h.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? 1 : -1;
    ::close(fd);
    return 0;
}

int remove_file(const char* path) {
    std::string h;
    struct stat st;
    if (!lstat_dos(path, h, st) || S_ISDIR(st.st_mode)) return -1;
    return ::unlink(h.c_str()) == 0 ? 0 : -1;
}

// Only a regular file of the running user's own is dressed: the packer,
// which runs as this user, made it, and the right to give files away is
// never used on anything else.  The mode first, while the file is still
// ours to change (the owner's right); then owner and group, which takes
// no set-id bits off, since none are set.
int copy_mode_owner(const char* path, const file_id& like) {
    std::string h;
    if (!dos::map_path(path, h, false) || seam::mode_fails()) return -1;
    const int fd = ::open(h.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              ::fchmod(fd, like.mode & 0777) == 0;
    if (ok && fs::may_give_away()) ok = ::fchown(fd, like.uid, like.gid) == 0;
    ::close(fd);
    return ok ? 0 : -1;
}

int file_mask(int mask) { return static_cast<int>(::umask(static_cast<mode_t>(mask) & 0777)); }

int lock_dir(const char* path) {
    std::string h;
    if (!dos::map_path(path, h, false)) return -1;
    // Held open for the rest of the run, never handed to a child: the lock
    // lives exactly as long as this process.  Its descriptor lies above the
    // standard ones, so that no reopening of standard output (the log's)
    // ever closes it.
    const int opened = ::open(h.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) return -1;
    const int fd = ::fcntl(opened, F_DUPFD_CLOEXEC, 3);
    ::close(opened);
    if (fd < 0) return -2;
    if (!seam::lock_fails(path) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    const int err = seam::lock_fails(path) ? ENOLCK : errno;
    ::close(fd);
    return err == EWOULDBLOCK ? 1 : -2;
}

}  // namespace host
