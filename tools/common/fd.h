// A descriptor the tools own: closed when its holder goes, on every way out.
#pragma once

#include <unistd.h>

namespace kvtool {

class fd_owner {
public:
    fd_owner() = default;
    explicit fd_owner(int fd) : fd_(fd) {}
    fd_owner(const fd_owner&) = delete;
    fd_owner& operator=(const fd_owner&) = delete;
    ~fd_owner() { reset(); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // The descriptor, no longer owned: for a close whose outcome counts.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace kvtool
