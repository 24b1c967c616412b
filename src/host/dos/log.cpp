// Standard output, which becomes the log file: closed, then reopened for
// appending in text mode, so that every "\n" reaches the file as "\r\n".
// Child programs inherit descriptor 1 and write into the same file; our own
// buffered text is written out before each of them starts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/dos/dosfs.h"
#include "host/dos/seams.h"
#include "host/host.h"
#include "host/sys/sysio.h"

namespace host {
namespace {

std::string pending;     // text not yet written to descriptor 1
bool text_mode = false;  // set by log_reopen
bool hooked = false;
constexpr size_t flush_at = 8192;
bool on_file = false;  // descriptor 1 is a log file log_reopen opened
bool failed = false;   // a write to it failed: it is the null device since

// Standard output becomes the null device: what a child writes there goes
// nowhere, instead of into the first file it opens.
void null_output() {
    const int fd = ::open("/dev/null", O_WRONLY | O_NOCTTY);
    if (fd < 0) return;
    if (fd != 1) {
        ::dup2(fd, 1);
        ::close(fd);
    }
}

// Writes the text to the log; false when the file took it only in part
// (a full disk, an I/O error).
bool write_log(const std::string& text) {
    const long long room = seam::log_room();
    struct stat st;
    if (room >= 0 && ::fstat(1, &st) == 0 &&
        st.st_size + static_cast<long long>(text.size()) > room) {
        const long long fits = room > st.st_size ? room - st.st_size : 0;
        io::write_all(1, text.data(), static_cast<std::size_t>(fits));
        return false;
    }
    return io::write_all(1, text.data(), text.size());
}

void hook_exit() {
    if (!hooked) {
        hooked = true;
        std::atexit(log_flush);
    }
}

// The log is a regular file and nothing else.  It is opened without waiting
// (a FIFO or a device at its path would hold the run for ever) and never
// through a symbolic link (DOS has none, and one planted at the path would
// make us write wherever it points).  A read-only log stays as it is, as on
// DOS, where not even the system may write to it; a log we have just made
// is ours, whatever the umask gave it.
int open_log(const std::string& path) {
    constexpr int flags = O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool made = false;
        int fd = ::open(path.c_str(), flags);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
            made = fd >= 0;
            if (fd < 0 && errno == EEXIST) continue;  // made meanwhile: look again
        }
        if (fd < 0) return -1;
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (!made && !(st.st_mode & S_IWUSR)) ||
            ::fcntl(fd, F_SETFL, O_APPEND) != 0) {  // blocking again, for children
            ::close(fd);
            return -1;
        }
        return fd;
    }
    return -1;
}

}  // namespace

// A log that fails a write is given up for the rest of the run: what it
// already holds stays, and what comes after is lost, not half written.
void log_flush() {
    if (pending.empty()) return;
    if (!on_file) {
        // No log file: the text is lost.
        io::write_all(1, pending.data(), pending.size());
    } else if (!write_log(pending)) {
        failed = true;
        on_file = false;
        null_output();
    }
    pending.clear();
}

bool log_failed() { return failed; }

void log_close() {
    log_flush();
    ::close(1);
    text_mode = false;
    on_file = false;
}

int log_reopen(const char* path) {
    log_flush();
    hook_exit();
    text_mode = true;
    std::string host_path;
    int fd = -1;
    if (path && dos::map_path(path, host_path)) fd = open_log(host_path);
    on_file = false;
    failed = false;
    if (fd < 0) {
        null_output();
        return -1;
    }
    if (fd != 1) {
        ::dup2(fd, 1);
        ::close(fd);
    }
    on_file = true;
    return 0;
}

void vlprintf(const char* fmt, va_list ap) {
    hook_exit();
    const std::optional<std::string> text = io::vformat(fmt, ap);
    if (!text) return;
    const char* p = text->data();
    const size_t n = text->size();
    // Taken a line at a time: in text mode each "\n" goes as "\r\n".
    const char* end = p + n;
    while (p < end) {
        const void* nl = text_mode ? std::memchr(p, '\n', end - p) : nullptr;
        const char* stop = nl ? static_cast<const char*>(nl) : end;
        pending.append(p, stop);
        if (!nl) break;
        pending += "\r\n";
        p = stop + 1;
    }
    if (pending.size() >= flush_at) log_flush();
}

void lprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlprintf(fmt, ap);
    va_end(ap);
}

}  // namespace host
