// Shared code of kvzip and kvunzip: setting up the process, options, a
// step's failure and counts.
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
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) (void)open("/dev/null", O_RDWR);
    // A log reader that goes away must not kill us half-way through a bag.
    signal(SIGPIPE, SIG_IGN);
    pass_on_termination();
}

bool is_option(const char* arg, char letter) {
    return arg[0] == '/' && arg[1] != '\0' && arg[2] == '\0' && (arg[1] | 0x20) == (letter | 0x20);
}

// ---------------------------------------------------------------- helpers

bool fail(std::string* err, const std::string& text) {
    *err = text;
    return false;
}

int failed(const std::string& err, int rc) {
    log_error(err);
    return rc;
}

std::string files(std::size_t n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

}  // namespace kvtool
