// Drives and path mapping: which host directory stands for each DOS drive,
// and how a DOS path finds its host file without regard to case.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <compare>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "host/dos/dosfs.h"
#include "host/dos/fs_internal.h"

namespace host {
namespace {

using parts = std::vector<std::string>;

// A private place held by a descriptor (dosfs.h): every path below it is
// reached through the descriptor, whatever is renamed meanwhile.
struct held_place {
    char drive = 'C';
    parts names;       // its components below the drive's root, in upper case
    std::string root;  // "/proc/self/fd/N/.", or "" when it cannot be reached
    int fd = -1;
    unsigned long long dev = 0, ino = 0;
};

struct drive_table {
    std::array<std::string, 26> root;  // "" when the drive is not mapped
    char current = 'C';
    parts cwd;                     // the current drive's current directory, as host names
    std::vector<held_place> held;  // the places a parent process handed down
};

std::optional<drive_table> table_read;
// The places this process holds itself.
std::vector<held_place> own_held;

// A directory's real path, or "" when it is not a directory.
std::string real_dir(const char* path) {
    std::error_code ec;
    auto real = std::filesystem::canonical(path, ec);
    if (ec || !std::filesystem::is_directory(real, ec)) return {};
    return real.string();
}

bool holds(const std::string& root, const std::string& dir) {
    if (dir.compare(0, root.size(), root) != 0) return false;
    return dir.size() == root.size() || root.back() == '/' || dir[root.size()] == '/';
}

template <class Sep>
parts split(std::string_view text, Sep is_sep) {
    parts out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && !is_sep(text[i])) continue;
        if (i > start) out.emplace_back(text.substr(start, i - start));
        start = i + 1;
    }
    return out;
}

bool dos_sep(char c) { return c == '\\' || c == '/'; }

bool is_letter(char c) {
    const char up = fs::ascii_upper(c);
    return up >= 'A' && up <= 'Z';
}

drive_table read_table() {
    drive_table t;
    const std::string cwd = real_dir(".");
    for (int i = 0; i < 26; ++i) {
        const std::string var = std::string("KVOX_DRIVE_") + char('A' + i);
        const char* value = std::getenv(var.c_str());
        if (value && *value)
            t.root[i] = real_dir(value);
        else if (i == 'C' - 'A')
            t.root[i] = cwd;
    }
    // The deepest mapped root holding the working directory; on a tie the
    // earlier letter, so that the choice never depends on anything else.
    std::size_t best = 0;
    bool found = false;
    for (int i = 0; i < 26; ++i) {
        const std::string& root = t.root[i];
        if (root.empty() || cwd.empty() || !holds(root, cwd)) continue;
        if (found && root.size() <= best) continue;
        found = true;
        best = root.size();
        t.current = char('A' + i);
    }
    if (found) t.cwd = split(std::string_view(cwd).substr(best), [](char c) { return c == '/'; });
    return t;
}

// The root through which a descriptor reaches its directory, when it is
// still the directory named (device and inode): "" otherwise, so that a
// path below it is found nowhere rather than by its name.
std::string fd_root(int fd, unsigned long long dev, unsigned long long ino) {
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != dev ||
        st.st_ino != ino)
        return {};
    // Reached through /proc: where it is not mounted, the place is found
    // nowhere, never by its name.
    std::string root = "/proc/self/fd/" + std::to_string(fd) + "/.";
    struct stat via;
    if (stat(root.c_str(), &via) != 0 || via.st_dev != dev || via.st_ino != ino) return {};
    return root;
}

std::vector<held_place> read_held(const char* text);

const drive_table& table() {
    if (!table_read) {
        table_read = read_table();
        // The places are named by DOS paths, read once the drives are known.
        table_read->held = read_held(std::getenv(dos::places_var));
    }
    return *table_read;
}

// A DOS path taken apart: the drive's root and the components below it,
// "." and ".." already applied, so that nothing climbs above the root.
struct resolved {
    std::string root;
    parts names;
};

enum class bind { all, parent, none };

bool matches(const held_place& h, char letter, const parts& names, std::size_t limit) {
    if (h.drive != letter || h.names.size() > limit || h.names.size() > names.size()) return false;
    for (std::size_t i = 0; i < h.names.size(); ++i)
        if (!fs::same_nocase(h.names[i], names[i])) return false;
    return true;
}

