// Keltavox: checks the outgoing mail bags of a GT Power system and converts
// every bag that needs an unpacker of version 2.0 or later, so that
// receivers with a version 1.x unpacker can read it.  G bags, which hold
// other bags, are opened and their inner bags checked and converted.
//
// The program's own logic.  Everything it asks of the machine goes through
// the host services (host/host.h): paths are DOS texts, the console is a PC
// text screen, standard output becomes the log file.  The routines are
// declared in keltavox.h; main.cpp runs them.
#include "keltavox.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <zlib.h>

#include "bagcheck.h"
#include "host/host.h"
#include "safekeep.h"

using host::cprintf;
using host::lprintf;

namespace {

const char* const version = "1.00";

// Bags that could not be converted, and other errors reported during the
// run; any of them makes the exit status 1.
int failures = 0;

// A Ctrl-C ends the run: at the keyboard it reaches the tool in hand, which
// ends with termination type 1, and it reaches us, which the host notes.
// The tool in hand has its result taken as always, so the bag in hand is put
// right as after any failure (or, when its new bag was made, kept); no other
// tool and no other bag is started.
bool stopping = false;
constexpr int ctrl_c_status = 1 << 8;

bool interrupted() {
    if (host::interrupted()) stopping = true;
    return stopping;
}

// A work directory and its own texts.
struct work_place {
    const char* dir;         // "\\KVOXWRK.$$$"
    const char* files;       // the packer's pattern for everything in it
    const char* remove_con;  // console text, over dir, when it cannot be removed
    const char* remove_log;  // log text of the same
};

const work_place work_b = {"\\KVOXWRK.$$$", "\\KVOXWRK.$$$\\*.*",
                           "\r\nERROR:Unable to remove %s\r\n", "\nERROR:Unable to remove %s\n"};
const work_place work_g = {"\\KVOXWRK.$2$", "\\KVOXWRK.$2$\\*.*",
                           "\r\nERROR:Unable to remove %s\r\n", "\nERROR:Unable to remove %s\n"};
const work_place work_g2 = {"\\KVOXWRK.$3$", "\\KVOXWRK.$3$\\*.*",
                            "\r\nERROR:Unable to remove %s\n\r", "\nERROR:Unable to remove %s\n"};

// The places where the recovery unpacks a bag left by an interrupted run
// and the bag under its name, to compare the bags inside them: one pair for
// a G bag of MAILOUT, one for a G bag inside it.
const work_place compare_places[2][2] = {
    {{"\\KVOXCMP.$1$", "\\KVOXCMP.$1$\\*.*", "\r\nERROR:Unable to remove %s\r\n",
      "\nERROR:Unable to remove %s\n"},
     {"\\KVOXCMP.$2$", "\\KVOXCMP.$2$\\*.*", "\r\nERROR:Unable to remove %s\r\n",
      "\nERROR:Unable to remove %s\n"}},
    {{"\\KVOXCMP.$3$", "\\KVOXCMP.$3$\\*.*", "\r\nERROR:Unable to remove %s\r\n",
      "\nERROR:Unable to remove %s\n"},
     {"\\KVOXCMP.$4$", "\\KVOXCMP.$4$\\*.*", "\r\nERROR:Unable to remove %s\r\n",
      "\nERROR:Unable to remove %s\n"}}};

using host::same_nocase;

void check_log();

// A message pair: the console text and the log text of one message, formats
// over the same arguments.  Every message that goes to both is written here.
void vsay(const char* con_fmt, const char* log_fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    host::vcprintf(con_fmt, ap);
    host::vlprintf(log_fmt, again);
    va_end(again);
    check_log();
}

void say(const char* con_fmt, const char* log_fmt, ...)
    __attribute__((format(printf, 1, 3), format(printf, 2, 3)));
void say(const char* con_fmt, const char* log_fmt, ...) {
    va_list ap;
    va_start(ap, log_fmt);
    vsay(con_fmt, log_fmt, ap);
    va_end(ap);
}

// A failure of the run: told and counted in one step, so that none is told
// without making the exit status 1.  Without a log format it goes to the
// console alone (the log could not be opened).
void vfail(const char* con_fmt, const char* log_fmt, va_list ap) {
    ++failures;
    if (log_fmt)
        vsay(con_fmt, log_fmt, ap);
    else
        host::vcprintf(con_fmt, ap);
}

void fail(const char* con_fmt, const char* log_fmt, ...)
    __attribute__((format(printf, 1, 3), format(printf, 2, 3)));
void fail(const char* con_fmt, const char* log_fmt, ...) {
    va_list ap;
    va_start(ap, log_fmt);
    vfail(con_fmt, log_fmt, ap);
    va_end(ap);
}

void fail_on_console(const char* con_fmt, ...) __attribute__((format(printf, 1, 2)));
void fail_on_console(const char* con_fmt, ...) {
    va_list ap;
    va_start(ap, con_fmt);
    vfail(con_fmt, nullptr, ap);
    va_end(ap);
}

// An error message pair: the console text begins "\r\nERROR:", the log text
// "\nERROR:", both end in a line feed.
void vreport(const char* what, const char* fmt, va_list ap) {
    say("\r\nERROR:%s", "\nERROR:%s", what);
    vfail(fmt, fmt, ap);
    say("\r\n", "\n");
}

// A work directory that could not be removed.
void report_not_removed(const work_place& w) { fail(w.remove_con, w.remove_log, w.dir); }

void report_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void report_error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vreport("", fmt, ap);
    va_end(ap);
}

