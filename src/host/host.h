// The DOS machine Keltavox runs on: the operating-system and text-console
// services the program's own logic calls, and nothing else.
//
// Every path, pattern and program name given here is a DOS text: an optional
// drive letter and colon, "\" or "/" as separators, names compared without
// regard to case.  The host layer maps it onto the Linux file system
// (drives.cpp); the texts the program shows and logs stay DOS texts.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// ---------------------------------------------------------------------- names

// DOS folds case for ASCII letters only; the C library's toupper and tolower
// would follow the locale and fold bytes DOS never folds.
inline char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// A name as DOS compares and the DOS packer stores it.
inline std::string ascii_upper(std::string s) {
    for (char& c : s) c = ascii_upper(c);
    return s;
}

// The first n characters of two texts alike but for the case of ASCII
// letters; texts that end together before n are alike.
inline bool same_nocase(const char* a, const char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
        if (a[i] == '\0') return true;
    }
    return true;
}

// Two names alike as wholes but for the case of ASCII letters.
inline bool same_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
    return true;
}

// ---------------------------------------------------------------- environment

// The value of an environment variable, or nullptr when it is not set.
// Names are compared exactly.
const char* env(const char* name);

// ----------------------------------------------------------- directory search

struct search_state;  // the search's own state, held by the host layer

// The attribute bits of a directory entry, and of a search's request.
constexpr int fa_rdonly = 0x01;
constexpr int fa_direc = 0x10;
constexpr int fa_arch = 0x20;
// The bit DOS gives a device's entry.  Here every entry that is neither a
// regular file nor a directory has it: a device, a FIFO, a socket, or a
// symbolic link, whatever it points to.  Asked for, such entries are
// yielded with it, so that the caller can tell what it passes over.
constexpr int fa_special = 0x40;

// Why a search call returned -1, as DOS tells it.  Only no_more_files is
// the end of a search; every other code is a search that failed.
enum search_error : int {
    search_ok = 0,       // a file was found
    path_not_found = 3,  // no directory stands at the pattern's path
    access_denied = 5,   // the directory may not be read
    no_more_files = 18,  // the list is over, or nothing matched
    read_fault = 30,     // the directory could not be read
};

// The directory-search record.  One record per search; searches nest, and
// each record carries its own search.  A search reads its directory once,
// when it starts, and yields the names in order of the name ignoring case.
struct ffblk {
    char ff_reserved[21] = {};
    char ff_attrib = 0;
    unsigned short ff_ftime = 0;
    unsigned short ff_fdate = 0;
    long ff_fsize = 0;
    char ff_name[13] = {};     // NAME.EXT as the host spells it
    int ff_error = search_ok;  // after a call: search_ok, or why it returned -1
    std::unique_ptr<search_state> state;

    ffblk();
    ~ffblk();
    ffblk(const ffblk&) = delete;
    ffblk& operator=(const ffblk&) = delete;
};

// Attribute 0 yields regular files only: never directories, names that are
// not valid DOS 8.3 names, or names beginning with ".".  fa_direc adds
// directories, fa_special the entries that are neither (each yielded with
// that bit in ff_attrib).  The last component of the pattern may hold "*"
// and "?" with DOS's field semantics.
// Both return 0 while a file was found (its name in ff_name), -1 otherwise,
// with the reason in ff_error: no_more_files at the end of the list, any
// other code when the directory could not be listed (then nothing is
// yielded).  Names come from the snapshot taken when the search started; a
// search that does not ask for directories fills ff_name and, with
// fa_special, ff_attrib alone (nothing reads the other fields, and each
// would cost a system call per file).
int findfirst(const char* pattern, ffblk* blk, int attrib);
int findnext(ffblk* blk);

// ----------------------------------------------------------------------- files

// Open read-only, binary: a handle, or -1.  Regular files only.
int open_read(const char* path);
// Open a name a directory search has just yielded as a regular file, to
// read it with read_at: a handle, or -1.  Its type is not looked at again,
// since what may stand there since fails on its own: a symbolic link is
// not opened, and a FIFO or a directory fails the first read.
int open_bag(const char* path);
// Read up to n bytes: the number read (fewer at the end of the file), or -1.
int read(int handle, void* buf, unsigned n);
// Read up to n bytes from offset off, leaving the file position alone: the
// number read, or -1.  A regular file gives all it holds there in one
// read, so fewer than n means its end.
int read_at(int handle, long off, void* buf, unsigned n);
// The file's length in bytes, or -1.
long filelength(int handle);
int close(int handle);

// Delete a file: 0, or -1.  A read-only file (one without its owner's write
// permission) cannot be deleted, whoever runs the program; nor can a
// directory, a FIFO or a device.  A link goes, never what it points to.
int delete_file(const char* path);
// 1 when the file exists and is read-only, 0 otherwise.
int is_read_only(const char* path);
// 1 when a directory stands at the path (a link to one counts, as a search
// looks through it), 0 otherwise.
int is_dir(const char* path);

