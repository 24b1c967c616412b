// The console: the screen model's conio rules, the terminal drawing (its
// cost, what it leaves behind, and what a real terminal shows), and the
// plain text written when there is no terminal.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "console_script.h"
#include "host/console/screen.h"
#include "host/console/terminal.h"
#include "testutil.h"

namespace {

using host::con::cell;
using host::con::default_colour;
using host::con::rect;
using host::con::screen;
using host::con::screen_event;
using host::con::terminal;

const std::string demo_path = std::string(KVOX_BIN_DIR) + "/console_demo";

std::string row_text(const screen& s, int y, int from, int to) {
    std::string r;
    for (int x = from; x <= to; ++x) r.push_back(s.at(x, y).ch);
    return r;
}

std::string row_text(const screen& s, int y) { return row_text(s, y, 1, s.width()); }

std::string trimmed(std::string s) {
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
}

void play(screen& s, const std::vector<demo::step>& script) {
    for (const demo::step& st : script) {
        switch (st.what) {
        case demo::step::clear: s.clear(); break;
        case demo::step::window: s.set_window(st.a, st.b, st.c, st.d); break;
        case demo::step::fg: s.set_foreground(st.a); break;
        case demo::step::bg: s.set_background(st.a); break;
        case demo::step::text: s.write(st.s); break;
        case demo::step::reopen_stdout: break;
        case demo::step::raise_signal: break;
        }
    }
}

// ------------------------------------------------------------ screen model

TEST(Screen, StartsAsTheWholeScreenInTheTerminalsColours) {
    screen s(80, 25);
    const host::text_info ti = s.info();
    EXPECT_EQ(ti.winleft, 1);
    EXPECT_EQ(ti.wintop, 1);
    EXPECT_EQ(ti.winright, 80);
    EXPECT_EQ(ti.winbottom, 25);
    EXPECT_EQ(ti.screenwidth, 80);
    EXPECT_EQ(ti.screenheight, 25);
    EXPECT_EQ(ti.curx, 1);
    EXPECT_EQ(ti.cury, 1);
    EXPECT_EQ(ti.attribute, 7);
    EXPECT_EQ(ti.normattr, 7);
    EXPECT_EQ(s.at(80, 25), (cell{' ', default_colour, default_colour}));
}

TEST(Screen, SizeIsKeptWithinWhatTheWindowRecordHolds) {
    struct size_case {
        int w, h, want_w, want_h;
    };
    for (const size_case& c :
         {size_case{0, -3, 1, 1}, {255, 255, 255, 255}, {300, 256, 255, 255}}) {
        screen s(c.w, c.h);
        const host::text_info ti = s.info();
        EXPECT_EQ(ti.screenwidth, c.want_w) << c.w;
        EXPECT_EQ(ti.screenheight, c.want_h) << c.h;
        EXPECT_EQ(ti.winright, c.want_w) << c.w;
        EXPECT_EQ(ti.winbottom, c.want_h) << c.h;
    }
}

TEST(Screen, WindowIsTakenOnlyWhenItLiesWithinTheScreen) {
    struct window_case {
        rect r;
        bool taken;
    };
    const window_case cases[] = {
        {{1, 1, 80, 25}, true},  {{80, 25, 80, 25}, true},  {{1, 5, 80, 24}, true},
        {{3, 3, 3, 9}, true},    {{0, 1, 80, 25}, false},   {{1, 0, 80, 25}, false},
        {{1, 1, 81, 25}, false}, {{1, 1, 80, 26}, false},   {{10, 5, 9, 6}, false},
        {{1, 10, 80, 9}, false}, {{-5, -5, -1, -1}, false},
    };
    for (const window_case& c : cases) {
        screen s(80, 25);
        ASSERT_TRUE(s.set_window(2, 2, 40, 10));
        s.write("abc");
        EXPECT_EQ(s.set_window(c.r.left, c.r.top, c.r.right, c.r.bottom), c.taken)
            << c.r.left << "," << c.r.top << "," << c.r.right << "," << c.r.bottom;
        const rect want = c.taken ? c.r : rect{2, 2, 40, 10};
        EXPECT_EQ(s.window(), want) << c.r.left << "," << c.r.top;
        EXPECT_EQ(s.cursor_x(), c.taken ? c.r.left : 5);
        EXPECT_EQ(s.cursor_y(), c.taken ? c.r.top : 2);
    }
}

TEST(Screen, ClearFillsOnlyTheWindowInTheCurrentColours) {
    screen s(10, 6);
    s.set_foreground(2);
    s.set_background(3);
    s.clear();
    s.set_window(3, 2, 6, 4);
    s.write("ab\r\ncd");
    s.set_foreground(14);
    s.set_background(1);
    s.clear();
    for (int y = 1; y <= 6; ++y)
        for (int x = 1; x <= 10; ++x) {
            const bool inside = x >= 3 && x <= 6 && y >= 2 && y <= 4;
            const cell want = inside ? cell{' ', 14, 1} : cell{' ', 2, 3};
            EXPECT_EQ(s.at(x, y), want) << x << "," << y;
        }
    EXPECT_EQ(s.cursor_x(), 3);
    EXPECT_EQ(s.cursor_y(), 2);
}

TEST(Screen, CarriageReturnGoesToTheLeftColumnLineFeedKeepsTheColumn) {
    screen s(80, 25);
    s.set_window(10, 5, 30, 10);
    s.write("ab\ncd");
    EXPECT_EQ(row_text(s, 5, 10, 14), "ab   ");
    EXPECT_EQ(row_text(s, 6, 10, 14), "  cd ");
    s.write("\rX");
    EXPECT_EQ(row_text(s, 6, 10, 14), "X cd ");
    EXPECT_EQ(s.cursor_x(), 11);
    EXPECT_EQ(s.cursor_y(), 6);
}

TEST(Screen, RightmostColumnWrapsAtOnceSoAFullLineLeavesAnEmptyRow) {
    screen s(20, 10);
    s.set_window(3, 2, 7, 6);
    s.write("abcde");
    EXPECT_EQ(s.cursor_x(), 3);
    EXPECT_EQ(s.cursor_y(), 3);
    s.write("\r\nf");
    EXPECT_EQ(row_text(s, 2, 3, 7), "abcde");
    EXPECT_EQ(row_text(s, 3, 3, 7), "     ");
    EXPECT_EQ(row_text(s, 4, 3, 7), "f    ");
    EXPECT_EQ(s.at(8, 2).ch, ' ');  // nothing beyond the window
}

TEST(Screen, MovingBelowTheBottomScrollsTheWindowInTheCurrentColours) {
    screen s(20, 8);
    s.set_background(5);
    s.clear();
    s.set_window(5, 3, 10, 5);
    s.write("one\r\ntwo\r\nthree");
    s.set_foreground(4);
    s.set_background(2);
    s.write("\r\n");
    EXPECT_EQ(row_text(s, 3, 5, 10), "two   ");
    EXPECT_EQ(row_text(s, 4, 5, 10), "three ");
    EXPECT_EQ(s.at(5, 3), (cell{'t', default_colour, 5}));  // text keeps its colours
    for (int x = 5; x <= 10; ++x) EXPECT_EQ(s.at(x, 5), (cell{' ', 4, 2})) << x;
    for (int y = 2; y <= 6; ++y) {
        EXPECT_EQ(s.at(4, y), (cell{' ', default_colour, 5})) << y;
        EXPECT_EQ(s.at(11, y), (cell{' ', default_colour, 5})) << y;
    }
    EXPECT_EQ(row_text(s, 2, 5, 10), "      ");
    EXPECT_EQ(row_text(s, 6, 5, 10), "      ");
    EXPECT_EQ(s.cursor_x(), 5);
    EXPECT_EQ(s.cursor_y(), 5);
}

TEST(Screen, WritingTheBottomRightCellOfTheWindowScrollsAtOnce) {
    screen s(10, 4);
    s.set_window(1, 1, 4, 2);
    s.write("abcdefgh");
    EXPECT_EQ(row_text(s, 1, 1, 4), "efgh");
    EXPECT_EQ(row_text(s, 2, 1, 4), "    ");
    EXPECT_EQ(s.cursor_x(), 1);
    EXPECT_EQ(s.cursor_y(), 2);
}

TEST(Screen, BellIsIgnoredBackspaceStaysInTheWindowOtherBytesAreCharacters) {
    screen s(20, 3);
    s.set_window(5, 1, 10, 1);
    s.write("ab\b\bX\b\b\bY\a\tz");
    EXPECT_EQ(row_text(s, 1, 5, 10), "Y\tz   ");
    EXPECT_EQ(s.cursor_x(), 8);
}

TEST(Screen, EachColourPlaneIsSetAloneAndMaskedAsTurboCDoes) {
    screen s(80, 25);
    s.set_background(4);
    EXPECT_EQ(s.info().attribute, 0x47);  // the default foreground reads as 7
    s.set_foreground(14);
    EXPECT_EQ(s.fg(), 14);
    EXPECT_EQ(s.bg(), 4);
    s.set_background(9);
    EXPECT_EQ(s.fg(), 14);
    EXPECT_EQ(s.bg(), 1);
    s.set_foreground(0x1F);
    EXPECT_EQ(s.fg(), 15);
    EXPECT_EQ(s.info().attribute, 0x1F);
    EXPECT_EQ(s.info().normattr, 7);
    s.write("c");
    EXPECT_EQ(s.at(1, 1), (cell{'c', 15, 1}));

    screen fresh(80, 25);
    fresh.set_foreground(15);
    EXPECT_EQ(fresh.info().attribute, 15);  // the default background reads as 0
}

TEST(Screen, WindowRecordGivesTheCursorWithinTheWindow) {
    screen s(80, 25);
    s.set_window(10, 5, 30, 10);
    s.write("abc\n");
    const host::text_info ti = s.info();
    EXPECT_EQ(ti.winleft, 10);
    EXPECT_EQ(ti.wintop, 5);
    EXPECT_EQ(ti.winright, 30);
    EXPECT_EQ(ti.winbottom, 10);
    EXPECT_EQ(ti.curx, 4);
    EXPECT_EQ(ti.cury, 2);
}

// The terminal replays these instead of repainting, so they must say which
// block, in which colours, how often.
TEST(Screen, EventsTellClearsAndRunsOfScrollsWithTheirColours) {
    screen s(80, 25);
    const rect msg{1, 5, 80, 24};
    s.set_window(1, 5, 80, 24);
    s.set_background(0);
    s.clear();
    for (int i = 0; i < 25; ++i) s.write("\r\n");
    s.set_foreground(14);
    s.write("\n");
    using k = screen_event::kind;
    const std::vector<screen_event> want = {
        {k::clear, msg, default_colour, 0, 1},
        {k::scroll, msg, default_colour, 0, 6},
        {k::scroll, msg, 14, 0, 1},
    };
    EXPECT_EQ(s.take_events(), want);
    EXPECT_TRUE(s.take_events().empty());
}

// A drawer keeps a copy of the screen and brings only the marked rows up to
// date, moving its copy with the scrolls of windows as wide as the screen,
// as the terminal does: an unmarked row must then already be right.
TEST(Screen, RowsLeftUnmarkedAreThoseAFollowerOfTheScrollsAlreadyHas) {
    for (const char* name : {"layout", "windows", "short"}) {
        screen s(80, 25);
        std::vector<cell> copy(80 * 25);
        auto row = [](std::vector<cell>& v, int y) { return v.begin() + (y - 1) * 80; };
        int step_no = 0;
        for (const demo::step& st : demo::script_named(name)) {
            play(s, {st});
            ++step_no;
            for (const screen_event& e : s.take_events()) {
                if (e.what != screen_event::kind::scroll || e.area.width() != 80) continue;
                const int n = std::min(e.count, e.area.height());
                for (int y = e.area.top; y <= e.area.bottom - n; ++y)
                    std::copy_n(row(copy, y + n), 80, row(copy, y));
            }
            for (int y = 1; y <= 25; ++y) {
                if (s.row_changed(y)) {
                    for (int x = 1; x <= 80; ++x) row(copy, y)[x - 1] = s.at(x, y);
                    continue;
                }
                for (int x = 1; x <= 80; ++x)
                    ASSERT_EQ(row(copy, y)[x - 1], s.at(x, y))
                        << name << " step " << step_no << ": unmarked row " << y << " at " << x;
            }
            s.forget_changes();
        }
    }
}

// A narrow window's rows share their screen rows with cells that do not
// move: a mark made beside the window must survive the window's scroll.
TEST(Screen, NarrowScrollKeepsTheMarksOfCellsBesideTheWindow) {
    screen s(20, 6);
    s.set_window(1, 2, 10, 5);
    s.write("a\r\nb\r\nc\r\nd");
    s.forget_changes();
    s.set_window(12, 3, 20, 3);
    s.write("x");
    s.set_window(1, 2, 10, 5);
    s.write("\r\n\r\n\r\n\r\n");  // one scroll: b, c, d, blank
    for (int y = 2; y <= 5; ++y) EXPECT_TRUE(s.row_changed(y)) << y;
    EXPECT_FALSE(s.row_changed(1));
    EXPECT_FALSE(s.row_changed(6));
}

// ------------------------------------------------------- terminal drawing

struct pty_pair {
    int master = -1, slave = -1;
    explicit pty_pair(int cols = 80, int rows = 25) {
        winsize ws{};
        ws.ws_col = static_cast<unsigned short>(cols);
        ws.ws_row = static_cast<unsigned short>(rows);
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return;
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~pty_pair() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;

    // What has been written to the terminal so far.
    std::string drain() const {
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
        return got;
    }
};

std::unique_ptr<terminal> open_terminal(const char* name, const pty_pair& p) {
    return terminal::open(name, p.slave);
}

TEST(Terminal, SizeComesFromTheDescriptor) {
    pty_pair p(100, 30);
    ASSERT_GE(p.slave, 0);
    auto t = open_terminal("xterm-256color", p);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->width(), 100);
    EXPECT_EQ(t->height(), 30);
}

TEST(Terminal, UnknownOrUnaddressableTerminalsAreRefused) {
    pty_pair p;
    for (const char* name : {"dumb", "no-such-terminal-kvox"})
        EXPECT_FALSE(open_terminal(name, p)) << name;
}

// The message window at the bottom of the program's screen.
void fill_message_window(screen& s, bool black_background) {
    s.clear();
    s.set_window(1, 1, 80, 4);
    s.set_foreground(15);
    s.write("\r\n" + demo::banner() + "\r\n      Mon Jan 03 09:05:07 1994\n");
    s.set_window(1, 5, 80, 24);
    s.set_foreground(7);
    if (black_background) s.set_background(0);
    for (int i = 0; i < 30; ++i) s.write(demo::numbered("\r\nChecking D:\\MAILOUT\\B%04d.ZIP", i));
}

// The last scroll region set in an output, as xterm-like entries spell it:
// ESC [ top ; bottom r.
std::string last_scroll_region(const std::string& out) {
    std::string last;
    for (std::size_t at = out.find("\x1b["); at != std::string::npos;
         at = out.find("\x1b[", at + 1)) {
        const std::size_t end = out.find_first_not_of("0123456789;", at + 2);
        if (end != std::string::npos && out[end] == 'r' && end > at + 2)
            last = out.substr(at, end - at + 1);
    }
    return last;
}

// A scrolled line costs a few cursor and region sequences, not a repaint of
// the window, for terminals with and without back-colour erase and colours.
TEST(Terminal, ScrollingAMessageLineCostsAtMostThreeTimesItsText) {
    struct budget_case {
        const char* term;
        bool black_background;
    };
    const budget_case cases[] = {
        {"xterm-256color", false}, {"xterm-256color", true}, {"tmux-256color", false},
        {"tmux-256color", true},   {"xterm", true},          {"linux", true},
        {"vt100", true},
    };
    const std::string line = "Checking D:\\MAILOUT\\B0001.ZIP  needs version 2.00, repacking";
    ASSERT_EQ(line.size(), 60u);
    for (const budget_case& c : cases) {
        pty_pair p;
        auto t = open_terminal(c.term, p);
        ASSERT_TRUE(t) << c.term;
        screen s(t->width(), t->height());
        fill_message_window(s, c.black_background);
        std::string out;
        t->update(s, out);
        for (int i = 0; i < 3; ++i) {
            s.write("\r\n" + line);
            out.clear();
            t->update(s, out);
            EXPECT_LE(out.size(), 3 * line.size()) << c.term << " bg " << c.black_background;
            EXPECT_NE(out.find(line), std::string::npos) << c.term;
            // The region stays the message window from line to line.
            EXPECT_EQ(last_scroll_region(out), "") << c.term << ": region set again";
        }
    }
}

// On a terminal that wraps at once (am without xenl) a character in the
// bottom-right cell would scroll the whole screen; with no way to turn the
// margins off, that cell is left alone.
TEST(Terminal, BottomRightCellIsNotWrittenWhereItWouldScrollTheScreen) {
    pty_pair p;
    auto t = open_terminal("ansi", p);
    ASSERT_TRUE(t);
    screen s(80, 25);
    s.set_window(1, 25, 80, 25);
    s.set_background(4);
    s.clear();
    std::string out;
    t->update(s, out);
    EXPECT_EQ(std::count(out.begin(), out.end(), ' '), 79);
}

TEST(Terminal, OnlyWhatChangedIsSent) {
    pty_pair p;
    auto t = open_terminal("xterm-256color", p);
    ASSERT_TRUE(t);
    screen s(80, 25);
    fill_message_window(s, true);
    std::string out;
    t->update(s, out);
    ASSERT_FALSE(out.empty());
    out.clear();
    t->update(s, out);
    s.set_foreground(12);
    s.set_background(3);
    s.set_window(3, 3, 99, 9);  // refused
    t->update(s, out);
    EXPECT_EQ(out, "");

    s.write("\r");  // the cursor alone moves
    t->update(s, out);
    EXPECT_NE(out, "");
    EXPECT_EQ(out.find("Checking"), std::string::npos);
}

// The picture must stay: no alternate screen, ever; and the shell gets the
// whole screen back, default colours, and the cursor where the program left
// it (the region must be reset before the cursor is placed, since setting a
// region moves the cursor).
TEST(Terminal, FinishHandsTheWholeScreenBackWithTheCursorInTheMessageWindow) {
    pty_pair p;
    auto t = open_terminal("xterm-256color", p);
    ASSERT_TRUE(t);
    screen s(80, 25);
    std::string out;
    fill_message_window(s, true);
    s.write("\r\nlast");  // cursor at column 5 of row 24
    t->update(s, out);
    t->finish(s, out);
    EXPECT_EQ(out.find("\x1b[?1049h"), std::string::npos);
    EXPECT_EQ(out.find("\x1b[?47h"), std::string::npos);
    const std::size_t region = out.rfind("\x1b[1;25r");
    const std::size_t cursor = out.rfind("\x1b[24;5H");
    const std::size_t colours = out.rfind("\x1b[39;49m");
    ASSERT_NE(region, std::string::npos);
    ASSERT_NE(cursor, std::string::npos);
    ASSERT_NE(colours, std::string::npos);
    EXPECT_LT(region, cursor);
    EXPECT_EQ(out.find("\x1b[", cursor + 1), std::string::npos) << "cursor placed last";
}

// ------------------------------------------------- the demo as a program

struct demo_run {
    int status = -1;
    std::string term_out;                        // what reached the terminal on standard output
    std::string term_err;                        // ... on standard error
    std::size_t stopped_at = std::string::npos;  // term_out's size at a stop
};

// Runs the demo with the given descriptors as standard output and error,
// reading the terminals while it runs so that it never blocks on them.
// A demo that stops is continued.  ignored: a signal the demo starts with
// ignored, as a program started in the background by a shell does.
demo_run run_demo(const std::vector<std::string>& args, const char* term, int out_fd, int err_fd,
                  const pty_pair* out_pty, const pty_pair* err_pty, int ignored = 0) {
    std::map<std::string, std::string> env = kvtest::inherited_env();
    env.erase("TERM");
    if (term != nullptr) env["TERM"] = term;
    std::vector<std::string> argv{demo_path};
    argv.insert(argv.end(), args.begin(), args.end());

    demo_run r;
    kvtest::run_options how;
    how.out_fd = out_fd;
    how.err_fd = err_fd;
    how.no_core = true;
    how.limit = 0;
    // The signals under test as a program started in the foreground has
    // them, and `ignored` ignored.
    how.default_signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
    if (ignored != 0) how.ignored_signals = {ignored};
    for (const pty_pair* p : {out_pty, err_pty})
        if (p) how.wake_on.push_back(p->master);
    how.meanwhile = [&] {
        if (out_pty) r.term_out += out_pty->drain();
        if (err_pty) r.term_err += err_pty->drain();
    };
    how.on_stop = [&] {
        if (out_pty) r.term_out += out_pty->drain();
        if (r.stopped_at == std::string::npos) r.stopped_at = r.term_out.size();
    };
    r.status = kvtest::run(argv, env, how).status;
    return r;
}

using kvtest::read_file;
using kvtest::temp_dir;

// A file for a child's standard output or error.
int create_file(const temp_dir& dir, const std::string& name) {
    return open((dir.path + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

// Byte for byte what the end-to-end tests compare: the text without "\r".
TEST(PlainConsole, WithoutAUsableTerminalTheTextGoesPlainToStandardError) {
    const std::string want =
        "\n     Keltavox\nline two\n\nCRinside\n" + std::string(700, 'L') + "\n\n";
    struct plain_case {
        const char* term;
        bool stdout_is_terminal;
    };
    const plain_case cases[] = {
        {"xterm-256color", false}, {nullptr, false}, {"dumb", true},
        {nullptr, true},           {"", true},       {"no-such-terminal-kvox", true},
    };
    for (const plain_case& c : cases) {
        const std::string what = std::string(c.term ? c.term : "(unset)") +
                                 (c.stdout_is_terminal ? ", stdout a terminal" : "");
        temp_dir dir;
        pty_pair p;
        const int out = create_file(dir, "out");
        const int err = create_file(dir, "err");
        ASSERT_GE(out, 0);
        ASSERT_GE(err, 0);
        const demo_run r = run_demo({"short"}, c.term, c.stdout_is_terminal ? p.slave : out, err,
                                    c.stdout_is_terminal ? &p : nullptr, nullptr);
        close(out);
        close(err);
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(read_file(dir.path + "/err"), want) << what;
        EXPECT_EQ(read_file(dir.path + "/out"), "") << what;
        EXPECT_EQ(r.term_out, "") << what;
    }
}

// The terminal is the one the program started on, standard output first;
// it stays drawn on after standard output is reopened on a file.
TEST(TerminalConsole, DrawsOnTheStartingTerminalAndKeepsItWhenStdoutIsReopened) {
    struct select_case {
        bool stdout_is_terminal;
        bool stderr_is_terminal;
    };
    for (const select_case& c :
         {select_case{true, true}, select_case{false, true}, select_case{true, false}}) {
        temp_dir dir;
        pty_pair out_pty, err_pty;
        const int out = create_file(dir, "out");
        const int err = create_file(dir, "err");
        const std::string log = dir.path + "/log";
        const demo_run r =
            run_demo({"layout", log}, "xterm-256color", c.stdout_is_terminal ? out_pty.slave : out,
                     c.stderr_is_terminal ? err_pty.slave : err, &out_pty, &err_pty);
        close(out);
        close(err);
        const std::string& drawn = c.stdout_is_terminal ? r.term_out : r.term_err;
        const std::string& other = c.stdout_is_terminal ? r.term_err : r.term_out;
        const std::string what =
            std::to_string(c.stdout_is_terminal) + std::to_string(c.stderr_is_terminal);
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_NE(drawn.find("Keltavox Version 1.00"), std::string::npos) << what;
        EXPECT_NE(drawn.find("Done."), std::string::npos) << what;  // after the reopening
        EXPECT_NE(drawn.find("\x1b["), std::string::npos) << what;
        EXPECT_EQ(other, "") << what;
        EXPECT_EQ(read_file(dir.path + "/out"), "") << what;
        EXPECT_EQ(read_file(dir.path + "/err"), "") << what;
        EXPECT_EQ(read_file(dir.path + "/log"), "") << what;
    }
}

// What xterm-256color's entry makes of the reset a signal handler writes:
// the cursor saved, the whole screen as region, the cursor back, the colours
// to the terminal's own.
const std::string xterm_reset =
    "\x1b"
    "7\x1b[1;25r\x1b"
    "8\x1b(B\x1b[m\x1b[39;49m";

// The message window is the scroll region between calls; a signal that ends
// the program must not leave the shell inside it.
TEST(TerminalConsole, ASignalThatEndsTheProgramGivesTheShellTheWholeScreenBack) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        pty_pair p;
        const demo_run r = run_demo({"signal-" + std::to_string(sig)}, "xterm-256color", p.slave,
                                    p.slave, &p, nullptr);
        EXPECT_EQ(r.status, 128 + sig) << sig;
        EXPECT_NE(r.term_out.find("\x1b[5;24r"), std::string::npos) << sig << ": never narrowed";
        EXPECT_EQ(last_scroll_region(r.term_out), "\x1b[1;25r") << sig;
        EXPECT_TRUE(r.term_out.ends_with(xterm_reset)) << sig;
        EXPECT_EQ(r.term_out.find("Done."), std::string::npos) << sig;
    }
}

// A signal the program was started ignoring stays ignored.
TEST(TerminalConsole, AnIgnoredSignalIsNotTakenOver) {
    pty_pair p;
    const demo_run r = run_demo({"signal-" + std::to_string(SIGINT)}, "xterm-256color", p.slave,
                                p.slave, &p, nullptr, SIGINT);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.term_out.find(xterm_reset), std::string::npos);
    EXPECT_NE(r.term_out.find("Done."), std::string::npos);
}

// Stopped (Ctrl-Z), the program hands the terminal back as for an end; once
// continued it draws the whole screen again, since the shell has written on
// it meanwhile, and narrows the region again for the next scroll.
TEST(TerminalConsole, AStopHandsTheTerminalBackAndTheContinuedProgramRedraws) {
    pty_pair p;
    const demo_run r = run_demo({"signal-" + std::to_string(SIGTSTP)}, "xterm-256color", p.slave,
                                p.slave, &p, nullptr);
    EXPECT_EQ(r.status, 0);
    ASSERT_NE(r.stopped_at, std::string::npos) << "never stopped";
    const std::string before = r.term_out.substr(0, r.stopped_at);
    const std::string after = r.term_out.substr(r.stopped_at);
    EXPECT_TRUE(before.ends_with(xterm_reset));
    EXPECT_NE(after.find("Keltavox Version 1.00"), std::string::npos) << "header not redrawn";
    EXPECT_NE(after.find("Checking D:\\MAILOUT\\B0010.ZIP"), std::string::npos)
        << "message window not redrawn";
    EXPECT_NE(after.find("\x1b[5;24r"), std::string::npos);
    EXPECT_NE(after.find("Done."), std::string::npos);
}

// ---------------------------------------------------------- under tmux

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) lines.push_back(l);
    return lines;
}

