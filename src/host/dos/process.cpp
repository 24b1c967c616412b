// Running a program and waiting for it, as DOS does: the name is searched
// for in the current directory of its drive, then along PATH, with ".COM"
// and ".EXE" tried after the bare name; the arguments are joined into a
// command tail of at most 126 characters; the status carries the
// termination type in its high byte.  The child gets an argument vector,
// never a shell.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/dos/dosfs.h"
#include "host/host.h"
#include "host/sys/runner.h"

extern char** environ;

namespace host {
namespace {

constexpr size_t tail_limit = 126;

bool runnable(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The name, then ".COM" and ".EXE" when it has no extension, in one
// host directory, which is read at most once for the three.
bool find_in(const std::string& dir, const std::string& name, std::string& found) {
    std::vector<std::string> tries{name};
    if (name.find('.') == std::string::npos) {
        tries.push_back(name + ".COM");
        tries.push_back(name + ".EXE");
    }
    dos::dir_lookup in(dir);
    for (const std::string& t : tries)
        if (in.find(t, found) && runnable(found)) return true;
    return false;
}

// The host directories of the host's own PATH, in order.
std::vector<std::string> path_dirs() {
    std::vector<std::string> dirs;
    const char* path = std::getenv("PATH");
    if (!path) return dirs;
    std::string all(path);
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        if (end > start) dirs.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return dirs;
}

bool locate(const char* name, std::string& found) {
    std::string text(name);
    if (text.empty() || text.find_first_of("*?") != std::string::npos) return false;
    if (text.find_first_of("\\/") != std::string::npos) {
        std::string dir, last;
        return dos::map_parent(name, dir, last) && !last.empty() && find_in(dir, last, found);
    }
    // "C:NAME" starts in drive C's current directory, "NAME" in the
    // current drive's.
    std::string here_dos = ".";
    if (text.size() >= 2 && text[1] == ':') {
        here_dos = text.substr(0, 2) + ".";
        text = text.substr(2);
        if (text.empty()) return false;
    }
    std::string here;
    if (dos::map_path(here_dos.c_str(), here, false) && find_in(here, text, found)) return true;
    for (const std::string& dir : path_dirs())
        if (find_in(dir, text, found)) return true;
    return false;
}

bool tail_fits(const char* const argv[]) {
    size_t tail = 0;
    for (int i = 1; argv[i]; ++i) tail += 1 + std::strlen(argv[i]);
    return tail <= tail_limit;
}

int dos_status(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus) & 0xff;
    if (WIFSIGNALED(wstatus)) return (WTERMSIG(wstatus) == SIGINT ? 1 : 2) << 8;
    return 2 << 8;
}

// Set by the handler alone; the program asks for it between steps.
volatile sig_atomic_t ctrl_c = 0;
bool catching = false;

extern "C" void note_ctrl_c(int) { ctrl_c = 1; }

// Like system(): while the child runs, Ctrl-C ends the child and not us, so
// the cycle that started it can put things right.  Once Ctrl-C is caught,
// it is noted while the child runs too, instead of being ignored.
struct ignore_interrupts {
    struct sigaction old_int {
    }, old_quit{};
    ignore_interrupts() {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        if (!catching) sigaction(SIGINT, &ign, &old_int);
        sigaction(SIGQUIT, &ign, &old_quit);
    }
    ~ignore_interrupts() {
        if (!catching) sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
    }
};

// Our environment for the child, with the places held now in place of
// any it had (dosfs.h): the child inherits their descriptors and reaches
// each DOS path below them through those.
std::vector<std::string> child_environment() {
    std::vector<std::string> env;
    const std::string var = std::string(dos::places_var) + "=";
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, var.c_str(), var.size()) != 0) env.emplace_back(*e);
    const std::string held = dos::held_text();
    if (!held.empty()) env.push_back(var + held);
    return env;
}

}  // namespace

int spawn(const char* name, const char* const argv[]) {
    std::string path;
    if (!tail_fits(argv) || !locate(name, path)) return -1;
    log_flush();

    std::vector<std::string> args;
    for (int i = 0; argv[i]; ++i) args.emplace_back(argv[i]);
    runner::options o;
    o.program = path;
    o.default_signals = {SIGINT, SIGQUIT};
    const std::vector<std::string> env = child_environment();
    o.env = &env;

    ignore_interrupts guard;
    runner::child child;
    if (runner::start(args, o, child) != 0) return -1;
    int wstatus = 0;
    if (runner::wait(child.pid, wstatus) != 0) return -1;
    return dos_status(wstatus);
}

void catch_interrupts() {
    struct sigaction old {};
    if (sigaction(SIGINT, nullptr, &old) != 0) return;
    // A program started with Ctrl-C ignored (in the background) keeps it so.
    if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN) return;
    struct sigaction sa {};
    sa.sa_handler = note_ctrl_c;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &sa, nullptr) == 0) catching = true;
}

bool interrupted() { return ctrl_c != 0; }

void exit_program(int status) {
    log_flush();
    std::exit(status);
}

}  // namespace host
