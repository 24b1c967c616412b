// Shared code of kvzip and kvunzip: log lines, child runs, bag listings.
#include "ziptool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "dosfs.h"

extern char** environ;

namespace kvtool {

namespace {

std::string g_log_name = "KVTOOL";

// Write everything, retrying after signals.  A log that cannot be written
// leaves nothing to report the failure on, so other errors are dropped.
void write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

void write_all(int fd, const std::string& s) { write_all(fd, s.data(), s.size()); }

// Reports go to the log alone: standard error is the caller's console,
// where a line of ours would land behind its screen's back.
void report(const char* kind, const std::string& text) {
    log_line(g_log_name + ": " + kind + ": " + text);
}

}  // namespace

// ----------------------------------------------------------------- output

namespace {

// The Info-ZIP program running now.  It runs in a session of its own, so a
// Ctrl-C or a kill meant for us would not reach it: we pass it on, so that
// nothing goes on writing a bag after we have gone.
volatile sig_atomic_t g_child = 0;

void stop_child_and_die(int sig) {
    if (g_child > 0) kill(g_child, SIGKILL);
    raise(sig);  // the handler was reset: this ends us by the same signal
}

void pass_on_termination() {
    struct sigaction sa = {};
    sa.sa_handler = stop_child_and_die;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

}  // namespace

void start_tool(const char* log_name, const char*) {
    g_log_name = log_name;
    // open() takes the lowest free descriptor, so each closed one of 0 to 2
    // is filled in turn.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF)
            (void)open("/dev/null", O_RDWR);
    // A log reader that goes away must not kill us half-way through a bag.
    signal(SIGPIPE, SIG_IGN);
    pass_on_termination();
}

void log_line(const std::string& text) { write_all(1, text + "\r\n"); }

void log_error(const std::string& text) { report("ERROR", text); }

void log_warning(const std::string& text) { report("WARNING", text); }

void log_pass::put(const char* data, std::size_t n) {
    std::string out;
    out.reserve(n + n / 16);
    for (std::size_t i = 0; i < n; ++i) {
        if (data[i] == '\n' && last_ != '\r') out += '\r';
        out += data[i];
        last_ = data[i];
    }
    if (!out.empty()) wrote_ = true;
    write_all(1, out);
}

void log_pass::finish() {
    if (wrote_ && last_ != '\n') put("\n", 1);
}

bool is_option(const char* arg, char letter) {
    return arg[0] == '/' && arg[1] != '\0' && arg[2] == '\0' &&
           (arg[1] | 0x20) == (letter | 0x20);
}

// ------------------------------------------------------------ child runs

std::string info_zip(const char* env_var, const char* standard) {
    const char* v = std::getenv(env_var);
    // The child starts in another directory: a relative path must not
    // change its meaning there.
    return v && *v ? absolute(v) : standard;
}

namespace {

// Info-ZIP reads default options from these; a sysop's settings must not
// change what our runs do (UNZIP=-a would convert the packets' line ends).
bool dropped_variable(const char* entry) {
    static const char* const names[] = {"ZIP",     "ZIPOPT",     "UNZIP",
                                        "UNZIPOPT", "ZIPINFO",   "ZIPINFOOPT",
                                        "LC_ALL"};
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

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> p;
    for (auto& t : texts) p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

// A child that could not start sends its errno through the report pipe,
// which closes by itself when exec succeeds.
[[noreturn]] void child_failed(int report_fd) {
    int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    _exit(127);
}

// Everything here runs between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(char* const argv[], char* const envp[],
                             const char* cwd, long long limit, int out_fd,
                             int report_fd) {
    auto fail = [report_fd]() { child_failed(report_fd); };
    // No controlling terminal: unzip can never ask for a password.
    if (setsid() < 0) fail();
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd < 0 || dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 ||
        dup2(out_fd, 2) < 0)
        fail();
    if (*cwd && chdir(cwd) < 0) fail();
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    if (limit >= 0) {
        struct rlimit r = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
        if (setrlimit(RLIMIT_FSIZE, &r) < 0) fail();
    }
    // Ignored signals survive exec: give the child the defaults, so that a
    // file over its size limit stops it, unless it handles the signal itself
    // (unzip does), and then its write fails.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    sigaction(SIGXFSZ, &dfl, nullptr);
    sigset_t all_open;
    sigemptyset(&all_open);
    sigprocmask(SIG_SETMASK, &all_open, nullptr);
    // Descriptors our caller left open are none of Info-ZIP's business.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execve(argv[0], argv, envp);
    child_failed(report_fd);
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

run_result wait_child(pid_t pid, int report_fd) {
    int err = 0;
    ssize_t got;
    do got = ::read(report_fd, &err, sizeof err);
    while (got < 0 && errno == EINTR);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return {run_result::ending::not_started, errno};
    if (got == static_cast<ssize_t>(sizeof err))
        return {run_result::ending::not_started, err};
    if (WIFSIGNALED(status))
        return {run_result::ending::signalled, WTERMSIG(status)};
    return {run_result::ending::exited, WEXITSTATUS(status)};
}

}  // namespace

run_result run_program(const std::vector<std::string>& argv,
                       const run_options& options) {
    std::vector<std::string> args = argv;
    std::vector<std::string> env = child_environment();
    std::vector<char*> arg_p = pointers(args);
    std::vector<char*> env_p = pointers(env);

    int out[2], rep[2];
    if (pipe2(out, O_CLOEXEC) < 0) return {run_result::ending::not_started, errno};
    if (pipe2(rep, O_CLOEXEC) < 0) {
        int e = errno;
        ::close(out[0]);
        ::close(out[1]);
        return {run_result::ending::not_started, e};
    }
    pid_t pid = fork();
    if (pid == 0)
        exec_child(arg_p.data(), env_p.data(), options.cwd.c_str(),
                   options.file_size_limit, out[1], rep[1]);
    int fork_errno = errno;
    ::close(out[1]);
    ::close(rep[1]);
    run_result r{run_result::ending::not_started, fork_errno};
    if (pid > 0) {
        g_child = pid;
        drain(out[0], options.capture);
        r = wait_child(pid, rep[0]);
        g_child = 0;
    }
    ::close(out[0]);
    ::close(rep[0]);
    return r;
}

std::string describe(const run_result& r, const std::string& what) {
    switch (r.how) {
    case run_result::ending::not_started:
        return "cannot run " + what + ": " + std::strerror(r.code);
    case run_result::ending::signalled:
        return what + " was stopped by signal " + std::to_string(r.code) +
               " (" + strsignal(r.code) + ")";
    case run_result::ending::exited:
        break;
    }
    return what + " ended with status " + std::to_string(r.code);
}

// ---------------------------------------------------------------- helpers

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return path;
    return std::string(buf) + "/" + path;
}

void split_path(const std::string& path, std::string& dir, std::string& name) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        name = path;
    } else {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

std::string dos_join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    char last = dir.back();
    if (last == '\\' || last == '/' || last == ':') return dir + name;
    return dir + "\\" + name;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string files(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " file" : " files");
}

}  // namespace kvtool
