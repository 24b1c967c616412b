/*
 * Starts child programs, records directory trees, and makes and reads the ZIP bags that the tests
 * work on. The programs are started through run(), which sends their output to scratch files and
 * polls for their end; run_info_zip() turns a non-zero status into an exception, and the
 * make_bag() family and bag_files() build on it. raw_bag() instead writes a bag field by field, so
 * that its headers can disagree, with packed data from the literal-only encoders. read_headers()
 * is the strict way back, and one_x_problems() and packing_notes() judge what it returns.
 * temp_user and mail_drive set up a system account and a drive tree for whole-program runs.
 */
#include "testutil.h"

#include <pwd.h>

#include <dirent.h>
#include <poll.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "host/sys/runner.h"

extern char** environ;

namespace kvtest {

// Throws when the directory cannot be opened, so a missing directory is never taken for an empty
// one.
std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) throw std::runtime_error("cannot list " + dir + ": " + std::strerror(errno));
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    // readdir() promises no order; sorting lets callers compare lists directly.
    std::sort(names.begin(), names.end());
    return names;
}

// Each value is the decimal st_mode, a space, then a link's target or a regular file's bytes: a
// file of mode 0644 holding "x" gives "33188 x". Other kinds, directories among them, record the
// mode alone, so two snapshots differ when a type, a permission or content changes, but not on a
// new timestamp.
std::map<std::string, std::string> snapshot(const std::string& root,
                                            const std::set<std::string>& skip) {
    std::map<std::string, std::string> tree;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        const std::string rel = std::filesystem::relative(it->path(), root).string();
        // This leaves out the one entry only: the iterator still descends into a skipped
        // directory, whose children need their own names in `skip`.
        if (skip.count(rel)) continue;
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string what = std::to_string(st.st_mode) + " ";
        if (S_ISLNK(st.st_mode))
            what += std::filesystem::read_symlink(it->path()).string();
        else if (S_ISREG(st.st_mode))
            what += read_file(it->path());
        tree[rel] = what;
    }
    return tree;
}

// A small environment, so that a test does not depend on the caller's other variables. The
// sanitizer options, TMPDIR and HOME pass through only when set, and the directory of the built
// programs comes first in PATH, ahead of installed ones of the same name.
std::map<std::string, std::string> base_env() {
    std::map<std::string, std::string> env;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR", "HOME"})
        if (const char* v = std::getenv(name)) env[name] = v;
    env["PATH"] = std::string(KVOX_BIN_DIR) + ":/usr/bin:/bin";
    return env;
}

std::map<std::string, std::string> inherited_env() {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        // Only the first "=" separates, since a value may hold more of them: "A=b=c" gives A the
        // value "b=c".
        const std::size_t eq = v.find('=');
        if (eq != std::string::npos) env.emplace(v.substr(0, eq), v.substr(eq + 1));
    }
    return env;
}

std::string on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty element of PATH means the current directory, so "/a::/b" tries "/a", "." and
        // "/b". With nothing found, or PATH unset, the result is empty.
        const std::string p = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// The private socket keeps these commands away from a tmux server the user runs, and /dev/null as
// configuration keeps personal settings out. Only the output is returned; the exit status is
// dropped.
std::string tmux_server::operator()(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{on_path("tmux"), "-S", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, inherited_env(), "/", true).out;
}

// The ";" arguments are tmux's own command separators, so one call starts the server, turns the
// status line off and opens the detached session. The option comes before the session so that the
// command has all `height` rows from its start.
void tmux_server::start(const std::vector<std::string>& command, int width, int height) {
    std::vector<std::string> args{"start-server",
                                  ";",
                                  "set-option",
                                  "-g",
                                  "status",
                                  "off",
                                  ";",
                                  "new-session",
                                  "-d",
                                  "-x",
                                  std::to_string(width),
                                  "-y",
                                  std::to_string(height),
                                  "-s",
                                  "kv"};
    args.insert(args.end(), command.begin(), command.end());
    // Set before the call, so that kill() still reaches a server left behind if the call throws.
    started_ = true;
    (*this)(args);
}

