// The PC text console: conio's calls on the screen model, drawn on the
// terminal the program started on, or written as plain text on standard
// error when there is no usable terminal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "host/console/screen.h"
#include "host/console/terminal.h"
#include "host/host.h"
#include "host/sys/sysio.h"

namespace host {

namespace {

struct console {
    std::unique_ptr<con::screen> scr;
    std::unique_ptr<con::terminal> term;  // none: plain text on standard error
    int fd = -1;                          // our own descriptor for the terminal
    pid_t owner = 0;                      // the process that drew
};

// The terminal the program was started on: standard output, else standard
// error; -1 when neither is one.
int starting_terminal() {
    if (::isatty(STDOUT_FILENO)) return STDOUT_FILENO;
    if (::isatty(STDERR_FILENO)) return STDERR_FILENO;
    return -1;
}

bool drawable_term(const char* name) {
    return name != nullptr && *name != '\0' && std::strcmp(name, "dumb") != 0;
}

console& the_console();

// ---------------------------------------------------------------- signals

// The terminal is left with the message window as its scroll region between
// calls.  A signal that ends the program (or stops it) must not leave the
// shell in that region: a handler writes a reset made beforehand, then lets
// the signal take its default course.  Handlers go only where the default
// is in force: a signal the program was started ignoring, or one somebody
// else handles, is left alone (spawn ignores SIGINT and SIGQUIT while a
// child runs and puts this handler back afterwards).
constexpr int reset_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
char reset_bytes[256];
std::size_t reset_size = 0;
int reset_fd = -1;
pid_t reset_owner = 0;
volatile sig_atomic_t terminal_reset = 0;  // a stop wrote the reset

extern "C" void on_reset_signal(int sig) {
    const int saved = errno;
    if (::getpid() == reset_owner) io::write_all(reset_fd, reset_bytes, reset_size);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    struct sigaction mine {};
    ::sigaction(sig, &dfl, &mine);
    sigset_t just;
    sigemptyset(&just);
    sigaddset(&just, sig);
    ::sigprocmask(SIG_UNBLOCK, &just, nullptr);
    ::raise(sig);
    // Back here only from a stop, once continued: the shell has had the
    // terminal meanwhile.
    ::sigaction(sig, &mine, nullptr);
    terminal_reset = 1;
    errno = saved;
}

void install_reset_handlers(console& c) {
    const std::string reset = c.term->reset_sequence();
    if (reset.empty() || reset.size() > sizeof reset_bytes) return;
    std::memcpy(reset_bytes, reset.data(), reset.size());
    reset_size = reset.size();
    reset_fd = c.fd;
    reset_owner = c.owner;
    struct sigaction sa {};
    sa.sa_handler = on_reset_signal;
    sigfillset(&sa.sa_mask);  // one reset at a time
    sa.sa_flags = SA_RESTART;
    for (int sig : reset_signals) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        if ((old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_DFL)
            ::sigaction(sig, &sa, nullptr);
    }
}

void finish_console() {
    console& c = the_console();
    if (!c.term || ::getpid() != c.owner) return;  // not in a forked child
    std::string out;
    c.term->finish(*c.scr, out);
    io::write_all(c.fd, out.data(), out.size());
}

// Our own copy of the descriptor: standard output is closed and reopened on
// the log file later, and children must not inherit it.
void open_terminal(console& c, int tty) {
    const char* name = std::getenv("TERM");
    if (tty < 0 || !drawable_term(name)) return;
    const int fd = ::fcntl(tty, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return;
    c.term = con::terminal::open(name, fd);
    if (!c.term) {
        ::close(fd);
        return;
    }
    c.fd = fd;
    c.owner = ::getpid();
}

console* open_console() {
    auto* c = new console;
    const int tty = starting_terminal();
    open_terminal(*c, tty);
    int width = 80, height = 25;
    if (c->term) {
        width = c->term->width();
        height = c->term->height();
    } else {
        con::window_size(tty, width, height);
    }
    c->scr = std::make_unique<con::screen>(width, height);
    if (c->term) {
        std::atexit(finish_console);
        install_reset_handlers(*c);
    }
    return c;
}

// Opened at the first call and never destroyed, so that the exit handler
// still finds it.
console& the_console() {
    static console* c = open_console();
    return *c;
}

void show(console& c) {
    if (!c.term) {
        c.scr->take_events();
        return;
    }
    if (terminal_reset) {
        terminal_reset = 0;
        c.term->after_reset();
    }
    std::string out;
    c.term->update(*c.scr, out);
    io::write_all(c.fd, out.data(), out.size());
}

// Plain text is what the program wrote, carriage returns aside, one write
// per call so that it keeps its place among the children's output.
void write_plain(std::string& text) {
    // The carriage returns go, a message's one or two: the runs between
    // them are moved up whole.
    char* to = text.data();
    const char* from = to;
    const char* const end = from + text.size();
    while (from < end) {
        const char* cr = static_cast<const char*>(std::memchr(from, '\r', end - from));
        const char* stop = cr ? cr : end;
        std::memmove(to, from, stop - from);
        to += stop - from;
        from = cr ? cr + 1 : end;
    }
    text.resize(to - text.data());
    io::write_all(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

void clrscr() {
    console& c = the_console();
    c.scr->clear();
    show(c);
}

void gettextinfo(text_info* ti) {
    if (ti != nullptr) *ti = the_console().scr->info();
}

// The cursor goes to the new window's corner at once, as on the PC.
void window(int left, int top, int right, int bottom) {
    console& c = the_console();
    if (c.scr->set_window(left, top, right, bottom)) show(c);
}

void textcolor(int colour) { the_console().scr->set_foreground(colour); }

void textbackground(int colour) { the_console().scr->set_background(colour); }

int cprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = vcprintf(fmt, ap);
    va_end(ap);
    return n;
}

int vcprintf(const char* fmt, va_list ap) {
    std::optional<std::string> text = io::vformat(fmt, ap);
    if (!text) return -1;
    console& c = the_console();
    // Without a terminal the text is all there is to it: no picture is
    // kept, which on a scan of many bags is a quarter of the work.
    if (!c.term) {
        const int n = static_cast<int>(text->size());
        write_plain(*text);
        return n;
    }
    c.scr->write(*text);
    show(c);
    return static_cast<int>(text->size());
}

}  // namespace host
