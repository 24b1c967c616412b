// The program's own screen on a real terminal (tmux): the header window with
// the banner and the date, the message window scrolling below it, the last
// row left alone, and the version lines in yellow on black.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

#include "testutil.h"

using namespace kvtest;

namespace {

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char ch : text) {
        if (ch == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += ch;
        }
    }
    lines.push_back(line);
    return lines;
}

std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char ch : s) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return q + "'";
}

// The start of a pane's script: the drive's environment, an xterm, the
// drive's root.
std::string on_the_drive(const mail_drive& d) {
    std::string script;
    for (const auto& [k, v] : d.env) script += "export " + k + "=" + quoted(v) + "\n";
    return script + "export TERM=xterm-256color\ncd " + quoted(d.c) + "\n";
}

class Screen : public ::testing::Test {
protected:
    mail_drive d;
    temp_dir t;

    void SetUp() override {
        if (on_path("tmux").empty()) GTEST_SKIP() << "no tmux";
        // More bags than the message window has rows, so that it scrolls.
        for (int i = 1; i <= 14; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "/B%04d.ZIP", i);
            make_bag(d.mailout + name, {{"0001.PKT", "packet"}}, {"-0"});
        }
    }

    // Runs keltavox in an 80 x 25 pane; the pane's rows as text, and with
    // their colours.
    std::pair<std::vector<std::string>, std::string> run_on_terminal() {
        tmux_server tmux(t.path + "/sock");
        const std::string done = t.path + "/done";
        write_file(t.path + "/run.sh", on_the_drive(d) + quoted(bin("keltavox")) + "\necho $? > " +
                                           quoted(done) + "\nexec sleep 600\n");
        tmux.start({"sh", t.path + "/run.sh"}, 80, 25);
        for (int i = 0; i < 1500 && !exists(done); ++i) ::usleep(20000);
        std::string text, sgr;
        for (int i = 0; i < 50; ++i) {  // until tmux has drawn the last bytes
            std::string now = tmux({"capture-pane", "-p", "-t", "kv"});
            if (now == text) break;
            text = now;
            ::usleep(50000);
        }
        sgr = tmux({"capture-pane", "-p", "-e", "-t", "kv"});
        tmux.kill();
        EXPECT_EQ(read_file(done), "0\n");
        std::vector<std::string> rows = split_lines(text);
        rows.resize(25);
        return {rows, sgr};
    }
};

TEST_F(Screen, HeaderAndScrollingMessageWindow) {
    // The same run without a terminal gives the text the window scrolls.
    std::string plain = d.run().err;
    auto [rows, sgr] = run_on_terminal();

    EXPECT_EQ(rows[0], "     Keltavox Version 1.00  by the Keltavox developers");
    EXPECT_EQ(rows[1], "");
    EXPECT_EQ(without_dates(rows[2]), "                        <DATE>");
    EXPECT_EQ(rows[3], "");
    EXPECT_EQ(rows[24], "");

    // Rows 5 to 24 hold the last twenty lines of the messages, the last one
    // the empty line the closing "\n\r" began.
    std::string messages = plain.substr(plain.find("\nDeleting log file."));
    std::vector<std::string> lines = split_lines(messages);
    ASSERT_GT(lines.size(), 20u);
    std::vector<std::string> tail(lines.end() - 20, lines.end());
    EXPECT_EQ(std::vector<std::string>(rows.begin() + 4, rows.begin() + 24), tail);

    // Bright white banner; yellow on black version lines; light grey text.
    EXPECT_NE(sgr.find("\x1b[97mKeltavox Version 1.00"), std::string::npos) << sgr;
    EXPECT_NE(sgr.find("\x1b[93mRequired PKUnzip Version for C:\\MAILOUT\\B0014.ZIP"),
              std::string::npos)
        << sgr;
    // The first version line set the background to black for the rest of
    // the run; the header keeps the terminal's own.
    std::vector<std::string> sgr_rows = split_lines(sgr);
    ASSERT_GE(sgr_rows.size(), 6u);
    for (int r = 0; r < 4; ++r) EXPECT_EQ(sgr_rows[r].find("\x1b[40m"), std::string::npos) << r;
    EXPECT_NE(sgr_rows[4].find("\x1b[40m"), std::string::npos) << sgr;
    EXPECT_NE(sgr.find("\x1b[37mChecking C:\\MAILOUT\\B0014.ZIP"), std::string::npos) << sgr;
}