// The log file, once it is open, and whether its loss was told.
const char* log_path = "";
bool log_told = false;

// A log that failed a write (a full disk, an I/O error) is told once, on
// the console and in what stands for the log since: nothing.  The run goes
// on without it, and the record of the run is lost: status 1.
void check_log() {
    if (log_told || !host::log_failed()) return;
    log_told = true;
    report_error("Unable to write to the log file %s", log_path);
}

// A search that could not list its directory is no empty one: what lies
// there was not looked at.  False then, and reported.
bool searched(int locate, const host::ffblk& blk, const char* pattern) {
    if (locate == 0 || blk.ff_error == host::no_more_files) return true;
    report_error("Unable to search %s", pattern);
    return false;
}

// A name a bag pattern matched that is not a regular file (a link, a FIFO,
// a device) is never opened: it is told, and no bag of it goes out
// converted.  Directories are not yielded, as DOS lists no directory as a
// file.
bool regular_file(const host::ffblk& blk, const char* file) {
    if (!(blk.ff_attrib & host::fa_special)) return true;
    report_error("%s is not a regular file", file);
    return false;
}

// Every path and pattern is formatted into an 80-character buffer by
// make_path.  One that does not fit is never cut short: it is reported whole
// and the caller leaves its bag alone.  A caller that says its own message
// asks for path_fit::quiet.
enum class path_fit { quiet, reported };

bool vmake_path(char (&buf)[80], path_fit how, const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    const bool fits = n >= 0 && n < static_cast<int>(sizeof buf);
    if (!fits && how == path_fit::reported) vreport("Path too long: ", fmt, again);
    va_end(again);
    return fits;
}

