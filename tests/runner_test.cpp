// The child runner: what a child gets of each option, why a start fails,
// and that the limits for a child never stay with us.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/sys/runner.h"
#include "testutil.h"

using namespace kvtest;

namespace {

// What the shell finds of its own process: each line a fact the options
// may change.
const char* const report_script = R"sh(
fd=$1
printf 'cwd=%s\n' "$(pwd)"
printf 'only=%s home=%s\n' "${ONLY-unset}" "${HOME-unset}"
printf 'stdin=%s\n' "$(readlink /proc/$$/fd/0)"
set -- $(cut -d' ' -f5,6 /proc/$$/stat)
[ "$1" = $$ ] && echo group=own || echo group=ours
[ "$2" = $$ ] && echo session=own || echo session=ours
ign=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)
blk=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status)
[ $(( 0x$ign & 0x1000 )) = 0 ] && echo pipe=default || echo pipe=ignored
[ $(( 0x$blk & 0x200 )) = 0 ] && echo usr1=open || echo usr1=blocked
[ -e /proc/$$/fd/$fd ] && echo other=inherited || echo other=closed
sed -n 's/^Max \(file size\|core file size\)  *\([^ ]*\) .*/\1=\2/p' /proc/$$/limits
)sh";

// The runner's output, through its capture pipe, and the wait status.
std::string captured(const std::vector<std::string>& argv, runner::options o, int& wstatus) {
    // The options come in by value, so turning capture on here leaves the caller's set unchanged.
    o.capture = true;
    runner::child c;
    const int e = runner::start(argv, o, c);
    if (e != 0) return std::string("not started: ") + std::strerror(e);
    std::string out;
    char buf[4096];
    // A read of 0 means that every write end of the pipe is closed, which is the normal way out.
    // An interrupted read is tried again; another error ends the loop with whatever came so far.
    for (ssize_t n; (n = ::read(c.out, buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(c.out);
    // The wait comes after the pipe is drained. The other way round, a child that writes more than
    // the pipe holds would block on its write while we block on its exit.
    EXPECT_EQ(runner::wait(c.pid, wstatus), 0);
    return out;
}

// SIGPIPE ignored and SIGUSR1 blocked here, as the tools and the tests
// may have them, and a descriptor of ours without close-on-exec.
class Runner : public ::testing::Test {
protected:
    temp_dir tmp;
    int other = -1;
    struct sigaction old_pipe {};
    sigset_t old_mask{};

    void SetUp() override {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        // An ignored signal stays ignored across exec, while a handler would be reset to the
        // default. So SIG_IGN is what lets the report tell an untouched disposition from one the
        // runner put back.
        sigaction(SIGPIPE, &ign, &old_pipe);
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        sigprocmask(SIG_BLOCK, &usr1, &old_mask);
        // Opened without O_CLOEXEC, so the descriptor lives on through exec unless the runner
        // closes it.
        other = ::open("/dev/null", O_RDONLY);
        // Below 3 it would be one of the standard streams, which a child has in any case, and the
        // report could not tell inherited from closed.
        ASSERT_GE(other, 3);
    }
    void TearDown() override {
        ::close(other);
        sigaction(SIGPIPE, &old_pipe, nullptr);
        sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    }
    // Runs the report script under the given options and returns its lines. The word after the
    // script becomes $0, so the number of our open descriptor arrives as $1.
    std::string report(const runner::options& o) {
        // -1 does not read as a normal exit, so a start that failed and never filled in the status
        // fails the check below.
        int wstatus = -1;
        const std::string out =
            captured({"/bin/sh", "-c", report_script, "sh", std::to_string(other)}, o, wstatus);
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << out;
        return out;
    }
};

TEST_F(Runner, EachOptionReachesTheChildAndNothingElseChanges) {
    // The options take a pointer to this list, so it has to outlive each start. PATH is in it
    // because the script finds cut, sed and readlink by name; HOME is left out to show that the
    // list replaces our environment and does not add to it.
    const std::vector<std::string> env{"PATH=/usr/bin:/bin", "ONLY=1"};
    struct row {
        const char* what;
        std::function<void(runner::options&)> set;
        std::vector<std::string> facts;  // lines of the report
    };
    const std::vector<row> rows{
        {"nothing asked: all of ours",
         [](runner::options&) {},
         {"group=ours", "session=ours", "pipe=ignored", "usr1=blocked", "other=inherited"}},
        {"directory", [&](runner::options& o) { o.cwd = tmp.path; }, {"cwd=" + tmp.path}},
        {"environment", [&](runner::options& o) { o.env = &env; }, {"only=1 home=unset"}},
        {"standard input", [](runner::options& o) { o.stdin_null = true; }, {"stdin=/dev/null"}},
        {"own session",
         [](runner::options& o) { o.own_session = true; },
         {"session=own", "group=own"}},
        {"own group",
         [](runner::options& o) { o.own_group = true; },
         {"session=ours", "group=own"}},
        {"signal defaults",
         [](runner::options& o) { o.default_signals = {SIGPIPE}; },
         {"pipe=default", "usr1=blocked"}},
        {"signal mask",
         [](runner::options& o) { o.clear_signal_mask = true; },
         {"pipe=ignored", "usr1=open"}},
        {"other descriptors", [](runner::options& o) { o.close_others = true; }, {"other=closed"}},
        {"limits",
         [](runner::options& o) {
             // The limit binds regular files, not pipes, so the report itself still gets through.
             o.file_size_limit = 1000;
             o.no_core = true;
         },
         {"file size=1000", "core file size=0"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Fresh options for each row, so that no setting carries over from the row before.
        runner::options o;
        r.set(o);
        // The newline in front lets the first line match like the others. Matching from newline to
        // newline compares whole lines: "file size=1000" is not found inside "core file size=1000"
        // or "file size=10000".
        const std::string out = "\n" + report(o);
        for (const std::string& fact : r.facts)
            EXPECT_NE(out.find("\n" + fact + "\n"), std::string::npos) << fact << out;
    }
}

TEST_F(Runner, AStartThatFailsSaysWhyAndLeavesNoChild) {
    const std::string not_runnable = tmp.path + "/plain";
    // The rows that expect EACCES for this file rely on it having no execute permission.
    write_file(not_runnable, "#!/bin/sh\n");
    struct row {
        const char* what;
        std::vector<std::string> argv;
        std::function<void(runner::options&)> set;
        int error;
    };
    // The bare name "plain" with a directory set tells where the name is looked up: in the child's
    // directory the file exists and gives EACCES, while a lookup in ours would give ENOENT.
    const std::vector<row> rows{
        {"no such program", {tmp.path + "/none"}, [](runner::options&) {}, ENOENT},
        {"not executable", {not_runnable}, [](runner::options&) {}, EACCES},
        {"a directory", {tmp.path}, [](runner::options&) {}, EACCES},
        {"relative to the child's directory",
         {"plain"},
         [&](runner::options& o) { o.cwd = tmp.path; },
         EACCES},
        {"no such directory",
         {"/bin/true"},
         [&](runner::options& o) { o.cwd = tmp.path + "/none"; },
         ENOENT},
        {"a bare name without the search", {"true"}, [](runner::options&) {}, ENOENT},
        {"no file for the output",
         {"/bin/true"},
         [&](runner::options& o) { o.err_file = tmp.path + "/none/err"; },
         ENOENT},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        runner::options o;
        // With a pipe asked for, the check that out is -1 also covers a start that fails after
        // capture was requested.
        o.capture = true;
        r.set(o);
        runner::child c;
        EXPECT_EQ(runner::start(r.argv, o, c), r.error);
        EXPECT_EQ(c.pid, -1);
        EXPECT_EQ(c.out, -1);
    }
    // Nothing left to wait for: every failed start was reaped.
    int wstatus = 0;
    // With WNOHANG, 0 would mean a child still running and a pid one that had exited unreaped.
    // Only -1 with ECHILD says there is none, which also requires that this process has no
    // children from elsewhere.
    EXPECT_EQ(::waitpid(-1, &wstatus, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // The search finds what the bare name did not.
    runner::options o;
    o.search_path = true;
    EXPECT_EQ(captured({"true"}, o, wstatus), "");
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

TEST_F(Runner, AFileOverTheLimitStopsTheChildWhileOurLimitsStay) {
    struct rlimit fsize_before {
    }, core_before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &fsize_before), 0);
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &core_before), 0);
    const std::string file = tmp.path + "/big";
    runner::options o;
    o.file_size_limit = 1000;
    o.no_core = true;
    // Were SIGXFSZ ignored here, the child would inherit that and see a failed write instead of
    // being stopped by the signal.
    o.default_signals = {SIGXFSZ};
    int wstatus = 0;
    // The file name arrives as $0. Of the 5000 bytes asked for, the first 1000 fit; a write
    // starting at the limit then raises SIGXFSZ, so the file ends at exactly 1000.
    captured({"/bin/sh", "-c", "head -c 5000 /dev/zero > \"$0\"", file}, o, wstatus);
    EXPECT_EQ(read_file(file).size(), 1000u);
    // The shell may pass the signal on as an exit code or be replaced by head and die of it, so
    // anything but a clean exit 0 is accepted.
    EXPECT_FALSE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);

    struct rlimit fsize_after {
    }, core_after{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &fsize_after), 0);
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &core_after), 0);
    // Soft and hard limits are both compared, since a hard limit once lowered cannot be raised
    // again without privilege.
    EXPECT_EQ(fsize_after.rlim_cur, fsize_before.rlim_cur);
    EXPECT_EQ(fsize_after.rlim_max, fsize_before.rlim_max);
    EXPECT_EQ(core_after.rlim_cur, core_before.rlim_cur);
    EXPECT_EQ(core_after.rlim_max, core_before.rlim_max);
}