void tmux_server::kill() {
    if (started_) (*this)({"kill-server"});
    started_ = false;
}

namespace {

// Signals ignored in this process for the moment of a start: the child
// keeps them so.
class ignored_for_start {
public:
    // An ignored signal stays ignored across fork and exec, whereas a handler would be reset to
    // the default. The setting holds for the whole process, so the object should live no longer
    // than the start itself.
    explicit ignored_for_start(const std::vector<int>& signals) {
        for (int sig : signals) {
            struct sigaction ignore {
            }, old{};
            ignore.sa_handler = SIG_IGN;
            // Only changes that succeeded are saved, so the destructor puts back just what was
            // altered.
            if (::sigaction(sig, &ignore, &old) == 0) saved_.emplace_back(sig, old);
        }
    }
    ~ignored_for_start() {
        for (const auto& [sig, old] : saved_) ::sigaction(sig, &old, nullptr);
    }
    ignored_for_start(const ignored_for_start&) = delete;
    ignored_for_start& operator=(const ignored_for_start&) = delete;

private:
    std::vector<std::pair<int, struct sigaction>> saved_;
};

// A pause between two looks at a child: until input on one of `fds`, or a
// moment.
void pause_on(const std::vector<int>& fds) {
    // With nothing to poll, a short sleep keeps the waiting loop in run() from spinning.
    if (fds.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return;
    }
    // Input ends the wait early, but it never exceeds 20 ms: a child's exit need not show on these
    // descriptors, and run() must get back to waitpid() and its deadline.
    std::vector<pollfd> polled;
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    ::poll(polled.data(), polled.size(), 20);
}

}  // namespace