// Make a directory / remove an empty directory: 0, or -1.
int make_dir(const char* path);
int remove_dir(const char* path);

// ---------------------------------------- identities, places and locks
//
// The small services the bag-safety protocol (safekeep.h) is built from.
// Paths are DOS texts like every other; a name beginning with "." is a host
// name no directory search yields and no DOS program sees.

// What stands at a work directory's path.  A symbolic link, a file or a
// device is not_dir: it is never followed or written through.  A held
// place (below) is looked at through its descriptor.  A work directory's
// claim (host/dos/hidden.h) is no entry: a directory holding only that is
// empty.
enum class place { missing, empty_dir, full_dir, not_dir };
place dir_state(const char* path);

// Private places held by descriptor (host/dos/dosfs.h says how): once
// held, every path below the place, and the place itself, reaches the very
// directory that was opened, wherever it has been moved to and whatever
// now stands under its name; the packer and the unpacker get the same
// (the DOS paths they are given stay as they are).
//
// Opens the real directory under the path's name, never through a link,
// and holds it: 0; 1 when what stands there is no real directory (a link,
// a file, a device); -1 when nothing stands there or it cannot be opened.
int hold_place(const char* path);
// 1 while the path still names the very directory held there; 0 when it
// was moved or replaced, or is not held.
int place_here(const char* path);
// Lets a held place go, its descriptor closed in every case; with
// `remove`, the place is removed first when it is empty and its name still
// is it: 0 done, 1 moved or replaced (nothing is removed by the name),
// -1 not removed (it holds something, or the system refused).
int drop_place(const char* path, bool remove);
// Makes `to` a second name of the regular file `from` (a hard link), or,
// where the file system refuses one (another file system, no links), a
// copy of it only its owner may read; never through a link and never over
// anything: 0 / -1.
int link_or_copy(const char* from, const char* to);

// What tells one file from another, and whether it changed since: a file
// appended to, replaced, or deleted and made again differs in one of the
// first five.  Mode (the permission bits), owner and group come along.
struct file_id {
    unsigned long long dev = 0, ino = 0;
    long long size = 0;
    long long mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    unsigned mode = 0, uid = 0, gid = 0;
};
// The identity of the regular file at a path, never through a link: 0, -1
// when no regular file stands there, -2 when the file system could not say.
int identify(const char* path, file_id* id);

// Rename that never replaces: 0 done, 1 when something stands at `to`
// (under any spelling of its name), 2 when the file system can rename
// without replacing in no way (neither RENAME_NOREPLACE nor a link, then
// an unlink: dosfs.h), -1 when it failed otherwise.
int rename_new(const char* from, const char* to);
// Swaps two existing entries in one step (renameat2 with RENAME_EXCHANGE),
// so that each name holds something at every instant: 0 done, 1 when the
// file system cannot exchange (EINVAL, EXDEV, ENOSYS, EOPNOTSUPP), -1 when
// it failed otherwise (either is missing).  In test builds (seams.h)
// KVOX_TEST_NO_EXCHANGE (set and not empty) makes it answer 1;
// KVOX_TEST_STOP_AFTER_EXCHANGE=N stops the program (SIGKILL) right after
// the N-th exchange, as a machine that stops there.
int exchange(const char* a, const char* b);
// For in-process tests: when set, called right before every exchange, as
// another program acting in that very instant.
extern void (*before_exchange)();
// The same right before every rename without replacing takes its new name,
// after rename_new has looked there.
extern void (*before_rename)();

// The last component of an existing path as the host spells it; false when
// nothing stands there.
bool host_name(const char* path, std::string& name);
// The host path a DOS path stands for, for messages that must name a file
// that has no DOS name; the text as given when its directory is missing.
std::string host_path(const char* path);
// 1 when another entry of the path's directory has its name but for case
// (or the directory cannot be looked at), 0 otherwise.
int has_twin(const char* path);

// The entries of a directory whose names begin with ".", in DOS order.  The
// rest of what was read is kept for the next directory search, which starts
// from it instead of reading the directory again when the directory is
// provably unchanged since (search.cpp); any later search reads afresh.
struct hidden_entry {
    std::string name;
    bool dir = false;   // a real directory (never a link)
    bool file = false;  // a regular file
};
// `listed`, when given, says whether the directory could be read through.
std::vector<hidden_entry> hidden_entries(const char* dir, bool* listed = nullptr);

// Makes a directory only its owner may enter (mode 0700): 0 / -1.
int make_private_dir(const char* path);
// 1 when the path is a real directory that belongs to the running user and
// that no other user can write into, 0 otherwise.
int is_private_dir(const char* path);
// Removes a real directory with everything in it (hidden files and
// subdirectories too), never following a link: everything goes through
// descriptors (a held place's own, or one opened on it here), and the
// directory itself by its name once that name was found to be it.  0 when
// it is gone (nothing stood there counts), 1 when it was emptied but its
// name is another's now (moved or replaced: left where it is, and a held
// place let go), -1 otherwise.
int remove_tree(const char* path);
// Creates an empty file only its owner can read: 0, 1 when something
// stands there already, -1 when it cannot be made.
int make_marker(const char* path);
// Deletes a regular file whatever its permissions: 0 / -1.
int remove_file(const char* path);

