// The packer and unpacker lookup over an INI file of any bytes, against a
// model of its rules: the file read as text (carriage returns dropped, a
// Ctrl-Z ending it) in pieces of at most 153 characters, each ending after
// a line feed, each taken as a C string; the section begins at a piece
// whose first nine characters are "[KELTAVOX" in any case and ends at one
// beginning "["; the first piece there beginning with the key in any case
// holds the value from the second character after the key, less one
// trailing line feed; a value of 80 characters or more is refused.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"

#include "keltavox.h"

namespace {

std::string drive;

std::vector<std::string> pieces(const std::string& file) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : file) {
        if (c == '\r') continue;
        if (c == '\x1a') break;
        cur += c;
        if (c == '\n' || cur.size() == 153) {
            out.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty()) out.push_back(cur);
    for (std::string& p : out) p = p.substr(0, p.find('\0'));  // C strings
    return out;
}

bool starts_nocase(const std::string& s, const std::string& prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (low(s[i]) != low(prefix[i])) return false;
    }
    return true;
}

// The result and the value.
std::pair<int, std::string> model(const std::string& file, const std::string& key) {
    const std::vector<std::string> ps = pieces(file);
    for (std::size_t i = 0; i < ps.size(); ++i) {
        if (!starts_nocase(ps[i], "[KELTAVOX")) continue;
        for (++i; i < ps.size(); ++i) {
            if (!ps[i].empty() && ps[i][0] == '[') break;
            if (!starts_nocase(ps[i], key)) continue;
            std::string value = ps[i].size() > key.size() + 1 ? ps[i].substr(key.size() + 1) : "";
            if (!value.empty() && value.back() == '\n') value.pop_back();
            if (value.size() >= 80) return {2, ""};
            return {0, value};
        }
    }
    return {1, ""};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    drive = kvfuzz::scratch_dir("ini");
    std::filesystem::create_directories(drive + "/GT/KELTA");
    setenv("KVOX_DRIVE_C", drive.c_str(), 1);
    setenv("GTPATH", "C:\\GT", 1);
    unsetenv("KELTA");
    host::dos::reset_drives();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::write_bytes(drive + "/GT/KELTA/KELTA.INI", data, size);
    const std::string file(reinterpret_cast<const char*>(data), size);
    for (const char* key : {"ZIP", "UNZIP"}) {
        // Exactly the callers' 80 characters, on the heap, so that a write
        // past them is caught.
        std::vector<char> found(80, 'u');
        found[79] = '\0';
        const std::string untouched(found.data());
        const int got = r_ini(key, found.data());
        const auto [want, value] = model(file, key);
        const std::string what =
            std::string(key) + " in \"" + kvfuzz::shown(file.substr(0, 400)) + "\"";
        KVFUZZ_CHECK(got == want,
                     what + ": " + std::to_string(got) + ", not " + std::to_string(want));
        if (got == 0)
            KVFUZZ_CHECK(std::string(found.data()) == value,
                         what + ": \"" + kvfuzz::shown(found.data()) + "\", not \"" +
                             kvfuzz::shown(value) + "\"");
        else
            KVFUZZ_CHECK(std::string(found.data()) == untouched, what + ": the buffer was written");
    }
    return 0;
}