// One cell's colours as an SGR stream leaves them: terminal colour numbers,
// -1 for the default.
struct sgr_state {
    int fg = -1, bg = -1;
    bool bold = false;
    bool operator==(const sgr_state&) const = default;
};

void apply_sgr(sgr_state& st, const std::vector<int>& params) {
    for (std::size_t i = 0; i < params.size(); ++i) {
        const int p = params[i];
        if (p == 0)
            st = {};
        else if (p == 1)
            st.bold = true;
        else if (p == 22)
            st.bold = false;
        else if (p >= 30 && p <= 37)
            st.fg = p - 30;
        else if (p >= 90 && p <= 97)
            st.fg = p - 90 + 8;
        else if (p == 39)
            st.fg = -1;
        else if (p >= 40 && p <= 47)
            st.bg = p - 40;
        else if (p >= 100 && p <= 107)
            st.bg = p - 100 + 8;
        else if (p == 49)
            st.bg = -1;
        else if ((p == 38 || p == 48) && i + 2 < params.size() && params[i + 1] == 5) {
            (p == 38 ? st.fg : st.bg) = params[i + 2];
            i += 2;
        }
    }
}

// capture-pane -e: text with SGR sequences, the state running on from line to
// line.  Each line becomes the colours of its cells.
std::vector<std::vector<sgr_state>> parse_capture(const std::string& text) {
    std::vector<std::vector<sgr_state>> rows(1);
    sgr_state st;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            rows.emplace_back();
        } else if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t j = i + 2;
            std::vector<int> params;
            int v = 0;
            bool any = false;
            for (; j < text.size() &&
                   (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';');
                 ++j) {
                if (text[j] == ';') {
                    params.push_back(any ? v : 0);
                    v = 0;
                    any = false;
                } else {
                    v = v * 10 + (text[j] - '0');
                    any = true;
                }
            }
            params.push_back(any ? v : 0);
            if (j < text.size() && text[j] == 'm') apply_sgr(st, params);
            i = j;
        } else {
            rows.back().push_back(st);
        }
    }
    return rows;
}

