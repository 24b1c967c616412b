// The tests' support layer, each helper once: temporary directories, file
// I/O, program runs through the host's runner (tmux sessions too), bags
// made by Info-ZIP or byte by byte (fields through le.h), a small reader
// of their headers, and runs of the built programs on a temporary DOS
// drive.  tests/bag_model.h stays apart, the model the bag check is held
// against.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "le.h"

namespace kvtest {

inline std::string bin(const std::string& name) { return std::string(KVOX_BIN_DIR) + "/" + name; }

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

// Adds bytes at the end of the file at path, as another program would.
inline void append_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
    if (!out) throw std::runtime_error("cannot append to " + path);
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

// A shell script of ours at path, runnable: "#!/bin/sh", then body.
inline void write_script(const std::string& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

// The names in a host directory, sorted, hidden ones included.  A
// directory that cannot be read throws: a listing is also the check that
// the directory is there.
std::vector<std::string> list_dir(const std::string& dir);

// Everything under `root` a run could change: each path with its type and
// mode, a file's bytes or a link's target.  Devices and FIFOs are never
// opened.  Paths in `skip` (relative to root) are left out.
std::map<std::string, std::string> snapshot(const std::string& root,
                                            const std::set<std::string>& skip = {});

// Made writable first, so that a read-only one goes too; a symbolic link
// is removed as it is, never its target's mode changed (a link to one of
// the built programs would make it its owner's alone).
inline int remove_entry(const char* path, const struct stat*, int type, struct FTW*) {
    if (type != FTW_SL && type != FTW_SLN) ::chmod(path, 0700);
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
    int status = -1;  // exit code, or 128 + signal
    int signal = 0;   // the signal that ended it, 0: it exited
    std::string err;  // standard error: the console's plain form
    std::string out;  // standard output, when asked for
};

// How a program is run: by default standard input from /dev/null and
// standard output to nowhere, a program of ours under KVOX_TEST_WRAPPER.
struct run_options {
    std::string dir;                 // the working directory
    bool keep_out = false;           // standard output into run_result::out
    int out_fd = -1;                 // or onto this descriptor, -1: not
    long long file_size_limit = -1;  // RLIMIT_FSIZE, -1: none
    int limit = 120;                 // seconds before it is killed, 0: never
    bool stdin_null = true;          // else the test's own standard input
    bool wrap = true;                // KVOX_TEST_WRAPPER before keltavox, kvzip, kvunzip
    int err_fd = -1;                 // standard error onto this descriptor, -1: into err
    bool no_core = false;            // no core file when it crashes
    // Signals it starts with at their default action, as a program started
    // in the foreground has them (the tests may run where SIGINT comes
    // ignored), and signals it starts with ignored, as a program started in
    // the background by a shell has them.
    std::vector<int> default_signals{SIGINT};
    std::vector<int> ignored_signals;
    // Called once it has started, with its process id, before the wait (a
    // test that signals it meanwhile).
    std::function<void(pid_t)> started;
    // Called before each look at the child and once after it has ended (a
    // test reading the terminals it writes on, so that it never blocks on
    // them); input on a descriptor of wake_on ends a pause between looks.
    std::function<void()> meanwhile;
    std::vector<int> wake_on;
    // A child that stops (Ctrl-Z) is continued, this called first; unset:
    // stops are not looked for.  Its process group is its own, with this
    // process outside it: never orphaned, so that a stop signal stops it
    // wherever the tests run.
    std::function<void()> on_stop;
};

// Runs a program through the host's runner (an argument vector, never a
// shell) with exactly the given environment and no terminal, standard
// error into a file; waits for it.  A program that cannot be started
// throws.
run_result run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const run_options& how);

// The same in dir, standard output kept when keep_out, killed after
// `limit` seconds.
inline run_result run(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env, const std::string& dir,
                      bool keep_out = false, int limit = 120) {
    run_options how;
    how.dir = dir;
    how.keep_out = keep_out;
    how.limit = limit;
    return run(argv, env, how);
}

// Runs a program that makes or reads a bag for a test (Info-ZIP's zip and
// unzip, another packer) and must succeed: its standard output.  Any other
// status throws, with what it said.
std::string run_info_zip(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, const run_options& how);
inline std::string run_info_zip(const std::vector<std::string>& argv,
                                const std::map<std::string, std::string>& env,
                                const std::string& dir) {
    run_options how;
    how.dir = dir;
    return run_info_zip(argv, env, how);
}

// Environment variables a test run passes through (the sanitizers').
std::map<std::string, std::string> base_env();

// The test's own environment, whole.
std::map<std::string, std::string> inherited_env();

// The program `name` as found on PATH, "" when it is not there.
std::string on_path(const std::string& name);

// A private tmux server, its socket in a test's temporary directory, with
// one session "kv"; run through the runner, never a shell.  The server
// is killed at the latest when the object goes.
class tmux_server {
public:
    explicit tmux_server(const std::string& socket) : socket_(socket) {}
    ~tmux_server() { kill(); }
    tmux_server(const tmux_server&) = delete;
    tmux_server& operator=(const tmux_server&) = delete;