// The deepest held place the first `limit` components reach: the path goes
// on from its descriptor.
void apply_held(const drive_table& t, char letter, resolved& r, std::size_t limit) {
    const held_place* best = nullptr;
    for (const std::vector<held_place>* list :
         {&t.held, static_cast<const std::vector<held_place>*>(&own_held)})
        for (const held_place& h : *list)
            if (matches(h, letter, r.names, limit) &&
                (!best || h.names.size() > best->names.size()))
                best = &h;
    if (!best) return;
    r.root = best->root;
    r.names.erase(r.names.begin(), r.names.begin() + static_cast<long>(best->names.size()));
}

bool resolve(const char* dos_path, resolved& r, bind how = bind::all);

bool resolve(const char* dos_path, resolved& r, bind how) {
    if (!dos_path) return false;
    const drive_table& t = table();
    std::string_view p = dos_path;
    char letter = t.current;
    if (p.size() >= 2 && p[1] == ':' && is_letter(p[0])) {
        letter = fs::ascii_upper(p[0]);
        p.remove_prefix(2);
    }
    r.root = t.root[letter - 'A'];
    if (r.root.empty()) return false;
    // Only the current drive has a current directory below its root.
    const bool rooted = !p.empty() && dos_sep(p[0]);
    r.names = !rooted && letter == t.current ? t.cwd : parts{};
    for (std::string& name : split(p, dos_sep)) {
        if (name == ".") continue;
        if (name == "..") {
            if (!r.names.empty()) r.names.pop_back();
            continue;
        }
        r.names.push_back(std::move(name));
    }
    if (how == bind::none) return true;
    const std::size_t limit =
        how == bind::all ? r.names.size() : (r.names.empty() ? 0 : r.names.size() - 1);
    apply_held(t, letter, r, limit);
    return !r.root.empty();  // a held place that cannot be reached is found nowhere
}

// The host path of the first `count` components spelled as written.
std::string exact_names(const resolved& r, std::size_t count) {
    std::string at = r.root;
    for (std::size_t i = 0; i < count; ++i) {
        if (at.empty() || at.back() != '/') at += '/';  // as fs::join
        at += r.names[i];
    }
    return at;
}

bool is_dir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The host path of the first `count` components: each must exist, except
// that with allow_new the last of them may be missing.
bool map_names(const resolved& r, std::size_t count, bool allow_new, std::string& host_path) {
    // When every component stands there as written, a lookup of each finds
    // that spelling first, so one lstat of the whole path settles it.
    if (count > 1) {
        std::string exact = exact_names(r, count);
        struct stat st;
        if (lstat(exact.c_str(), &st) == 0) {
            host_path = std::move(exact);
            return true;
        }
    }
    std::string at = r.root;
    for (std::size_t i = 0; i < count; ++i) {
        std::string next;
        if (dos::lookup_nocase(at, r.names[i], next)) {
            at = std::move(next);
        } else if (allow_new && i + 1 == count && is_dir(at)) {
            at = fs::join(at, r.names[i]);
        } else {
            return false;
        }
    }
    host_path = std::move(at);
    return true;
}

// Another spelling of a name is found by reading the directory (a step per
// entry, roughly one entry per 32 bytes of its size) or by trying each
// spelling (2 ** letters lstats, each costing some ten steps).  For a short
// name in a large directory, such as a new bag among fifty thousand, trying
// is far cheaper; for a small directory, reading it is.
bool trying_is_cheaper(const struct stat& dir, std::string_view name) {
    const auto letters = std::count_if(name.begin(), name.end(), is_letter);
    return letters < 32 &&
           (std::uint64_t{1} << letters) <= static_cast<std::uint64_t>(dir.st_size) / 1024;
}

