// kvunzip's library: the unpacker's every step, from the bag check to the
// files moved into DIR (kvunzip.h says what it promises).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bag/bagfile.h"
#include "bagcheck.h"
#include "common/fd.h"
#include "common/scratch.h"
#include "common/ziptool.h"
#include "host/dos/dosfs.h"
#include "host/dos/hidden.h"
#include "host/dos/seams.h"
#include "host/host.h"
#include "host/sys/sysio.h"
#include "kvunzip/kvunzip.h"

namespace kvunzip {

using namespace kvtool;

namespace {

// Room kept free on DIR's file system beyond the bag's declared size.
constexpr std::uint64_t space_margin = 1 << 20;
// What a file unzip writes may grow past the largest declared size of its
// run before the size limit stops it; any growth at all fails the check.
constexpr std::uint64_t size_slack = 4096;

// One file of the bag.
struct member {
    std::size_t index;    // in the central directory
    std::string name;     // as stored, a DOS 8.3 name
    std::uint64_t size;   // declared uncompressed size
    std::uint32_t crc;    // declared CRC-32
    std::int32_t method;  // compression method
    bool read_only;       // DOS read-only attribute, or no owner write bit
    bool here;            // decoded here; otherwise by unzip
    time_t mtime;         // its date and time, -1 when the bag has none
};

// One unpacking: what was asked and what was found on the way.
struct unpacking : job {
    explicit unpacking(const job& asked) : job(asked) {}
    std::string bag;                  // host path of the bag
    std::string bag_dir, bag_name;    // its host directory and name
    std::string dir;                  // host path of DIR
    fd_owner dir_fd;                  // DIR, opened without following a link
    bag_file file;                    // the bag, open to read
    std::vector<bag::entry> entries;  // its central directory
    std::vector<member> members;
    // Files already in DIR, by upper-case name: the spellings to replace.
    std::map<std::string, std::vector<std::string>> existing;
    std::string scratch;  // name of our scratch directory in DIR
    fd_owner scratch_fd;
    bool unzip_ran = false;

