/*
 * Starts programs as child processes with a chosen environment and collects their status and
 * output, and makes or reads ZIP archives for tests to feed them. run() is the base: the archive
 * helpers built on the system zip and unzip go through it, and so does mail_drive::run(). Archives
 * can also be assembled in memory, where an encoder or *_entry() function prepares the packed
 * bytes and raw_bag() wraps them in headers. Scratch files live in temp_dir objects, so results
 * are read back before those go out of scope. A mail_drive keeps its environment between calls, so
 * changes to it count from the next run.
 */
#include "testutil.h"

#include <dirent.h>
#include <poll.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

extern char** environ;

namespace kvtest {

// A directory that cannot be opened gives the same empty list as an empty one. Sorting is needed
// because readdir promises no order.
std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, std::string> base_env() {
    std::map<std::string, std::string> env;
    // A variable that is unset stays absent instead of becoming an empty string.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                             "TMPDIR", "HOME"})
        if (const char* v = std::getenv(name)) env[name] = v;
    // PATH is built afresh, not inherited, so the built programs are found before system ones
    // whatever the caller's PATH holds.
    env["PATH"] = std::string(KVOX_BIN_DIR) + ":/usr/bin:/bin";
    return env;
}

run_result run(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env,
               const std::string& dir, bool keep_out, int limit) {
    // Holds the captured output, and must outlive the read_file calls at the end.
    temp_dir scratch;
    std::string err_path = scratch.path + "/err";
    std::string out_path = scratch.path + "/out";

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child performs these actions in the order added, so the output files are opened before
    // it changes to dir.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, keep_out ? out_path.c_str() : "/dev/null",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());

    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    // These pointers lead into the strings of env_text and argv_copy. Each string vector must be
    // complete before its pointers are taken, since growing it could move the characters.
    std::vector<char*> envp, args;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    // KVOX_TEST_WRAPPER ("valgrind -q ...") goes before each program of ours.
    std::vector<std::string> argv_copy;
    const char* wrapper = std::getenv("KVOX_TEST_WRAPPER");
    // Only these three programs, named by their full path, get the wrapper; zip, unzip and the
    // rest run directly. The wrapper text is split at white space, without shell quoting.
    const bool wrapped = wrapper && *wrapper && !argv.empty() &&
                         (argv[0] == bin("keltavox") || argv[0] == bin("kvzip") ||
                          argv[0] == bin("kvunzip"));
    if (wrapped) {
        std::istringstream words(wrapper);
        for (std::string w; words >> w;) argv_copy.push_back(w);
    }
    argv_copy.insert(argv_copy.end(), argv.begin(), argv.end());
    for (auto& s : argv_copy) args.push_back(s.data());
    args.push_back(nullptr);

    // Its own process group, so that a test can be killed with all it ran.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child's pid its group number too, which the kill(-pid) on timeout relies
    // on.
    posix_spawnattr_setpgroup(&attr, 0);
    // Ctrl-C as at a terminal, even when the tests run where it is ignored.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Without these flags the group and signal settings above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    // The wrapper may be a bare name, so it is searched for on PATH; an unwrapped program must be
    // given as a path.
    int rc = (wrapped ? posix_spawnp : posix_spawn)(&pid, args[0], &fa, &attr, args.data(),
                                                     envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    run_result r;
    if (rc != 0) throw std::runtime_error("cannot run " + argv[0]);

    int wstatus = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    // Polls instead of blocking, so that the deadline can be checked between naps. On timeout the
    // whole group is killed and the child is still waited for, leaving no zombie.
    for (;;) {
        pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
        if (w == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // An exit code is passed on as it is; death by SIGKILL, signal 9, gives 128 + 9 = 137.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.err = read_file(err_path);
    if (keep_out) r.out = read_file(out_path);
    return r;
}

// The bag path must be absolute: zip runs inside the scratch directory, and a relative archive
// would be deleted with it. Names in files must be plain, because no subdirectories are made for
// them and -j stores no paths.
void make_bag(const std::string& bag, const std::map<std::string, std::string>& files,
              const std::vector<std::string>& options) {
    temp_dir scratch;
    std::vector<std::string> argv{"/usr/bin/zip", "-q", "-j", "-X"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(bag);
    for (const auto& [name, bytes] : files) {
        write_file(scratch.path + "/" + name, bytes);
        argv.push_back(scratch.path + "/" + name);
    }
    run_result r = run(argv, base_env(), scratch.path);
    if (r.status != 0) throw std::runtime_error("zip failed: " + r.err);
}

std::map<std::string, std::string> bag_files(const std::string& bag) {
    std::map<std::string, std::string> files;
    temp_dir scratch;
    // The -o option stops unzip from asking about overwriting, which it could not do with
    // /dev/null as input. As above, bag must be absolute.
    run_result r = run({"/usr/bin/unzip", "-qq", "-o", bag, "-d", scratch.path},
                       base_env(), scratch.path);
    // Any nonzero status throws, including the 1 that unzip returns for mere warnings.
    if (r.status != 0) throw std::runtime_error("unzip failed on " + bag + ": " + r.err);
    for (const std::string& n : list_dir(scratch.path))
        files[n] = read_file(scratch.path + "/" + n);
    return files;
}

files deep_files(const std::string& bag) {
    files out;
    for (const auto& [name, bytes] : bag_files(bag)) {
        if (bytes.rfind("PK\3\4", 0) != 0) {
            out[name] = bytes;
            continue;
        }
        temp_dir t;
        write_file(t.path + "/" + name, bytes);
        for (const auto& [inner, b] : deep_files(t.path + "/" + name)) out[name + "/" + inner] = b;
    }
    return out;
}

std::string bag_bytes(const files& content, const std::vector<std::string>& options) {
    temp_dir t;
    make_bag(t.path + "/BAG.ZIP", content, options);
    return read_file(t.path + "/BAG.ZIP");
}

// ------------------------------------------- bags made byte by byte

namespace {

// Low byte first: 0x1C21 in 2 bytes is appended as 21 1C. Bits beyond the given width are dropped.
void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t crc_of(const std::string& data) {
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Bits least-significant first into bytes, as the 1.x methods pack them.
class bit_writer {
public:
    // v must have no bits set at or above n, since it is not masked and would spill into the next
    // value. At most 7 bits stay pending between calls, so the 64-bit accumulator has room for any
    // v.
    void put(std::uint32_t v, int n) {
        acc_ |= static_cast<std::uint64_t>(v) << fill_;
        fill_ += n;
        while (fill_ >= 8) {
            out_ += static_cast<char>(acc_ & 0xFF);
            acc_ >>= 8;
            fill_ -= 8;
        }
    }
    // Pads an unfinished last byte with zero bits; with nothing pending it adds no byte. The
    // buffer is moved out, so this is the last call on a writer.
    std::string done() {
        if (fill_ > 0) out_ += static_cast<char>(acc_ & 0xFF);
        acc_ = 0;
        fill_ = 0;
        return std::move(out_);
    }

private:
    std::string out_;
    std::uint64_t acc_ = 0;
    int fill_ = 0;
};

// Huffman codes go out most-significant bit first, while bit_writer sends the lowest first, so a
// code is mirrored beforehand: 0xBE becomes 0x7D.
unsigned reversed8(unsigned v) {
    unsigned r = 0;
    for (int i = 0; i < 8; ++i) r |= ((v >> i) & 1) << (7 - i);
    return r;
}

}  // namespace

// Writes the local headers with their data, then the central directory, then the end record. The
// central headers are gathered in a second string during the same pass, because they need each
// entry's offset.
std::string raw_bag(const std::vector<raw_entry>& entries) {
    std::string out, central;
    for (const raw_entry& e : entries) {
        const std::uint32_t crc = crc_of(e.data);
        // A declared value of zero or more replaces the true unpacked size in both headers, while
        // the CRC still comes from the real data.
        const std::uint64_t size = e.declared < 0 ? e.data.size() : static_cast<std::uint64_t>(e.declared);
        const std::size_t offset = out.size();
        // The 26 bytes that local and central headers share. One function writes both, so the two
        // copies cannot disagree.
        auto common = [&](std::string& h) {
            put_le(h, 10, 2);                 // version needed: 1.0
            put_le(h, e.flags, 2);
            put_le(h, e.method, 2);
            put_le(h, 0x6000, 2);             // 12:00:00
            put_le(h, 0x1C21, 2);             // 1994-01-01
            put_le(h, crc, 4);
            put_le(h, e.packed.size(), 4);
            put_le(h, size, 4);
            put_le(h, e.name.size(), 2);
            put_le(h, 0, 2);                  // no extra field
        };
        out += "PK\3\4";
        common(out);
        out += e.name + e.packed;
        central += "PK\1\2";
        put_le(central, static_cast<std::uint64_t>(e.host) << 8 | 10, 2);  // made by
        common(central);
        put_le(central, 0, 2);                // no comment
        put_le(central, 0, 2);                // disk 0
        put_le(central, 0, 2);                // internal attributes
        put_le(central, e.attr, 4);
        put_le(central, offset, 4);
        central += e.name;
    }
    // With its empty comment this record is exactly 22 bytes, which is where with_versions() looks
    // for it from the end.
    std::string end = "PK\5\6";
    put_le(end, 0, 4);                        // disk numbers
    put_le(end, entries.size(), 2);
    put_le(end, entries.size(), 2);
    put_le(end, central.size(), 4);
    // The central directory is not yet appended, so the size of out is its starting offset.
    put_le(end, out.size(), 4);
    put_le(end, 0, 2);                        // no comment
    return out + central + end;
}

std::string implode_literals(const std::string& data, std::uint16_t flags) {
    // Bit 2 of the flags tells the decoder whether a literal tree comes first, so the same flags
    // must go into the entry's header.
    const bool literal_tree = flags & 0x04;
    std::string trees;
    // Each tree as run-length-coded bit lengths: a count byte, then runs of
    // 16 symbols ((16 - 1) << 4 | (length - 1)).  The literal tree gives all
    // 256 bytes 8 bits; the length and distance trees all 64 symbols 6.
    if (literal_tree) trees += std::string(1, '\x0F') + std::string(16, '\xF7');
    // The count byte is also one less than the count: 3 means four runs, and 4 * 16 = 64 symbols.
    // Both trees are written although no match uses them, because a decoder reads them before the
    // data.
    const std::string six = std::string(1, '\x03') + std::string(4, '\xF5');
    trees += six + six;
    bit_writer w;
    for (unsigned char c : data) {
        w.put(1, 1);  // a literal
        // Equal lengths give byte c the code 255 - c, sent most-significant
        // bit first.
        w.put(literal_tree ? reversed8(255u - c) : c, 8);
    }
    return trees + w.done();
}

// Each byte is sent as the 9-bit code of the same value, so 8 bytes become 72 bits, or 9 bytes.
// The code width is never raised, and longer input is refused.
std::string shrink_literals(const std::string& data) {
    if (data.size() > 7000) throw std::invalid_argument("too long for a literal-only Shrink stream");
    bit_writer w;
    for (unsigned char c : data) w.put(c, 9);
    return w.done();
}

std::string deflate_literals(const std::string& data) {
    z_stream z{};
    // Negative window bits give a raw stream without the zlib header and trailer, as ZIP entries
    // need. Z_HUFFMAN_ONLY turns off string matching.
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_HUFFMAN_ONLY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // With deflateBound bytes of room, a single Z_FINISH call can complete the stream.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    // Checked after deflateEnd, so the zlib state is released on failure too.
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

raw_entry stored_entry(const std::string& name, const std::string& data) {
    raw_entry e;
    e.name = name;
    e.packed = e.data = data;
    return e;
}

// The flags go to both the encoder and the header, keeping the tree count and its flag bit in
// step.
raw_entry imploded_entry(const std::string& name, const std::string& data, std::uint16_t flags) {
    raw_entry e;
    e.name = name;
    e.method = 6;
    e.flags = flags;
    e.packed = implode_literals(data, flags);
    e.data = data;
    return e;
}

raw_entry shrunk_entry(const std::string& name, const std::string& data) {
    raw_entry e;
    e.name = name;
    e.method = 1;
    e.packed = shrink_literals(data);
    e.data = data;
    return e;
}

// c and mailout are built from tmp and c, so the members must stay declared in that order. The
// directories come before ini(), which cannot create them.
mail_drive::mail_drive() : c(tmp.path + "/C"), mailout(c + "/MAILOUT") {
    make_dirs(c + "/GT/KELTA");
    make_dirs(mailout);
    env = base_env();
    env["KVOX_DRIVE_C"] = c;
    env["GTPATH"] = "C:\\GT";
    ini("[KELTAVOX]\r\nZIP=KVZIP\r\nUNZIP=KVUNZIP\r\n");
}

// Standard output is not kept, so a test sees the status and standard error. The kvtest:: prefix
// is needed because this method hides the free function.
run_result mail_drive::run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{bin("keltavox")};
    argv.insert(argv.end(), args.begin(), args.end());
    return kvtest::run(argv, env, c);
}

// The directory's existence marks the first call, so PATH gets the prefix just once.
std::string mail_drive::tools_dir() {
    std::string dir = tmp.path + "/tools";
    if (!exists(dir)) {
        make_dirs(dir);
        env["PATH"] = dir + ":" + env["PATH"];
    }
    return dir;
}

// A script takes the place of a program of the same name when that is looked up on PATH. Calling
// again with the same name replaces the script.
void mail_drive::tool(const std::string& name, const std::string& body) {
    std::string path = tools_dir() + "/" + name;
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

}  // namespace kvtest
