#include "host/sys/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace runner {
namespace {

std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> p;
    p.reserve(texts.size() + 1);
    for (const std::string& t : texts) p.push_back(const_cast<char*>(t.c_str()));
    p.push_back(nullptr);
    return p;
}

// Limits set in this process while a child starts: the child takes a copy
// of them, and posix_spawn returns only once it runs the program.
bool only_thread() {
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return true;  // no /proc to ask: the programs of ours run one thread
    int threads = 0;
    while (struct dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++threads;
    ::closedir(d);
    return threads <= 1;
}

class child_limits {
public:
    // 0, or why the limits cannot be set.
    int set(long long file_size, bool no_core) {
        if (no_core && ::getrlimit(RLIMIT_CORE, &core_) == 0) {
            // One that cannot be set is no reason not to run the child.
            struct rlimit none = {0, core_.rlim_max};
            core_set_ = ::setrlimit(RLIMIT_CORE, &none) == 0;
        }
        if (file_size < 0) return 0;
        // No core file for a moment harms no other thread; a file size
        // limit would make its writes fail.
        if (!only_thread()) return EBUSY;
        if (::getrlimit(RLIMIT_FSIZE, &fsize_) != 0) return errno;
        // The soft limit is what stops the child's writes.  The hard one is
        // left, since this process could not raise it back once lowered,
        // unless the limit asked for lies above it: raising it takes the
        // privilege to, as it would in the child.
        const rlim_t want = static_cast<rlim_t>(file_size);
        struct rlimit r = {want, want > fsize_.rlim_max ? want : fsize_.rlim_max};
        if (::setrlimit(RLIMIT_FSIZE, &r) != 0) return errno;
        fsize_set_ = true;
        return 0;
    }
    ~child_limits() {
        if (fsize_set_) ::setrlimit(RLIMIT_FSIZE, &fsize_);
        if (core_set_) ::setrlimit(RLIMIT_CORE, &core_);
    }

private:
    struct rlimit fsize_ {
    }, core_{};
    bool fsize_set_ = false, core_set_ = false;
};

// Descriptors opened here for the child, closed once it has its copies.
struct parent_fds {
    std::vector<int> fds;
    int open(const char* path, int flags, mode_t mode = 0) {
        const int fd = ::open(path, flags | O_CLOEXEC, mode);
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
    ~parent_fds() {
        for (int fd : fds) ::close(fd);
    }
};

constexpr int made_afresh = O_WRONLY | O_CREAT | O_TRUNC;

// Why the program would not start, found here: a child reports a failure
// after the start only where it shares our memory until its exec, which is
// not so under valgrind, where it would end with status 127 instead.  What
// only the exec can find (a file of no known format) is still reported by
// posix_spawn.
int check_startable(const std::string& file, const std::string& cwd) {
    struct stat st {};
    if (!cwd.empty()) {
        if (::stat(cwd.c_str(), &st) != 0) return errno;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
        if (::access(cwd.c_str(), X_OK) != 0) return errno;
    }
    // The exec comes after the change of directory.
    const std::string path = file[0] == '/' || cwd.empty() ? file : cwd + "/" + file;
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return EACCES;
    return 0;
}

}  // namespace

int start(const std::vector<std::string>& argv, const options& o, child& c) {
    if (argv.empty()) return EINVAL;
    std::vector<char*> args = pointers(argv);
    std::vector<char*> envp;
    if (o.env) envp = pointers(*o.env);

    const std::string& file = o.program.empty() ? argv[0] : o.program;
    if (file.empty()) return ENOENT;
    if (!o.search_path)
        if (const int e = check_startable(file, o.cwd)) return e;

    // The child's descriptors are opened here, against our directory, so
    // that a failure is ours to report; the child takes copies of them.
    parent_fds mine;
    const int in_fd = o.stdin_null ? mine.open("/dev/null", O_RDONLY) : -1;
    const int out_fd =
        !o.out_file.empty() ? mine.open(o.out_file.c_str(), made_afresh, 0644) : o.out_fd;
    const int err_fd =
        !o.err_file.empty() ? mine.open(o.err_file.c_str(), made_afresh, 0644) : o.err_fd;
    if ((o.stdin_null && in_fd < 0) || (!o.out_file.empty() && out_fd < 0) ||
        (!o.err_file.empty() && err_fd < 0))
        return errno;
    int pipe_fds[2] = {-1, -1};
    if (o.capture && ::pipe2(pipe_fds, O_CLOEXEC) < 0) return errno;

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (o.capture) {
        posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 2);
    }
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
    if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
    // dup2 onto itself clears close-on-exec, as dup2 onto another does.
    if (o.fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, o.fd3, 3);
    if (o.close_others) posix_spawn_file_actions_addclosefrom_np(&fa, o.fd3 >= 0 ? 4 : 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = 0;
    if (o.own_session) flags |= POSIX_SPAWN_SETSID;
    if (o.own_group) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    if (!o.default_signals.empty()) {
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : o.default_signals) sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        flags |= POSIX_SPAWN_SETSIGDEF;
    }
    if (o.clear_signal_mask) {
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        flags |= POSIX_SPAWN_SETSIGMASK;
    }
    posix_spawnattr_setflags(&attr, flags);

    int rc = 0;
    pid_t pid = -1;
    {
        child_limits limits;
        rc = limits.set(o.file_size_limit, o.no_core);
        if (rc == 0)
            rc = (o.search_path ? posix_spawnp : posix_spawn)(
                &pid, file.c_str(), &fa, &attr, args.data(), o.env ? envp.data() : environ);
    }
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);

    if (o.capture) ::close(pipe_fds[1]);
    if (rc != 0) {
        if (o.capture) ::close(pipe_fds[0]);
        return rc;
    }
    c.pid = pid;
    c.out = pipe_fds[0];
    return 0;
}

int wait(pid_t pid, int& wstatus) {
    while (::waitpid(pid, &wstatus, 0) < 0)
        if (errno != EINTR) return errno;
    return 0;
}

}  // namespace runner
