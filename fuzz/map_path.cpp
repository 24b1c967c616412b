// DOS path mapping over any text, on a small tree with names in several
// cases, a blank, links inside the drive, a large directory and a second
// drive.  Whatever the
// path: the result lies under the root of the drive the path names (never
// above it through "..", never on another drive), holds no "." or ".."
// component, names the same components ignoring case, and exists, unless
// allow_new let its last component be new, spelled as written, in a
// directory that exists.
//
// Input: one byte whose lowest bit is allow_new, then the path.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "host/dos/dosfs.h"

namespace {

std::string c_root, d_root;

void put(const std::string& path, bool dir) {
    if (dir) {
        std::filesystem::create_directories(path);
    } else {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        kvfuzz::write_bytes(path, reinterpret_cast<const uint8_t*>("x"), 1);
    }
}

std::vector<std::string> split(const std::string& s, bool dos) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == '/' || (dos && c == '\\')) {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

bool same_nocase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string top = kvfuzz::scratch_dir("map");
    c_root = top + "/c drive";
    d_root = top + "/D";
    for (const char* d : {"MAILOUT", "Mail", "A/B/C", "a", "x y", "KVOXWRK.$$$", "GT/KELTA"})
        put(c_root + "/" + d, true);
    for (const char* f : {"MAILOUT/B0001.ZIP", "MAILOUT/b0001.zip", "A/file.txt", "A/B/FILE.TXT",
                          "x y/z.txt", "GT/KELTA/KELTA.INI"})
        put(c_root + "/" + f, false);
    // A directory large enough that other spellings of short names are
    // tried one by one rather than read.
    for (int i = 0; i < 400; ++i) put(c_root + "/MANY/N" + std::to_string(1000000 + i), false);
    for (const char* f : {"MANY/b1.z", "MANY/B1.z", "MANY/b2.z", "MANY/Ab"})
        put(c_root + "/" + f, false);
    put(d_root + "/MAILOUT/G0001.ZIP", false);
    put(top + "/outside/SECRET", false);
    std::filesystem::create_directory_symlink("A/B", c_root + "/LINK");
    std::filesystem::create_symlink("nowhere", c_root + "/DANGLE");
    setenv("KVOX_DRIVE_C", c_root.c_str(), 1);
    setenv("KVOX_DRIVE_D", d_root.c_str(), 1);
    unsetenv("KVOX_DRIVE_E");
    if (chdir((c_root + "/A/B").c_str()) != 0) abort();
    host::dos::reset_drives();
    c_root = host::dos::drive_root('C');
    d_root = host::dos::drive_root('D');
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool allow_new = data[0] & 1;
    std::string path(reinterpret_cast<const char*>(data + 1), size - 1);
    path = path.substr(0, path.find('\0'));
    std::string host;
    if (!host::dos::map_path(path.c_str(), host, allow_new)) return 0;
    const std::string what = "\"" + kvfuzz::shown(path) + "\" -> \"" + kvfuzz::shown(host) + "\"";

    // The drive it names, and the components it names there.
    std::string rest = path;
    char letter = 'C';
    if (rest.size() >= 2 && rest[1] == ':' &&
        ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'))) {
        letter = static_cast<char>(rest[0] & ~0x20);
        rest = rest.substr(2);
    }
    KVFUZZ_CHECK(letter == 'C' || letter == 'D', what);
    const std::string root = letter == 'C' ? c_root : d_root;
    std::vector<std::string> want;
    if (letter == 'C' && (rest.empty() || (rest[0] != '\\' && rest[0] != '/'))) want = {"A", "B"};
    for (const std::string& name : split(rest, true)) {
        if (name == ".") continue;
        if (name == "..") {
            if (!want.empty()) want.pop_back();
            continue;
        }
        want.push_back(name);
    }

    KVFUZZ_CHECK(host == root || host.compare(0, root.size() + 1, root + "/") == 0, what);
    const std::vector<std::string> got = split(host.substr(root.size()), false);
    KVFUZZ_CHECK(got.size() == want.size(), what);
    for (std::size_t i = 0; i < got.size(); ++i) {
        KVFUZZ_CHECK(got[i] != "." && got[i] != "..", what);
        KVFUZZ_CHECK(same_nocase(got[i], want[i]), what);
    }
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0) {
        KVFUZZ_CHECK(allow_new && !want.empty(), what + ": does not exist");
        KVFUZZ_CHECK(got.back() == want.back(), what + ": a new name not as written");
        const std::string parent = host.substr(0, host.rfind('/'));
        KVFUZZ_CHECK(::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode),
                     what + ": no directory for it");
    }
    return 0;
}
