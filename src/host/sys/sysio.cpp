/*
 * Sends bytes through one retrying write loop, which the version line shares, and formats text on
 * the stack first, again into a string only when too long.
 */
#include "host/sys/sysio.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace io {

bool write_all(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<std::size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The result of the wait is not needed: after an interrupted or failed poll the next
            // write decides.
            pollfd pfd{fd, POLLOUT, 0};
            ::poll(&pfd, 1, -1);
        } else {
            // A write of 0 bytes also ends here, since retrying it could loop forever.
            return false;
        }
    }
    return true;
}

bool asks_version(int argc, char** argv) {
    return argc > 1 && std::strcmp(argv[1], "--version") == 0;
}

int print_version(const char* name) {
    return write_all(STDOUT_FILENO, std::string(name) + " " KVOX_VERSION "\n") ? 0 : 1;
}

std::optional<std::string> vformat(const char* fmt, va_list ap) {
    // Most texts fit here, so they are formatted once.
    char small[512];
    va_list a;
    // Formatting uses up a va_list, so each pass gets its own copy.
    va_copy(a, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, a);
    va_end(a);
    if (n < 0) return std::nullopt;
    // n leaves out the terminator: 511 characters fit, 512 need the second pass.
    if (static_cast<std::size_t>(n) < sizeof small)
        return std::string(small, static_cast<std::size_t>(n));
    std::string text(static_cast<std::size_t>(n), '\0');
    va_copy(a, ap);
    std::vsnprintf(text.data(), text.size() + 1, fmt, a);
    va_end(a);
    return text;
}

}  // namespace io
