// timed: runs one program and records how long it took and how much memory
// it used, for the benchmarks.
//
//   timed RESULT [--cwd DIR] [--stdout FILE] [--stderr FILE] -- PROGRAM ARG...
//
// The program runs with this process's environment; standard output and
// error are this process's unless redirected (truncated files).  When it has
// ended, RESULT gets one line, "NANOSECONDS MAXRSS_KIB STATUS": the wall
// time from just before the start to just after the end (CLOCK_MONOTONIC),
// the child's peak resident size (ru_maxrss), and its exit status (128 +
// signal number when killed).  RESULT is written under another name and
// renamed, so that a reader polling for it never sees half a line.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern char** environ;

namespace {

long long now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

int usage() {
    std::fprintf(stderr,
                 "usage: timed RESULT [--cwd DIR] [--stdout FILE] [--stderr FILE] "
                 "-- PROGRAM ARG...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage();
    const std::string result = argv[1];
    const char* cwd = nullptr;
    const char* out = nullptr;
    const char* err = nullptr;
    int i = 2;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
        if (i + 1 >= argc) return usage();
        if (std::strcmp(argv[i], "--cwd") == 0)
            cwd = argv[i + 1];
        else if (std::strcmp(argv[i], "--stdout") == 0)
            out = argv[i + 1];
        else if (std::strcmp(argv[i], "--stderr") == 0)
            err = argv[i + 1];
        else
            return usage();
    }
    if (i + 1 >= argc) return usage();
    char** program = argv + i + 1;

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out) posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err) posix_spawn_file_actions_addopen(&fa, 2, err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd);

    const long long start = now_ns();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program[0], &fa, nullptr, program, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        std::fprintf(stderr, "timed: cannot run %s: %s\n", program[0], std::strerror(rc));
        return 127;
    }
    int status = 0;
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0)
        if (errno != EINTR) return 127;
    const long long elapsed = now_ns() - start;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    const std::string temp = result + ".part";
    FILE* f = std::fopen(temp.c_str(), "w");
    if (!f) return 127;
    std::fprintf(f, "%lld %ld %d\n", elapsed, ru.ru_maxrss, code);
    if (std::fclose(f) != 0 || std::rename(temp.c_str(), result.c_str()) != 0) return 127;
    return code;
}
