// Console scripts that console_demo plays on the console and the tests play
// on a screen model, to compare what a terminal shows with what it should.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace demo {

struct step {
    enum kind { clear, window, fg, bg, text, reopen_stdout, raise_signal } what;
    int a = 0, b = 0, c = 0, d = 0;
    std::string s = {};
};

inline std::string numbered(const char* fmt, int n) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, n);
    return buf;
}

// As wide as the screen, so that it wraps and the date's line feed scrolls
// the header window: the banner ends on row 1, the date on row 3.
inline std::string banner() {
    std::string b = "     Keltavox Version 1.00  console demo of the host layer";
    b.resize(80, ' ');
    return b;
}

// The program's own screen on 80x25: a header window on rows 1-4 and a
// message window on rows 5-24 that scrolls, row 25 left alone.  Standard
// output is reopened on a file part way, as the program does with its log.
inline std::vector<step> layout_script() {
    std::vector<step> s = {
        {step::clear},
        {step::window, 1, 1, 80, 4},
        {step::fg, 15},
        {step::text, 0, 0, 0, 0, "\r\n" + banner()},
        {step::text, 0, 0, 0, 0, "\r\n                        Mon Jan 03 09:05:07 1994\n"},
        {step::window, 1, 5, 80, 24},
        {step::fg, 7},
        {step::text, 0, 0, 0, 0, "\r\nDeleting log file.\n\r"},
        {step::reopen_stdout},
    };
    for (int i = 1; i <= 28; ++i) {
        s.push_back({step::text, 0, 0, 0, 0, numbered("\r\nChecking D:\\MAILOUT\\B%04d.ZIP", i)});
        if (i % 4 != 0) continue;
        s.push_back({step::fg, 14});
        s.push_back({step::bg, 0});
        s.push_back({step::text, 0, 0, 0, 0, "  needs version 2.00"});
        s.push_back({step::fg, 7});
    }
    s.push_back({step::text, 0, 0, 0, 0, "\r\n" + std::string(80, '=') + "\r\n"});
    s.push_back({step::fg, 15});
    s.push_back({step::text, 0, 0, 0, 0, "\r\nDone."});
    s.push_back({step::fg, 7});
    s.push_back({step::text, 0, 0, 0, 0, "\n\r"});
    return s;
}

// Narrow windows (repainted, not scrolled by the terminal), a full-width one
// that takes the bottom row, and the bottom-right cell.
inline std::vector<step> windows_script() {
    std::vector<step> s = {
        {step::clear},
        {step::text, 0, 0, 0, 0, "top line in the terminal's own colours"},
        {step::window, 20, 3, 60, 12},
        {step::bg, 1},
        {step::fg, 14},
        {step::clear},
    };
    for (int i = 1; i <= 14; ++i)
        s.push_back({step::text, 0, 0, 0, 0, numbered("\r\nline %02d:   gap   text", i)});
    s.push_back({step::text, 0, 0, 0, 0, "\r\n" + std::string(41, '#') + "\r\n"});
    // Scrolled rows that differ from the ones below in a few cells only,
    // with unchanged cells of another colour between them.
    for (int i = 0; i < 6; ++i) {
        s.push_back({step::fg, 14});
        s.push_back({step::text, 0, 0, 0, 0, std::string("\r\n") + char('A' + i)});
        s.push_back({step::fg, 10});
        s.push_back({step::text, 0, 0, 0, 0, "-"});
        s.push_back({step::fg, 14});
        s.push_back({step::text, 0, 0, 0, 0, std::string(1, char('a' + i))});
    }
    s.push_back({step::fg, 2});
    s.push_back({step::text, 0, 0, 0, 0, "abc\bX\a end"});
    s.push_back({step::window, 1, 20, 80, 25});
    s.push_back({step::fg, 15});
    s.push_back({step::bg, 4});
    for (int i = 1; i <= 9; ++i)
        s.push_back({step::text, 0, 0, 0, 0, numbered("\r\nbottom %d", i)});
    s.push_back({step::text, 0, 0, 0, 0, "\r\n" + std::string(79, '-') + "+"});
    s.push_back({step::fg, 12});
    s.push_back({step::text, 0, 0, 0, 0, "last"});
    return s;
}

// A few lines for the plain-text form, one longer than any small buffer.
inline std::vector<step> short_script() {
    return {
        {step::clear},
        {step::window, 1, 1, 80, 4},
        {step::fg, 15},
        {step::text, 0, 0, 0, 0, "\r\n     Keltavox"},
        {step::text, 0, 0, 0, 0, "\r\nline two\n"},
        {step::window, 1, 5, 80, 24},
        {step::fg, 14},
        {step::bg, 0},
        {step::text, 0, 0, 0, 0, "\n\rCR\rinside\r\n"},
        {step::text, 0, 0, 0, 0, std::string(700, 'L') + "\r\n"},
        {step::text, 0, 0, 0, 0, "\r\n"},
    };
}

// "signal-N": the layout, with signal N raised once the message window has
// scrolled in black (the terminal's scroll region then being that window).
inline std::vector<step> signal_script(int sig) {
    std::vector<step> s = layout_script();
    int checks = 0;
    for (auto it = s.begin(); it != s.end(); ++it)
        if (it->what == step::text && it->s.find("Checking") != std::string::npos &&
            ++checks == 22) {
            s.insert(it + 1, {step::raise_signal, sig});
            break;
        }
    return s;
}

inline std::vector<step> script_named(const std::string& name) {
    if (name.rfind("signal-", 0) == 0) return signal_script(std::atoi(name.c_str() + 7));
    if (name == "layout") return layout_script();
    if (name == "windows") return windows_script();
    if (name == "short") return short_script();
    return {};
}

}  // namespace demo
