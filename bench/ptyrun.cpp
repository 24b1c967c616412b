// ptyrun: runs a program on a pseudo-terminal of a fixed size and counts
// the bytes it sends to the terminal, for the terminal benchmark.
//
//   ptyrun COLS ROWS [--save FILE] -- PROGRAM ARG...
//
// The program's standard input, output and error are the terminal (as in a
// shell, with the terminal's usual output processing); TERM is whatever this
// process has.  Everything it writes is read and counted, and kept in FILE
// when asked.  Prints "BYTES STATUS" on standard output.
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: ptyrun COLS ROWS [--save FILE] -- PROGRAM ARG...\n");
        return 2;
    }
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(std::atoi(argv[1]));
    ws.ws_row = static_cast<unsigned short>(std::atoi(argv[2]));
    int i = 3;
    FILE* save = nullptr;
    if (std::strcmp(argv[i], "--save") == 0 && i + 2 < argc) {
        save = std::fopen(argv[i + 1], "wb");
        if (!save) {
            std::perror(argv[i + 1]);
            return 2;
        }
        i += 2;
    }
    if (std::strcmp(argv[i], "--") != 0 || i + 1 >= argc) {
        std::fprintf(stderr, "ptyrun: expected -- PROGRAM\n");
        return 2;
    }
    char** program = argv + i + 1;

    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) {
        std::perror("forkpty");
        return 1;
    }
    if (pid == 0) {
        execvp(program[0], program);
        std::perror(program[0]);
        _exit(127);
    }
    long long bytes = 0;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once the last writer has closed the terminal
        bytes += n;
        if (save) std::fwrite(buf, 1, static_cast<std::size_t>(n), save);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (save) std::fclose(save);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::printf("%lld %d\n", bytes, code);
    return 0;
}
