// Drives and path mapping: which host directory stands for each DOS drive,
// and how a DOS path finds its host file without regard to case.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <compare>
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

struct drive_table {
    std::array<std::string, 26> root;  // "" when the drive is not mapped
    char current = 'C';
    parts cwd;  // the current drive's current directory, as host names
};

std::optional<drive_table> table_read;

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

const drive_table& table() {
    if (!table_read) table_read = read_table();
    return *table_read;
}

// A DOS path taken apart: the drive's root and the components below it,
// "." and ".." already applied, so that nothing climbs above the root.
struct resolved {
    std::string root;
    parts names;
};

bool resolve(const char* dos_path, resolved& r) {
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
    return true;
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

bool map_exact(const char* dos_path, std::string& host_path) {
    resolved r;
    if (!resolve(dos_path, r)) return false;
    host_path = exact_names(r, r.names.size());
    return true;
}

bool map_parent(const char* dos_path, std::string& host_dir, std::string& last) {
    resolved r;
    if (!resolve(dos_path, r) || r.names.empty()) return false;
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
