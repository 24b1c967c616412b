// kvunzip: the unpacker, in place of the DOS PKUNZIP.
//
//   kvunzip /o BAG DIR        ("/O" too; BAG and DIR are DOS paths)
//
// Extracts every file of the ZIP bag BAG into the existing directory DIR,
// replacing any file there of the same name ignoring case.  Only plain
// files with DOS 8.3 names are extracted: a bag holding a directory, a path,
// a long name, a symbolic link, an encrypted entry or two names equal
// ignoring case is refused before anything is written, and so is one that
// unzip cannot list or test, or one whose declared size does not fit on
// DIR's file system.  Each file is extracted by its own unzip run, whose
// file-size limit is that file's declared size, so that an archive lying
// about its sizes cannot fill the disk.  After a failure DIR may hold part
// of the bag: emptying it is the caller's business.
//
// Standard output (the caller's log), every line ending in "\r\n":
//
//   KVUNZIP: Extracting from C:\MAILOUT\B0001.ZIP      BAG as given
//    Extracting: B0001.PKT                             each file, in the
//    Extracting: README.TXT                            bag's order
//   KVUNZIP: 2 files extracted                         ("1 file")
//
// A failure ends the output with "KVUNZIP: ERROR: <reason>" (also written
// to standard error), after whatever unzip itself had to say.
//
// Exit status: 0 every file extracted and checked; 1 bag refused or
// extraction failed; 2 wrong arguments; 3 unzip could not be run.
//
// Info-ZIP's unzip is /usr/bin/unzip, or the host path in KVOX_UNZIP.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dosfs.h"
#include "ziptool.h"

using namespace kvtool;

