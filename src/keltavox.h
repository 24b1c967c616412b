// The program's own logic (keltavox.cpp), one routine per step of the job.
// main.cpp runs it; the tests and fuzz targets call the routines directly,
// with the machine behind them given by the host layer (host/host.h).
#pragma once

#include <cstddef>

// The whole run: the console's title, the log, the B bags in MAILOUT, then
// the G bags.  The exit status.
int keltavox_main(int argc, char* argv[]);

// chk_file's results when the file is no bag it can judge; otherwise the
// version the bag needs, as ten times the version number (20 for 2.0).
constexpr int cannot_open = -1;
constexpr int cannot_read = -2;
constexpr int not_zip = -3;
constexpr int damaged = -4;

// A B bag is converted when it needs version 2.0 or later.
constexpr bool needs_conversion(int flag) { return flag > 0 && flag / 10 > 1; }
// A G bag is opened when it is a ZIP bag of any version but 0.
constexpr bool opens_as_g_bag(int flag) { return flag > 0; }

// Shows and logs the version a bag needs; one of the results above.
int chk_file(const char* file_path);
// Checks, and converts where needed, the B bags in a directory: "b0*.*" at
// the root of the mail (root 1), "b*.*" elsewhere; disp 1 shows the search.
// 0, or -1 when the directory could not be searched (reported).
int check_b(const char* path, int disp, int root);

// r_ini's results.  A value that does not fit the caller's buffer is
// refused: the conversion is skipped rather than run with a name cut short.
constexpr int value_found = 0;
constexpr int value_not_found = 1;
constexpr int value_too_long = 2;
// The size of the caller's buffer for a tool name, its terminator included.
constexpr std::size_t tool_name_size = 80;

// Looks up a key of the [KELTAVOX] section of KELTA.INI; on value_found the
// value is in found_section (tool_name_size characters).
int r_ini(const char* wanted_section, char* found_section);
// Drops one trailing line feed.
int str_nl(char* string);

// Converts a B bag: unpacked into \KVOXWRK.$$$ and packed again.
int repack(const char* file_path);
// Deletes the files of a directory.
int del_dir(const char* path);
// Converts a G bag: unpacked into \KVOXWRK.$2$, its G bags opened in turn,
// its B bags converted, and packed again.
int unpack_g(const char* file_path);
// The same for a G bag inside a G bag, in \KVOXWRK.$3$; a G bag inside that
// one is told as lying too deep to be opened.
int unpack_g2(const char* file_path);