// A file size limit set in this process while a child starts would bind
// another thread's writes too: with a second thread running, such a start
// is refused, and one without it goes ahead.
TEST_F(Runner, LimitsAreNotSetWhileAnotherThreadRuns) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread other_thread([&] {
        std::unique_lock<std::mutex> lock(m);
        // The predicate is tested before sleeping, so the thread cannot hang if done is already
        // set.
        cv.wait(lock, [&] { return done; });
    });
    runner::options limited;
    limited.file_size_limit = 1000;
    runner::child c;
    // The result is kept and checked after the join, while the second thread stays alive across
    // both starts.
    const int refused = runner::start({"/bin/true"}, limited, c);
    runner::options no_core;
    // Only the core limit is asked for here, and that start is expected to succeed with the same
    // thread still running.
    no_core.no_core = true;
    int wstatus = -1;
    const std::string plain = captured({"/bin/true"}, no_core, wstatus);
    {
        // Setting done under the lock keeps the change from falling between the waiter's test and
        // its sleep, where the notify would be lost.
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_one();
    // A std::thread destroyed while still joinable ends the whole process, so nothing may return
    // from the test before this.
    other_thread.join();
    EXPECT_EQ(refused, EBUSY);
    EXPECT_EQ(plain, "");
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
}

}  // namespace