namespace {

// Room kept free on DIR's file system beyond the bag's declared size.
constexpr std::uint64_t space_margin = 1 << 20;
// What an extracted file may grow past its declared size before its unzip
// run is stopped; any growth at all fails the check afterwards.
constexpr std::uint64_t size_slack = 4096;

struct job {
    std::string bag_dos, dir_dos;  // as given: every message uses these
    std::string bag_dir, bag_name; // host directory and name of the bag
    std::string dir;               // host path of DIR
    std::string unzip;             // host path of Info-ZIP's unzip
    std::vector<entry> entries;
};

bool fail(const std::string& text) {
    log_error(text);
    return false;
}

bool find_bag(job& j) {
    std::string host;
    struct stat st;
    if (!host::dos::map_path(j.bag_dos.c_str(), host, false))
        return fail(j.bag_dos + ": not found");
    if (stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(j.bag_dos + ": not a file");
    split_path(absolute(host), j.bag_dir, j.bag_name);
    return true;
}

bool find_dir(job& j) {
    std::string host;
    struct stat st;
    if (!host::dos::map_path(j.dir_dos.c_str(), host, false))
        return fail(j.dir_dos + ": directory not found");
    if (lstat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(j.dir_dos + ": not a directory");
    j.dir = absolute(host);
    return true;
}

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t times(std::uint64_t n, std::uint64_t m) {
    return m != 0 && n > UINT64_MAX / m ? UINT64_MAX : n * m;
}

std::uint64_t round_up(std::uint64_t n, std::uint64_t block) {
    return times(n / block + (n % block != 0), block);
}

// Every file takes whole blocks, and each may grow by the slack before its
// run is stopped: all of that must fit, and an inode for every file.
bool room_for(const job& j) {
    struct statvfs vfs;
    if (statvfs(j.dir.c_str(), &vfs) != 0)
        return fail(j.dir_dos + ": cannot read its free space: " + std::strerror(errno));
    const std::uint64_t block = vfs.f_frsize ? vfs.f_frsize : 512;
    std::uint64_t need = space_margin;
    for (const entry& e : j.entries)
        need = add(need, add(round_up(e.size, block), size_slack));
    const std::uint64_t avail = times(vfs.f_bavail, block);
    if (need > avail)
        return fail(j.bag_dos + ": needs " + std::to_string(need) + " bytes, " +
                    j.dir_dos + " has " + std::to_string(avail) + " free");
    if (vfs.f_files != 0 && vfs.f_favail < j.entries.size())
        return fail(j.bag_dos + ": " + j.dir_dos + " has room for only " +
                    std::to_string(vfs.f_favail) + " more files");
    return true;
}

// An unzip run on the bag, its output passed into the log.
int run_unzip(const job& j, std::vector<std::string> args, long long limit,
              const std::string& what) {
    args.insert(args.begin(), j.unzip);
    run_options opt;
    opt.cwd = j.bag_dir;
    opt.file_size_limit = limit;
    run_result r = run_program(args, opt);
    if (r.ok()) return exit_ok;
    log_error(what + ": " + describe(r, "unzip"));
    return r.how == run_result::ending::not_started ? exit_no_program : exit_failed;
}

// Reading every entry once catches damaged data before anything is written.
int test_bag(const job& j) {
    return run_unzip(j, {"-tqq", "./" + j.bag_name}, -1, j.bag_dos + ": test failed");
}

// unzip takes the names after the archive as patterns, and "-x" there as an
// option: a backslash makes each character stand for itself.
std::string literal_pattern(const std::string& name) {
    std::string p;
    for (char c : name) {
        if (!(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9'))
            p += '\\';
        p += c;
    }
    return p;
}

// Make way for an entry: the files there of its name ignoring case go,
// so that DIR ends up with the bag's spelling only.  A read-only file (no
// owner write permission, as DOS sees it) is not replaced.
bool make_way(const job& j, const std::string& name) {
    std::string existing;
    while (host::dos::lookup_nocase(j.dir, name, existing)) {
        const std::string dos = dos_join(j.dir_dos, name);
        struct stat st;
        if (lstat(existing.c_str(), &st) != 0)
            return fail(dos + ": " + std::strerror(errno));
        if (S_ISDIR(st.st_mode))
            return fail(dos + ": a directory of that name is in the way");
        if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
            return fail(dos + ": read-only file, not replaced");
        if (unlink(existing.c_str()) != 0)
            return fail(dos + ": cannot replace it: " + std::strerror(errno));
    }
    return true;
}

int extract(const job& j, const entry& e) {
    log_line(" Extracting: " + e.name);
    if (!make_way(j, e.name)) return exit_failed;
    const long long limit = static_cast<long long>(
        std::min<std::uint64_t>(add(e.size, size_slack), INT64_MAX));
    return run_unzip(j, {"-o", "-qq", "-d", j.dir, "./" + j.bag_name,
                         literal_pattern(e.name)},
                     limit, dos_join(j.dir_dos, e.name));
}

// unzip's status alone is not enough: every file must be there, exactly
// as large as the bag says.
bool verify(const job& j) {
    for (const entry& e : j.entries) {
        const std::string dos = dos_join(j.dir_dos, e.name);
        struct stat st;
        if (lstat((j.dir + "/" + e.name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return fail(dos + ": was not extracted");
        if (static_cast<std::uint64_t>(st.st_size) != e.size)
            return fail(dos + ": " + std::to_string(st.st_size) +
                        " bytes extracted, the bag declares " + std::to_string(e.size));
    }
    return true;
}

// Everything that can refuse the bag, before anything is written.
int check_bag(job& j) {
    if (!find_bag(j) || !find_dir(j)) return exit_failed;
    std::string why;
    int st = list_bag(j.unzip, j.bag_dir, j.bag_name, j.entries, why);
    if (st != exit_ok) {
        log_error(j.bag_dos + ": " + why);
        return st;
    }
    why = unplain_entries(j.entries);
    if (!why.empty()) {
        log_error(j.bag_dos + ": " + why);
        return exit_failed;
    }
    if (!room_for(j)) return exit_failed;
    return test_bag(j);
}

int unpack(job& j) {
    log_line("KVUNZIP: Extracting from " + j.bag_dos);
    int st = check_bag(j);
    for (std::size_t i = 0; st == exit_ok && i < j.entries.size(); ++i)
        st = extract(j, j.entries[i]);
    if (st != exit_ok) return st;
    if (!verify(j)) return exit_failed;
    log_line("KVUNZIP: " + files(j.entries.size()) + " extracted");
    return exit_ok;
}

}  // namespace

int main(int argc, char** argv) {
    start_tool("KVUNZIP", "kvunzip");
    if (argc != 4 || !is_option(argv[1], 'o')) {
        log_error("usage: kvunzip /o BAG DIR");
        return exit_usage;
    }
    job j;
    j.bag_dos = argv[2];
    j.dir_dos = argv[3];
    j.unzip = info_zip("KVOX_UNZIP", "/usr/bin/unzip");
    return unpack(j);
}
