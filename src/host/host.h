// The DOS machine Keltavox runs on: the operating-system and text-console
// services the program's own logic calls, and nothing else.
//
// Every path, pattern and program name given here is a DOS text: an optional
// drive letter and colon, "\" or "/" as separators, names compared without
// regard to case.  The host layer maps it onto the Linux file system
// (drives.cpp); the texts the program shows and logs stay DOS texts.
#pragma once

#include <cstdarg>
#include <memory>

namespace host {

// ---------------------------------------------------------------- environment

// The value of an environment variable, or nullptr when it is not set.
// Names are compared exactly.
const char* env(const char* name);

// ----------------------------------------------------------- directory search

struct search_state;  // the search's own state, held by the host layer

// The directory-search record.  One record per search; searches nest, and
// each record carries its own search.  A search reads its directory once,
// when it starts, and yields the names in order of the name ignoring case.
struct ffblk {
    char ff_reserved[21] = {};
    char ff_attrib = 0;
    unsigned short ff_ftime = 0;
    unsigned short ff_fdate = 0;
    long ff_fsize = 0;
    char ff_name[13] = {};  // NAME.EXT as the host spells it
    std::unique_ptr<search_state> state;

    ffblk();
    ~ffblk();
    ffblk(const ffblk&) = delete;
    ffblk& operator=(const ffblk&) = delete;
};

// Attribute 0 yields regular files only: never directories, names that are
// not valid DOS 8.3 names, or names beginning with ".".  The last component
// of the pattern may hold "*" and "?" with DOS's field semantics.
// Both return 0 while a file was found (its name in ff_name), -1 otherwise.
// Names come from the snapshot taken when the search started; a search for
// files only fills ff_name alone (nothing reads the other fields, and each
// would cost a system call per file).
int findfirst(const char* pattern, ffblk* blk, int attrib);
int findnext(ffblk* blk);

// ----------------------------------------------------------------------- files

// Open read-only, binary: a handle, or -1.
int open_read(const char* path);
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
// permission) cannot be deleted, whoever runs the program.
int delete_file(const char* path);
// 1 when the file exists and is read-only, 0 otherwise.
int is_read_only(const char* path);

// Make a directory / remove an empty directory: 0, or -1.
int make_dir(const char* path);
int remove_dir(const char* path);

// ------------------------------------------------- kept bags and work places

// What stands at a work directory's path.  A symbolic link, a file or a
// device is not_dir: it is never followed or written through.
enum class place { missing, empty_dir, full_dir, not_dir };
place dir_state(const char* path);

// A bag under conversion is kept, hidden, in its own directory until the new
// one is verified.  Hidden means: no directory search yields it, and no DOS
// program looking at the directory sees it.  A bag beside another file whose
// name differs from its own in case only is not kept: no new bag could be
// made under its name, and putting it back would take the other for it.
int keep_bag(const char* path);     // hide the bag under its keep name: 0 / -1
int drop_kept(const char* path);    // delete the kept original: 0 / -1
int restore_bag(const char* path);  // put the kept original back under its
                                    // own name, replacing whatever stands
                                    // there: 0 / -1
// Put back every kept original in a directory, and clear the scratch
// directories kvzip left there.  Calls found(name) with the bag's path for
// each one restored, failed(name) for each that could not be.
void restore_kept(const char* dir, void (*found)(const char* path),
                  void (*failed)(const char* path));

// A work directory in use is claimed with a hidden marker beside it, so that
// a later run knows its contents are copies it may throw away.
int claim_work_dir(const char* path);    // 0 / -1
int release_work_dir(const char* path);  // drop the marker: 0 / -1
// After an interrupted run: a claimed work directory is removed with
// everything in it (hidden files and subdirectories too, never through a
// link), then the marker dropped; an unclaimed empty one is removed.  0 when nothing was there, 1 when it was cleared,
// -1 when a claimed one could not be cleared.
int recover_work_dir(const char* path);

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
// the null device at once.
int log_reopen(const char* path);
// Formatted output on standard output.  In text mode every "\n" reaches the
// file as "\r\n".  Nothing reaches standard output before log_reopen.
void lprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void vlprintf(const char* fmt, va_list ap);
void log_flush();

// ------------------------------------------------------------------ programs

// Run a program and wait for it.  argv[0] is the name again; argv ends with
// nullptr.  The status: exit code in the low byte, termination type in the
// high byte (1 ended by Ctrl-C, 2 by any other signal); -1 when the program
// was not found, the command tail exceeds 126 characters, or it did not
// start.  Buffered log text is written out first.
int spawn(const char* name, const char* const argv[]);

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