// Gives a regular file of the running user's own the permission bits of
// `like`, and its owner and group when the run may set them (as root, or
// as a drive's owner that kept that right: act_as_drive_owner): 0 / -1.
// In test builds KVOX_TEST_NO_MODE (set and not empty) makes it fail.
int copy_mode_owner(const char* path, const file_id& like);

// The mask of permissions taken from every file and directory made from now
// on, by us and by the programs we start; returns the mask before.
int file_mask(int mask);

// Locks a directory for the rest of the run without waiting: 0 locked (the
// kernel lets go when the process ends, however it ends), 1 another process
// holds it, -1 no directory stands there, -2 it cannot be locked (a file
// system that keeps no locks: ENOLCK).  The lock's descriptor is none of
// the standard ones, so the log's reopening never lets it go.  In test
// builds KVOX_SEAM_LOCK names a DOS path whose lock fails so (seams.h).
int lock_dir(const char* path);

// ------------------------------------------------------------ the run's user

// A run started as root does its work with the rights of the user and
// group that own the root of drive `drive`, the mail's: it changes its user
// (no supplementary groups, the root's group, the root's owner), keeping
// one capability alone, CAP_CHOWN, for copy_mode_owner.  No program it
// starts gets any capability, and none can gain one (no new privileges);
// nor can a program of that user look into it (it is not dumpable).  Called
// before anything on the drive is touched.  0: done, or nothing to do (not
// root, root owns the drive's root, or the drive is not mapped); 1: the
// root of the current drive, which holds the work directories, has another
// owner, and nothing changed; -1: the owner could not be learned or the
// change failed.
int act_as_drive_owner(char drive);

// --------------------------------------------------------- text files ("rt")

struct text_file;
text_file* open_text(const char* path);  // nullptr on failure
// At most n - 1 characters, stopping after a line feed and keeping it.
// Carriage returns are dropped and Ctrl-Z ends the file.  nullptr when no
// character was left, or after a read error.
char* read_line(char* buf, int n, text_file* f);
void close_text(text_file* f);

// ------------------------------------------------- standard output: the log

// Flush and close standard output.
void log_close();
// Reopen standard output on a file for appending in text mode (created when
// missing).  0, or -1: then standard output is the null device, so that no
// child program writes into the first file it opens.  A null path asks for
// the null device at once.  Only a regular file that is not read-only is
// opened, never through a link and never waiting: a FIFO, a device or a
// directory at the path is a file that cannot be opened.
int log_reopen(const char* path);
// Formatted output on standard output.  In text mode every "\n" reaches the
// file as "\r\n".  Nothing reaches standard output before log_reopen.
void lprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vlprintf(const char* fmt, va_list ap);
void log_flush();
// True once a write to the log file failed (a full disk, an I/O error)
// since log_reopen opened it: standard output is the null device from then
// on, and the log holds what was written before.  Text is written out when
// 8 KiB are waiting, before a program is run, and by log_flush.
bool log_failed();

// ------------------------------------------------------------------ programs

// Run a program and wait for it.  argv[0] is the name again; argv ends with
// nullptr.  The status: exit code in the low byte, termination type in the
// high byte (1 ended by Ctrl-C, 2 by any other signal); -1 when the program
// was not found, the command tail exceeds 126 characters, or it did not
// start.  Buffered log text is written out first.
int spawn(const char* name, const char* const argv[]);

// From here on Ctrl-C (SIGINT) does not end the program: it is only noted,
// also while a child runs, and interrupted() tells whether one came.  The
// program decides where to stop; at the keyboard the child in hand gets
// the Ctrl-C too.  When the program was started with SIGINT ignored, it
// stays ignored.
void catch_interrupts();
bool interrupted();

// End the program: streams flushed and closed, the console left as drawn.
[[noreturn]] void exit_program(int status);

// --------------------------------------------------------------------- clock

struct date_time {
    int sec, min, hour, mday, mon, year, wday;  // as struct tm
};
long clock_now();
void local_time(long t, date_time* tm);
// "Mon Jan 03 09:05:07 1994\n"; buf holds at least 26 characters.
void date_text(const date_time& tm, char* buf, int n);

// ------------------------------------------------------------------- console

struct text_info {
    unsigned char winleft, wintop, winright, winbottom;
    unsigned char attribute, normattr, currmode;
    unsigned char screenheight, screenwidth;
    unsigned char curx, cury;
};

void clrscr();
void gettextinfo(text_info* ti);
void window(int left, int top, int right, int bottom);
void textcolor(int colour);       // 0 to 15
void textbackground(int colour);  // 0 to 7
int cprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vcprintf(const char* fmt, va_list ap);

}  // namespace host