    // The server, without a status line, and its session on a pane of
    // width x height running `command` (an argument vector).
    void start(const std::vector<std::string>& command, int width, int height);
    // What tmux writes to standard output for these arguments.
    std::string operator()(const std::vector<std::string>& args) const;
    void kill();

private:
    std::string socket_;
    bool started_ = false;
};

// Makes a bag at `bag` with a packer (Info-ZIP's zip, 7-Zip, bsdtar) run
// in a scratch directory once `make` has put files there: the packer's
// arguments up to the bag, the bag, then `names` (relative to that
// directory), run with env; it must succeed.
void make_bag_with(const std::string& bag, const std::vector<std::string>& packer,
                   const std::function<void(const std::string& dir)>& make,
                   const std::vector<std::string>& names,
                   const std::map<std::string, std::string>& env);

// Files in the order a packer is to take them: name, bytes.
using file_list = std::vector<std::pair<std::string, std::string>>;

// Makes a bag with Info-ZIP zip from files written first into a scratch
// directory, packed in their order, with zip's options exactly as given
// ("-q", "-X", "-9", ...), zip run with env.
void make_bag(const std::string& bag, const file_list& files,
              const std::vector<std::string>& options,
              const std::map<std::string, std::string>& env);

// The same, quiet and without zip's extra fields (-q -X), with options
// such as "-0" (stored, version 10) or "-9" (deflated, version 20), in
// base_env().
void make_bag(const std::string& bag, const std::map<std::string, std::string>& files,
              const std::vector<std::string>& options = {"-9"});

// The version byte of the first local header of a bag's bytes, or of the
// bag at a path.
inline int version_byte_of(const std::string& bytes) {
    return bytes.size() > 4 ? static_cast<unsigned char>(bytes[4]) : -1;
}
inline int version_byte(const std::string& bag) { return version_byte_of(read_file(bag)); }

// Sets the version needed by a bag's first entry, in its local header and
// in its central-directory entry alike, as a packer that wrote that version
// has it: a reader may take a local header that needs more than the central
// directory says for a damaged bag.  The first central entry is the first
// local header's (the packers of the tests write them in the same order).
inline void patch_first_version(std::string& b, int ver) {
    if (b.size() < 5) return;
    b[4] = static_cast<char>(ver);
    const std::size_t end = b.rfind("PK\5\6");
    if (end == std::string::npos || end + 22 > b.size()) return;
    std::uint64_t central = get_le(b, end + 16, 4);
    if (central == 0xFFFFFFFF && end >= 20 && b.compare(end - 20, 4, "PK\6\7") == 0) {
        const std::uint64_t z64 = get_le(b, end - 12, 8);
        if (z64 + 56 <= b.size()) central = get_le(b, z64 + 48, 8);
    }
    if (central + 46 <= b.size() && b.compare(central, 4, "PK\1\2") == 0)
        b[central + 6] = static_cast<char>(ver);
}

// A bag's bytes with the version-needed byte of every local and central
// header set to ver: for a bag of stored entries, what it then needs as a
// whole.  The bag has no archive comment.
inline std::string with_versions(std::string b, int ver) {
    const std::size_t end = b.size() - 22;
    if (b.size() < 22 || b.compare(end, 4, "PK\5\6") != 0)
        throw std::invalid_argument("no end record where a bag without comment has it");
    std::size_t c = get_le(b, end + 16, 4);
    for (std::size_t i = get_le(b, end + 10, 2); i > 0; --i) {
        if (b.compare(c, 4, "PK\1\2") != 0) throw std::invalid_argument("no central header");
        b.at(c + 6) = static_cast<char>(ver);
        b.at(get_le(b, c + 42, 4) + 4) = static_cast<char>(ver);
        c += 46 + get_le(b, c + 28, 2) + get_le(b, c + 30, 2) + get_le(b, c + 32, 2);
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

// The same files under the names a bag made by kvzip gives them: upper
// case, as the DOS packer stored them (every level of a deep_files path).
inline files upper_names(const files& f) {
    files out;
    for (const auto& [shown, bytes] : f) {
        std::string name = shown;
        for (char& c : name)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        out[name] = bytes;
    }
    return out;
}

// Every file of a bag, through every level: an inner bag (any entry that is
// itself a ZIP archive) is replaced by its own files, under "NAME/".
files deep_files(const std::string& bag);

// The bytes of a bag made with Info-ZIP zip from the given files.
std::string bag_bytes(const files& content, const std::vector<std::string>& options);

// One entry of a bag as its central directory and local header say, read
// by a small reader of our own (no library shows all of these fields).
struct zip_header {
    std::string name;
    unsigned made_by = 0, needed = 0, flags = 0, method = 0;
    unsigned time = 0, date = 0;
    std::uint32_t crc = 0, packed = 0, size = 0, attributes = 0, offset = 0;
    unsigned local_needed = 0, local_flags = 0, local_method = 0;
};

// Every entry of the bag `bytes`, in central-directory order; "" when the
// bag's structure holds together (end record, central directory and local
// headers in bounds and agreeing), otherwise what is wrong.
std::string read_headers(const std::string& bytes, std::vector<zip_header>& entries);

// "" when a version 1.x unpacker reads the bag `bytes`: version 1.0 needed
// in every local header and central-directory entry, methods 0 to 6, no
// data descriptor (general-purpose bit 3), no zip64; otherwise the first
// thing it could not read.
std::string one_x_problems(const std::string& bytes);

// How each entry of the bag `bytes` was packed, as kvzip's log line says:
// name -> "(stored)", "(imploded 38%)", "(shrunk 20%)".
std::map<std::string, std::string> packing_notes(const std::string& bytes);

// ------------------------------------------- bags made byte by byte

// One entry of a bag as a DOS packer writes it by default: version 1.0 to
// extract, sizes in the local header, no extra fields.
struct raw_entry {
    std::string name;
    std::uint16_t method = 0;
    std::string packed;          // the entry's data as stored in the bag
    std::string data;            // what it unpacks to: its CRC and size
    std::uint16_t flags = 0;     // general-purpose flags
    std::uint8_t host = 0;       // made-by host: 0 DOS, 3 Unix, ...
    std::uint32_t attr = 0x20;   // external attributes: DOS archive bit
    std::int64_t declared = -1;  // uncompressed size in the headers, -1: data's
    // As packers from elsewhere write them:
    std::string extra;        // the central header's extra field
    std::string local_extra;  // the local header's
    std::string comment;      // the entry's comment
    int local_method = -1;    // the local header's method, -1: the same
    int local_flags = -1;     // the local header's general-purpose flags, -1: the same
    // Sizes and CRC in a data descriptor after the data (flag bit 3), the
    // local header holding only the uncompressed size, as Info-ZIP's zip
    // writes to a pipe (or none, when not local_size).
    bool descriptor = false;
    bool local_size = true;
    // The header fields as other packers (or a liar) write them:
    std::uint16_t needed = 10;          // version needed, central header
    int local_needed = -1;              // the local header's, -1: the same
    std::uint8_t made_by = 10;          // version made by (host aside)
    std::uint16_t time = 0x6000;        // 12:00:00
    std::uint16_t date = 0x1C21;        // 1994-01-01
    std::optional<std::uint32_t> crc;   // the CRC field, unset: data's
    std::int64_t declared_packed = -1;  // the compressed size, -1: packed's
    bool listed = true;                 // in the central directory
    // The central offset saturated, the real one in a zip64 field put
    // before `extra`.
    bool zip64_offset = false;
};

// What lies before the first local header (a spanning marker), and how the
// bag ends: what lies between the central directory and the end
// record, zip64 end records (a zip64 end record and its locator, the end
// record's fields saturated), the archive comment.
struct raw_layout {
    std::string prefix{};  // before the first local header, counted in the offsets
    std::string gap{};
    bool zip64 = false;
    std::string comment{};
};

// A bag of those entries, local headers then the central directory.
std::string raw_bag(const std::vector<raw_entry>& entries, const raw_layout& layout = {});

// The CRC-32 of data, as ZIP headers hold it.
std::uint32_t crc_of(const std::string& data);

// An extra field block: its id, its length, its data.
std::string extra_block(std::uint16_t id, const std::string& data);

// A zip64 extra field (id 1) of the given 8-byte values.
std::string zip64_field(std::initializer_list<std::uint64_t> values);

// The simplest streams of the 1.x methods, each byte a literal (the
// decoders stop at the declared size).  Implode (method 6) with the flags
// 0x02 (8 KB window) and 0x04 (three trees, literals coded) as given.
std::string implode_literals(const std::string& data, std::uint16_t flags);
// Shrink (method 1), 9-bit codes; at most 7,000 bytes, before the
// decoder's table fills.
std::string shrink_literals(const std::string& data);
// Raw deflate of Huffman-coded literals only: a stream that Deflate64
// (method 9) decodes alike.
std::string deflate_literals(const std::string& data);

// An entry stored (method 0), imploded, shrunk, or of the given method,
// as raw_entry has them.
raw_entry stored_entry(const std::string& name, const std::string& data);
raw_entry imploded_entry(const std::string& name, const std::string& data,
                         std::uint16_t flags = 0x06);
raw_entry shrunk_entry(const std::string& name, const std::string& data);

// n bytes no compressor can shrink, the same for the same seed on every run.
inline std::string noise(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return s;
}

// The date line of a run, replaced so transcripts compare byte for byte.
inline std::string without_dates(const std::string& text) {
    static const std::regex date(
        "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} [0-9]{2} "
        "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");
    return std::regex_replace(text, date, "<DATE>");
}

// A temporary user of our own (useradd, when the tests run as root),
// removed again however the test ends; `tag` tells several apart.
struct temp_user {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    bool made = false;
    explicit temp_user(const std::string& tag = "");
    ~temp_user();
    temp_user(const temp_user&) = delete;
    temp_user& operator=(const temp_user&) = delete;
};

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
    // `limit`: seconds before the run is killed (runs under a memory
    // checker take many times longer).
    run_result run(const std::vector<std::string>& args = {}, int limit = 120) const;
    // A directory of fake tools put first on PATH.
    std::string tools_dir();
    // A shell script of ours in the tools directory.
    void tool(const std::string& name, const std::string& body);
};

}  // namespace kvtest