// Ctrl-C typed on the terminal while a bag is being unpacked.  The
// unpacker waits on a FIFO once it has unpacked, so that the key comes
// while it runs; the Ctrl-C ends it, and the run with it: the bag stays as
// it was, no other bag is looked at, the error is on the screen and in the
// log, and the shell gets the whole screen back in its own colours.
TEST_F(Screen, CtrlCStopsTheRunAndGivesTheTerminalBack) {
    const std::string bag = d.mailout + "/B0001.ZIP";
    ::unlink(bag.c_str());
    make_bag(bag, {{"0001.PKT", std::string(3000, 'a')}}, {"-9"});
    ASSERT_EQ(version_byte(bag), 20);
    const std::string original = read_file(bag);
    const std::string mark = t.path + "/unpacked", fifo = t.path + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    d.env["KVOX_MARK"] = mark;
    d.env["KVOX_FIFO"] = fifo;
    d.tool("WAITUNZ",
           "exec 2>/dev/null; kvunzip \"$@\" || exit; : > \"$KVOX_MARK\"; "
           "read x < \"$KVOX_FIFO\"");
    d.ini("[KELTAVOX]\r\nZIP=KVZIP\r\nUNZIP=WAITUNZ\r\n");

    tmux_server tmux(t.path + "/sock");
    const std::string done = t.path + "/done", go = t.path + "/go", shown = t.path + "/shown";
    // The shell outlives the Ctrl-C; keltavox gets it as usual.
    write_file(t.path + "/run.sh", on_the_drive(d) + "trap : INT\n" + quoted(bin("keltavox")) +
                                       "\necho $? > " + quoted(done) + "\n" + "while [ ! -e " +
                                       quoted(go) + " ]; do sleep 0.05; done\n" +
                                       "seq 101 140\n: > " + quoted(shown) + "\nexec sleep 600\n");
    tmux.start({"sh", t.path + "/run.sh"}, 80, 25);
    auto wait_for = [](const std::string& path) {
        for (int i = 0; i < 1500 && !exists(path); ++i) ::usleep(20000);
        return exists(path);
    };
    auto screen = [&](const char* options) {
        std::string text;
        for (int i = 0; i < 50; ++i) {  // until tmux has drawn the last bytes
            std::vector<std::string> args{"capture-pane", "-p"};
            if (*options) args.push_back(options);
            args.insert(args.end(), {"-t", "kv"});
            std::string now = tmux(args);
            if (now == text) break;
            text = now;
            ::usleep(50000);
        }
        return text;
    };
    const bool unpacked = wait_for(mark);
    if (unpacked) tmux({"send-keys", "-t", "kv", "C-c"});
    const bool ended = unpacked && wait_for(done);
    const std::string at_end = ended ? screen("") : "";
    write_file(go, "");
    const bool scrolled = ended && wait_for(shown);
    const std::string after = scrolled ? screen("") : "";
    const std::string after_sgr = scrolled ? screen("-e") : "";
    tmux.kill();
    ASSERT_TRUE(unpacked) << "the unpacker never ran";
    ASSERT_TRUE(ended) << "keltavox did not end after Ctrl-C";
    ASSERT_TRUE(scrolled);

    EXPECT_EQ(read_file(done), "1\n");
    EXPECT_EQ(read_file(bag), original);
    EXPECT_EQ(list_dir(d.c), (std::vector<std::string>{"GT", "MAILOUT"}));
    EXPECT_NE(at_end.find("ERROR:Unable to unpack C:\\MAILOUT\\B0001.ZIP\n\nERROR:Interrupted\n"),
              std::string::npos)
        << at_end;
    const std::string log = d.log();
    EXPECT_TRUE(
        log.ends_with("\r\nERROR:Unable to unpack C:\\MAILOUT\\B0001.ZIP\r\n"
                      "\r\nERROR:Interrupted\r\n"))
        << log;
    EXPECT_EQ(log.find("B0002"), std::string::npos) << log;

    // The whole screen scrolls for the shell, the header rows too, and the
    // lines it writes come in the terminal's own colours.
    std::vector<std::string> rows = split_lines(after);
    rows.resize(25);
    EXPECT_EQ(after.find("Keltavox Version"), std::string::npos) << after;
    EXPECT_EQ(rows[0], "117") << after;
    EXPECT_EQ(rows[23], "140") << after;
    int plain_numbers = 0;  // rows 117 to 140 with no colour of their own
    for (const std::string& row : split_lines(after_sgr))
        if (row.size() == 3 && row >= "117" && row <= "140") ++plain_numbers;
    EXPECT_EQ(plain_numbers, 24) << after_sgr;
}

}  // namespace