// Output goes to files rather than pipes, so a child that writes much cannot block on a reader
// that is busy waiting for it. Failure to start throws; a non-zero exit or death by a signal is an
// ordinary result for the caller to judge.
run_result run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const run_options& how) {
    temp_dir scratch;
    std::string err_path = scratch.path + "/err";
    std::string out_path = scratch.path + "/out";

    // KVOX_TEST_WRAPPER ("valgrind -q ...") goes before each program of ours.
    std::vector<std::string> args;
    const char* wrapper = std::getenv("KVOX_TEST_WRAPPER");
    const bool wrapped =
        how.wrap && wrapper && *wrapper && !argv.empty() &&
        (argv[0] == bin("keltavox") || argv[0] == bin("kvzip") || argv[0] == bin("kvunzip"));
    if (wrapped) {
        // The wrapper is split at white space with no quoting, so none of its arguments can
        // contain a space.
        std::istringstream words(wrapper);
        for (std::string w; words >> w;) args.push_back(w);
    }
    args.insert(args.end(), argv.begin(), argv.end());

    // The options hold only a pointer to this vector, so it must outlive the call of
    // runner::start().
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    runner::options o;
    o.env = &env_text;
    // The wrapper's first word may be a bare name such as valgrind, which has to be looked up; an
    // unwrapped program is taken as given.
    o.search_path = wrapped;
    o.cwd = how.dir;
    o.stdin_null = how.stdin_null;
    // A descriptor from the caller wins over keep_out; the text then goes there and r.out stays
    // empty.
    if (how.out_fd >= 0)
        o.out_fd = how.out_fd;
    else
        o.out_file = how.keep_out ? out_path : "/dev/null";
    if (how.err_fd >= 0)
        o.err_fd = how.err_fd;
    else
        o.err_file = err_path;
    o.file_size_limit = how.file_size_limit;
    o.no_core = how.no_core;
    // Its own process group, so that a test can be killed with all it ran.
    o.own_group = true;
    // A signal in both lists stays ignored: setting it back to the default in the child would undo
    // what ignored_for_start arranges.
    for (int sig : how.default_signals)
        if (std::find(how.ignored_signals.begin(), how.ignored_signals.end(), sig) ==
            how.ignored_signals.end())
            o.default_signals.push_back(sig);

    runner::child child;
    int failed = 0;
    {
        // The inner block ends the ignoring as soon as the child is started, before the error
        // check and the wait, so this process has its own signal settings back for both.
        ignored_for_start ignored(how.ignored_signals);
        failed = runner::start(args, o, child);
    }
    if (failed != 0)
        throw std::runtime_error("cannot run " + argv[0] + ": " + std::strerror(failed));
    const pid_t pid = child.pid;
    // Called before the first waitpid(), so the pid still belongs to this child even if it has
    // already ended.
    if (how.started) how.started(pid);
    run_result r;

    int wstatus = 0;
    // Stops are asked for only when there is a handler, which is why on_stop can be called below
    // without a test. Without one, a stopped child looks like a running one until the limit.
    const int stops = how.on_stop ? WUNTRACED : 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(how.limit);
    for (;;) {
        if (how.meanwhile) how.meanwhile();
        pid_t w = ::waitpid(pid, &wstatus, WNOHANG | stops);
        // With WNOHANG, 0 means no news and leaves wstatus unset by this call, so the pid is
        // compared before the status is read.
        if (w == pid && WIFSTOPPED(wstatus)) {
            how.on_stop();
            ::kill(pid, SIGCONT);
            // Goes round at once, without the pause or the deadline check, to see what the resumed
            // child does.
            continue;
        }
        if (w == pid) break;
        // A limit of 0 or less means no deadline. The negative pid kills the whole process group,
        // so helpers started by the child go too; the blocking waitpid() then reaps the child and
        // fills in the status used below.
        if (how.limit > 0 && std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            break;
        }
        pause_on(how.wake_on);
    }
    // One more call, because the child may have produced something between the last call in the
    // loop and its end.
    if (how.meanwhile) how.meanwhile();
    // The shell's convention: a child killed by SIGKILL (9) gives status 137. The separate signal
    // field tells that from a plain exit with 137.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    if (how.err_fd < 0) r.err = read_file(err_path);
    if (how.keep_out && how.out_fd < 0) r.out = read_file(out_path);
    return r;
}

// Output is kept whatever the caller chose, so that the exception can quote it. Every non-zero
// status throws, including the 1 with which unzip reports a mere warning.
std::string run_info_zip(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, const run_options& how) {
    run_options kept = how;
    kept.keep_out = true;
    const run_result r = run(argv, env, kept);
    if (r.status != 0)
        throw std::runtime_error(argv[0] + (argv.size() > 1 ? " " + argv[1] : std::string()) +
                                 ": status " + std::to_string(r.status) + ": " + r.out + r.err);
    return r.out;
}

void make_bag(const std::string& bag, const file_list& files,
              const std::vector<std::string>& options,
              const std::map<std::string, std::string>& env) {
    std::vector<std::string> zip{"/usr/bin/zip", "-j"};
    zip.insert(zip.end(), options.begin(), options.end());
    // Each file by a path, junked to its name: a name may begin with "-".
    std::vector<std::string> paths;
    for (const auto& [name, bytes] : files) paths.push_back("./" + name);
    make_bag_with(
        bag, zip,
        [&](const std::string& dir) {
            for (const auto& [name, bytes] : files) write_file(dir + "/" + name, bytes);
        },
        paths, env);
}

// Quiet, and with -X no extra file attributes in the bag. The map hands the files over in name
// order, whatever order the caller wrote them in; the file_list overload keeps the caller's order.
void make_bag(const std::string& bag, const std::map<std::string, std::string>& files,
              const std::vector<std::string>& options) {
    std::vector<std::string> quiet{"-q", "-X"};
    quiet.insert(quiet.end(), options.begin(), options.end());
    make_bag(bag, file_list(files.begin(), files.end()), quiet, base_env());
}

