// The 1.x bag container: headers, packing into the bag, and its read-back.
#include "bag/bagwrite.h"

#include "bag/bagfile.h"
#include "bagcheck.h"
#include "host/host.h"
#include "host/sys/sysio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace bagwrite {

namespace {

constexpr std::uint16_t version_10 = 10;          // needed: 1.0
constexpr std::uint16_t made_by_dos_10 = 0x000A;  // 1.0 on MS-DOS (host 0)

void put_le16(std::string& s, std::uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}

void put_le32(std::string& s, std::uint32_t v) {
    put_le16(s, v & 0xFFFF);
    put_le16(s, v >> 16);
}

// The fields from the flags to the uncompressed size, as both headers hold
// them.
std::string packing_fields(const entry& e) {
    std::string s;
    put_le16(s, e.packed.flags);
    put_le16(s, e.packed.how);
    put_le16(s, e.stamp.time);
    put_le16(s, e.stamp.date);
    put_le32(s, e.packed.crc);
    put_le32(s, static_cast<std::uint32_t>(e.packed.packed));
    put_le32(s, static_cast<std::uint32_t>(e.packed.size));
    return s;
}

// The file to pack, read from its descriptor; rewinding seeks to its start.
class fd_source : public onex::source {
public:
    explicit fd_source(int fd) : fd_(fd) {}
    long read(unsigned char* buf, std::size_t n) override {
        for (;;) {
            ssize_t r = ::read(fd_, buf, n);
            if (r >= 0) return static_cast<long>(r);
            if (errno != EINTR) {
                error = errno;
                return -1;
            }
        }
    }
    bool rewind() override {
        if (::lseek(fd_, 0, SEEK_SET) == 0) return true;
        error = errno;
        return false;
    }
    int error = 0;

private:
    int fd_;
};

// The packed bytes, appended to the bag through a buffer; refuses anything
// that would take the bag past what its 32-bit offsets can reach.
class bag_sink : public onex::sink {
public:
    bag_sink(int fd, std::uint64_t start) : fd_(fd), start_(start) {}
    bool write(const unsigned char* buf, std::size_t n) override {
        if (start_ + written + n > max_field) {
            too_large = true;
            return false;
        }
        written += n;
        if (buf_.size() + n > limit && !flush()) return false;
        if (n >= limit) {
            if (io::write_all(fd_, reinterpret_cast<const char*>(buf), n)) return true;
            error = errno;
            return false;
        }
        buf_.append(reinterpret_cast<const char*>(buf), n);
        return true;
    }
    bool flush() {
        if (!buf_.empty() && !io::write_all(fd_, buf_.data(), buf_.size())) {
            error = errno;
            return false;
        }
        buf_.clear();
        return true;
    }
    std::uint64_t written = 0;
    bool too_large = false;
    int error = 0;

private:
    static constexpr std::size_t limit = 1 << 16;
    int fd_;
    std::uint64_t start_;
    std::string buf_;
};

// An unnamed file of `dir`, never seen in the directory (O_TMPFILE), or
// where the file system cannot make one, a named one removed at once; -1
// with errno when neither can be made.
int unnamed_file(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        std::string name = dir + "/SPOOLXXXXXX";
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) ::unlink(name.c_str());
    }
    return fd;
}

// Where the packer keeps a long file's parse between sizing and writing it:
// an unnamed file of the spill directory, made when first needed.  Without
// a directory, or when the file cannot be had, the packer parses again.
class token_file : public onex::scratch {
public:
    // `dir` outlives the file: the writer's or the pool's spill directory.
    explicit token_file(const std::string& dir) : dir_(dir) {}
    ~token_file() override {
        if (fd_ >= 0) ::close(fd_);
    }
    token_file(const token_file&) = delete;
    token_file& operator=(const token_file&) = delete;

    bool clear() override {
        if (fd_ < 0 && (dir_.empty() || (fd_ = unnamed_file(dir_)) < 0)) return false;
        return ::ftruncate(fd_, 0) == 0 && ::lseek(fd_, 0, SEEK_SET) == 0;
    }
    bool write(const unsigned char* buf, std::size_t n) override {
        return io::write_all(fd_, buf, n);
    }
    long read(std::uint64_t at, unsigned char* buf, std::size_t n) override {
        for (;;) {
            const ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(at));
            if (r >= 0 || errno != EINTR) return static_cast<long>(r);
        }
    }

private:
    const std::string& dir_;
    int fd_ = -1;
};

std::string errno_text(int e) { return std::strerror(e ? e : EIO); }

// A failure: `text` in `*err`, and false to return.
bool fail(std::string* err, const std::string& text) {
    *err = text;
    return false;
}

}  // namespace

dos_stamp dos_time_of(std::time_t t) {
    std::tm tm{};
    if (!localtime_r(&t, &tm) || tm.tm_year < 80) return {0, (1 << 5) | 1};
    if (tm.tm_year > 207) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
    dos_stamp s;
    s.time = static_cast<std::uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
    s.date = static_cast<std::uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    return s;
}

