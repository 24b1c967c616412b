// Helpers for tests that run the built programs on a temporary DOS drive.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvtest {

inline std::string bin(const std::string& name) {
    return std::string(KVOX_BIN_DIR) + "/" + name;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

inline bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

inline void make_dirs(const std::string& path) {
    std::string cur;
    std::stringstream parts(path);
    std::string part;
    if (!path.empty() && path[0] == '/') cur = "/";
    while (std::getline(parts, part, '/')) {
        if (part.empty()) continue;
        cur += part + "/";
        ::mkdir(cur.c_str(), 0777);
    }
}

// The names in a host directory, sorted, hidden ones included.
std::vector<std::string> list_dir(const std::string& dir);

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
    ::chmod(path, 0700);
    return ::remove(path);
}

struct temp_dir {
    std::string path;
    temp_dir() {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvox-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp");
        path = buf.data();
    }
    ~temp_dir() { ::nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
};

struct run_result {
    int status = -1;    // exit code, or 128 + signal
    std::string err;    // standard error: the console's plain form
    std::string out;    // standard output, when asked for
};

// Runs a program with exactly the given environment, in dir, with no
// terminal: standard input from /dev/null, standard error (and output,
// when keep_out) into files.  A program still running after `limit`
// seconds is killed.
run_result run(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env,
               const std::string& dir, bool keep_out = false, int limit = 120);

// Environment variables a test run passes through (the sanitizers').
std::map<std::string, std::string> base_env();

// Makes a bag with Info-ZIP zip from files written first into a scratch
// directory: options such as "-0" (stored, version 10) or "-9" (deflated,
// version 20).
void make_bag(const std::string& bag, const std::map<std::string, std::string>& files,
              const std::vector<std::string>& options = {"-9"});

// The version byte of a bag's first local header.
inline int version_byte(const std::string& bag) {
    std::string b = read_file(bag);
    return b.size() > 4 ? static_cast<unsigned char>(b[4]) : -1;
}

// A bag's bytes with the version-needed byte of every local and central
// header set to ver: for a bag of stored entries, what it then needs as a
// whole.  The bag has no archive comment.
inline std::string with_versions(std::string b, int ver) {
    auto le = [&b](std::size_t at, int n) {
        std::size_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b.at(at + i));
        return v;
    };
    const std::size_t end = b.size() - 22;
    if (b.size() < 22 || b.compare(end, 4, "PK\5\6") != 0)
        throw std::invalid_argument("no end record where a bag without comment has it");
    std::size_t c = le(end + 16, 4);
    for (std::size_t i = le(end + 10, 2); i > 0; --i) {
        if (b.compare(c, 4, "PK\1\2") != 0) throw std::invalid_argument("no central header");
        b.at(c + 6) = static_cast<char>(ver);
        b.at(le(c + 42, 4) + 4) = static_cast<char>(ver);
        c += 46 + le(c + 28, 2) + le(c + 30, 2) + le(c + 32, 2);
    }
    return b;
}

// Sets the version byte of every header of a bag.
inline void set_version_byte(const std::string& bag, int ver) {
    write_file(bag, with_versions(read_file(bag), ver));
}

// Every file of a bag, name to bytes, read with Info-ZIP unzip.
std::map<std::string, std::string> bag_files(const std::string& bag);

using files = std::map<std::string, std::string>;

// Every file of a bag, through every level: an inner bag (any entry that is
// itself a ZIP archive) is replaced by its own files, under "NAME/".
files deep_files(const std::string& bag);

// The bytes of a bag made with Info-ZIP zip from the given files.
std::string bag_bytes(const files& content, const std::vector<std::string>& options);

// The date line of a run, replaced so transcripts compare byte for byte.
inline std::string without_dates(const std::string& text) {
    static const std::regex date(
        "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} [0-9]{2} "
        "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");
    return std::regex_replace(text, date, "<DATE>");
}

// A temporary drive C: with GTPATH=C:\GT, C:\GT\KELTA, C:\MAILOUT, and
// KELTA.INI naming our packer and unpacker.
struct mail_drive {
    temp_dir tmp;
    std::string c;  // the host directory of C:
    std::string mailout;
    std::map<std::string, std::string> env;

    mail_drive();
    void ini(const std::string& text) { write_file(c + "/GT/KELTA/KELTA.INI", text); }
    std::string log() const { return read_file(c + "/GT/KELTAVOX.LOG"); }
    run_result run(const std::vector<std::string>& args = {}) const;
    // A directory of fake tools put first on PATH.
    std::string tools_dir();
    // A shell script of ours in the tools directory.
    void tool(const std::string& name, const std::string& body);
};

}  // namespace kvtest