// Both searches settle on the smallest spelling by bytes, so that the choice
// does not depend on which one ran, and pass over the spelling `skip` (none
// when empty).  Spellings are tried in that order: counting up, a set bit
// turns its letter (first letter highest) to lower case.
std::optional<std::string> try_spellings(const std::string& dir, const std::string& name,
                                         const std::string& skip = {}) {
    std::string path = fs::join(dir, name);
    const std::size_t base = path.size() - name.size();
    std::vector<std::size_t> letters;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (is_letter(name[i])) letters.push_back(base + i);
    const std::size_t k = letters.size();
    for (std::uint64_t mask = 0; mask < (std::uint64_t{1} << k); ++mask) {
        for (std::size_t j = 0; j < k; ++j) {
            char& c = path[letters[j]];
            c = (mask >> (k - 1 - j) & 1) ? fs::ascii_lower(c) : fs::ascii_upper(c);
        }
        struct stat st;
        if (path.compare(base, std::string::npos, skip) != 0 && lstat(path.c_str(), &st) == 0)
            return path;
    }
    return std::nullopt;
}

std::optional<std::string> read_spellings(const std::string& dir, const std::string& name,
                                          const std::string& skip = {}) {
    fs::dir_ptr d(opendir(dir.c_str()));
    if (!d) return std::nullopt;
    std::optional<std::string> best;
    while (const dirent* e = readdir(d.get())) {
        if (fs::same_nocase(e->d_name, name) && skip != e->d_name && (!best || *best > e->d_name))
            best = e->d_name;
    }
    if (best) return fs::join(dir, *best);
    return std::nullopt;
}

bool same_file(const struct stat& a, const char* path) {
    struct stat b;
    return stat(path, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A held place's key: its drive and its components in upper case.
bool key_of(const char* dos_path, held_place& h) {
    resolved r;
    if (!dos_path || !resolve(dos_path, r, bind::none)) return false;
    std::string_view p = dos_path;
    h.drive =
        p.size() >= 2 && p[1] == ':' && is_letter(p[0]) ? fs::ascii_upper(p[0]) : table().current;
    h.names.clear();
    for (const std::string& n : r.names) h.names.push_back(fs::ascii_upper(n));
    return true;
}

// "C:\KVOXWRK.$$$=5:2049:1234;..." as held_text writes it.  A place whose
// descriptor is not the directory named is kept, unreachable.
std::vector<held_place> read_held(const char* text) {
    std::vector<held_place> out;
    if (!text) return out;
    for (const std::string& item : split(text, [](char c) { return c == ';'; })) {
        const std::size_t eq = item.rfind('=');
        if (eq == std::string::npos) continue;
        held_place h;
        unsigned long long fd = 0;
        if (std::sscanf(item.c_str() + eq + 1, "%llu:%llu:%llu", &fd, &h.dev, &h.ino) != 3 ||
            !key_of(item.substr(0, eq).c_str(), h))
            continue;
        h.fd = fd > 1024 ? -1 : static_cast<int>(fd);
        h.root = fd_root(h.fd, h.dev, h.ino);
        out.push_back(std::move(h));
    }
    return out;
}

}  // namespace

namespace fs {

bool has_twin(const std::string& dir, const std::string& name) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return true;
    return (trying_is_cheaper(st, name) ? try_spellings(dir, name, name)
                                        : read_spellings(dir, name, name))
        .has_value();
}

bool nocase_less(std::string_view a, std::string_view b) {
    const auto order = std::lexicographical_compare_three_way(
        a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<unsigned char>(ascii_upper(x)) <=>
                   static_cast<unsigned char>(ascii_upper(y));
        });
    return order != 0 ? order < 0 : a < b;
}

std::string join(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

mode_t entry_type(DIR* dir, const dirent* e) {
    if (e->d_type != DT_UNKNOWN) return DTTOIF(e->d_type);
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return st.st_mode & S_IFMT;
}

dir_ptr open_dir_nofollow(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* d = fdopendir(fd);
    if (!d) ::close(fd);
    return dir_ptr(d);
}

bool dir_in_use(const struct stat& st) {
    const drive_table& t = table();
    for (const std::string& root : t.root)
        if (!root.empty() && same_file(st, root.c_str())) return true;
    std::string cwd = t.root[t.current - 'A'];
    for (const std::string& name : t.cwd) cwd = join(cwd, name);
    return !cwd.empty() && same_file(st, cwd.c_str());
}

}  // namespace fs

