// Starting a child program and waiting for it: the one way the system runs
// another program, always from an argument vector, never through a shell.
// The DOS machine's program runs, the tools' runs of Info-ZIP's unzip and
// the tests' runs of the built programs all go through here.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace runner {

// What the child gets; everything left at its default is the caller's.
struct options {
    std::string program;                            // the file to run, when argv[0] is not its path
    std::string cwd;                                // directory it starts in
    const std::vector<std::string>* env = nullptr;  // "NAME=value" each
    bool search_path = false;                       // argv[0] without a "/" is looked up along PATH
    bool own_session = false;                       // a new session: no controlling terminal
    bool own_group = false;                         // a process group of its own, to kill it whole
    bool stdin_null = false;                        // standard input from /dev/null
    std::string out_file;                           // standard output into this file, made afresh
    std::string err_file;                           // standard error into this file, made afresh
    int out_fd = -1;                                // standard output on this descriptor of ours
    int err_fd = -1;                                // standard error on this descriptor of ours
    bool capture = false;                           // standard output and error into one pipe
    long long file_size_limit = -1;                 // largest file it may write, -1: none
    bool no_core = false;                           // no core file when it crashes
    std::vector<int> default_signals;               // signals it gets at their default action
    bool clear_signal_mask = false;                 // no signal blocked
    bool close_others = false;                      // descriptors from 3 up not inherited
    int fd3 = -1;  // this descriptor of ours is the child's 3 (close_others keeps it)
};

struct child {
    pid_t pid = -1;
    int out = -1;  // the read end of the capture pipe; the caller closes it
};

// Starts the program (argv[0] unless named) with argv.  0 when it runs,
// otherwise the errno of why it did not start (not found, not runnable, no
// such directory, a file that cannot be made, a limit that cannot be set,
// ...); no child is left behind then.  Files are opened against our own
// directory, the program is found from the child's.
//
// The limits are the only part posix_spawn cannot give a child: they are
// set in this process for the moment of the start and put back at once.
// The start returns only when the child has replaced itself with the
// program, so nothing of ours writes under them, provided this process runs
// no other thread then: with another thread a start with a file size limit
// is refused (EBUSY).
int start(const std::vector<std::string>& argv, const options& o, child& c);

// Waits for the child to end, through interrupted waits: 0 and its wait
// status, or the errno of the failed wait.
int wait(pid_t pid, int& wstatus);

}  // namespace runner