bool make_path(char (&buf)[80], const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool make_path(char (&buf)[80], const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const bool fits = vmake_path(buf, path_fit::reported, fmt, ap);
    va_end(ap);
    return fits;
}

bool make_path(char (&buf)[80], path_fit how, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
bool make_path(char (&buf)[80], path_fit how, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const bool fits = vmake_path(buf, how, fmt, ap);
    va_end(ap);
    return fits;
}

[[noreturn]] void print_help();

// ------------------------------------------------------------ run control

void print_help() {
    cprintf("\r\nKeltavox is a utility for GT Power Sysops who run Quendal");
    cprintf("\r\nit is designed to check outgoing B and G mailbags to ensure");
    cprintf("\r\nthat they have been archived with PKZIP 1.10. If it finds a");
    cprintf("\r\nbag that has been packed with a later version of PKZIP it");
    cprintf("\r\nwill attempt to convert it to version 1.10 by unpacking and");
    cprintf("\r\nrepacking the bag.\n");
    cprintf("\r\nKeltavox has one parameter if you want to keep a log file of");
    cprintf("\r\nit's operation simple start like this:\n");
    cprintf("\r\n     Keltavox log\n");
    cprintf("\r\nIf no command line is entered the log file will be deleted at");
    cprintf("\r\nthe end of each run.\n\rThe only other command line parameter is:\n");
    cprintf("\r\n     Keltavox ?\r\n\nTo print this screen.\r\n");
    host::exit_program(10);
}

bool asks_for_help(const char* arg) {
    return arg[0] == '?' || std::strcmp(arg, "/?") == 0 || std::strcmp(arg, "-?") == 0 ||
           std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0;
}

bool has_drive(const char* path) {
    return std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':';
}

void restore_blocked(const char* bag, const char* keep) {
    report_error("Unable to restore %s: another file has its name; the original is kept as %s", bag,
                 keep);
}

void report_moved(const char* path) {
    report_error("%s was moved or replaced while it was in use", path);
}

void cleared(const char* path) {
    say("\r\nCleared %s after an interrupted run\r\n", "\nCleared %s after an interrupted run\n",
        path);
}

// The closing line, after a run cut short by Ctrl-C its error line first;
// the log written out, so that a write that fails is told.
int end_run() {
    if (interrupted()) report_error("Interrupted");
    host::log_flush();
    check_log();
    host::textcolor(7);
    cprintf("\n\r");
    return failures > 0 ? 1 : 0;
}

safekeep::mail holds_mail(const char* left, const char* bag);

const work_place* place_named(const std::string& dir) {
    for (const work_place* w :
         {&work_g2, &work_g, &work_b, &compare_places[0][0], &compare_places[0][1],
          &compare_places[1][0], &compare_places[1][1]})
        if (dir == w->dir) return w;
    return nullptr;
}

// What a file an interrupted run left is, as a message names it.
const char* left_is(const safekeep::event& e) {
    switch (e.left_is) {
    case safekeep::event::an_original: return "the original";
    case safekeep::event::a_new_bag: return "its new bag";
    case safekeep::event::a_left_file: break;
    }
    return "the file an interrupted run left";
}

void recovered(const safekeep::event& e) {
    const char* path = e.path.c_str();
    switch (e.what) {
    case safekeep::event::restored:
        say("\r\nRestored %s after an interrupted run\r\n",
            "\nRestored %s after an interrupted run\n", path);
        break;
    case safekeep::event::dropped:
        say("\r\nDropped %s after an interrupted run: %s holds its mail\r\n",
            "\nDropped %s after an interrupted run: %s holds its mail\n", e.left.c_str(), path);
        break;
    case safekeep::event::name_taken:
        report_error("Unable to restore %s: another file has its name; %s is kept as %s", path,
                     left_is(e), e.host_path.c_str());
        break;
    case safekeep::event::not_compared:
        report_error("Unable to compare %s with %s, kept as %s", path, left_is(e),
                     e.host_path.c_str());
        break;
    case safekeep::event::not_restored: report_error("Unable to restore %s", path); break;
    case safekeep::event::not_dropped: report_error("Unable to remove %s", e.left.c_str()); break;
    case safekeep::event::cleared: cleared(path); break;
    case safekeep::event::not_cleared:
        if (const work_place* w = place_named(e.path))
            report_not_removed(*w);
        else
            report_error("%s is not a directory", path);
        break;
    case safekeep::event::not_searched: report_error("Unable to search %s", path); break;
    case safekeep::event::not_private: report_error("%s is not private to this user", path); break;
    case safekeep::event::moved: report_moved(path); break;
    }
}

// After a run that was interrupted (power loss, kill -9): the claimed work
// directories, which hold only copies, are cleared, as are the packer's
// scratch directories; every file left hidden beside the bags (a new bag
// made aside, an original swapped out, or kept by the fallback) is dropped
// when the bag under its name holds all its mail, and goes back under the
// name where nothing stands.
void recover(char drive) {
    char maildir[80];
    if (!make_path(maildir, "%c:\\MAILOUT", drive)) return;
    for (const safekeep::event& e : safekeep::recover_work(
             {work_g2.dir, work_g.dir, work_b.dir, compare_places[0][0].dir,
              compare_places[0][1].dir, compare_places[1][0].dir, compare_places[1][1].dir}))
        recovered(e);
    for (const safekeep::event& e : safekeep::recover_mail(maildir, holds_mail)) recovered(e);
}

// One run at a time on the mail and the work directories: a run that finds
// another at work touches nothing, not even the log; nor does one that
// cannot lock them (a file system that keeps no locks), since it could not
// tell another run from none.
void lock_or_end(char drive) {
    char maildir[80];
    if (!make_path(maildir, "%c:\\MAILOUT", drive)) return;
    std::string unlocked;
    switch (safekeep::lock(maildir, unlocked)) {
    case safekeep::reason::busy:
        cprintf("\r\nERROR:Another Keltavox run is working on %s\r\n", maildir);
        break;
    case safekeep::reason::failed:
        cprintf("\r\nERROR:Unable to lock %s\r\n", unlocked.c_str());
        break;
    default: return;
    }
    host::exit_program(1);
}

// A run started as root works as the owner of the mail's drive (host.h),
// before it touches anything there; one that cannot touches nothing.
void act_as_owner_or_end(char drive) {
    switch (host::act_as_drive_owner(drive)) {
    case 0: return;
    case 1: cprintf("\r\nERROR:\\ and %c:\\ belong to different users\r\n", drive); break;
    default: cprintf("\r\nERROR:Unable to act as the owner of %c:\\\r\n", drive);
    }
    host::exit_program(1);
}

}  // namespace

int keltavox_main(int argc, char* argv[]) {
    host::text_info ti;
    long timer;
    host::date_time tblock;
    const char* gtpath;
    char logpath[80];
    char testfile[80];
    char file[80];
    host::ffblk findfile;
    int locate;
    int flag;
    char date[32];

    host::clrscr();
    host::gettextinfo(&ti);
    timer = host::clock_now();
    host::local_time(timer, &tblock);
    host::date_text(tblock, date, sizeof date);

    host::window(ti.winleft, ti.wintop, ti.winright, ti.wintop + 3);
    host::textcolor(15);
    cprintf("\r\n     Keltavox Version %s  by the Keltavox developers\r\n", version);
    cprintf("\r\n                        %s", date);
    host::window(ti.winleft, ti.wintop + 4, ti.winright, ti.winbottom - 1);
    host::textcolor(7);

    if (argc > 1 && asks_for_help(argv[1])) print_help();
    if (argc > 1 && !same_nocase(argv[1], "log", 4)) {
        cprintf("\r\nUnknown parameter %s. Keltavox ? shows the help.\n\r", argv[1]);
        return 1;
    }

    host::catch_interrupts();
    host::log_close();
    cprintf("\r\nDeleting log file.\n\r");
    // Without GTPATH there is no mail to check: a batch file must not carry
    // on as if it had been checked.
    gtpath = host::env("GTPATH");
    if (gtpath == nullptr) {
        cprintf("\r\nGTPATH is not set in your enviroment. Terminating.\n\r");
        return 1;
    }
    if (!has_drive(gtpath)) {
        cprintf(
            "\r\nGTPATH must begin with a drive letter, as in C:\\GT. "
            "Terminating.\n\r");
        return 1;
    }

    act_as_owner_or_end(gtpath[0]);
    lock_or_end(gtpath[0]);

    if (make_path(logpath, path_fit::quiet, "%s\\KELTAVOX.LOG", gtpath)) {
        host::delete_file(logpath);
        if (host::log_reopen(logpath) != 0) {
            // The run goes on, but its record is lost.
            fail_on_console("\r\nUnable to open log file %s\r\n", logpath);
        } else {
            log_path = logpath;
        }
    } else {
        host::log_reopen(nullptr);  // standard output becomes the null device
        fail_on_console("\r\nUnable to open log file %s\\KELTAVOX.LOG\r\n", gtpath);
    }
    lprintf("\n%s", date);

    // A missing mail directory is no empty one: GTPATH names the wrong
    // drive, or the drive is not there.  Nothing is recovered or scanned.
    make_path(testfile, "%c:\\MAILOUT", gtpath[0]);
    if (host::is_dir(testfile) != 1) {
        report_error("%s not found", testfile);
        return end_run();
    }

    recover(gtpath[0]);

    if (!interrupted()) check_b(testfile, 1, 1);

    if (!interrupted()) {
        make_path(testfile, "%c:\\MAILOUT\\g0*.*", gtpath[0]);
        say("\n\rLooking for %s", "\nLooking for %s\n", testfile);
        locate = host::findfirst(testfile, &findfile, host::fa_special);
        while (locate == 0 && !interrupted()) {
            if (make_path(file, "%c:\\MAILOUT\\%s", gtpath[0], findfile.ff_name) &&
                regular_file(findfile, file)) {
                say("\r\nChecking %s", "\nChecking %s\n", file);
                flag = chk_file(file);
                if (opens_as_g_bag(flag) && !interrupted()) unpack_g(file);
            }
            locate = host::findnext(&findfile);
        }
        searched(locate, findfile, testfile);
    }
    return end_run();
}

namespace {

// -------------------------------------------------------- bag inspection

// An open bag as the header check reads it.
class bag_file : public bag::source {
public:
    explicit bag_file(int handle) : handle_(handle) {}
    long read_at(std::uint64_t off, unsigned char* buf, std::size_t n) override {
        return host::read_at(handle_, static_cast<long>(off), buf, static_cast<unsigned>(n));
    }
    long long size() override { return host::filelength(handle_); }

private:
    int handle_;
};

// The whole-bag check of a file, and its entries when asked for; false
// when it cannot be opened.
bool judge_file(const char* file_path, bag::verdict& v,
                std::vector<bag::entry>* entries = nullptr) {
    int handle = host::open_bag(file_path);
    if (handle == -1) return false;
    bag_file src(handle);
    v = entries != nullptr ? bag::read_entries(src, *entries) : bag::judge(src);
    host::close(handle);
    return true;
}

}  // namespace

int chk_file(const char* file_path) {
    bag::verdict v;
    int ver;

    if (!judge_file(file_path, v)) {
        fail("\r\nUnable to open %s", "\nUnable to open %s\n", file_path);
        return cannot_open;
    }
    if (v.what == bag::kind::unreadable) {
        fail("\r\nUnable to read from %s", "\nUnable to read from %s\n", file_path);
        return cannot_read;
    }
    if (v.what == bag::kind::not_zip) return not_zip;
    // A damaged bag's line shows what its first header says.
    ver = v.what == bag::kind::whole ? v.needs : v.first;
    host::textcolor(14);
    host::textbackground(0);
    say("\r\nRequired PKUnzip Version for %s = %d.%02d",
        "\nRequired PKUnzip Version for %s = %d.%02d\n", file_path, ver / 10, ver % 10);
    host::textcolor(7);
    if (v.what == bag::kind::damaged) {
        report_error("%s is damaged", file_path);
        return damaged;
    }
    return ver;
}

int check_b(const char* path, int disp, int root) {
    char testfile[80];
    char file[80];
    host::ffblk findfile;
    int locate;
    int flag;

    if (!make_path(testfile, root == 1 ? "%s\\b0*.*" : "%s\\b*.*", path)) return 0;
    if (disp == 1) say("\r\nLooking for %s", "\nLooking for %s\n", testfile);
    locate = host::findfirst(testfile, &findfile, host::fa_special);
    while (locate == 0 && !interrupted()) {
        if (make_path(file, "%s\\%s", path, findfile.ff_name) && regular_file(findfile, file)) {
            say("\n\rChecking %s", "\nChecking %s", file);
            flag = chk_file(file);
            if (needs_conversion(flag) && !interrupted()) repack(file);
        }
        locate = host::findnext(&findfile);
    }
    return searched(locate, findfile, testfile) ? 0 : -1;
}

// ------------------------------------------------------ tool configuration

namespace {

bool section_header(const char* line) { return same_nocase(line, "[KELTAVOX", 9); }

}  // namespace

int r_ini(const char* wanted_section, char* found_section) {
    char keltaini[80];
    char readini[155];
    host::text_file* fkeltaini;
    const char* base = host::env("KELTA");
    size_t n = std::strlen(wanted_section);

    if (base == nullptr) base = host::env("GTPATH");
    if (base == nullptr) {
        cprintf("\r\nGTPATH is not set in your enviroment.");
        cprintf("\r\nKeltavox will use default names for packer and unpacker.");
        return value_not_found;
    }
    if (!make_path(keltaini, path_fit::quiet, "%s\\KELTA\\KELTA.INI", base)) {
        cprintf("\r\nr_ini() Unable to open %s\\KELTA\\KELTA.INI", base);
        return value_not_found;
    }
    fkeltaini = host::open_text(keltaini);
    if (fkeltaini == nullptr) {
        cprintf("\r\nr_ini() Unable to open %s", keltaini);
        return value_not_found;
    }
    while (host::read_line(readini, 154, fkeltaini)) {
        if (!section_header(readini)) continue;
        while (host::read_line(readini, 154, fkeltaini)) {
            if (readini[0] == '[') break;
            if (!same_nocase(readini, wanted_section, n)) continue;
            const char* value = std::strlen(readini) > n + 1 ? readini + n + 1 : "";
            char found[155];
            std::snprintf(found, sizeof found, "%s", value);
            str_nl(found);
            host::close_text(fkeltaini);
            if (std::strlen(found) >= tool_name_size) {
                report_error("Tool name too long in %s", keltaini);
                return value_too_long;
            }
            std::strcpy(found_section, found);
            return value_found;
        }
    }
    host::close_text(fkeltaini);
    return value_not_found;
}

int str_nl(char* string) {
    size_t len = std::strlen(string);
    if (len > 0 && string[len - 1] == '\n') string[len - 1] = '\0';
    return 0;
}

namespace {

// The packer's and the unpacker's names, "ZIP" first; false when a
// conversion must be skipped.
bool tool_names(char (&zip)[tool_name_size], char (&unzip)[tool_name_size]) {
    int r = r_ini("ZIP", zip);
    if (r == value_too_long) return false;
    if (r == value_not_found) std::strcpy(zip, "PKZIP.EXE");
    r = r_ini("UNZIP", unzip);
    if (r == value_too_long) return false;
    if (r == value_not_found) std::strcpy(unzip, "PKUNZIP.EXE");
    return true;
}

// -------------------------------------------------------- bag conversion

// A tool's status.  Once the run is interrupted no tool is started: the
// step fails as if the tool had been stopped by the Ctrl-C.  The tools run
// with a mask that keeps what they make to this user: the unpacked copies
// of the mail are nobody else's to read.
int run_tool(const char* name, const char* option, const char* bag, const char* target) {
    const char* const args[] = {name, option, bag, target, nullptr};
    if (interrupted()) return ctrl_c_status;
    const int mask = host::file_mask(077);
    const int status = host::spawn(name, args);
    host::file_mask(mask);
    if (status > 0 && status >> 8 == 1) stopping = true;
    return status;
}

// A work directory that holds files when a cycle begins may hold the only
// copy of somebody's mail, one that is not a plain directory must not be
// written through, and one another user owns or may write into could hand
// the mail to that user: either way the bag is left alone.
bool open_work_dir(const work_place& w) {
    switch (safekeep::open_work(w.dir)) {
    case safekeep::reason::ok: return true;
    case safekeep::reason::not_empty: report_error("%s is not empty", w.dir); return false;
    case safekeep::reason::not_dir: report_error("%s is not a directory", w.dir); return false;
    case safekeep::reason::not_private:
        report_error("%s is not private to this user", w.dir);
        return false;
    default: report_error("Unable to make %s", w.dir); return false;
    }
}

// The clean-up rule: remove the work directory, emptying it first if need
// be, and say so when it still cannot be removed.  The claim stays on a
// directory that could not be removed, so that a later run clears it.  One
// moved or replaced meanwhile is told, and nothing is removed by its name.
void clean_up(const work_place& w) {
    safekeep::reason r = safekeep::close_work(w.dir, false);
    if (r == safekeep::reason::not_empty) {
        del_dir(w.dir);
        r = safekeep::close_work(w.dir, true);
    }
    switch (r) {
    case safekeep::reason::ok: break;
    case safekeep::reason::moved: report_moved(w.dir); break;
    default: report_not_removed(w);
    }
}

// The private place beside a bag, once its conversion ended.
void close_place(safekeep::bag& b) {
    switch (safekeep::close_aside(b)) {
    case safekeep::reason::ok: break;
    case safekeep::reason::moved: report_moved(b.place.c_str()); break;
    default: report_error("Unable to remove %s", b.place.c_str());
    }
}

void unpack_failed(const char* unzip, const char* file_path, int flag) {
    if (flag == -1)
        report_error("Unable to run %s", unzip);
    else
        report_error("Unable to unpack %s", file_path);
}

void report_changed(const char* file_path) {
    report_error("%s changed while it was being converted", file_path);
}

// A conversion ends: its work directory and the private place of its new
// bag are cleared.
void finish(safekeep::bag& b, const work_place& w) {
    clean_up(w);
    close_place(b);
}

// ------------------------------------------------------------- the mail

// One file of a bag as the content rule compares it.
struct mail_file {
    std::string name;  // as DOS compares names: upper case
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

// The entries of the bag at a path as its central directory lists them,
// and what it needs as a whole; false when no whole ZIP bag stands there.
bool entries_of(const char* file_path, std::vector<bag::entry>& entries, int* needs = nullptr) {
    bag::verdict v;
    if (!judge_file(file_path, v, &entries)) return false;
    if (needs != nullptr) *needs = v.needs;
    return v.what == bag::kind::whole;
}

// The entries by name ignoring case: the first entry whose name another
// already has, or nullptr when every name is its own.
using by_name = std::map<std::string, const bag::entry*>;
const bag::entry* twice_named(const std::vector<bag::entry>& entries, by_name& out) {
    for (const bag::entry& e : entries)
        if (!out.emplace(host::ascii_upper(e.name), &e).second) return &e;
    return nullptr;
}

bool index_names(const std::vector<bag::entry>& entries, by_name& out) {
    return twice_named(entries, out) == nullptr;
}

// The size and CRC-32 of a file, read to its end; false when it cannot be.
bool measure(const char* file_path, std::uint64_t& size, std::uint32_t& crc) {
    const int handle = host::open_read(file_path);
    if (handle == -1) return false;
    static unsigned char buf[65536];
    uLong sum = crc32(0L, Z_NULL, 0);
    std::uint64_t n = 0;
    int got;
    while ((got = host::read(handle, buf, sizeof buf)) > 0) {
        sum = crc32(sum, buf, static_cast<uInt>(got));
        n += static_cast<std::uint64_t>(got);
    }
    host::close(handle);
    if (got < 0) return false;
    size = n;
    crc = static_cast<std::uint32_t>(sum);
    return true;
}

// What the new bag must hold, known before the packer starts: the
// original's files as its central directory lists them, which the unpacker
// checked every file against; for a G bag, whose inner bags may have been
// converted meanwhile, each file as it now stands in the work directory (a
// file that is gone keeps the directory's values: the new bag then lacks
// it).  false when the original is no whole bag any more.
bool mail_to_pack(const safekeep::bag& b, const work_place& w, bool as_found,
                  std::vector<mail_file>& want) {
    std::vector<bag::entry> entries;
    by_name names;
    if (!entries_of(b.path, entries) || !index_names(entries, names)) return false;
    for (const bag::entry& e : entries) {
        mail_file f{host::ascii_upper(e.name), e.size, e.crc};
        char file[80];
        if (as_found && make_path(file, path_fit::quiet, "%s\\%s", w.dir, e.name.c_str()))
            measure(file, f.size, f.crc);
        want.push_back(f);
    }
    return true;
}

// The content rule: the new bag lists exactly the files it must hold, each
// with its size and CRC-32.  The first file missing or different is named.
bool holds_exactly(const char* file_path, const std::vector<bag::entry>& got,
                   const std::vector<mail_file>& want) {
    by_name have;
    if (const bag::entry* twice = twice_named(got, have)) {
        report_error("The new bag of %s holds %s twice", file_path, twice->name.c_str());
        return false;
    }
    for (const mail_file& f : want) {
        const auto found = have.find(f.name);
        if (found == have.end()) {
            report_error("The new bag of %s lacks %s", file_path, f.name.c_str());
            return false;
        }
        if (found->second->size != f.size || found->second->crc != f.crc) {
            report_error("The new bag of %s holds %s other than it was", file_path, f.name.c_str());
            return false;
        }
        have.erase(found);
    }
    if (!have.empty()) {
        report_error("The new bag of %s holds %s besides its files", file_path,
                     have.begin()->second->name.c_str());
        return false;
    }
    return true;
}

// A G bag holds B and G bags (b*.*, g*.*); a B bag holds packets.
bool names_a_g_bag(const char* file_path) {
    const char* cut = std::strrchr(file_path, '\\');
    const char* name = cut != nullptr ? cut + 1 : file_path;
    return host::ascii_upper(name[0]) == 'G';
}

bool names_a_bag(const std::string& name) {
    const char c = host::ascii_upper(name.empty() ? '\0' : name[0]);
    return c == 'B' || c == 'G';
}

// A comparison place, used only when it is empty and private, and cleared.
bool open_compare(const work_place& w) { return open_work_dir(w); }

// A comparison place holds only what the unpacker made of two bags, this
// run's own copies: it goes whole, read-only files and all (a DOS delete
// leaves those, and a bag may hold them).
void close_compare(const work_place& w) {
    switch (host::remove_tree(w.dir)) {
    case 0: break;
    case 1: report_moved(w.dir); break;
    default: report_not_removed(w);
    }
}

// Whether every file of the bag at `left` is also in the bag at `bag`,
// with its size and CRC-32.  An inner bag whose bytes differ counts when it
// holds the same mail: a converted bag differs in bytes from its original.
// That is told only by unpacking both, with the configured unpacker, into
// comparison places of their own; as a conversion does, a G bag of MAILOUT
// and a G bag inside it are opened, and no deeper one.  B bags hold
// packets: their central directories tell.  Unknown when the bags could not
// be unpacked to tell (a tool that failed, a full disk, a Ctrl-C).
using safekeep::mail;

mail mail_in(const char* left, const char* bag, int level) {
    std::vector<bag::entry> mine, theirs;
    by_name here, there;
    if (!entries_of(left, mine) || !entries_of(bag, theirs) || !index_names(mine, here) ||
        !index_names(theirs, there))
        return mail::not_held;
    std::vector<std::string> inner;  // bags that must be opened to tell
    for (const auto& [name, e] : here) {
        const auto found = there.find(name);
        if (found == there.end()) return mail::not_held;
        if (found->second->size == e->size && found->second->crc == e->crc) continue;
        if (level >= 2 || !names_a_g_bag(bag) || !names_a_bag(name)) return mail::not_held;
        inner.push_back(name);
    }
    if (inner.empty()) return mail::held;
    char zip[tool_name_size];
    char unzip[tool_name_size];
    if (!tool_names(zip, unzip)) return mail::unknown;
    const work_place& a = compare_places[level][0];
    const work_place& b = compare_places[level][1];
    if (!open_compare(a)) return mail::unknown;
    if (!open_compare(b)) {
        close_compare(a);
        return mail::unknown;
    }
    // The unpacker is handed DOS names only: the file left (perhaps hidden
    // as .kvkeep.NAME) is unpacked from a second name of it in the other
    // place, its bag's name, gone again before that place gets the bag.
    char from[80];
    const char* cut = std::strrchr(bag, '\\');
    bool unpacked = make_path(from, "%s\\%s", b.dir, cut != nullptr ? cut + 1 : bag) &&
                    host::link_or_copy(left, from) == 0;
    if (unpacked) {
        unpacked = run_tool(unzip, "/o", from, a.dir) == 0;
        unpacked = host::remove_file(from) == 0 && unpacked;
    }
    unpacked = unpacked && run_tool(unzip, "/o", bag, b.dir) == 0;
    mail verdict = unpacked ? mail::held : mail::unknown;
    for (const std::string& name : inner) {
        if (verdict != mail::held) break;
        char one[80];
        char other[80];
        verdict = make_path(one, "%s\\%s", a.dir, name.c_str()) &&
                          make_path(other, "%s\\%s", b.dir, name.c_str())
                      ? mail_in(one, other, level + 1)
                      : mail::unknown;
    }
    close_compare(a);
    close_compare(b);
    return verdict;
}

// A file left beside a bag that is no whole ZIP bag holds no mail: it can
// only be part of a new bag, since only whole bags are converted.  It is
// settled so only when a whole bag stands under the name.
mail holds_mail(const char* left, const char* bag) {
    bag::verdict v;
    std::vector<bag::entry> theirs;
    if (judge_file(left, v) && (v.what == bag::kind::not_zip || v.what == bag::kind::damaged))
        return entries_of(bag, theirs) ? mail::held : mail::not_held;
    return mail_in(left, bag, 0);
}

// ------------------------------------------------------- packing again

// Why a packer's run made no new bag, said before the bag's own failure.
void packer_failed(const char* zip, int status) {
    if (status == -1)
        report_error("Unable to run %s", zip);
    else if (status >> 8 == 1)
        report_error("%s was stopped by Ctrl-C", zip);
    else if (status >> 8 != 0)
        report_error("%s was stopped by a signal", zip);
    else
        report_error("%s ended with exit code %d", zip, status & 0xff);
}

// The packer's /m leaves its work directory there and empty.
bool emptied(const char* zip, const work_place& w) {
    switch (host::dir_state(w.dir)) {
    case host::place::empty_dir: return true;
    case host::place::full_dir: report_error("%s left files in %s", zip, w.dir); break;
    case host::place::missing: report_error("%s is missing", w.dir); break;
    case host::place::not_dir: report_error("%s is not a directory", w.dir); break;
    }
    return false;
}

// The new bag's entries and what it needs as a whole; false, with why,
// when no whole ZIP bag stands where the packer was to make it.
bool new_bag_entries(const safekeep::bag& b, std::vector<bag::entry>& got, int& needs) {
    host::file_id id;
    bag::verdict v;
    const int there = host::identify(b.new_path.c_str(), &id);
    if (there == -1) {
        report_error("The new bag of %s is missing", b.path);
        return false;
    }
    if (there != 0 || !judge_file(b.new_path.c_str(), v, &got) || v.what == bag::kind::unreadable) {
        report_error("Unable to read the new bag of %s", b.path);
        return false;
    }
    needs = v.needs;
    if (v.what == bag::kind::whole) return true;
    report_error("The new bag of %s is no whole ZIP bag", b.path);
    return false;
}

// A swap that did not go through: why, then that the bag was not repacked.
void not_swapped(const safekeep::bag& b, safekeep::reason r, bool restored) {
    switch (r) {
    case safekeep::reason::new_missing: report_error("The new bag of %s is missing", b.path); break;
    case safekeep::reason::new_changed:
        report_error("The new bag of %s changed before it was swapped in", b.path);
        break;
    case safekeep::reason::no_rename:
        report_error(
            "Unable to swap in the new bag of %s: the file system can neither "
            "exchange nor rename without replacing",
            b.path);
        break;
    default: report_error("Unable to swap in the new bag of %s", b.path);
    }
    report_error("Unable to repack %s", b.path);
    if (!restored) restore_blocked(b.path, b.stuck.c_str());
}

// Makes the bag again from its work directory.  The packer makes the new
// bag aside, in the private place beside the bag, while the original stays
// under its name, untouched.  The new bag must pass every check: the
// packer exited 0, the work directory is empty, the new bag is a whole ZIP
// bag holding exactly the files it must hold, and it has the original's
// mode, owner and group.  Only then is it swapped with the original in one
// step, and the original, when it is still exactly the file unpacked,
// dropped; otherwise the other program's file stays under the name and the
// new bag, which holds only copies, goes.
void pack_again(const char* zip, safekeep::bag& b, const work_place& w, bool as_found) {
    std::vector<mail_file> want;
    if (!safekeep::unchanged(b)) {
        report_changed(b.path);
        finish(b, w);
        return;
    }
    if (!mail_to_pack(b, w, as_found, want)) {
        report_error("Unable to read %s", b.path);
        report_error("Unable to repack %s", b.path);
        finish(b, w);
        return;
    }
    b.aside_ours = true;
    const int status = run_tool(zip, "/m", b.new_path.c_str(), w.files);
    if (status != 0) packer_failed(zip, status);
    std::vector<bag::entry> got;
    int needs = -1;
    bool good = status == 0 && emptied(zip, w) && new_bag_entries(b, got, needs);
    if (good) good = holds_exactly(b.path, got, want);
    if (good && safekeep::dress(b) != safekeep::reason::ok) {
        report_error("Unable to give the new bag of %s the mode of the original", b.path);
        good = false;
    }
    if (!good) {
        report_error("Unable to repack %s", b.path);
        finish(b, w);
        return;
    }
    bool restored = true;
    const safekeep::reason r = safekeep::swap_in(b, restored);
    switch (r) {
    case safekeep::reason::ok:
        if (needs_conversion(needs))
            report_error("%s still needs version %d.%02d", b.path, needs / 10, needs % 10);
        break;
    case safekeep::reason::changed:
        report_changed(b.path);
        if (!restored) restore_blocked(b.path, b.stuck.c_str());
        break;
    case safekeep::reason::failed: report_error("Unable to drop the original of %s", b.path); break;
    default: not_swapped(b, r, restored);
    }
    finish(b, w);
}

// Whether a path lies in one of our work directories, which only this run
// writes into.
bool in_work_dir(const char* file_path) {
    for (const work_place* w : {&work_b, &work_g, &work_g2}) {
        const size_t n = std::strlen(w->dir);
        if (same_nocase(file_path, w->dir, n) && file_path[n] == '\\') return true;
    }
    return false;
}

// What every conversion checks before its work directory is touched; the
// bag's identity is noted here, before the unpacker sees it.  The read-only
// guard protects the sysop's own bags: a bag in a work directory is our
// own copy, whatever attribute it came out with.
bool may_convert(safekeep::bag& b, char (&zip)[tool_name_size], char (&unzip)[tool_name_size],
                 const work_place& w) {
    if (!tool_names(zip, unzip)) return false;
    if (!in_work_dir(b.path) && host::is_read_only(b.path) == 1) {
        report_error("%s is read-only", b.path);
        return false;
    }
    switch (safekeep::note(b)) {
    case safekeep::reason::ok: break;
    case safekeep::reason::twin:
        report_error("%s has a twin differing only in case", b.path);
        return false;
    case safekeep::reason::failed: report_error("Unable to repack %s", b.path); return false;
    default:
        // Gone since the search (sent), or a file of it still left
        // beside it, as the recovery said: nothing to convert.
        return false;
    }
    switch (safekeep::open_aside(b)) {
    case safekeep::reason::ok: break;
    case safekeep::reason::not_dir:
        report_error("%s is not a directory", b.place.c_str());
        return false;
    case safekeep::reason::not_private:
        report_error("%s is not private to this user", b.place.c_str());
        return false;
    default: report_error("Unable to make %s", b.place.c_str()); return false;
    }
    b.work = w.dir;
    if (open_work_dir(w)) return true;
    close_place(b);
    return false;
}

// Unpacks a bag into its work directory; on failure, or when the run was
// interrupted meanwhile, the bag stays as it was and the directory is
// cleaned up.
bool unpack(const char* unzip, safekeep::bag& b, const work_place& w) {
    int flag = run_tool(unzip, "/o", b.path, w.dir);
    if (flag == 0 && !interrupted()) return true;
    if (flag != 0) unpack_failed(unzip, b.path, flag);
    finish(b, w);
    return false;
}

}  // namespace

int repack(const char* file_path) {
    char zip[tool_name_size];
    char unzip[tool_name_size];
    safekeep::bag b(file_path, in_work_dir(file_path));

    if (!may_convert(b, zip, unzip, work_b)) return 0;
    if (unpack(unzip, b, work_b)) pack_again(zip, b, work_b, false);
    return 0;
}

int del_dir(const char* path) {
    char killfile[80];
    char file[80];
    host::ffblk findfile;
    int locate;

    if (!make_path(killfile, "%s\\*.*", path)) return 0;
    locate = host::findfirst(killfile, &findfile, 0);
    while (locate == 0) {
        if (make_path(file, "%s\\%s", path, findfile.ff_name)) host::delete_file(file);
        locate = host::findnext(&findfile);
    }
    searched(locate, findfile, killfile);
    return 0;
}

namespace {

// A G bag inside the innermost work directory would need a fourth level to
// be opened, and there is none: each one that would be opened goes back
// into its G bag as it is, told.  False when the directory could not be
// searched.
bool tell_too_deep() {
    char testfile[80];
    char file[80];
    host::ffblk findfile;
    make_path(testfile, "%s\\g*.*", work_g2.dir);
    int locate = host::findfirst(testfile, &findfile, host::fa_special);
    while (locate == 0 && !interrupted()) {
        if (make_path(file, "%s\\%s", work_g2.dir, findfile.ff_name) &&
            regular_file(findfile, file) && opens_as_g_bag(chk_file(file)))
            report_error("%s lies too deep to be opened", file);
        locate = host::findnext(&findfile);
    }
    return searched(locate, findfile, testfile);
}

}  // namespace

int unpack_g(const char* file_path) {
    char zip[tool_name_size];
    char unzip[tool_name_size];
    char testfile[80];
    char file[80];
    host::ffblk findfile;
    int locate;
    int flag;
    safekeep::bag b(file_path, false);

    if (!may_convert(b, zip, unzip, work_g)) return 0;
    if (!unpack(unzip, b, work_g)) return 0;
    make_path(testfile, "%s\\g*.*", work_g.dir);
    locate = host::findfirst(testfile, &findfile, host::fa_special);
    while (locate == 0 && !interrupted()) {
        if (make_path(file, "%s\\%s", work_g.dir, findfile.ff_name) &&
            regular_file(findfile, file)) {
            flag = chk_file(file);
            if (opens_as_g_bag(flag) && !interrupted()) unpack_g2(file);
        }
        locate = host::findnext(&findfile);
    }
    // A bag whose work directory could not be searched may hold bags that
    // were never checked: it stays as it was.
    bool whole = searched(locate, findfile, testfile);
    if (whole && !interrupted()) whole = check_b(work_g.dir, 0, 0) == 0;
    if (!whole || interrupted()) {  // the bag stays as it was
        finish(b, work_g);
        return 0;
    }
    pack_again(zip, b, work_g, true);
    return 0;
}

int unpack_g2(const char* file_path) {
    char zip[tool_name_size];
    char unzip[tool_name_size];
    safekeep::bag b(file_path, true);

    if (!may_convert(b, zip, unzip, work_g2)) return 0;
    if (!unpack(unzip, b, work_g2)) return 0;
    bool whole = check_b(work_g2.dir, 0, 0) == 0;
    if (whole && !interrupted()) whole = tell_too_deep();
    if (!whole || interrupted()) {  // the bag stays as it was
        finish(b, work_g2);
        return 0;
    }
    pack_again(zip, b, work_g2, true);
    return 0;
}
