// A bag on the disk for the bag check: positioned reads, so that nothing
// shares a file offset.
#include "bag/bagfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvtool {

bag_file::~bag_file() {
    if (fd_ >= 0) ::close(fd_);
}

bool bag_file::open(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the
    // regular-file check below then turns it away.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int e = S_ISREG(st.st_mode) ? errno : EISDIR;
        ::close(fd_);
        // Back to -1, or the destructor would close the same descriptor number again.
        fd_ = -1;
        // Set last, since close may overwrite errno.
        errno = e;
        return false;
    }
    return true;
}

// Loops because pread may return less than asked: with n = 100 and a first read of 60, the next
// asks for 40 at off + 60.
long bag_file::read_at(std::uint64_t off, unsigned char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(off + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            error = errno;
            return -1;
        }
        // End of file is no error: the caller gets a short count, 0 at or past the end.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<long>(got);
}

long long bag_file::size() {
    struct stat st;
    if (fstat(fd_, &st) != 0) {
        error = errno;
        return -1;
    }
    return static_cast<long long>(st.st_size);
}

std::string verdict_text(const bag::verdict& v, const bag_file& f) {
    switch (v.what) {
    case bag::kind::whole: return "whole";
    case bag::kind::damaged: return "damaged";
    case bag::kind::not_zip: return "not a ZIP archive";
    case bag::kind::unreadable: break;
    }
    // With no errno recorded, EIO stands in, so the message never gives success as the reason.
    return std::string("cannot read it: ") + std::strerror(f.error ? f.error : EIO);
}

}  // namespace kvtool
