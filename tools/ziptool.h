// Shared code of kvzip and kvunzip, our stand-ins for the DOS packer and
// unpacker: their log lines and running Info-ZIP's unzip.
//
// Standard output is the calling program's log, a DOS text file: every line
// written here ends in "\r\n", goes out unbuffered, and names files by their
// DOS texts, never by host paths, so that a whole log can be compared byte
// for byte.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvtool {

// Exit codes of both tools.
enum exit_code : int {
    exit_ok = 0,          // everything done and verified
    exit_failed = 1,      // a bag refused, or a step that failed
    exit_usage = 2,       // wrong arguments
    exit_no_program = 3,  // zip or unzip could not be run
};

// ----------------------------------------------------------------- output

// Set up the process for a tool: the tool's name for its log lines
// ("KVZIP"; the second argument, its program name, is not used, since
// nothing goes to standard error); standard descriptors that are closed are
// opened on /dev/null, so that no pipe or file of ours lands on them.
void start_tool(const char* log_name, const char* short_name);

// One log line: `text` and "\r\n".
void log_line(const std::string& text);
// "NAME: ERROR: text" in the log.  Never on standard error: that is the
// caller's console.
void log_error(const std::string& text);
// "NAME: WARNING: text" in the log: something went wrong that leaves the
// result intact.
void log_warning(const std::string& text);

// Passes a child's output into the log, line feeds turned into "\r\n".
class log_pass {
public:
    void put(const char* data, std::size_t n);
    // End an unfinished last line, so that the next log line starts afresh.
    void finish();

private:
    bool wrote_ = false;
    char last_ = '\n';
};

// "/o" or "/O" for letter 'o'.
bool is_option(const char* arg, char letter);

// ------------------------------------------------------------ child runs

// The host path of Info-ZIP's program: the value of `env_var` when set and
// not empty (made absolute), otherwise `standard`.
std::string info_zip(const char* env_var, const char* standard);

struct run_options {
    std::string cwd;                // host directory the child starts in
    long long file_size_limit = -1; // RLIMIT_FSIZE for the child, -1: none
    std::string* capture = nullptr; // collect its output here instead of
                                    // passing it into the log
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
run_result run_program(const std::vector<std::string>& argv,
                       const run_options& options);

// "unzip ended with status 9", "... was stopped by signal 25", "cannot run
// unzip: No such file or directory".
std::string describe(const run_result& r, const std::string& what);

// ---------------------------------------------------------------- helpers

// `path` made absolute against the working directory.
std::string absolute(const std::string& path);
// Split a host path at its last "/".
void split_path(const std::string& path, std::string& dir, std::string& name);
// A DOS path for `name` inside DOS directory `dir`.
std::string dos_join(const std::string& dir, const std::string& name);
// ASCII upper case, as DOS compares names.
std::string upper(std::string s);
// A text of one count: "1 file", "2 files".
std::string files(std::size_t n);

}  // namespace kvtool
