// Running programs the DOS way, the log's text mode, and the date text.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/dos/dosfs.h"
#include "host/host.h"
#include "testutil.h"

using namespace kvtest;

namespace {

class Spawn : public ::testing::Test {
protected:
    temp_dir tmp;
    std::string c, bin_dir, out;
    char old_cwd[4096] = {};
    std::string old_path;

    void SetUp() override {
        c = tmp.path + "/C";
        bin_dir = tmp.path + "/bin";
        out = tmp.path + "/out";
        make_dirs(c + "/BIN");
        make_dirs(bin_dir);
        ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
        ASSERT_EQ(::chdir(c.c_str()), 0);
        old_path = std::getenv("PATH");
        ::setenv("PATH", (bin_dir + ":/usr/bin:/bin").c_str(), 1);
        ::setenv("KVOX_DRIVE_C", c.c_str(), 1);
        host::dos::reset_drives();
    }
    void TearDown() override {
        ASSERT_EQ(::chdir(old_cwd), 0);
        ::setenv("PATH", old_path.c_str(), 1);
        ::unsetenv("KVOX_DRIVE_C");
        host::dos::reset_drives();
    }
    // A program that writes its tag and arguments, one a line, to `out`.
    void program(const std::string& path, const std::string& tag, mode_t mode = 0755) {
        write_file(path, "#!/bin/sh\n{ echo " + tag +
                             "; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" + out +
                             "'\n");
        ::chmod(path.c_str(), mode);
    }
    int run(const char* name, std::vector<const char*> args = {}) {
        ::unlink(out.c_str());
        args.insert(args.begin(), name);
        args.push_back(nullptr);
        return host::spawn(name, args.data());
    }
    std::string ran() { return exists(out) ? read_file(out) : "(nothing)"; }
};

TEST_F(Spawn, SearchOrderAndExtensions) {
    struct {
        std::vector<std::pair<std::string, std::string>> programs;  // host path, tag
        const char* name;
        const char* expected;  // tag, or "(nothing)" when not found
    } cases[] = {
        {{{"/C/TOOL", "here"}, {"/bin/TOOL", "path"}}, "TOOL", "here\n"},
        {{{"/bin/tool", "path"}}, "TOOL", "path\n"},
        {{{"/bin/Prog.Exe", "exe"}}, "prog", "exe\n"},
        {{{"/bin/PROG.COM", "com"}, {"/bin/PROG.EXE", "exe"}}, "PROG", "com\n"},
        {{{"/bin/PROG", "bare"}, {"/bin/PROG.COM", "com"}}, "PROG", "bare\n"},
        // The bare name in any spelling comes before ".COM" as written, and
        // of two spellings the smaller by bytes is the one run.
        {{{"/bin/prog", "bare"}, {"/bin/PROG.COM", "com"}}, "PROG", "bare\n"},
        {{{"/bin/prog", "lower"}, {"/bin/Prog", "mixed"}}, "PROG", "mixed\n"},
        {{{"/bin/PROG", "bare"}}, "PROG.EXE", "(nothing)"},
        {{{"/C/BIN/PROG", "bin"}, {"/bin/PROG", "path"}}, "C:\\BIN\\PROG", "bin\n"},
        {{{"/C/BIN/PROG", "bin"}}, "\\bin/prog", "bin\n"},
        {{{"/bin/PROG", "path"}}, "\\BIN\\PROG", "(nothing)"},
        {{{"/C/BIN/PROG", "bin"}}, "C:PROG", "(nothing)"},
        {{{"/bin/PROG", "path"}}, "PR*G", "(nothing)"},
        {{{"/bin/PROG", "path"}}, "PRO?", "(nothing)"},
        {{{"/bin/PROG", "path"}}, "D:\\PROG", "(nothing)"},
    };
    for (const auto& c_ : cases) {
        for (const auto& [p, tag] : c_.programs) program(tmp.path + p, tag);
        int status = run(c_.name);
        EXPECT_EQ(ran(), c_.expected) << c_.name;
        EXPECT_EQ(status, std::string(c_.expected) == "(nothing)" ? -1 : 0) << c_.name;
        for (const auto& [p, tag] : c_.programs) ::unlink((tmp.path + p).c_str());
    }
}

TEST_F(Spawn, OnlyExecutableRegularFilesAreRun) {
    program(bin_dir + "/PROG", "no x bit", 0644);
    make_dirs(c + "/PROG");
    EXPECT_EQ(run("PROG"), -1);
    program(bin_dir + "/PROG.EXE", "exe");
    EXPECT_EQ(run("PROG"), 0);
    EXPECT_EQ(ran(), "exe\n");
}

TEST_F(Spawn, StatusCarriesTheTerminationTypeInTheHighByte) {
    const std::pair<const char*, int> cases[] = {{"exit 0", 0},
                                                 {"exit 3", 3},
                                                 {"exit 300", 300 & 0xff},
                                                 {"kill -INT $$", 0x100},
                                                 {"kill -TERM $$", 0x200},
                                                 {"kill -KILL $$", 0x200}};
    for (const auto& [body, status] : cases) {
        write_script(bin_dir + "/PROG", body);
        EXPECT_EQ(run("PROG"), status) << body;
    }
}

TEST_F(Spawn, TheCommandTailHoldsAt126Characters) {
    program(bin_dir + "/PROG", "ran");
    std::string a(62, 'a'), b(62, 'b');  // " a" + " b" = 126
    EXPECT_EQ(run("PROG", {a.c_str(), b.c_str()}), 0);
    EXPECT_EQ(ran(), "ran\n" + a + "\n" + b + "\n");
    b += 'b';
    EXPECT_EQ(run("PROG", {a.c_str(), b.c_str()}), -1);
    EXPECT_EQ(ran(), "(nothing)");
}

TEST_F(Spawn, ArgumentsReachTheChildUntouched) {
    program(bin_dir + "/PROG", "ran");
    std::vector<const char*> args = {"a b", "$(touch pwned)",     ";", "`touch x`", "'\"",
                                     "*",   "\\KVOXWRK.$$$\\*.*", ""};
    EXPECT_EQ(run("PROG", args), 0);
    std::string expected = "ran\n";
    for (const char* a : args) expected += std::string(a) + "\n";
    EXPECT_EQ(ran(), expected);
    EXPECT_FALSE(exists(c + "/pwned"));
    EXPECT_FALSE(exists(c + "/x"));
}

// Runs `body` in a child process, whose exit code is what body returns (or
// what it ends the program with), and gives back the child's wait status.
// The log and the signals are the child's to change, not ours.
template <class F>
int status_of_child(F body) {
    std::fflush(stdout);  // the child must not write out what we had buffered
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// In a child: drive C: is `dir`, and standard output is closed for the log.
void log_on_drive(const std::string& dir) {
    ::setenv("KVOX_DRIVE_C", dir.c_str(), 1);
    host::dos::reset_drives();
    host::log_close();
}

// The log runs in a child process, since it takes over standard output.
std::string log_of(const std::string& dir, const std::string& dos_path, void (*body)()) {
    const int status = status_of_child([&] {
        log_on_drive(dir);
        host::log_reopen(dos_path.c_str());
        body();
        host::exit_program(0);
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return read_file(dir + "/LOG.TXT");
}

TEST(Log, TextModeAppendWithChildOutputInOrder) {
    temp_dir tmp;
    write_file(tmp.path + "/LOG.TXT", "before\r\n");
    std::string log = log_of(tmp.path, "C:\\log.txt", [] {
        host::lprintf("\n%s", "line\n");
        host::lprintf("two\nlines\n");
        const char* const args[] = {"sh", "-c", "printf 'child\\n'", nullptr};
        host::spawn("sh", args);
        host::lprintf("after %d\n", 3);
    });
    EXPECT_EQ(log, "before\r\n\r\nline\r\ntwo\r\nlines\r\nchild\nafter 3\r\n");
}

TEST(Log, ALogThatCannotBeOpenedLeavesStandardOutputOnTheNullDevice) {
    temp_dir tmp;
    const int status = status_of_child([&] {
        log_on_drive(tmp.path);
        int r = host::log_reopen("C:\\NOWHERE\\LOG.TXT");
        // A child's output must not land in the first file opened next.
        int fd = ::open((tmp.path + "/OTHER").c_str(), O_WRONLY | O_CREAT, 0644);
        const char* const args[] = {"sh", "-c", "echo leaked", nullptr};
        host::spawn("sh", args);
        ::close(fd);
        return r == -1 ? 0 : 1;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(tmp.path + "/OTHER"), "");
}

// Only a regular file that may be written becomes the log, and never
// through a link, even one left there after the old log was deleted.
TEST(Log, OnlyAWritableRegularFileIsOpenedNeverThroughALink) {
    struct kind_case {
        const char* name;
        void (*place)(const std::string& at, const std::string& elsewhere);
        int result;
    };
    const kind_case cases[] = {
        {"missing", [](const std::string&, const std::string&) {}, 0},
        {"a file", [](const std::string& at, const std::string&) { write_file(at, "old\n"); }, 0},
        {"a link to a file",
         [](const std::string& at, const std::string& e) {
             write_file(e + "/T", "");
             ASSERT_EQ(::symlink((e + "/T").c_str(), at.c_str()), 0);
         },
         -1},
        {"a dangling link",
         [](const std::string& at, const std::string& e) {
             ASSERT_EQ(::symlink((e + "/NEW").c_str(), at.c_str()), 0);
         },
         -1},
        {"a read-only file",
         [](const std::string& at, const std::string&) {
             write_file(at, "old\n");
             ::chmod(at.c_str(), 0444);
         },
         -1},
        {"a FIFO nobody reads",
         [](const std::string& at, const std::string&) { ::mkfifo(at.c_str(), 0666); }, -1},
        {"a directory", [](const std::string& at, const std::string&) { make_dirs(at); }, -1},
    };
    for (const kind_case& c : cases) {
        temp_dir tmp, elsewhere;
        const std::string at = tmp.path + "/LOG.TXT";
        c.place(at, elsewhere.path);
        const int status = status_of_child([&] {
            log_on_drive(tmp.path);
            ::alarm(10);  // an open that waits fails the case
            const int r = host::log_reopen("C:\\LOG.TXT");
            host::lprintf("written\n");
            host::log_flush();
            return r == 0 ? 0 : r == -1 ? 1 : 2;
        });
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status), c.result == 0 ? 0 : 1) << c.name;
        for (const std::string& n : list_dir(elsewhere.path))
            EXPECT_EQ(read_file(elsewhere.path + "/" + n), "") << c.name << ": " << n;
        struct stat st {};
        if (c.result == 0) {
            EXPECT_NE(read_file(at).find("written\r\n"), std::string::npos) << c.name;
        } else if (::lstat(at.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ(read_file(at), "old\n") << c.name;
        }
    }
}

// A log made afresh is the program's own, whatever the umask made of it.
TEST(Log, ALogJustMadeIsOpenedWhateverTheUmask) {
    temp_dir tmp;
    const int status = status_of_child([&] {
        ::umask(0277);
        log_on_drive(tmp.path);
        const int r = host::log_reopen("C:\\LOG.TXT");
        host::lprintf("written\n");
        host::exit_program(r == 0 ? 0 : 1);
        return 1;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(tmp.path + "/LOG.TXT"), "written\r\n");
}

// Once caught, a Ctrl-C to us while a child runs is noted and ends neither
// us nor the child; the child's own Ctrl-C is its termination type 1.
// Before it is caught, spawn ignores it while the child runs, as system()
// does; a program started with it ignored keeps it ignored.
TEST(Interrupts, ACtrlCIsNotedWhereItIsCaught) {
    struct catch_case {
        const char* name;
        bool ignored_at_start;
        bool caught;
        const char* child;
        int status;
        bool noted;
    };
    const catch_case cases[] = {
        {"caught, to us", false, true, "kill -INT $PPID; exit 0", 0, true},
        {"caught, to the child too", false, true, "kill -INT $PPID $$", 0x100, true},
        {"not caught", false, false, "kill -INT $PPID; exit 0", 0, false},
        {"ignored at start", true, true, "kill -INT $PPID; exit 0", 0, false},
    };
    for (const catch_case& c : cases) {
        const int status = status_of_child([&] {
            ::signal(SIGINT, c.ignored_at_start ? SIG_IGN : SIG_DFL);
            if (c.caught) host::catch_interrupts();
            const char* const args[] = {"sh", "-c", c.child, nullptr};
            const int run = host::spawn("sh", args);
            const bool noted_in_child = host::interrupted();
            // Between children a caught Ctrl-C is noted, an ignored one
            // ignored, just the same.
            if (c.caught) ::kill(::getpid(), SIGINT);
            const bool noted_after = host::interrupted();
            return (run == c.status ? 0 : 1) | (noted_in_child == c.noted ? 0 : 2) |
                   (noted_after == (c.caught && !c.ignored_at_start) ? 0 : 4);
        });
        EXPECT_TRUE(WIFEXITED(status)) << c.name << ": ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << c.name;
    }
}

TEST(Clock, DateTextPadsTheDay) {
    char buf[32];
    host::date_time t{7, 5, 9, 3, 0, 94, 1};
    host::date_text(t, buf, sizeof buf);
    EXPECT_STREQ(buf, "Mon Jan 03 09:05:07 1994\n");
    t = {59, 59, 23, 31, 11, 126, 4};
    host::date_text(t, buf, sizeof buf);
    EXPECT_STREQ(buf, "Thu Dec 31 23:59:59 2026\n");
}

TEST(Clock, LocalTimeBreaksDownTheSecondsCount) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    host::date_time t{};
    host::local_time(757588907L, &t);  // Mon Jan 03 09:21:47 1994 UTC
    char buf[32];
    host::date_text(t, buf, sizeof buf);
    EXPECT_STREQ(buf, "Mon Jan 03 09:21:47 1994\n");
}

}  // namespace
