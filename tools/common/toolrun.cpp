// kvzip's and kvunzip's runs of Info-ZIP's unzip: started through the one
// runner in a session of their own, with an environment of our choosing,
// their output drained into the log or a capture, and a signal that ends
// the tool passed on to them first.
#include "common/toolrun.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/paths.h"
#include "common/toollog.h"
#include "host/sys/runner.h"

extern char** environ;

namespace kvtool {

namespace {

// The Info-ZIP program running now.  It runs in a session of its own, so a
// Ctrl-C or a kill meant for us would not reach it: we pass it on, so that
// nothing goes on writing a bag after we have gone.
volatile sig_atomic_t g_child = 0;

void stop_child_and_die(int sig) {
    if (g_child > 0) kill(g_child, SIGKILL);
    raise(sig);  // the handler was reset: this ends us by the same signal
}

// Info-ZIP reads default options from these; a sysop's settings must not
// change what our runs do (UNZIP=-a would convert the packets' line ends).
bool dropped_variable(const char* entry) {
    static const char* const names[] = {"ZIP",     "ZIPOPT",     "UNZIP", "UNZIPOPT",
                                        "ZIPINFO", "ZIPINFOOPT", "LC_ALL"};
    for (const char* name : names) {
        std::size_t n = std::strlen(name);
        if (std::strncmp(entry, name, n) == 0 && entry[n] == '=') return true;
    }
    return false;
}

std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!dropped_variable(*e)) env.emplace_back(*e);
    env.emplace_back("LC_ALL=C");  // messages in one language, always
    return env;
}

// Read the child's output until it closes, into the log or `capture`.
void drain(int fd, std::string* capture) {
    log_pass pass;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (capture)
            capture->append(buf, static_cast<std::size_t>(n));
        else
            pass.put(buf, static_cast<std::size_t>(n));
    }
    pass.finish();
}

}  // namespace

void pass_on_termination() {
    struct sigaction sa = {};
    sa.sa_handler = stop_child_and_die;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

std::string info_zip_path(const char* env_var, const char* standard) {
    const char* v = std::getenv(env_var);
    // The child starts in another directory: a relative path must not
    // change its meaning there.
    return v && *v ? absolute(v) : standard;
}

run_result run_program(const std::vector<std::string>& argv, const run_options& options) {
    const std::vector<std::string> env = child_environment();
    runner::options o;
    o.cwd = options.cwd;
    o.env = &env;
    // No controlling terminal: unzip can never ask for a password.
    o.own_session = true;
    o.stdin_null = true;
    o.capture = true;
    o.file_size_limit = options.file_size_limit;
    o.no_core = true;
    // Ignored signals survive exec: give the child the defaults, so that a
    // file over its size limit stops it, unless it handles the signal itself
    // (unzip does), and then its write fails.
    o.default_signals = {SIGPIPE, SIGXFSZ};
    o.clear_signal_mask = true;
    // Descriptors our caller left open are none of Info-ZIP's business.
    o.close_others = true;
    o.fd3 = options.dir_fd;

    runner::child child;
    if (int e = runner::start(argv, o, child)) return {run_result::ending::not_started, e};
    g_child = child.pid;
    drain(child.out, options.capture);
    int status = 0;
    const int e = runner::wait(child.pid, status);
    g_child = 0;
    ::close(child.out);
    if (e != 0) return {run_result::ending::not_started, e};
    if (WIFSIGNALED(status)) return {run_result::ending::signalled, WTERMSIG(status)};
    return {run_result::ending::exited, WEXITSTATUS(status)};
}

std::string describe(const run_result& r, const std::string& what) {
    switch (r.how) {
    case run_result::ending::not_started:
        return "cannot run " + what + ": " + std::strerror(r.code);
    case run_result::ending::signalled:
        return what + " was stopped by signal " + std::to_string(r.code) + " (" +
               strsignal(r.code) + ")";
    case run_result::ending::exited: break;
    }
    return what + " ended with status " + std::to_string(r.code);
}

}  // namespace kvtool
