// kvzip's and kvunzip's runs of Info-ZIP's unzip.
#pragma once

#include <string>
#include <vector>

namespace kvtool {

// The host path of Info-ZIP's program: the value of `env_var` when set and
// not empty (made absolute), otherwise `standard`.
std::string info_zip_path(const char* env_var, const char* standard);

struct run_options {
    std::string cwd;                 // host directory the child starts in
    long long file_size_limit = -1;  // RLIMIT_FSIZE for the child, -1: none
    std::string* capture = nullptr;  // collect its output here instead of
                                     // passing it into the log
    int dir_fd = -1;                 // a directory of ours, the child's descriptor 3
                                     // ("/proc/self/fd/3" reaches it there)
};

struct run_result {
    enum class ending { exited, signalled, not_started } how;
    int code;  // exit status, signal number, or errno when not started
    bool ok() const { return how == ending::exited && code == 0; }
};

// Run a program from an argument vector, never through a shell: in a new
// session, standard input /dev/null, its standard output and error piped
// back to us, Info-ZIP's option variables (ZIP, UNZIP, ...) removed from
// its environment.  argv[0] is the program's host path.
run_result run_program(const std::vector<std::string>& argv, const run_options& options);

// "unzip ended with status 9", "... was stopped by signal 25", "cannot run
// unzip: No such file or directory".
std::string describe(const run_result& r, const std::string& what);

// A Ctrl-C or a kill of the tool (SIGINT, SIGTERM, SIGHUP, SIGQUIT) kills
// the program running now, then ends the tool by the same signal.
void pass_on_termination();

}  // namespace kvtool