bool writer::too_large(std::string* err) const {
    return fail(err, shown_ + ": the bag would be too large (4 GB at most)");
}

bool writer::put(const std::string& bytes, std::string* err) {
    if (size_ + bytes.size() > max_field) return too_large(err);
    if (!io::write_all(fd_, bytes.data(), bytes.size()))
        return fail(err, shown_ + ": cannot write the new bag: " + errno_text(errno));
    size_ += bytes.size();
    return true;
}

namespace {

// The entry of the regular file open on `in`, to be packed under `name`, and
// the size it has now; false with why it cannot be packed.
bool entry_of(const std::string& name, int in, const std::string& shown, entry& e,
              std::uint64_t& size, std::string* err) {
    struct stat st;
    if (fstat(in, &st) != 0) return fail(err, shown + ": " + errno_text(errno));
    if (!S_ISREG(st.st_mode)) return fail(err, shown + ": not a plain file");
    if (static_cast<std::uint64_t>(st.st_size) > max_field)
        return fail(err, shown + ": too large for a bag (4 GB at most)");
    e.name = host::ascii_upper(name);
    e.stamp = dos_time_of(st.st_mtime);
    e.attributes = attr_archive | ((st.st_mode & S_IWUSR) ? 0 : attr_read_only);
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

std::string local_header(const entry& e) {
    std::string header = "PK\3\4";
    put_le16(header, version_10);
    header += packing_fields(e);
    put_le16(header, static_cast<std::uint32_t>(e.name.size()));
    put_le16(header, 0);  // no extra field
    return header + e.name;
}

// The file, opened to be packed: never stalling on a FIFO put in its place
// (which the packing then refuses), never becoming our terminal.  -1 with
// `*err` when it cannot be opened: a descriptor is what a caller needs back.
int open_to_pack(const file_to_pack& f, std::string* err) {
    const int in = ::open(f.host.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) *err = f.shown + ": cannot open it: " + std::strerror(errno);
    return in;
}

// Whether a file's packing is sound, once the packer is done; false with
// what is wrong.  `size` is what the file had when it was opened.
bool read_sound(const onex::result& r, int read_error, std::uint64_t size, const std::string& shown,
                std::string* err) {
    if (read_error) return fail(err, shown + ": cannot read it: " + errno_text(read_error));
    if (r.changed || (r.ok && r.size != size))
        return fail(err, shown + ": changed while it was packed");
    if (!r.ok) return fail(err, shown + ": cannot pack it");
    return true;
}

}  // namespace

bool writer::add(const std::string& name, int in, const std::string& shown, std::string* err) {
    if (entries_.size() >= max_entries) return fail(err, shown_ + ": too many files for one bag");
    entry e;
    std::uint64_t size = 0;
    if (!entry_of(name, in, shown, e, size, err)) return false;
    e.offset = static_cast<std::uint32_t>(size_);

    // The header first, with the sizes and CRC still zero.
    if (!put(local_header(e), err)) return false;

    fd_source source(in);
    bag_sink sink(fd_, size_);
    token_file tokens(spill_dir_);
    e.packed = onex::pack(source, sink, tokens);
    const bool flushed = sink.flush();
    if (sink.too_large) return too_large(err);
    if (sink.error || !flushed)
        return fail(err, shown_ + ": cannot write the new bag: " + errno_text(sink.error));
    if (!read_sound(e.packed, source.error, size, shown, err)) return false;
    if (e.packed.packed != sink.written)
        return fail(err, shown + ": the packer's count differs from the bytes it wrote");
    size_ += sink.written;

    // Now the real method, flags, CRC and sizes, in place.
    const std::string fields = packing_fields(e);
    if (pwrite(fd_, fields.data(), fields.size(), e.offset + 6) !=
        static_cast<ssize_t>(fields.size()))
        return fail(err, shown_ + ": cannot write the new bag: " + errno_text(errno));
    entries_.push_back(e);
    return true;
}

bool writer::add(const file_to_pack& f, std::string* err) {
    const int in = open_to_pack(f, err);
    if (in < 0) return false;
    const bool added = add(f.name, in, f.shown, err);
    ::close(in);
    return added;
}

bool writer::add(packed_ahead& p, std::string* err) {
    if (entries_.size() >= max_entries) return fail(err, shown_ + ": too many files for one bag");
    if (!p.err.empty()) return fail(err, p.err);
    entry e = p.e;
    e.offset = static_cast<std::uint32_t>(size_);
    const std::string header = local_header(e);
    if (size_ + header.size() + p.bytes.size() > max_field) return too_large(err);
    if (p.bytes.size() != e.packed.packed)
        return fail(err, e.name + ": the packer's count differs from the bytes it wrote");
    if (!put(header, err)) return false;
    if (!p.bytes.copy_to(fd_))
        return fail(err, shown_ + ": cannot write the new bag: " + errno_text(p.bytes.error));
    size_ += e.packed.packed;
    entries_.push_back(e);
    return true;
}

// ------------------------------------------------------------------ spools

spool::~spool() {
    if (file_ >= 0) ::close(file_);
}

bool spool::write(const unsigned char* buf, std::size_t n) {
    if (file_ < 0 && memory_.size() + n <= limit_) {
        memory_.append(reinterpret_cast<const char*>(buf), n);
        return true;
    }
    return spill(buf, n);
}

// Past the memory limit: an unnamed file of the spill directory.
bool spool::spill(const unsigned char* buf, std::size_t n) {
    if (file_ < 0) {
        file_ = unnamed_file(dir_);
        if (file_ < 0) {
            error = errno;
            return false;
        }
    }
    if (!io::write_all(file_, reinterpret_cast<const char*>(buf), n)) {
        error = errno;
        return false;
    }
    spilled_ += n;
    return true;
}

bool spool::copy_to(int fd) {
    if (!io::write_all(fd, memory_.data(), memory_.size())) {
        error = errno;
        return false;
    }
    if (file_ < 0) return true;
    std::vector<char> buf(1 << 16);
    std::uint64_t at = 0;
    while (at < spilled_) {
        const ssize_t r = ::pread(file_, buf.data(), buf.size(), static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            error = r < 0 ? errno : EIO;
            return false;
        }
        if (!io::write_all(fd, buf.data(), static_cast<std::size_t>(r))) {
            error = errno;
            return false;
        }
        at += static_cast<std::uint64_t>(r);
    }
    return true;
}

std::unique_ptr<packed_ahead> pack_ahead(const file_to_pack& f, const std::string& spill_dir,
                                         std::size_t memory_limit) {
    auto p = std::make_unique<packed_ahead>(spill_dir, memory_limit);
    const int in = open_to_pack(f, &p->err);
    if (in < 0) return p;
    std::uint64_t size = 0;
    if (entry_of(f.name, in, f.shown, p->e, size, &p->err)) {
        fd_source source(in);
        token_file tokens(spill_dir);
        p->e.packed = onex::pack(source, p->bytes, tokens);
        if (p->bytes.error)
            p->err = f.shown + ": cannot hold its packed bytes: " + errno_text(p->bytes.error);
        else
            read_sound(p->e.packed, source.error, size, f.shown, &p->err);
    }
    ::close(in);
    return p;
}

bool writer::finish(std::string* err) {
    std::string central;
    for (const entry& e : entries_) {
        central += "PK\1\2";
        put_le16(central, made_by_dos_10);
        put_le16(central, version_10);
        central += packing_fields(e);
        put_le16(central, static_cast<std::uint32_t>(e.name.size()));
        put_le16(central, 0);  // extra field
        put_le16(central, 0);  // comment
        put_le16(central, 0);  // disk
        put_le16(central, 0);  // internal attributes
        put_le32(central, e.attributes);
        put_le32(central, e.offset);
        central += e.name;
    }
    const std::uint64_t start = size_;
    if (start + central.size() + 22 > max_field) return too_large(err);
    std::string end = "PK\5\6";
    put_le16(end, 0);
    put_le16(end, 0);
    put_le16(end, static_cast<std::uint32_t>(entries_.size()));
    put_le16(end, static_cast<std::uint32_t>(entries_.size()));
    put_le32(end, static_cast<std::uint32_t>(central.size()));
    put_le32(end, static_cast<std::uint32_t>(start));
    put_le16(end, 0);  // no comment
    if (!put(central + end, err)) return false;
    if (fsync(fd_) != 0)
        return fail(err, shown_ + ": cannot flush the new bag to disk: " + errno_text(errno));
    return true;
}

bool compare_with_packed(const std::string& path, const std::vector<entry>& entries,
                         std::string* err) {
    kvtool::bag_file f;
    if (!f.open(path)) return fail(err, std::string("cannot open it: ") + std::strerror(errno));
    std::vector<bag::entry> got;
    const bag::verdict v = bag::read_entries(f, got);
    if (v.what != bag::kind::whole)
        return fail(err, "not a whole bag: " + kvtool::verdict_text(v, f));
    if (got.size() != entries.size())
        return fail(err, "holds " + std::to_string(got.size()) + " entries, " +
                             std::to_string(entries.size()) + " were packed");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const entry& e = entries[i];
        const bag::entry& g = got[i];
        const std::string what = "entry " + std::to_string(i + 1) + " (" + e.name + ")";
        if (g.name != e.name) return fail(err, what + ": another name");
        if (g.size != e.packed.size) return fail(err, what + ": another size");
        if (g.packed != e.packed.packed) return fail(err, what + ": another packed size");
        if (g.crc != e.packed.crc) return fail(err, what + ": another CRC");
        if (g.method != e.packed.how) return fail(err, what + ": another method");
    }
    return true;
}

std::string packing_note(const onex::result& r) {
    if (r.how == onex::stored) return "stored";
    std::uint64_t saving = 0;
    if (r.size > 0 && r.packed < r.size) saving = (r.size - r.packed) * 100 / r.size;
    return std::string(r.how == onex::imploded ? "imploded " : "shrunk ") + std::to_string(saving) +
           "%";
}

}  // namespace bagwrite
