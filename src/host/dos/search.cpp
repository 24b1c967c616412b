// Directory search (findfirst / findnext) and DOS names: 8.3 validity and
// wildcard matching over the 11-byte name of a directory entry.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "host/dos/dosfs.h"
#include "host/dos/fs_internal.h"
#include "host/dos/seams.h"
#include "host/host.h"

namespace host {

namespace {

// A name as a search keeps it: a valid DOS name has at most 12 characters,
// so it is held, ended by a NUL, in as many bytes as ff_name has.
using kept_name = std::array<char, sizeof(ffblk::ff_name)>;

// What a listing says an entry is: a regular file, a directory, or neither
// (fa_special).
enum class kind : unsigned char { file, dir, special };

kind kind_of(mode_t type) {
    return type == S_IFREG ? kind::file : type == S_IFDIR ? kind::dir : kind::special;
}

// A name with its kind, as the listing gave its type.
struct kept_entry {
    kept_name name;
    kind what;
};

kept_entry keep(std::string_view name, kind what) {
    kept_entry k{};
    name.copy(k.name.data(), k.name.size() - 1);
    k.what = what;
    return k;
}

std::string_view name_of(const kept_entry& k) { return k.name.data(); }

// Eight bytes of a name from `p`, the letters a to z made upper case as
// ascii_upper makes them, in a word whose unsigned order is theirs.
std::uint64_t upper8(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    const std::uint64_t low7 = v & 0x7F7F7F7F7F7F7F7Full;
    const std::uint64_t from_a = low7 + 0x1F1F1F1F1F1F1F1Full;  // top bit: at least 'a'
    const std::uint64_t past_z = low7 + 0x0505050505050505ull;  // top bit: beyond 'z'
    const std::uint64_t letters = (from_a ^ past_z) & ~v & 0x8080808080808080ull;
    return __builtin_bswap64(v ^ (letters >> 2));  // 0x80 >> 2: the case bit
}

// The DOS order of fs::nocase_less, on the kept names themselves: a sort
// of 50,000 names compares them some 800,000 times, so eight bytes at a
// time.  The bytes after a name are NULs, so comparing all of them
// upper-cased is comparing the names, and the tie-break by exact bytes is
// a plain memcmp.
static_assert(sizeof(kept_name) > 8 && sizeof(kept_name) <= 16);
bool kept_less(const kept_entry& ea, const kept_entry& eb) {
    const char* a = ea.name.data();
    const char* b = eb.name.data();
    constexpr std::size_t tail = sizeof(kept_name) - 8;  // the last eight, overlapping
    for (const std::size_t at : {std::size_t{0}, tail}) {
        const std::uint64_t x = upper8(a + at), y = upper8(b + at);
        if (x != y) return x < y;
    }
    return std::memcmp(a, b, sizeof(kept_name)) < 0;
}

// The names of one search, packed.  The block grows by realloc, which moves
// a large block by remapping its pages instead of copying them, so that a
// directory of many names costs the room of its names once, not twice over
// while it grows.
class name_list {
public:
    name_list() = default;
    ~name_list() { std::free(names_); }
    name_list(const name_list&) = delete;
    name_list& operator=(const name_list&) = delete;