    unpacking(const unpacking&) = delete;
    unpacking& operator=(const unpacking&) = delete;
};

// Each step that can fail says why in `*err` (`fail`); unpack_bag and extract_all,
// where the exit code is decided, log it once (`failed`).

std::string entry_path(const unpacking& j, const std::string& name) {
    return dos_join(j.dir_dos, name);
}

// ------------------------------------------------------------ the places

bool find_bag(unpacking& j, std::string* err) {
    std::string host;
    struct stat st;
    if (!host::dos::map_path(j.bag_dos.c_str(), host, false))
        return fail(err, j.bag_dos + ": not found");
    if (stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(err, j.bag_dos + ": not a file");
    j.bag = absolute(host);
    split_path(j.bag, j.bag_dir, j.bag_name);
    // unzip, when it is needed, takes the bag's name as a wildcard pattern:
    // a DOS name has no wildcard characters.
    if (!host::dos::valid_name(j.bag_name.c_str()))
        return fail(err, j.bag_dos + ": not a DOS file name");
    return true;
}

bool find_dir(unpacking& j, std::string* err) {
    std::string host;
    if (!host::dos::map_path(j.dir_dos.c_str(), host, false))
        return fail(err, j.dir_dos + ": directory not found");
    j.dir = absolute(host);
    j.dir_fd.reset(::open(j.dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (j.dir_fd.get() < 0) return fail(err, j.dir_dos + ": not a directory");
    return true;
}

// ------------------------------------------------------------- the bag

// An archive of no entries is its end record alone.
bool empty_archive(bag_file& f) {
    unsigned char sig[4];
    return f.read_at(0, sig, 4) == 4 && std::memcmp(sig, "PK\5\6", 4) == 0;
}

bool open_bag(unpacking& j, std::string* err) {
    if (!j.file.open(j.bag))
        return fail(err, j.bag_dos + ": cannot open it: " + std::strerror(errno));
    const bag::verdict v = bag::read_entries(j.file, j.entries);
    if (v.what == bag::kind::whole) return true;
    if (v.what == bag::kind::not_zip && empty_archive(j.file))
        return fail(err, j.bag_dos + ": the bag holds no files");
    return fail(err, j.bag_dos + ": not a readable ZIP archive (" + verdict_text(v, j.file) + ")");
}

}  // namespace

std::string method_name(std::int32_t m) {
    switch (m) {
    case 0: return "stored";
    case 1: return "shrunk";
    case 2:
    case 3:
    case 4:
    case 5: return "reduced";
    case 6: return "imploded";
    case 8: return "deflated";
    case 9: return "deflate64";
    case 10: return "PKWARE DCL imploded";
    case 12: return "bzip2";
    case 14: return "LZMA";
    case 18: return "IBM TERSE";
    case 19: return "IBM LZ77";
    case 93: return "Zstandard";
    case 95: return "xz";
    case 96: return "JPEG";
    case 97: return "WavPack";
    case 98: return "PPMd";
    default: return "unknown";
    }
}

kind kind_of(const std::string& name, unsigned host, std::uint32_t attr) {
    if (!name.empty() && name.back() == '/') return kind::directory;
    // A Unix mode's file type: unzip reads one from Unix, VMS, Atari,
    // BeOS and the like, and makes a link of it on most of them; 7-Zip also
    // from other hosts when the attributes say they hold one.  A mode
    // without file-type bits (Python's zipfile writes those) is a plain
    // file; any other type (a FIFO, a device, none known) is none.
    switch ((attr >> 16) & S_IFMT) {
    case 0:
    case S_IFREG: break;
    case S_IFDIR: return kind::directory;
    case S_IFLNK: return kind::link;
    default: return kind::special;
    }
    switch (host) {
    case host_amiga:
        // 7-Zip reads the Amiga's own directory bit.
        return ((attr >> 16) & amiga_type) == amiga_dir ? kind::directory : kind::file;
    case host_dos:  // FAT
    case host_atari:
    case host_hpfs:
    case host_ntfs:
    case host_vfat:
        if (attr & 0x10) return kind::directory;
        // A reparse point: 7-Zip makes a link of it.
        if (attr & 0x400) return kind::link;
        // unzip skips a volume label from the Atari too.
        if (attr & 0x08) return kind::volume_label;
        return kind::file;
    default: return kind::file;
    }
}

bool read_only(unsigned host, std::uint32_t attr) {
    if (host == host_unix && (attr >> 16) != 0) return !((attr >> 16) & S_IWUSR);
    return attr & 0x01;
}

bool dos_device(const std::string& name) {
    const std::string base = host::ascii_upper(name.substr(0, name.find('.')));
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CLOCK$")
        return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

bool encrypted(const bag::entry& e) { return (e.flags & 0x41) != 0 || e.method == 99; }

bool beyond_unzip(unsigned needed) {
    const unsigned version = needed & 0xFF, host = needed >> 8;
    return version > (host == host_vms ? 42u : 46u);
}

bool decoded_here(int method) { return method == 0 || method == 8 || method == 12; }

namespace {

// A DOS date and time as the local time it stands for (as unpackers take
// it), -1 when it is none.  The files of a bag mostly share one stamp, and
// every conversion reads the time zone file again: the last one is kept.
class dos_times {
public:
    time_t of(unsigned date, unsigned time) {
        if (known_ && date == date_ && time == time_) return last_;
        struct tm tm {};
        tm.tm_year = static_cast<int>((date >> 9) & 0x7F) + 80;
        tm.tm_mon = static_cast<int>((date >> 5) & 0x0F) - 1;
        tm.tm_mday = static_cast<int>(date & 0x1F);
        tm.tm_hour = static_cast<int>((time >> 11) & 0x1F);
        tm.tm_min = static_cast<int>((time >> 5) & 0x3F);
        tm.tm_sec = static_cast<int>((time << 1) & 0x3E);
        tm.tm_isdst = -1;
        last_ = mktime(&tm);
        date_ = date;
        time_ = time;
        known_ = true;
        return last_;
    }

private:
    bool known_ = false;
    unsigned date_ = 0, time_ = 0;
    time_t last_ = 0;
};

// Every entry must be a plain, unencrypted file with a DOS 8.3 name that no
// other entry has ignoring case.
bool read_members(unpacking& j, std::string* err) {
    std::map<std::string, std::string> seen;  // upper-case name -> name
    dos_times stamps;
    for (std::size_t i = 0; i < j.entries.size(); ++i) {
        const bag::entry& e = j.entries[i];
        const std::string& name = e.name;
        const unsigned host = e.made_by >> 8;
        const std::string what = j.bag_dos + ": entry " + name;
        switch (kind_of(name, host, e.external)) {
        case kind::file: break;
        case kind::directory: return fail(err, what + " is a directory");
        case kind::link: return fail(err, what + " is a symbolic link");
        case kind::volume_label: return fail(err, what + " is a volume label");
        case kind::special: return fail(err, what + " is not a plain file");
        }
        if (encrypted(e)) return fail(err, what + " is encrypted");
        // What goes to unzip gets its own word on the version.
        if (decoded_here(e.method) && beyond_unzip(e.needed))
            return fail(err, what + " needs version " + std::to_string((e.needed & 0xFF) / 10) +
                                 "." + std::to_string((e.needed & 0xFF) % 10) +
                                 " to be extracted, more than unzip reads");
        // A NUL would end the name early for every call that takes it.
        if (name.find('\0') != std::string::npos || !host::dos::valid_name(name.c_str()))
            return fail(err, what + " is not a DOS file name");
        if (dos_device(name)) return fail(err, what + " is a DOS device name");
        auto [it, fresh] = seen.emplace(host::ascii_upper(name), name);
        if (!fresh)
            return fail(err, j.bag_dos + ": entries " + it->second + " and " + name +
                                 " have the same name");
        if (e.bad_extra) log_warning(what + ": its extra field cannot be read, ignored");
        j.members.push_back({i, name, e.size, e.crc, e.method, read_only(host, e.external),
                             decoded_here(e.method), stamps.of(e.dos_date, e.dos_time)});
    }
    return true;
}

// ------------------------------------------------------------- the place

// What DIR holds, read once: the files the bag's files replace.
bool read_dir(unpacking& j, std::string* err) {
    std::vector<std::string> names;
    if (!names_in(j.dir_fd.get(), names))
        return fail(err, j.dir_dos + ": cannot read it: " + std::strerror(errno));
    for (const std::string& name : names) j.existing[host::ascii_upper(name)].push_back(name);
    return true;
}

// A read-only file (no owner write permission, as DOS sees it) is not
// replaced, nor is a directory.
bool may_replace(const unpacking& j, std::string* err) {
    for (const member& m : j.members) {
        auto it = j.existing.find(host::ascii_upper(m.name));
        if (it == j.existing.end()) continue;
        for (const std::string& name : it->second) {
            const std::string dos = entry_path(j, m.name);
            struct stat st;
            if (fstatat(j.dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return fail(err, dos + ": " + std::strerror(errno));
            if (S_ISDIR(st.st_mode))
                return fail(err, dos + ": a directory of that name is in the way");
            if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
                return fail(err, dos + ": read-only file, not replaced");
        }
    }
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

// The largest declared size among the files unzip writes: its size limit.
std::uint64_t largest_for_unzip(const unpacking& j) {
    std::uint64_t largest = 0;
    for (const member& m : j.members)
        if (!m.here) largest = std::max(largest, m.size);
    return largest;
}

// Every file takes whole blocks.  A file decoded here never exceeds its
// declared size; one unzip writes may reach its run's size limit before it
// is stopped, so each of those counts at that limit.  All of that must fit,
// and an inode for every file and the scratch directory.
bool room_for(const unpacking& j, std::string* err) {
    struct statvfs vfs;
    if (fstatvfs(j.dir_fd.get(), &vfs) != 0)
        return fail(err, j.dir_dos + ": cannot read its free space: " + std::strerror(errno));
    const std::uint64_t block = vfs.f_frsize ? vfs.f_frsize : 512;
    const std::uint64_t unzip_file = round_up(add(largest_for_unzip(j), size_slack), block);
    std::uint64_t need = space_margin;
    for (const member& m : j.members)
        need = add(need, m.here ? round_up(m.size, block) : unzip_file);
    const std::uint64_t avail = times(vfs.f_bavail, block);
    if (need > avail)
        return fail(err, j.bag_dos + ": needs " + std::to_string(need) + " bytes, " + j.dir_dos +
                             " has " + std::to_string(avail) + " free");
    if (vfs.f_files != 0 && vfs.f_favail < j.members.size() + 1)
        return fail(err, j.bag_dos + ": " + j.dir_dos + " has room for only " +
                             std::to_string(vfs.f_favail) + " more files");
    return true;
}

// Everything that can refuse the bag, before anything is written.
bool admit_bag(unpacking& j, std::string* err) {
    return find_bag(j, err) && find_dir(j, err) && open_bag(j, err) && read_members(j, err) &&
           read_dir(j, err) && may_replace(j, err) && room_for(j, err);
}

// ------------------------------------------------------ scratch directory

bool make_scratch(unpacking& j, std::string* err) {
    std::string path;
    if (!make_scratch_dir(j.dir, host::dos::kvunzip_scratch_prefix,
                          j.dir_dos + ": cannot make a scratch directory", path, err))
        return false;
    j.scratch = path.substr(j.dir.size() + 1);
    j.scratch_fd.reset(open_scratch_dir(j.dir_fd.get(), j.scratch));
    if (j.scratch_fd.get() < 0)
        return fail(err,
                    j.dir_dos + ": cannot open the scratch directory: " + std::strerror(errno));
    return true;
}

// The scratch directory goes with whatever is left in it; it holds files
// only, written by us or by unzip, and no link in it is followed.  After a
// good run it is empty: it is read only when it will not go as it is.
bool remove_scratch(unpacking& j, std::string* err) {
    if (j.scratch.empty()) return true;
    const bool gone =
        remove_scratch_dir(j.dir_fd.get(), j.scratch, j.scratch_fd.get(),
                           j.dir_dos + ": cannot remove the scratch directory " + j.scratch, err);
    j.scratch_fd.reset();
    j.scratch.clear();
    return gone;
}

// ------------------------------------------------------------ extraction

mode_t file_mode(const unpacking& j, const member& m) {
    return (m.read_only ? 0444 : 0666) & ~j.umask_bits;
}

bool size_and_crc(const unpacking& j, const member& m, std::uint64_t got, std::uint32_t crc,
                  std::string* err) {
    const std::string dos = entry_path(j, m.name);
    if (got != m.size)
        return fail(err, dos + ": " + std::to_string(got) + " bytes extracted, the bag declares " +
                             std::to_string(m.size));
    if (crc != m.crc) return fail(err, dos + ": damaged: its CRC does not match the bag's");
    return true;
}

// A file keeps the date and time the bag gives it, as unpackers do.
bool set_time(const unpacking& j, const member& m, int fd, std::string* err) {
    if (m.mtime < 0) return true;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {m.mtime, 0}};
    if (futimens(fd, times) == 0) return true;
    return fail(err, entry_path(j, m.name) + ": cannot set its date: " + std::strerror(errno));
}

// A decoded file on its way into the scratch directory: never more than
// its declared size, its CRC counted.
struct output {
    const std::string& dos;
    const member& m;
    int fd;
    std::uint64_t got = 0;
    uLong crc = crc32(0L, Z_NULL, 0);

    // Room for the next piece: one byte more than is left, so that a file
    // longer than declared shows, and no more is ever decoded.
    std::size_t room(std::size_t cap) const {
        return static_cast<std::size_t>(std::min<std::uint64_t>(cap, add(m.size - got, 1)));
    }
    bool put(const unsigned char* p, std::size_t n, std::string* err) {
        if (n > m.size - got)
            return fail(err, dos + ": more data than the " + std::to_string(m.size) +
                                 " bytes the bag declares");
        crc = crc32(crc, p, static_cast<uInt>(n));
        got += n;
        if (!io::write_all(fd, p, n))
            return fail(err, dos + ": cannot write it: " + std::strerror(errno));
        return true;
    }
};

// The entry's packed bytes from the bag, one piece at a time.
class packed_bytes {
public:
    packed_bytes(bag_file& f, const bag::entry& e) : f_(f), at_(e.data), left_(e.packed) {}
    bool done() const { return left_ == 0; }
    // The next piece, at most `cap` bytes: its size, or -1 when the bag
    // cannot be read (errno set).
    long next(unsigned char* buf, std::size_t cap) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(cap, left_));
        const long n = f_.read_at(at_, buf, want);
        if (n < 0) {
            errno = f_.error;
            return -1;
        }
        if (static_cast<std::size_t>(n) != want) {
            errno = EIO;  // the bag was cut short since it was checked
            return -1;
        }
        at_ += want;
        left_ -= want;
        return n;
    }

private:
    bag_file& f_;
    std::uint64_t at_, left_;
};

unsigned char in_buf[1 << 16], out_buf[1 << 16];

bool read_failed(const std::string& dos, std::string* err) {
    return fail(err, dos + ": cannot read it from the bag: " + std::strerror(errno));
}

bool copy_stored(packed_bytes& in, output& out, std::string* err) {
    while (!in.done()) {
        const long n = in.next(in_buf, out.room(sizeof in_buf));
        if (n < 0) return read_failed(out.dos, err);
        if (!out.put(in_buf, static_cast<std::size_t>(n), err)) return false;
    }
    return true;
}

bool inflate_raw(packed_bytes& in, output& out, std::string* err) {
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK)
        return fail(err, out.dos + ": cannot decode it: out of memory");
    bool ok = true;
    for (;;) {
        if (zs.avail_in == 0 && !in.done()) {
            const long n = in.next(in_buf, sizeof in_buf);
            if (n < 0) {
                ok = read_failed(out.dos, err);
                break;
            }
            zs.next_in = in_buf;
            zs.avail_in = static_cast<uInt>(n);
        }
        const std::size_t room = out.room(sizeof out_buf);
        zs.next_out = out_buf;
        zs.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        if ((rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) &&
            !out.put(out_buf, room - zs.avail_out, err)) {
            ok = false;
            break;
        }
        if (rc == Z_STREAM_END) break;
        if (rc == Z_BUF_ERROR && zs.avail_in == 0 && in.done()) {
            ok = fail(err, out.dos + ": damaged: its deflated data ends early");
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            ok = fail(err, out.dos + ": damaged: " +
                               (zs.msg ? zs.msg : "its deflated data cannot be decoded"));
            break;
        }
    }
    inflateEnd(&zs);
    return ok;
}

std::string bzip2_error(int rc) {
    switch (rc) {
    case BZ_DATA_ERROR_MAGIC: return "its bzip2 data has no bzip2 header";
    case BZ_MEM_ERROR: return "out of memory";
    default: return "its bzip2 data cannot be decoded";
    }
}

// libbz2, loaded the first time a bag holds a bzip2 entry: few do, and a
// library loaded at every start costs each run of kvunzip a fifth of a
// millisecond.
struct bzip2_lib {
    decltype(&BZ2_bzDecompressInit) init = nullptr;
    decltype(&BZ2_bzDecompress) decompress = nullptr;
    decltype(&BZ2_bzDecompressEnd) end = nullptr;
    std::string why;  // "" once loaded
};

const bzip2_lib& bzip2() {
    static const bzip2_lib lib = [] {
        bzip2_lib l;
        const char* name = host::seam::bzip2_library(KVOX_BZIP2_SONAME);
        void* h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char* e = ::dlerror();
            l.why = e ? e : name;
            return l;
        }
        l.init = reinterpret_cast<decltype(l.init)>(::dlsym(h, "BZ2_bzDecompressInit"));
        l.decompress = reinterpret_cast<decltype(l.decompress)>(::dlsym(h, "BZ2_bzDecompress"));
        l.end = reinterpret_cast<decltype(l.end)>(::dlsym(h, "BZ2_bzDecompressEnd"));
        if (!l.init || !l.decompress || !l.end) l.why = std::string(name) + " has no bzip2 decoder";
        return l;
    }();
    return lib;
}

bool bunzip(packed_bytes& in, output& out, std::string* err) {
    const bzip2_lib& bz = bzip2();
    if (!bz.why.empty()) return fail(err, out.dos + ": cannot decode it: " + bz.why);
    bz_stream bs{};
    if (bz.init(&bs, 0, 0) != BZ_OK)
        return fail(err, out.dos + ": cannot decode it: out of memory");
    bool ok = true;
    for (;;) {
        if (bs.avail_in == 0 && !in.done()) {
            const long n = in.next(in_buf, sizeof in_buf);
            if (n < 0) {
                ok = read_failed(out.dos, err);
                break;
            }
            bs.next_in = reinterpret_cast<char*>(in_buf);
            bs.avail_in = static_cast<unsigned>(n);
        }
        const std::size_t room = out.room(sizeof out_buf);
        bs.next_out = reinterpret_cast<char*>(out_buf);
        bs.avail_out = static_cast<unsigned>(room);
        const bool had_input = bs.avail_in != 0;
        const int rc = bz.decompress(&bs);
        if (rc != BZ_OK && rc != BZ_STREAM_END) {
            ok = fail(err, out.dos + ": damaged: " + bzip2_error(rc));
            break;
        }
        const std::size_t made = room - bs.avail_out;
        if (!out.put(out_buf, made, err)) {
            ok = false;
            break;
        }
        if (rc == BZ_STREAM_END) break;
        if (made == 0 && !had_input && in.done()) {
            ok = fail(err, out.dos + ": damaged: its bzip2 data ends early");
            break;
        }
    }
    bz.end(&bs);
    return ok;
}

// Decode one entry into the scratch directory.
bool decode_here(unpacking& j, const member& m, std::string* err) {
    const std::string dos = entry_path(j, m.name);
    fd_owner fd(::openat(j.scratch_fd.get(), m.name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode(j, m)));
    if (fd.get() < 0) return fail(err, dos + ": cannot create it: " + std::strerror(errno));
    packed_bytes in(j.file, j.entries[m.index]);
    output out{dos, m, fd.get()};
    const bool ok = m.method == 0   ? copy_stored(in, out, err)
                    : m.method == 8 ? inflate_raw(in, out, err)
                                    : bunzip(in, out, err);
    return ok && size_and_crc(j, m, out.got, static_cast<std::uint32_t>(out.crc), err) &&
           set_time(j, m, fd.get(), err);
}

}  // namespace

std::string literal_pattern(const std::string& name) {
    std::string p;
    for (char c : name) {
        if (!(c >= 'A' && c <= 'Z') && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9'))
            p += '\\';
        p += c;
    }
    return p;
}

namespace {

// One unzip run for every entry not decoded here, into the scratch
// directory, each file held to the largest declared size of them (and a
// little): what it writes is checked file by file afterwards.  When it
// fails, its own words pass into the log (it says why only when it is not
// told to be quiet, and then names every file it extracts: that stays out
// of a good bag's log).  Status 81 is unzip's word for a method (or an
// encryption) it does not support: the entries it left out are named.
// Its report is logged here, unlike the other steps': unzip's words come
// first and it may name several entries, more than one `*err` holds; the
// exit code says whether unzip could be run at all.
int run_unzip(unpacking& j) {
    j.unzip_ran = true;
    // The scratch directory is reached through its descriptor, unzip's 3.
    std::vector<std::string> args = {j.unzip, "-o", "-d", "/proc/self/fd/3", "./" + j.bag_name};
    // Every entry passed the checks: when unzip decodes them all, naming
    // none keeps a bag of thousands of entries within the argument limit.
    const bool all =
        std::none_of(j.members.begin(), j.members.end(), [](const member& m) { return m.here; });
    for (const member& m : j.members)
        if (!all && !m.here) args.push_back(literal_pattern(m.name));
    std::string said;
    run_options opt;
    opt.cwd = j.bag_dir;
    opt.capture = &said;
    opt.dir_fd = j.scratch_fd.get();
    opt.file_size_limit = static_cast<long long>(
        std::min<std::uint64_t>(add(largest_for_unzip(j), size_slack), INT64_MAX));
    const run_result r = run_program(args, opt);
    if (r.ok()) return exit_ok;
    log_pass pass;
    pass.put(said.data(), said.size());
    pass.finish();
    bool named = false;
    if (r.how == run_result::ending::exited && r.code == 81) {
        for (const member& m : j.members) {
            struct stat st;
            if (!m.here &&
                fstatat(j.scratch_fd.get(), m.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                log_error(j.bag_dos + ": entry " + m.name + " is packed with method " +
                          std::to_string(m.method) + " (" + method_name(m.method) +
                          "), which neither kvunzip nor unzip decodes");
                named = true;
            }
        }
    }
    if (!named) log_error(j.bag_dos + ": " + describe(r, "unzip"));
    return r.how == run_result::ending::not_started ? exit_no_program : exit_failed;
}

// A file unzip wrote: a plain file of exactly the declared size and CRC,
// given the DOS mode.
bool check_unzipped(unpacking& j, const member& m, std::string* err) {
    const std::string dos = entry_path(j, m.name);
    fd_owner in(::openat(j.scratch_fd.get(), m.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (in.get() < 0 || fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(err, dos + ": was not extracted");
    static unsigned char buf[1 << 16];
    std::uint64_t got = 0;
    uLong crc = crc32(0L, Z_NULL, 0);
    for (;;) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(err, dos + ": cannot read it back: " + std::strerror(errno));
        if (n == 0) break;
        crc = crc32(crc, buf, static_cast<uInt>(n));
        got += static_cast<std::uint64_t>(n);
    }
    if (!size_and_crc(j, m, got, static_cast<std::uint32_t>(crc), err)) return false;
    if (fchmod(in.get(), file_mode(j, m)) != 0)
        return fail(err, dos + ": cannot set its mode: " + std::strerror(errno));
    return true;
}

// Every file into the scratch directory, in the bag's order; the first
// that needs unzip runs it for all of them.
int extract_all(unpacking& j) {
    std::string err;
    for (const member& m : j.members) {
        log_line(" Extracting: " + m.name);
        if (!m.here && !j.unzip_ran)
            if (const int st = run_unzip(j); st != exit_ok) return st;
        if (!(m.here ? decode_here(j, m, &err) : check_unzipped(j, m, &err))) return failed(err);
    }
    return exit_ok;
}

// Every file passed: each takes its place in DIR, after the files there of
// its name in other spellings, so that DIR ends up with the bag's spelling
// only.  A rename replaces a file (or a link) of the same spelling and
// never writes through a link.
bool move_in(unpacking& j, std::string* err) {
    for (const member& m : j.members) {
        const std::string dos = entry_path(j, m.name);
        auto it = j.existing.find(host::ascii_upper(m.name));
        if (it != j.existing.end())
            for (const std::string& name : it->second)
                if (name != m.name && ::unlinkat(j.dir_fd.get(), name.c_str(), 0) != 0 &&
                    errno != ENOENT)
                    return fail(err, dos + ": cannot replace it: " + std::strerror(errno));
        if (::renameat(j.scratch_fd.get(), m.name.c_str(), j.dir_fd.get(), m.name.c_str()) != 0)
            return fail(err, dos + ": cannot put it in place: " + std::strerror(errno));
    }
    return true;
}

int unpack_bag(unpacking& j) {
    log_line("KVUNZIP: Extracting from " + j.bag_dos);
    std::string err;
    if (!admit_bag(j, &err)) return failed(err);
    if (!make_scratch(j, &err)) {
        // A scratch directory made but not opened goes again.
        const int st = failed(err);
        if (!remove_scratch(j, &err)) failed(err);
        return st;
    }
    int st = extract_all(j);
    if (st == exit_ok && !move_in(j, &err)) st = failed(err);
    // What we leave behind in DIR is a failure of ours like any other.
    if (!remove_scratch(j, &err)) st = failed(err, st == exit_ok ? exit_failed : st);
    if (st != exit_ok) return st;
    log_line("KVUNZIP: " + files(j.members.size()) + " extracted");
    return exit_ok;
}

}  // namespace

int unpack(const job& given) {
    unpacking j(given);
    return unpack_bag(j);
}

}  // namespace kvunzip