// How a PC colour cell should come out on a terminal with this many colours.
sgr_state expected_sgr(const cell& c, int colours) {
    static const int ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    sgr_state st;
    const bool bright = c.fg != default_colour && c.fg >= 8;
    if (colours >= 8) {
        if (c.fg != default_colour) st.fg = ansi[c.fg & 7] + (bright && colours >= 16 ? 8 : 0);
        if (c.bg != default_colour) st.bg = ansi[c.bg & 7];
        st.bold = bright && colours < 16;
    } else {
        st.bold = bright;
    }
    return st;
}

bool have_tmux() { return !kvtest::on_path("tmux").empty(); }

struct tmux_case {
    const char* term;
    int colours;
    const char* script;
};

void PrintTo(const tmux_case& c, std::ostream* os) { *os << c.term << " " << c.script; }

class UnderTmux : public ::testing::TestWithParam<tmux_case> {};

std::string case_name(const ::testing::TestParamInfo<tmux_case>& info) {
    std::string name = std::string(info.param.term) + "_" + info.param.script;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

struct tmux_result {
    std::string status;
    std::vector<std::string> text;
    std::string sgr;
    std::vector<std::vector<sgr_state>> colours;
    std::string cursor, alternate;
};

// Runs the demo in a private tmux server on an 80x25 pane and reads the
// pane once the demo has ended; the shell then sleeps, writing nothing, so
// the pane shows what the demo left.
tmux_result run_in_tmux(const tmux_case& c, const temp_dir& dir) {
    // A private server whose socket goes away with the directory.
    kvtest::tmux_server tmux(dir.path + "/tmux.sock");
    const std::string done = dir.path + "/done";
    kvtest::write_file(dir.path + "/run.sh",
                       std::string("TERM=") + c.term + " '" + demo_path + "' " + c.script + " '" +
                           dir.path + "/log'\necho $? > '" + done + "'\nexec sleep 600\n");
    tmux.start({"sh", dir.path + "/run.sh"}, 80, 25);
    for (int i = 0; i < 3000 && access(done.c_str(), F_OK) != 0; ++i) usleep(20000);

    // The demo has ended, but tmux may still be reading its last bytes: read
    // the pane until it no longer changes.
    tmux_result r, last;
    for (int i = 0; i < 100; ++i) {
        r.text = lines_of(tmux({"capture-pane", "-p", "-t", "kv"}));
        r.sgr = tmux({"capture-pane", "-p", "-e", "-N", "-t", "kv"});
        r.cursor = tmux({"display-message", "-p", "-t", "kv", "#{cursor_x},#{cursor_y}"});
        if (i > 0 && r.text == last.text && r.sgr == last.sgr && r.cursor == last.cursor) break;
        last = r;
        usleep(20000);
    }
    r.alternate = tmux({"display-message", "-p", "-t", "kv", "#{alternate_on}"});
    r.colours = parse_capture(r.sgr);
    r.status = read_file(dir.path + "/done");
    while (!r.status.empty() && r.status.back() == '\n') r.status.pop_back();
    tmux.kill();
    return r;
}

TEST_P(UnderTmux, TerminalShowsWhatTheScreenHolds) {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    const tmux_case& c = GetParam();
    temp_dir dir;
    const tmux_result r = run_in_tmux(c, dir);
    screen model(80, 25);
    play(model, demo::script_named(c.script));

    ASSERT_EQ(r.status, "0") << "the demo did not finish well";
    EXPECT_EQ(r.alternate, "0\n");
    EXPECT_EQ(r.cursor, std::to_string(model.cursor_x() - 1) + "," +
                            std::to_string(model.cursor_y() - 1) + "\n");
    EXPECT_EQ(read_file(dir.path + "/log"), "");
    ASSERT_EQ(r.text.size(), 25u);
    for (int y = 1; y <= 25; ++y) {
        EXPECT_EQ(r.text[y - 1], trimmed(row_text(model, y))) << "row " << y;
        if (static_cast<std::size_t>(y) > r.colours.size()) continue;
        const std::vector<sgr_state>& shown = r.colours[y - 1];
        for (std::size_t x = 1; x <= shown.size() && x <= 80; ++x) {
            const cell& m = model.at(static_cast<int>(x), y);
            const sgr_state want = expected_sgr(m, c.colours);
            const sgr_state got = shown[x - 1];
            if (m.ch == ' ')
                EXPECT_EQ(got.bg, want.bg) << "blank at " << x << "," << y;
            else
                EXPECT_EQ(got, want) << "'" << m.ch << "' at " << x << "," << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Terminals, UnderTmux,
                         ::testing::Values(tmux_case{"tmux-256color", 256, "layout"},
                                           tmux_case{"xterm-256color", 256, "layout"},
                                           tmux_case{"xterm", 8, "layout"},
                                           tmux_case{"tmux-256color", 256, "windows"},
                                           tmux_case{"xterm-256color", 256, "windows"},
                                           tmux_case{"xterm", 8, "windows"}),
                         case_name);

class LayoutUnderTmux : public UnderTmux {};

// The program's own screen, checked against what it is meant to look like.
TEST_P(LayoutUnderTmux, HeaderAndMessageWindowsLeaveTheLastRowUntouched) {
    const tmux_case& c = GetParam();
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    temp_dir dir;
    const tmux_result r = run_in_tmux(c, dir);
    ASSERT_EQ(r.status, "0");
    ASSERT_EQ(r.text.size(), 25u);
    EXPECT_EQ(r.text[0], "     Keltavox Version 1.00  console demo of the host layer");
    EXPECT_EQ(r.text[1], "");
    EXPECT_EQ(r.text[2], std::string(24, ' ') + "Mon Jan 03 09:05:07 1994");
    EXPECT_EQ(r.text[3], "");
    EXPECT_EQ(r.text[4], "Checking D:\\MAILOUT\\B0014.ZIP");
    EXPECT_EQ(r.text[18], "Checking D:\\MAILOUT\\B0028.ZIP  needs version 2.00");
    EXPECT_EQ(r.text[19], std::string(80, '='));
    EXPECT_EQ(r.text[20], "");
    EXPECT_EQ(r.text[21], "");
    EXPECT_EQ(r.text[22], "Done.");
    EXPECT_EQ(r.text[23], "");
    EXPECT_EQ(r.text[24], "");
    EXPECT_EQ(r.cursor, "0,23\n");

    // Yellow 14 on black, white 15: bright colours, or bold on 8 colours.
    const int bright = c.colours >= 16 ? 8 : 0;
    const bool bold = c.colours < 16;
    ASSERT_GE(r.colours.size(), 23u);
    const std::size_t needs = r.text[18].find("needs");
    ASSERT_GT(r.colours[18].size(), needs);
    EXPECT_EQ(r.colours[18][needs], (sgr_state{3 + bright, 0, bold}));
    ASSERT_GT(r.colours[0].size(), 5u);
    EXPECT_EQ(r.colours[0][5], (sgr_state{7 + bright, -1, bold}));
    ASSERT_GT(r.colours[22].size(), 0u);
    EXPECT_EQ(r.colours[22][0], (sgr_state{7 + bright, 0, bold}));
    ASSERT_GT(r.colours[4].size(), 0u);
    EXPECT_EQ(r.colours[4][0], (sgr_state{7, 0, false}));
}

INSTANTIATE_TEST_SUITE_P(Terminals, LayoutUnderTmux,
                         ::testing::Values(tmux_case{"tmux-256color", 256, "layout"},
                                           tmux_case{"xterm", 8, "layout"}),
                         case_name);

}  // namespace