namespace dos {

std::string drive_root(char letter) {
    if (!is_letter(letter)) return {};
    return table().root[fs::ascii_upper(letter) - 'A'];
}

char current_drive() { return table().current; }

void reset_drives() { table_read.reset(); }

bool map_path(const char* dos_path, std::string& host_path, bool allow_new) {
    resolved r;
    return resolve(dos_path, r) && map_names(r, r.names.size(), allow_new, host_path);
}

bool map_by_name(const char* dos_path, std::string& host_path) {
    resolved r;
    return resolve(dos_path, r, bind::none) && map_names(r, r.names.size(), true, host_path);
}

bool hold(const char* dos_path, int fd) {
    held_place h;
    struct stat st;
    if (!key_of(dos_path, h) || fstat(fd, &st) != 0) return false;
    h.fd = fd;
    h.dev = st.st_dev;
    h.ino = st.st_ino;
    h.root = fd_root(fd, h.dev, h.ino);
    if (h.root.empty()) return false;
    const int before = let_go(dos_path);
    if (before >= 0 && before != fd) ::close(before);
    own_held.push_back(std::move(h));
    return true;
}

namespace {

std::vector<held_place>::iterator own_place(const char* dos_path) {
    held_place key;
    if (!key_of(dos_path, key)) return own_held.end();
    return std::find_if(own_held.begin(), own_held.end(), [&](const held_place& h) {
        return h.drive == key.drive && h.names == key.names;
    });
}

}  // namespace

int held_fd(const char* dos_path) {
    const auto it = own_place(dos_path);
    return it == own_held.end() ? -1 : it->fd;
}

int let_go(const char* dos_path) {
    const auto it = own_place(dos_path);
    if (it == own_held.end()) return -1;
    const int fd = it->fd;
    own_held.erase(it);
    return fd;
}

std::string held_text() {
    std::string out;
    for (const held_place& h : own_held) {
        if (!out.empty()) out += ';';
        out += h.drive;
        out += ":";
        for (const std::string& n : h.names) out += "\\" + n;
        out +=
            "=" + std::to_string(h.fd) + ":" + std::to_string(h.dev) + ":" + std::to_string(h.ino);
    }
    return out;
}

bool map_exact(const char* dos_path, std::string& host_path) {
    resolved r;
    if (!resolve(dos_path, r)) return false;
    host_path = exact_names(r, r.names.size());
    return true;
}

bool map_parent(const char* dos_path, std::string& host_dir, std::string& last) {
    resolved r;
    if (!resolve(dos_path, r, bind::parent) || r.names.empty()) return false;
    std::string dir;
    if (!map_names(r, r.names.size() - 1, false, dir)) return false;
    host_dir = std::move(dir);
    last = r.names.back();
    return true;
}

namespace {

// A name a lookup in one directory can take: one component.
bool one_component(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The exact spelling, where it stands: one lstat and no directory read.
// False with errno otherwise (ENOENT: not under that spelling).
bool exact_spelling(const std::string& dir, const std::string& name, std::string& host_path) {
    std::string exact = fs::join(dir, name);
    struct stat st;
    if (lstat(exact.c_str(), &st) != 0) return false;
    host_path = std::move(exact);
    return true;
}

}  // namespace

bool lookup_nocase(const std::string& host_dir, const std::string& name, std::string& host_path) {
    if (!one_component(name)) return false;
    if (exact_spelling(host_dir, name, host_path)) return true;
    struct stat st;
    if (errno != ENOENT || stat(host_dir.c_str(), &st) != 0) return false;
    auto found = trying_is_cheaper(st, name) ? try_spellings(host_dir, name)
                                             : read_spellings(host_dir, name);
    if (!found) return false;
    host_path = std::move(*found);
    return true;
}

bool dir_lookup::find(const std::string& name, std::string& host_path) {
    if (!one_component(name)) return false;
    if (exact_spelling(dir_, name, host_path)) return true;
    if (errno != ENOENT) return false;
    if (!read_) {
        read_ = true;
        if (fs::dir_ptr d{opendir(dir_.c_str())})
            while (const dirent* e = readdir(d.get())) names_.emplace_back(e->d_name);
    }
    // The smallest spelling by bytes, as lookup_nocase settles on.
    const std::string* best = nullptr;
    for (const std::string& n : names_)
        if (fs::same_nocase(n, name) && (!best || *best > n)) best = &n;
    if (!best) return false;
    host_path = fs::join(dir_, *best);
    return true;
}

}  // namespace dos
}  // namespace host
