// kvsettle: the run keltavox@.service makes.  It waits a settling pause,
// runs keltavox, and runs it again (after the pause again) while the mail
// directory got something new during the run: systemd's path unit does not
// watch while the service works, so a bag written then would wait for the
// next change.  At most RUNS runs, so that a tosser that never stops
// writing cannot keep the service busy; past that the path unit's next
// change starts it again.
//
//   kvsettle SECONDS RUNS DIRECTORY PROGRAM [ARGUMENT...]
//
// The program is run with its argument vector, never through a shell.
// What is new: a file written and closed, made, or renamed into DIRECTORY
// from outside it.  Keltavox's own changes are not: its hidden names, its
// private place KVOXNEW.$$$, and the renames of a swap out of that place or
// back from a hidden name.  A queue that overflowed counts as new.  Ends
// with the status of the last run that failed, 0 when every run succeeded
// (1 when the directory could not be watched).
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr const char* private_place = "KVOXNEW.$$$";
// The hidden names keltavox, kvzip and kvunzip make beside the bags.
constexpr std::string_view own_prefixes[] = {".kvkeep.", ".kvnew.", ".kvzip-", ".kvunzip-",
                                             ".kvwork."};

bool own_name(std::string_view name) {
    if (name == private_place) return true;
    for (std::string_view p : own_prefixes)
        if (name.substr(0, p.size()) == p) return true;
    return false;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "kvsettle: %s\n", what.c_str());
    std::exit(1);
}

bool number(const char* text, long max, long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && out >= 0 && out <= max;
}

// The changes in one directory while one run works.
class watch {
public:
    explicit watch(const std::string& dir) : dir_(dir) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) {
            error_ = "inotify: " + std::string(std::strerror(errno));
            return;
        }
        const uint32_t mask = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        dir_wd_ = ::inotify_add_watch(fd_, dir.c_str(), mask);
        if (dir_wd_ < 0)
            error_ = "cannot watch " + dir + ": " + std::strerror(errno);
        else
            watch_private_place();
    }
    ~watch() {
        if (fd_ >= 0) ::close(fd_);
    }
    watch(const watch&) = delete;
    watch& operator=(const watch&) = delete;

    int fd() const { return fd_; }
    // Why the directory is not watched; empty when it is.
    const std::string& error() const { return error_; }
    bool anything_new() const { return new_; }

    // Reads what is queued.
    void read_events() {
        alignas(inotify_event) char buf[8192];
        for (;;) {
            const ssize_t got = ::read(fd_, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return;
            for (char* p = buf; p < buf + got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                take(*e, e->len ? std::string_view(e->name) : std::string_view());
                p += sizeof(inotify_event) + e->len;
            }
        }
    }

private:
    // The private place is watched too, so that a swap's rename out of it
    // is known as keltavox's own.  Made after the last look, its swap is
    // taken as new: one run too many, never one too few.
    void watch_private_place() {
        if (place_wd_ >= 0) return;
        place_wd_ = ::inotify_add_watch(fd_, (dir_ + "/" + private_place).c_str(),
                                        IN_MOVED_FROM | IN_ONLYDIR);
    }

    void take(const inotify_event& e, std::string_view name) {
        if (e.mask & IN_Q_OVERFLOW) {
            new_ = true;
            return;
        }
        if (e.wd == place_wd_) {
            if (e.mask & IN_MOVED_FROM) own_moves_.insert(e.cookie);
            if (e.mask & IN_IGNORED) place_wd_ = -1;  // removed, made again for the next bag
            return;
        }
        if (e.wd != dir_wd_) return;
        if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            new_ = true;
            return;
        }
        if (own_name(name)) {
            if ((e.mask & IN_CREATE) && name == private_place) watch_private_place();
            if (e.mask & IN_MOVED_FROM) own_moves_.insert(e.cookie);
            return;
        }
        if (e.mask & IN_MOVED_TO) {
            if (!own_moves_.count(e.cookie)) new_ = true;
        } else if (e.mask & IN_CLOSE_WRITE) {
            new_ = true;
        } else if ((e.mask & IN_CREATE) && !(e.mask & IN_ISDIR)) {
            new_ = true;
        }
    }

    std::string dir_, error_;
    int fd_ = -1;
    int dir_wd_ = -1;
    int place_wd_ = -1;
    std::set<uint32_t> own_moves_;
    bool new_ = false;
};

// Runs the program to its end, reading the watch's events meanwhile.
// Returns its status (1 when it could not be run or was killed).
int run(char** argv, watch& w) {
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        ::execv(argv[0], argv);
        std::fprintf(stderr, "kvsettle: cannot run %s: %s\n", argv[0], std::strerror(errno));
        ::_exit(127);
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) fail("pidfd_open: " + std::string(std::strerror(errno)));
    for (;;) {
        pollfd fds[2] = {{w.fd(), POLLIN, 0}, {pidfd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            fail("poll: " + std::string(std::strerror(errno)));
        w.read_events();
        if (fds[1].revents) break;
    }
    ::close(pidfd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) fail("waitpid: " + std::string(std::strerror(errno)));
    w.read_events();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    std::fprintf(stderr, "kvsettle: %s ended by signal %d\n", argv[0], WTERMSIG(status));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    long seconds = 0, runs = 0;
    if (argc < 5 || !number(argv[1], 3600, seconds) || !number(argv[2], 1000, runs) || runs < 1 ||
        argv[4][0] != '/') {
        std::fprintf(stderr, "usage: kvsettle SECONDS RUNS DIRECTORY /PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    const std::string dir = argv[3];
    int result = 0;
    for (long n = 1;; ++n) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        watch w(dir);
        // Unwatched (a MAILOUT that is missing, no inotify watch left), the
        // run still goes, keltavox saying what it finds; the failure to
        // watch fails the service.
        if (!w.error().empty())
            std::fprintf(stderr, "kvsettle: %s; one run, unwatched\n", w.error().c_str());
        const int status = run(argv + 4, w);
        if (status != 0) result = status;
        if (!w.error().empty()) return result ? result : 1;
        if (!w.anything_new()) return result;
        if (n == runs) {
            std::fprintf(stderr,
                         "kvsettle: %s got new files during each of %ld runs; what came "
                         "during the last waits for the next change or the timer\n",
                         dir.c_str(), runs);
            return result;
        }
        std::fprintf(stderr, "kvsettle: %s got new files during the run; running again\n",
                     dir.c_str());
    }
}
