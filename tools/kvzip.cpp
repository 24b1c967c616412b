// kvzip: the packer, in place of the DOS PKZIP.
//
//   kvzip /m BAG PATTERN      ("/M" too; BAG and PATTERN are DOS paths)
//
// Creates the ZIP bag BAG from the files that PATTERN matches in a DOS
// directory search (attribute 0: no hidden files, no names that are not DOS
// 8.3 names), stored uncompressed so that every entry needs unzip 1.0, each
// under the name the search found it by.  zip makes the bag in a scratch
// directory of ours beside BAG and tests it (zip -T); it is then moved onto
// BAG, listed once more (exactly the packed files, all stored), and only
// then are the packed files removed.  BAG must not exist yet: a bag is
// never added to.  A failure leaves no bag of this run behind and the files
// where they were; only when some of them were already removed does the bag
// stay, as their only copy.
//
// Standard output (the caller's log), every line ending in "\r\n":
//
//   KVZIP: Creating C:\MAILOUT\B0001.ZIP      BAG as given
//    Adding: B0001.PKT                        each file, in search order
//    Adding: README.TXT
//    Testing: OK                              zip's test and our check
//   KVZIP: 2 files packed                     ("1 file")
//
// A failure ends the output with "KVZIP: ERROR: <reason>", after whatever
// zip itself had to say.  Nothing is written on standard error.
//
// Exit status: 0 bag made, tested and files removed; 1 refused or failed;
// 2 wrong arguments; 3 zip or unzip could not be run.
//
// Info-ZIP's zip and unzip are /usr/bin/zip and /usr/bin/unzip, or the host
// paths in KVOX_ZIP and KVOX_UNZIP.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dosfs.h"
#include "host.h"
#include "ziptool.h"

using namespace kvtool;

