// floor: the system work of a Keltavox scan, done directly, as the yardstick
// the scan benchmark measures keltavox against.
//
//   floor ROOT
//
// ROOT is the host directory of drive C:, with GT\ and MAILOUT\ in it, as
// keltavox sees it with KVOX_DRIVE_C=ROOT and GTPATH=C:\GT.  floor lists
// MAILOUT once, opens each B bag (b0*.*: regular files with 8.3 names, in
// order of the name ignoring case), reads it with one read of up to 64 KiB
// (all of a small bag: the headers the check judges it by) and closes it,
// and writes
// the text keltavox writes for a mail directory that needs no conversion:
// the same log text into GT\KELTAVOX.LOG (deleted first, lines ending in
// CR LF, written in large blocks), and the same console text, one write per
// message as keltavox's console makes it: carriage returns dropped on a
// standard error that is no terminal, the text as it is on a terminal.
//
// It does nothing else: no drive mapping, no case-insensitive lookups, no
// screen model, no recovery of an interrupted run.
//
//   floor --host ROOT
//
// adds the system calls that the host layer's own rules cost on top of that,
// so that what keltavox spends beyond them can be told apart: MAILOUT is
// listed twice (one listing serves the look for what an interrupted run left
// and the search for B bags; the search for G bags reads afresh), the
// private place of new bags is looked at once, and each bag is opened never
// through a link, never waiting and never as a terminal.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "host/sys/sysio.h"

namespace {

bool tty = false;
bool host_rules = false;

using io::write_all;

// One console message.
void con(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void con(const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    n = std::min<int>(n, sizeof text - 1);
    if (tty) {
        write_all(2, text, static_cast<std::size_t>(n));
        return;
    }
    char plain[512];
    std::size_t m = 0;
    for (int i = 0; i < n; ++i)
        if (text[i] != '\r') plain[m++] = text[i];
    write_all(2, plain, m);
}

// The log, in text mode, written out in blocks of 64 KiB.
int log_fd = -1;
std::string log_buf;

void log_flush() {
    write_all(log_fd, log_buf.data(), log_buf.size());
    log_buf.clear();
}

void log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void log(const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    n = std::min<int>(n, sizeof text - 1);
    for (int i = 0; i < n; ++i) {
        if (text[i] == '\n') log_buf.push_back('\r');
        log_buf.push_back(text[i]);
    }
    if (log_buf.size() >= 65536) log_flush();
}

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool dos_char(char c) {
    const char u = upper(c);
    return (u >= 'A' && u <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

// A DOS 8.3 name beginning with `first` and '0' (the pattern X0*.*).
bool bag_name(std::string_view name, char first) {
    if (name.size() < 2 || upper(name[0]) != first || name[1] != '0') return false;
    const auto dot = name.find('.');
    const std::string_view base = name.substr(0, dot);
    const std::string_view ext =
        dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (base.size() > 8 || ext.size() > 3) return false;
    if (dot != std::string_view::npos && ext.empty()) return false;
    return std::all_of(base.begin(), base.end(), dos_char) &&
           std::all_of(ext.begin(), ext.end(), dos_char);
}

bool dos_less(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(upper(a[i]));
        const auto y = static_cast<unsigned char>(upper(b[i]));
        if (x != y) return x < y;
    }
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// A B bag's lines, or with g a G bag's (keltavox words those slightly
// differently).
void check(int dir_fd, const std::string& name, bool g) {
    if (g) {
        con("\r\nChecking C:\\MAILOUT\\%s", name.c_str());
        log("\nChecking C:\\MAILOUT\\%s\n", name.c_str());
    } else {
        con("\n\rChecking C:\\MAILOUT\\%s", name.c_str());
        log("\nChecking C:\\MAILOUT\\%s", name.c_str());
    }
    static unsigned char buf[65536];
    const int flags = host_rules ? O_NOFOLLOW | O_NONBLOCK | O_NOCTTY : 0;
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0) return;
    const ssize_t got = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (got < 5 || buf[0] != 'P' || buf[1] != 'K' || buf[2] != 3 || buf[3] != 4) return;
    const int ver = buf[4];
    con("\r\nRequired PKUnzip Version for C:\\MAILOUT\\%s = %d.%02d", name.c_str(), ver / 10,
        ver % 10);
    log("\nRequired PKUnzip Version for C:\\MAILOUT\\%s = %d.%02d\n", name.c_str(), ver / 10,
        ver % 10);
}

}  // namespace

// The names of one listing of a directory that pass `keep`.
template <class Keep>
std::vector<std::string> listing(int dir_fd, Keep keep) {
    std::vector<std::string> names;
    // A description of its own: a dup would share the position of the last.
    if (DIR* d = ::fdopendir(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))) {
        while (const dirent* e = ::readdir(d))
            if (e->d_type == DT_REG && keep(e->d_name)) names.emplace_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end(), dos_less);
    return names;
}

int main(int argc, char** argv) {
    host_rules = argc == 3 && std::strcmp(argv[1], "--host") == 0;
    if (argc != 2 && !host_rules) {
        std::fprintf(stderr, "usage: floor [--host] ROOT\n");
        return 2;
    }
    const std::string root = argv[argc - 1];
    tty = ::isatty(2);

    char date[32];
    const std::time_t now = std::time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    std::strftime(date, sizeof date, "%a %b %d %H:%M:%S %Y\n", &tm);

    con("\r\n     Keltavox Version 1.00  by the Keltavox developers\r\n");
    con("\r\n                        %s", date);
    con("\r\nDeleting log file.\n\r");
    const std::string log_path = root + "/GT/KELTAVOX.LOG";
    ::unlink(log_path.c_str());
    log_fd = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    log("\n%s", date);

    const std::string mail = root + "/MAILOUT";
    const int dir_fd = ::open(mail.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto is_b = [](std::string_view n) { return bag_name(n, 'B'); };
    auto is_g = [](std::string_view n) { return bag_name(n, 'G'); };
    auto is_b_or_g = [](std::string_view n) { return bag_name(n, 'B') || bag_name(n, 'G'); };
    if (host_rules) {  // the recovery's look at the private place
        struct stat st;
        ::fstatat(dir_fd, "KVOXNEW.$$$", &st, AT_SYMLINK_NOFOLLOW);
    }
    std::vector<std::string> b_bags = listing(dir_fd, host_rules ? is_b : is_b_or_g);
    std::vector<std::string> g_bags;
    if (!host_rules) {  // one listing serves both
        g_bags = b_bags;
        std::erase_if(b_bags, [](const std::string& n) { return !bag_name(n, 'B'); });
        std::erase_if(g_bags, [](const std::string& n) { return !bag_name(n, 'G'); });
    }

    con("\r\nLooking for C:\\MAILOUT\\b0*.*");
    log("\nLooking for C:\\MAILOUT\\b0*.*\n");
    for (const std::string& name : b_bags) check(dir_fd, name, false);
    con("\n\rLooking for C:\\MAILOUT\\g0*.*");
    log("\nLooking for C:\\MAILOUT\\g0*.*\n");
    if (host_rules) g_bags = listing(dir_fd, is_g);
    for (const std::string& name : g_bags) check(dir_fd, name, true);
    con("\n\r");
    log_flush();
    ::close(log_fd);
    ::close(dir_fd);
    return 0;
}