    void push(std::string_view name, kind what) {
        if (size_ == capacity_) {
            const std::size_t more = capacity_ ? capacity_ * 2 : 64;
            void* grown = std::realloc(names_, more * sizeof(kept_entry));
            if (!grown) throw std::bad_alloc();
            names_ = static_cast<kept_entry*>(grown);
            capacity_ = more;
        }
        names_[size_++] = keep(name, what);
    }
    // Keeps the entries `keep` holds to, in their order.
    template <class F>
    void keep_if(F keep) {
        const auto dropped = [&](const kept_entry& e) { return !keep(e); };
        size_ = static_cast<std::size_t>(std::remove_if(begin(), end(), dropped) - begin());
    }
    void swap(name_list& other) {
        std::swap(names_, other.names_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }
    // Empty again, its room given back.
    void reset() {
        std::free(names_);
        names_ = nullptr;
        size_ = capacity_ = 0;
    }
    kept_entry* begin() { return names_; }
    kept_entry* end() { return names_ + size_; }
    std::size_t size() const { return size_; }
    const kept_entry& operator[](std::size_t i) const { return names_[i]; }

private:
    static_assert(std::is_trivially_copyable_v<kept_entry>);
    kept_entry* names_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};

}  // namespace

// A search's snapshot of its directory: the matching names in DOS order,
// read once when the search starts.
struct search_state {
    fs::dir_ptr handle;  // open while the search is: names are looked up in it
    int attrib = 0;
    name_list names;
    std::size_t next = 0;
};

ffblk::ffblk() = default;
ffblk::~ffblk() = default;

namespace {

// A name as DOS holds it in a directory entry: 8 bytes of name and 3 of
// extension, padded with blanks, upper case.
using fcb_name = std::array<char, 11>;

bool dos_char(char c) {
    const char up = fs::ascii_upper(c);
    if ((up >= 'A' && up <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
}

// The name and extension of a name a directory entry could hold: 1 to 8
// characters, and when there is a point, 1 to 3 more.
bool stored_parts(std::string_view name, std::string_view& base, std::string_view& ext) {
    const auto dot = name.find('.');
    base = name.substr(0, dot);
    ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    return !base.empty() && base.size() <= 8 && ext.size() <= 3 &&
           (dot == std::string_view::npos || !ext.empty()) &&
           ext.find('.') == std::string_view::npos;
}

// A pattern field: "*" fills the rest with "?" and ends the field; what
// does not fit the width is cut.
void pattern_field(std::string_view src, char* out, std::size_t width) {
    for (std::size_t i = 0; i < width && i < src.size(); ++i) {
        if (src[i] == '*') {
            std::fill(out + i, out + width, '?');
            return;
        }
        out[i] = fs::ascii_upper(src[i]);
    }
}

fcb_name pattern_name(std::string_view pattern) {
    fcb_name f;
    f.fill(' ');
    const auto dot = pattern.find('.');
    pattern_field(pattern.substr(0, dot), f.data(), 8);
    if (dot != std::string_view::npos) pattern_field(pattern.substr(dot + 1), f.data() + 8, 3);
    return f;
}

// False for a name no DOS directory entry could hold (so that a long host
// name is never cut into a match).
bool entry_name(std::string_view name, fcb_name& f) {
    std::string_view base, ext;
    if (!stored_parts(name, base, ext)) return false;
    f.fill(' ');
    // Bounded by the fields as well, which stored_parts has already checked,
    // so that the compiler sees no write past them.
    for (std::size_t i = 0; i < base.size() && i < 8; ++i) f[i] = fs::ascii_upper(base[i]);
    for (std::size_t i = 0; i < ext.size() && i < 3; ++i) f[8 + i] = fs::ascii_upper(ext[i]);
    return true;
}

bool fits(const fcb_name& pattern, const char* name) {
    fcb_name n;
    if (!entry_name(name, n)) return false;
    for (std::size_t i = 0; i < n.size(); ++i)
        if (pattern[i] != '?' && pattern[i] != n[i]) return false;
    return true;
}

// Neither a regular file nor a directory; 0 is an entry gone meanwhile.
bool special(mode_t type) { return type != S_IFREG && type != S_IFDIR && type != 0; }

bool wanted(mode_t type, int attrib) {
    return type == S_IFREG || (type == S_IFDIR && (attrib & fa_direc)) ||
           (special(type) && (attrib & fa_special));
}

bool wanted(kind what, int attrib) {
    return what == kind::file || (what == kind::dir && (attrib & fa_direc)) ||
           (what == kind::special && (attrib & fa_special));
}

// DOS's reason for a directory that could not be listed.
search_error listing_error(int err) {
    if (err == ENOENT || err == ENOTDIR) return path_not_found;
    if (err == EACCES || err == EPERM) return access_denied;
    return read_fault;
}

// The matching names of the directory in DOS order; false, with errno,
// when it could not be read to its end.
bool matching_names(DIR* d, const std::string& pattern, int attrib, name_list& names) {
    const fcb_name p = pattern_name(pattern);
    for (;;) {
        errno = 0;
        const dirent* e = readdir(d);
        if (!e) {
            if (errno != 0) return false;
            break;
        }
        // The name tests cost nothing; the type may cost an lstat.
        if (!dos::valid_name(e->d_name) || !fits(p, e->d_name)) continue;
        const mode_t type = fs::entry_type(d, e);
        if (wanted(type, attrib)) names.push(e->d_name, kind_of(type));
    }
    std::sort(names.begin(), names.end(), kept_less);
    return true;
}

// ------------------------------------------------ the listing kept for a search
//
// The recovery reads the whole mail directory for its hidden entries, and
// the search for B bags follows at once: it starts from that listing
// instead of reading the directory again, when the directory is provably
// as it was.  Every change to a directory's entries (made, deleted,
// renamed in or out, by anybody) stamps it with a new ctime, taken from
// the file systems' clock; so the ctime it had before the listing still
// being its ctime means nothing changed, provided a change made after the
// listing began could not get the same stamp: the ctime must lie before
// the clock's reading taken first.  Only on local file systems, whose
// stamps are the kernel's own (a network file system's come from the
// server, and its attributes are cached).  Kept for one search only: every
// later one, the G-bag search among them, reads the directory afresh.
struct kept_listing {
    bool held = false;
    dev_t dev = 0;
    ino_t ino = 0;
    timespec ctime{};
    name_list entries;  // every valid DOS name, in the order read
};

kept_listing& kept() {
    static kept_listing k;
    return k;
}

bool local_fs(int fd) {
    struct statfs f;
    if (fstatfs(fd, &f) != 0) return false;
    switch (static_cast<unsigned long>(f.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC: return true;
    default: return false;
    }
}

// Whether every change from `now` on must give the directory another
// ctime.  A stamp with no nanoseconds is taken as one of a file system
// that keeps whole seconds (ext4 with small inodes; two seconds on some),
// where a later change in the same second gets the same stamp.
bool settled(const timespec& c, const timespec& now) {
    if (c.tv_nsec == 0) return c.tv_sec + 2 < now.tv_sec;
    return c.tv_sec < now.tv_sec || (c.tv_sec == now.tv_sec && c.tv_nsec < now.tv_nsec);
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The matching names of the kept listing of the directory, when there is
// one and the directory is still as it was listed.  The listing goes
// either way.
bool from_kept(const std::string& dir, const std::string& pattern, int attrib, name_list& names) {
    kept_listing& k = kept();
    if (!k.held) return false;
    k.held = false;
    struct stat st;
    const bool same = !(attrib & fa_direc) && ::stat(dir.c_str(), &st) == 0 && st.st_dev == k.dev &&
                      st.st_ino == k.ino && same_time(st.st_ctim, k.ctime);
    if (same) {
        // Taken over and sifted where it lies: no second copy of the names.
        const fcb_name p = pattern_name(pattern);
        names.swap(k.entries);
        names.keep_if(
            [&](const kept_entry& e) { return fits(p, e.name.data()) && wanted(e.what, attrib); });
        std::sort(names.begin(), names.end(), kept_less);
    }
    k.entries.reset();
    return same;
}

// DOS packs a time as hhhhhmmmmmmsssss (seconds halved) and a date as
// yyyyyyymmmmddddd (years from 1980); times outside that range are clamped.
void dos_stamp(time_t t, unsigned short& time, unsigned short& date) {
    struct tm tm {};
    if (!localtime_r(&t, &tm) || tm.tm_year < 80) {
        tm = {};
        tm.tm_year = 80;
        tm.tm_mday = 1;
    } else if (tm.tm_year > 207) {
        tm = {};
        tm.tm_year = 207;
        tm.tm_mon = 11;
        tm.tm_mday = 31;
        tm.tm_hour = 23;
        tm.tm_min = 59;
        tm.tm_sec = 58;
    }
    time = static_cast<unsigned short>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    date = static_cast<unsigned short>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
}

void set_name(ffblk* blk, std::string_view name) {
    const std::size_t n = name.copy(blk->ff_name, sizeof blk->ff_name - 1);
    blk->ff_name[n] = '\0';
}

void fill(ffblk* blk, std::string_view name, const struct stat& st) {
    if (S_ISDIR(st.st_mode))
        blk->ff_attrib = fa_direc;
    else if (special(st.st_mode & S_IFMT))
        blk->ff_attrib = fa_special;
    else
        blk->ff_attrib = (st.st_mode & S_IWUSR) ? fa_arch : fa_rdonly;
    blk->ff_fsize = static_cast<long>(st.st_size);
    dos_stamp(st.st_mtime, blk->ff_ftime, blk->ff_fdate);
    set_name(blk, name);
}

}  // namespace

namespace dos {

bool valid_name(const char* name) {
    if (!name) return false;
    std::string_view base, ext;
    return stored_parts(name, base, ext) && std::all_of(base.begin(), base.end(), dos_char) &&
           std::all_of(ext.begin(), ext.end(), dos_char);
}

bool wild_match(const char* pattern, const char* name) {
    return pattern && name && fits(pattern_name(pattern), name);
}

}  // namespace dos

namespace {

int search_failed(ffblk* blk, search_error why) {
    blk->state.reset();
    blk->ff_error = why;
    return -1;
}

}  // namespace

// A directory that cannot be listed to its end yields nothing: a search
// that failed half-way is no shorter list.
int findfirst(const char* pattern, ffblk* blk, int attrib) {
    if (!blk) return -1;
    blk->state.reset();
    std::string dir, last;
    if (!pattern || !dos::map_parent(pattern, dir, last)) return search_failed(blk, path_not_found);
    if (seam::search_fails(pattern)) return search_failed(blk, read_fault);
    auto state = std::make_unique<search_state>();
    if (!from_kept(dir, last, attrib, state->names)) {
        state->handle.reset(opendir(dir.c_str()));
        if (!state->handle || !matching_names(state->handle.get(), last, attrib, state->names))
            return search_failed(blk, listing_error(errno));
    }
    state->attrib = attrib;
    blk->state = std::move(state);
    return findnext(blk);
}

// A search that does not ask for directories (the program's searches)
// yields the names as its snapshot holds them, with no system call per
// file: a scan of 50,000 bags would otherwise spend a third of its time
// here.  Its attribute is fa_special or 0 as the listing gave the entry's
// type; its other fields are left 0, since nothing reads them.  A search
// that also asks for directories looks each name up, for its attribute and
// the rest.
int findnext(ffblk* blk) {
    if (!blk) return -1;
    search_state* s = blk->state.get();
    if (!s) return search_failed(blk, no_more_files);
    while (s->next < s->names.size()) {
        const kept_entry& entry = s->names[s->next++];
        const std::string_view name = name_of(entry);
        if (!(s->attrib & fa_direc)) {
            blk->ff_attrib = entry.what == kind::special ? fa_special : 0;
            blk->ff_fsize = 0;
            blk->ff_ftime = blk->ff_fdate = 0;
            blk->ff_error = search_ok;
            set_name(blk, name);
            return 0;
        }
        // A name deleted since the search began is passed over.  Looked up
        // in the open directory: one component, not the whole path.
        struct stat st;
        if (s->handle &&
            fstatat(dirfd(s->handle.get()), entry.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            wanted(st.st_mode & S_IFMT, s->attrib)) {
            fill(blk, name, st);
            blk->ff_error = search_ok;
            return 0;
        }
    }
    return search_failed(blk, no_more_files);
}

// The hidden entries for the recovery; the rest of the listing is kept for
// the search that follows, when the directory is settled (above).
std::vector<hidden_entry> hidden_entries(const char* dir, bool* listed) {
    std::vector<hidden_entry> out;
    if (listed) *listed = false;
    kept_listing& k = kept();
    k.held = false;
    k.entries.reset();
    std::string h;
    if (!dir || !dos::map_path(dir, h, false)) return out;
    fs::dir_ptr d = fs::open_dir_nofollow(h);
    if (!d) {
        // A link is never looked through for hidden names (they belong to
        // whatever it points at), and one there is no failure.
        if (listed) *listed = errno == ELOOP || errno == ENOTDIR || errno == ENOENT;
        return out;
    }
    // The clock first: whatever changes the directory from here on gets a
    // stamp no earlier than this reading.
    timespec now{};
    struct stat st;
    const bool keeping = clock_gettime(CLOCK_REALTIME_COARSE, &now) == 0 &&
                         fstat(dirfd(d.get()), &st) == 0 && settled(st.st_ctim, now) &&
                         local_fs(dirfd(d.get()));
    bool whole = true;
    for (;;) {
        errno = 0;
        const dirent* e = readdir(d.get());
        if (!e) {
            whole = errno == 0;
            break;
        }
        const std::string_view name = e->d_name;
        if (name[0] == '.') {
            if (name == "." || name == "..") continue;
            const mode_t type = fs::entry_type(d.get(), e);
            out.push_back({std::string(name), type == S_IFDIR, type == S_IFREG});
        } else if (keeping && dos::valid_name(e->d_name)) {
            const mode_t type = fs::entry_type(d.get(), e);
            if (type != 0) k.entries.push(name, kind_of(type));
        }
    }
    if (listed) *listed = whole;
    if (keeping && whole) {
        k.held = true;
        k.dev = st.st_dev;
        k.ino = st.st_ino;
        k.ctime = st.st_ctim;
    } else {
        k.entries.reset();
    }
    std::sort(out.begin(), out.end(), [](const hidden_entry& a, const hidden_entry& b) {
        return fs::nocase_less(a.name, b.name);
    });
    return out;
}

// Whether a search of the directory could look into it: opendir follows a
// link, so this does too.
int is_dir(const char* path) {
    std::string h;
    struct stat st;
    return path && dos::map_path(path, h, false) && ::stat(h.c_str(), &st) == 0 &&
                   S_ISDIR(st.st_mode)
               ? 1
               : 0;
}

}  // namespace host
