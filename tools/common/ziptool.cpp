// Shared code of kvzip and kvunzip: setting up the process, options and
// counts.
#include "common/ziptool.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace kvtool {

void start_tool(const char* log_name) {
    log_as(log_name);
    // open() takes the lowest free descriptor, so each closed one of 0 to 2
    // is filled in turn.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            (void)open("/dev/null", O_RDWR);
    // A log reader that goes away must not kill us half-way through a bag.
    signal(SIGPIPE, SIG_IGN);
    pass_on_termination();
}

bool is_option(const char* arg, char letter) {
    return arg[0] == '/' && arg[1] != '\0' && arg[2] == '\0' &&
           (arg[1] | 0x20) == (letter | 0x20);
}

// ---------------------------------------------------------------- helpers

std::string files(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " file" : " files");
}

}  // namespace kvtool