namespace {

struct packed_file {
    std::string name;  // as the search found it
    std::string host;  // its host path
};

struct job {
    std::string bag_dos, pattern_dos;  // as given: every message uses these
    std::string bag_dir, bag_name;     // host directory, name as given
    std::string bag;                   // host path of the new bag
    std::string zip, unzip;            // host paths of Info-ZIP's programs
    std::vector<packed_file> files;
};

bool fail(const std::string& text) {
    log_error(text);
    return false;
}

int failed(const std::string& text) {
    log_error(text);
    return exit_failed;
}

// The DOS directory a path names its file in: "C:\WORK\" of "C:\WORK\*.*".
std::string dos_dir_of(const std::string& path) {
    return path.substr(0, path.find_last_of("\\/:") + 1);
}

bool exists(const std::string& host_path) {
    struct stat st;
    return lstat(host_path.c_str(), &st) == 0;
}

bool place_bag(job& j) {
    std::string dir, existing;
    if (!host::dos::map_parent(j.bag_dos.c_str(), dir, j.bag_name))
        return fail(j.bag_dos + ": directory not found");
    if (!host::dos::valid_name(j.bag_name.c_str()))
        return fail(j.bag_dos + ": not a DOS file name");
    if (host::dos::lookup_nocase(dir, j.bag_name, existing))
        return fail(j.bag_dos + ": already exists, not added to");
    j.bag_dir = absolute(dir);
    j.bag = j.bag_dir + "/" + j.bag_name;
    return true;
}

// The files a DOS program would find.  Two names equal ignoring case would
// make a bag no DOS unpacker can extract.
bool collect(job& j) {
    std::string dir, last;
    if (!host::dos::map_parent(j.pattern_dos.c_str(), dir, last))
        return fail(j.pattern_dos + ": directory not found");
    dir = absolute(dir);
    host::ffblk blk;
    std::map<std::string, std::string> seen;  // upper-case name -> name
    for (int r = host::findfirst(j.pattern_dos.c_str(), &blk, 0); r == 0;
         r = host::findnext(&blk)) {
        auto [it, fresh] = seen.emplace(upper(blk.ff_name), blk.ff_name);
        if (!fresh)
            return fail(j.pattern_dos + ": files " + it->second + " and " + blk.ff_name +
                        " have the same name");
        j.files.push_back({blk.ff_name, dir + "/" + blk.ff_name});
    }
    if (j.files.empty()) return fail(j.pattern_dos + ": no files match");
    return true;
}

// zip runs its test through the shell, so the unzip it names there is
// quoted for the shell; "{}" in it would be taken for the archive's name.
bool test_command(const job& j, std::string& cmd) {
    if (j.unzip.find("{}") != std::string::npos)
        return fail("cannot test with an unzip whose path holds \"{}\": " + j.unzip);
    cmd = "'";
    for (char c : j.unzip) cmd += c == '\'' ? std::string("'\\''") : std::string(1, c);
    cmd += "' -tqq";
    return true;
}

// zip writes its temporary archive into a hidden directory of ours beside
// the bag, and runs there, so that the test command it hands to the shell
// holds only "./ziXXXXXX", whatever the bag's path, and whatever a failed
// zip leaves behind is ours to remove.
bool make_temp_dir(const job& j, std::string& temp) {
    std::string pattern = j.bag_dir + "/" + host::dos::scratch_prefix + "XXXXXX";
    if (!mkdtemp(pattern.data()))
        return fail(j.bag_dos + ": cannot make a temporary directory beside it: " +
                    std::strerror(errno));
    temp = pattern;
    return true;
}

void remove_temp_dir(const std::string& temp) {
    if (DIR* d = opendir(temp.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                unlink((temp + "/" + e->d_name).c_str());
        closedir(d);
    }
    if (rmdir(temp.c_str()) != 0)
        log_warning("cannot remove the temporary directory " + temp + ": " +
                    std::strerror(errno));
}

// zip adds ".zip" to an archive name without an extension, and a DOS bag
// name often has none: so zip makes the bag in our scratch directory under
// a name of ours, and it is moved onto its own name, never replacing
// anything, once zip has made and tested it.  The packed files stay until
// the bag in its place has been checked (remove_packed).
constexpr const char* scratch_bag = "NEW.ZIP";

bool move_into_place(const job& j, const std::string& temp) {
    const std::string made = temp + "/" + scratch_bag;
    struct stat st;
    if (lstat(made.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, j.bag.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    log_error(j.bag_dos + ": cannot put the new bag in place: " + std::strerror(errno));
    return false;
}

int run_zip(const job& j) {
    std::string test, temp;
    if (!test_command(j, test) || !make_temp_dir(j, temp)) return exit_failed;
    std::vector<std::string> args = {j.zip, "-0", "-X", "-j", "-nw", "-q",
                                     "-T", "-TT", test, "-b", ".", scratch_bag};
    for (const packed_file& f : j.files) args.push_back(f.host);
    run_options opt;
    opt.cwd = temp;
    run_result r = run_program(args, opt);
    const bool placed = r.ok() && move_into_place(j, temp);
    remove_temp_dir(temp);
    if (placed) return exit_ok;
    if (r.ok()) return failed(j.bag_dos + ": zip made no bag");
    log_error(j.bag_dos + ": " + describe(r, "zip"));
    return r.how == run_result::ending::not_started ? exit_no_program : exit_failed;
}

// zip leaves a bag made through -b readable by its owner only; give it the
// permissions a new file gets.
void set_mode(const job& j) {
    mode_t mask = umask(0);
    umask(mask);
    if (chmod(j.bag.c_str(), 0666 & ~mask) != 0)
        log_warning(j.bag_dos + ": cannot set its permissions: " + std::strerror(errno));
}

// The bag as unzip lists it: exactly the packed files, all stored plainly.
int check_new_bag(const job& j) {
    struct stat st;
    if (lstat(j.bag.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return failed(j.bag_dos + ": zip made no bag");
    set_mode(j);
    std::vector<entry> entries;
    std::string why;
    int rc = list_bag(j.unzip, j.bag_dir, j.bag_name, entries, why);
    if (rc != exit_ok) {
        log_error(j.bag_dos + ": " + why);
        return rc;
    }
    why = unplain_entries(entries);
    if (!why.empty()) return failed(j.bag_dos + ": " + why);
    std::vector<std::string> stored, wanted;
    for (const entry& e : entries) {
        if (e.method != "stor") return failed(j.bag_dos + ": entry " + e.name + " is not stored");
        stored.push_back(e.name);
    }
    for (const packed_file& f : j.files) wanted.push_back(f.name);
    std::sort(stored.begin(), stored.end());
    std::sort(wanted.begin(), wanted.end());
    if (stored != wanted) return failed(j.bag_dos + ": does not hold exactly the files packed");
    return exit_ok;
}

// Only a bag checked in its place lets the files go.
bool remove_packed(const job& j) {
    for (const packed_file& f : j.files)
        if (unlink(f.host.c_str()) != 0 && errno != ENOENT)
            return fail(dos_join(dos_dir_of(j.pattern_dos), f.name) +
                        ": packed but not removed: " + std::strerror(errno));
    return true;
}

// After a failure: the bag goes unless it is the only copy of a file zip
// has already removed.
void discard_bag(const job& j) {
    if (!exists(j.bag)) return;
    for (const packed_file& f : j.files)
        if (!exists(f.host)) {
            log_error(j.bag_dos + ": kept, it holds files already removed");
            return;
        }
    if (unlink(j.bag.c_str()) != 0)
        log_error(j.bag_dos + ": cannot remove the failed bag: " + std::strerror(errno));
}

int pack(job& j) {
    log_line("KVZIP: Creating " + j.bag_dos);
    if (!place_bag(j) || !collect(j)) return exit_failed;
    for (const packed_file& f : j.files) log_line(" Adding: " + f.name);
    int rc = run_zip(j);
    if (rc == exit_ok) rc = check_new_bag(j);
    if (rc == exit_ok) log_line(" Testing: OK");
    if (rc == exit_ok && !remove_packed(j)) rc = exit_failed;
    if (rc != exit_ok) {
        discard_bag(j);
        return rc;
    }
    log_line("KVZIP: " + files(j.files.size()) + " packed");
    return exit_ok;
}

}  // namespace

int main(int argc, char** argv) {
    start_tool("KVZIP", "kvzip");
    if (argc != 4 || !is_option(argv[1], 'm')) {
        log_error("usage: kvzip /m BAG PATTERN");
        return exit_usage;
    }
    job j;
    j.bag_dos = argv[2];
    j.pattern_dos = argv[3];
    j.zip = info_zip("KVOX_ZIP", "/usr/bin/zip");
    j.unzip = info_zip("KVOX_UNZIP", "/usr/bin/unzip");
    return pack(j);
}