// The command line is the packer with its options, then the bag, then the names. It runs in the
// scratch directory where `make` put the files, so names are relative to it and `bag` should be an
// absolute path; a relative one would land in the scratch directory.
void make_bag_with(const std::string& bag, const std::vector<std::string>& packer,
                   const std::function<void(const std::string& dir)>& make,
                   const std::vector<std::string>& names,
                   const std::map<std::string, std::string>& env) {
    temp_dir scratch;
    make(scratch.path);
    std::vector<std::string> argv = packer;
    argv.push_back(bag);
    argv.insert(argv.end(), names.begin(), names.end());
    run_info_zip(argv, env, scratch.path);
}

std::map<std::string, std::string> bag_files(const std::string& bag) {
    std::map<std::string, std::string> files;
    temp_dir scratch;
    // -o overwrites without asking, so a bag with the same name twice cannot stall on a prompt;
    // the entry extracted last remains.
    run_info_zip({"/usr/bin/unzip", "-qq", "-o", bag, "-d", scratch.path}, base_env(),
                 scratch.path);
    for (const std::string& n : list_dir(scratch.path))
        files[n] = read_file(scratch.path + "/" + n);
    return files;
}

// A nested bag is replaced by its contents under "outer/inner": A.ZIP holding B.PKT gives
// "A.ZIP/B.PKT" and no "A.ZIP", to any depth.
files deep_files(const std::string& bag) {
    files out;
    for (const auto& [name, bytes] : bag_files(bag)) {
        // Nesting is told by a local header's signature at the very start, not by the name. A bag
        // without entries begins with its end record instead and stays a plain file.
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

// Bits least-significant first into bytes, as the 1.x methods pack them.
class bit_writer {
public:
    // New bits go above the fill_ bits still waiting, at most 7 between calls, so codes up to 32
    // bits fit the accumulator. v must have no bits beyond n, or they would mix into the next
    // code. For example, put(1, 1) then put(0x41, 8) makes 0x83 of the first eight bits and keeps
    // one 0 bit.
    void put(std::uint32_t v, int n) {
        acc_ |= static_cast<std::uint64_t>(v) << fill_;
        fill_ += n;
        while (fill_ >= 8) {
            out_ += static_cast<char>(acc_ & 0xFF);
            acc_ >>= 8;
            fill_ -= 8;
        }
    }
    // The last partial byte is filled up with zero bits.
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

// put() sends the lowest bit first, so a code that must go highest bit first is mirrored
// beforehand. For "A" (65) implode_literals() passes 255 - 65 = 0xBE, 10111110, and gets 01111101,
// 0x7D.
unsigned reversed8(unsigned v) {
    unsigned r = 0;
    for (int i = 0; i < 8; ++i) r |= ((v >> i) & 1) << (7 - i);
    return r;
}

}  // namespace

std::uint32_t crc_of(const std::string& data) {
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// The length field has two bytes, so data must stay within 65,535 bytes for it to be true. Eight
// bytes under ID 1 give a block of 12 bytes that begins 01 00 08 00.
std::string extra_block(std::uint16_t id, const std::string& data) {
    std::string b;
    put_le(b, id, 2);
    put_le(b, data.size(), 2);
    return b + data;
}

// The values are written in the order given, and that order carries their meaning: a ZIP reader
// expects size, packed size, then offset.
std::string zip64_field(std::initializer_list<std::uint64_t> values) {
    std::string v;
    for (std::uint64_t x : values) put_le(v, x, 8);
    return extra_block(1, v);
}

// Local headers and data grow in `out` while the matching central records gather in `central`, to
// be joined after the last entry. Nothing is checked for consistency; overrides in an entry are
// written as they stand.
std::string raw_bag(const std::vector<raw_entry>& entries, const raw_layout& layout) {
    std::string out = layout.prefix, central;
    std::uint64_t listed = 0;
    for (const raw_entry& e : entries) {
        const std::uint32_t crc = e.crc ? *e.crc : crc_of(e.data);
        // Only a negative value means "use the real length", so a declared 0 is written as 0.
        const std::uint64_t size =
            e.declared < 0 ? e.data.size() : static_cast<std::uint64_t>(e.declared);
        const std::uint64_t packed =
            e.declared_packed < 0 ? e.packed.size() : static_cast<std::uint64_t>(e.declared_packed);
        // Taken before the local header is appended and counted from the start of the file, so it
        // includes the prefix.
        const std::size_t offset = out.size();
        const std::uint16_t flags = e.flags | (e.descriptor ? 0x08 : 0);
        std::string extra = e.extra;
        // The true offset goes into a zip64 field ahead of the entry's own extra data, and the
        // central record's 32-bit offset becomes all ones to point there. The local header keeps
        // local_extra unchanged.
        if (e.zip64_offset) {
            std::string real;
            put_le(real, offset, 8);
            extra = extra_block(1, real) + e.extra;
        }
        // The 26 bytes that both headers share, from the version needed to the extra field's
        // length. With what surrounds them they make the fixed 30 bytes of a local header and 46
        // of a central record, so the order of these lines is the format.
        auto common = [&](std::string& h, bool local) {
            put_le(h, local && e.local_needed >= 0 ? e.local_needed : e.needed, 2);
            put_le(h, local && e.local_flags >= 0 ? e.local_flags : flags, 2);
            put_le(h, local && e.local_method >= 0 ? e.local_method : e.method, 2);
            put_le(h, e.time, 2);
            put_le(h, e.date, 2);
            // With a descriptor the local CRC and sizes are 0, as the real ones follow the data;
            // local_size keeps the unpacked size in the header all the same.
            const bool later = local && e.descriptor;
            put_le(h, later ? 0 : crc, 4);
            put_le(h, later ? 0 : packed, 4);
            put_le(h, later && !e.local_size ? 0 : size, 4);
            put_le(h, e.name.size(), 2);
            put_le(h, (local ? e.local_extra : extra).size(), 2);
        };
        out += "PK\3\4";
        common(out, true);
        out += e.name + e.local_extra + e.packed;
        if (e.descriptor) {
            out += "PK\7\x08";
            put_le(out, crc, 4);
            put_le(out, packed, 4);
            put_le(out, size, 4);
        }
        // An unlisted entry leaves its local header and data in the file but gets no central
        // record and is not counted.
        if (!e.listed) continue;
        ++listed;
        central += "PK\1\2";
        put_le(central, static_cast<std::uint64_t>(e.host) << 8 | e.made_by, 2);
        common(central, false);
        put_le(central, e.comment.size(), 2);
        put_le(central, 0, 2);  // disk 0
        put_le(central, 0, 2);  // internal attributes
        put_le(central, e.attr, 4);
        put_le(central, e.zip64_offset ? 0xFFFFFFFF : offset, 4);
        central += e.name + extra + e.comment;
    }
    // The directory's offset and size leave out the gap, which lies between the directory and the
    // end records.
    const std::uint64_t start = out.size();
    out += central + layout.gap;
    if (layout.zip64) {
        const std::uint64_t at = out.size();
        out += "PK\6\6";
        // The size leaves out the signature and this field itself: 56 - 12 = 44.
        put_le(out, 44, 8);  // the size of the rest
        put_le(out, 45, 2);  // made by 4.5
        put_le(out, 45, 2);  // needs 4.5
        put_le(out, 0, 8);   // disk numbers
        put_le(out, listed, 8);
        put_le(out, listed, 8);
        put_le(out, central.size(), 8);
        put_le(out, start, 8);
        out += "PK\6\7";
        put_le(out, 0, 4);  // the disk of the zip64 end record
        put_le(out, at, 8);
        put_le(out, 1, 4);  // one disk in all
    }
    std::string end = "PK\5\6";
    put_le(end, 0, 4);  // disk numbers
    // All ones send a reader to the zip64 record. Without zip64, put_le() keeps the low 16 bits of
    // the count, so 70,000 entries would be written as 4,464.
    put_le(end, layout.zip64 ? 0xFFFF : listed, 2);
    put_le(end, layout.zip64 ? 0xFFFF : listed, 2);
    put_le(end, layout.zip64 ? 0xFFFFFFFF : central.size(), 4);
    put_le(end, layout.zip64 ? 0xFFFFFFFF : start, 4);
    put_le(end, layout.comment.size(), 2);
    return out + end + layout.comment;
}

// The trees take 27 bytes with a literal tree and 10 without, then each byte of data costs 9 bits:
// 8 bytes without the tree become 10 + 9 = 19.
std::string implode_literals(const std::string& data, std::uint16_t flags) {
    const bool literal_tree = flags & 0x04;
    std::string trees;
    // Each tree as run-length-coded bit lengths: a count byte, then runs of
    // 16 symbols ((16 - 1) << 4 | (length - 1)).  The literal tree gives all
    // 256 bytes 8 bits; the length and distance trees all 64 symbols 6.
    if (literal_tree) trees += std::string(1, '\x0F') + std::string(16, '\xF7');
    // 0x03 announces four runs, and each 0xF5 is 16 symbols of 6 bits, which makes the 64.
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

std::string shrink_literals(const std::string& data) {
    // A Shrink decoder adds a table entry for nearly every code, and codes end at 8,191. The limit
    // stays below the 7,935 free ones from 257 up, so the table never fills.
    if (data.size() > 7000)
        throw std::invalid_argument("too long for a literal-only Shrink stream");
    bit_writer w;
    // The code width starts at 9 bits and grows only on an explicit control code, which is never
    // sent here.
    for (unsigned char c : data) w.put(c, 9);
    return w.done();
}

std::string deflate_literals(const std::string& data) {
    z_stream z{};
    // Negative window bits give a raw stream without zlib's header and checksum, as a ZIP entry
    // needs; Z_HUFFMAN_ONLY turns off matches, so only literals are coded.
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_HUFFMAN_ONLY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound() leaves room to finish in a single call, so any result but Z_STREAM_END is an
    // error.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
    return out;
}

raw_entry stored_entry(const std::string& name, const std::string& data) {
    raw_entry e;
    e.name = name;
    e.packed = e.data = data;
    return e;
}

raw_entry imploded_entry(const std::string& name, const std::string& data, std::uint16_t flags) {
    raw_entry e;
    e.name = name;
    e.method = 6;
    // The same flags go to the header and to the encoder: bit 2 tells a reader whether a literal
    // tree comes first, so the two must agree.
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

namespace {

// The extra field `extra` holds a zip64 record (header ID 1).
bool has_zip64(const std::string& extra) {
    // Each step passes the 4-byte block header and the length it states; fewer than 4 bytes left
    // over are ignored, and a length past the end finishes the walk.
    for (std::size_t p = 0; p + 4 <= extra.size(); p += 4 + get_le(extra, p + 2, 2))
        if (get_le(extra, p, 2) == 1) return true;
    return false;
}

}  // namespace

// Returns an empty string when the whole bag agrees with itself, otherwise the first problem
// found; `entries` then holds those that passed before it. Each range is checked before it is
// read.
std::string read_headers(const std::string& b, std::vector<zip_header>& entries) {
    entries.clear();
    if (b.size() < 22) return "too short for an end record";
    // The end record: the last signature whose comment reaches the end.
    std::size_t end = std::string::npos;
    // Searches backwards from the last place where 22 bytes fit, as far as the longest comment
    // allows; in a bag of 100 bytes the first look is at 78. Bytes after the comment, such as
    // padding, make a record no match.
    for (std::size_t p = b.size() - 22 + 1; p-- > 0 && b.size() - p <= 22 + 65535;)
        if (b.compare(p, 4, "PK\5\6") == 0 && p + 22 + get_le(b, p + 20, 2) == b.size()) {
            end = p;
            break;
        }
    if (end == std::string::npos) return "no end record";
    if (end >= 20 && b.compare(end - 20, 4, "PK\6\7") == 0) return "zip64 end locator";
    const std::uint32_t count = get_le(b, end + 10, 2), cd_size = get_le(b, end + 12, 4),
                        cd_at = get_le(b, end + 16, 4);
    if (get_le(b, end + 8, 2) != count || get_le(b, end + 4, 2) != 0 || get_le(b, end + 6, 2) != 0)
        return "end record of a split bag";
    if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_at == 0xFFFFFFFF)
        return "end record marks zip64";
    // Added in 64 bits so that the sum cannot wrap. Equality refuses any gap between the directory
    // and the end record, and also ensures that cd_at is not past `end`.
    if (std::uint64_t{cd_at} + cd_size != end) return "central directory not before the end record";
    std::size_t p = cd_at;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::string at = "entry " + std::to_string(i + 1) + ": ";
        if (p + 46 > end || b.compare(p, 4, "PK\1\2") != 0) return at + "no central header";
        zip_header h;
        h.made_by = get_le(b, p + 4, 2);
        h.needed = get_le(b, p + 6, 2);
        h.flags = get_le(b, p + 8, 2);
        h.method = get_le(b, p + 10, 2);
        h.time = get_le(b, p + 12, 2);
        h.date = get_le(b, p + 14, 2);
        h.crc = get_le(b, p + 16, 4);
        h.packed = get_le(b, p + 20, 4);
        h.size = get_le(b, p + 24, 4);
        const std::size_t n = get_le(b, p + 28, 2), x = get_le(b, p + 30, 2),
                          c = get_le(b, p + 32, 2);
        h.attributes = get_le(b, p + 38, 4);
        h.offset = get_le(b, p + 42, 4);
        if (p + 46 + n + x + c > end) return at + "central header past the directory";
        h.name = b.substr(p + 46, n);
        if (has_zip64(b.substr(p + 46 + n, x))) return at + "zip64 extra field";
        p += 46 + n + x + c;

        const std::size_t l = h.offset;
        if (l + 30 > cd_at || b.compare(l, 4, "PK\3\4") != 0) return at + "no local header";
        h.local_needed = get_le(b, l + 4, 2);
        h.local_flags = get_le(b, l + 6, 2);
        h.local_method = get_le(b, l + 8, 2);
        // The local header has its own lengths, since its extra field may differ from the central
        // one; the data begins after these.
        const std::size_t ln = get_le(b, l + 26, 2), lx = get_le(b, l + 28, 2);
        if (l + 30 + ln + lx > cd_at) return at + "local header past the data";
        if (b.substr(l + 30, ln) != h.name) return at + "local header names another file";
        if (has_zip64(b.substr(l + 30 + ln, lx))) return at + "zip64 extra field in local header";
        if (l + 30 + ln + lx + std::uint64_t{h.packed} > cd_at)
            return at + "data past the directory";
        // With bit 3 set the values stand in a descriptor after the data, so the local fields are
        // not compared.
        if (!(h.local_flags & 8) &&
            (get_le(b, l + 14, 4) != h.crc || get_le(b, l + 18, 4) != h.packed ||
             get_le(b, l + 22, 4) != h.size))
            return at + "local header's CRC or sizes differ";
        if (h.local_method != h.method || h.local_flags != h.flags)
            return at + "local header's method or flags differ";
        entries.push_back(h);
    }
    // Catches a count smaller than the number of records in the directory: bytes would remain
    // between p and `end`.
    if (p != end) return "central directory of another size";
    return "";
}

// Adds to the checks of read_headers() the limits of the 1.x format: version 1.0 needed in both
// headers, methods 0 to 6 only, no descriptor and no all-ones value that would stand for a zip64
// one. Deflate, method 8, is therefore refused.
std::string one_x_problems(const std::string& bytes) {
    std::vector<zip_header> entries;
    std::string why = read_headers(bytes, entries);
    if (!why.empty()) return why;
    for (const zip_header& h : entries) {
        const std::string at = h.name + ": ";
        if (h.needed != 10 || h.local_needed != 10)
            return at + "needs version " + std::to_string(h.needed) + " / " +
                   std::to_string(h.local_needed);
        if (h.method > 6) return at + "method " + std::to_string(h.method);
        if (h.flags & 8) return at + "data descriptor";
        if (h.packed == 0xFFFFFFFF || h.size == 0xFFFFFFFF || h.offset == 0xFFFFFFFF)
            return at + "zip64 sizes";
    }
    return "";
}

// Headers that do not pass read_headers() give an empty map, not an exception.
std::map<std::string, std::string> packing_notes(const std::string& bytes) {
    std::vector<zip_header> entries;
    std::map<std::string, std::string> notes;
    if (!read_headers(bytes, entries).empty()) return notes;
    for (const zip_header& h : entries) {
        // Rounded down: 3,000 bytes packed to 1,000 give 200,000 / 3,000 = 66. An empty entry or
        // one that did not shrink gives 0, which avoids a division by zero and a negative
        // difference; 64 bits keep the product from overflowing.
        const std::uint64_t saving =
            h.size > 0 && h.packed < h.size ? (std::uint64_t{h.size} - h.packed) * 100 / h.size : 0;
        const std::string how = h.method == 0   ? "stored"
                                : h.method == 1 ? "shrunk " + std::to_string(saving) + "%"
                                : h.method == 6 ? "imploded " + std::to_string(saving) + "%"
                                                : "method " + std::to_string(h.method);
        notes[h.name] = "(" + how + ")";
    }
    return notes;
}

// The process ID in the name keeps test processes running at the same time apart. Failure, for
// instance without the right to add users, does not throw: `made` stays false, so test it before
// using uid or gid.
temp_user::temp_user(const std::string& tag) : name("kvox" + tag + std::to_string(::getpid())) {
    run_result r = run({"/usr/sbin/useradd", "-M", "-N", "-r", "-s", "/usr/sbin/nologin", name},
                       base_env(), "/");
    const passwd* pw = r.status == 0 ? ::getpwnam(name.c_str()) : nullptr;
    if (!pw) return;
    made = true;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
}

temp_user::~temp_user() {
    if (made) run({"/usr/sbin/userdel", name}, base_env(), "/");
}

// mailout is built from c and c from tmp, so the class must declare them in that order. GTPATH is
// a DOS path: through KVOX_DRIVE_C it stands for the GT directory created here.
mail_drive::mail_drive() : c(tmp.path + "/C"), mailout(c + "/MAILOUT") {
    make_dirs(c + "/GT/KELTA");
    make_dirs(mailout);
    env = base_env();
    env["KVOX_DRIVE_C"] = c;
    env["GTPATH"] = "C:\\GT";
    ini("[KELTAVOX]\r\nZIP=KVZIP\r\nUNZIP=KVUNZIP\r\n");
}

run_result mail_drive::run(const std::vector<std::string>& args, int limit) const {
    std::vector<std::string> argv{bin("keltavox")};
    argv.insert(argv.end(), args.begin(), args.end());
    // Qualified, because the member run() hides the free function.
    return kvtest::run(argv, env, c, false, limit);
}

std::string mail_drive::tools_dir() {
    std::string dir = tmp.path + "/tools";
    // The directory's existence marks the first call, so PATH gets its prefix once. Being first,
    // the scripts placed there win over the built programs and the system's.
    if (!exists(dir)) {
        make_dirs(dir);
        env["PATH"] = dir + ":" + env["PATH"];
    }
    return dir;
}

void mail_drive::tool(const std::string& name, const std::string& body) {
    write_script(tools_dir() + "/" + name, body);
}

}  // namespace kvtest
