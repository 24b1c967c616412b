// DOS wildcard matching against a model written from the DOS kernel's
// rules: the pattern's last component becomes an 11-byte name (8 and 3,
// blank-padded, upper case; "*" fills the rest of its field with "?" and
// drops what follows it there; longer fields are cut), a name must be one a
// directory entry can hold (1 to 8 characters and, after one point, 1 to 3),
// and the 11 bytes match where the pattern has "?" or the same byte.
//
// Input: the pattern, a NUL, the name.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_util.h"
#include "host/dos/dosfs.h"

namespace {

char up(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

void field(const std::string& src, std::string& out, std::size_t at, std::size_t width) {
    for (std::size_t i = 0; i < width && i < src.size(); ++i) {
        if (src[i] == '*') {
            for (std::size_t j = i; j < width; ++j) out[at + j] = '?';
            return;
        }
        out[at + i] = up(src[i]);
    }
}

std::string pattern11(const std::string& p) {
    std::string out(11, ' ');
    const std::size_t dot = p.find('.');
    field(p.substr(0, dot), out, 0, 8);
    if (dot != std::string::npos) field(p.substr(dot + 1), out, 8, 3);
    return out;
}

std::optional<std::string> name11(const std::string& n) {
    const std::size_t dot = n.find('.');
    const std::string base = n.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : n.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos ||
        (dot != std::string::npos && ext.empty()))
        return std::nullopt;
    std::string out(11, ' ');
    for (std::size_t i = 0; i < base.size(); ++i) out[i] = up(base[i]);
    for (std::size_t i = 0; i < ext.size(); ++i) out[8 + i] = up(ext[i]);
    return out;
}

bool model(const std::string& pattern, const std::string& name) {
    const std::optional<std::string> n = name11(name);
    if (!n) return false;
    const std::string p = pattern11(pattern);
    for (std::size_t i = 0; i < 11; ++i)
        if (p[i] != '?' && p[i] != (*n)[i]) return false;
    return true;
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = in.find('\0');
    const std::string pattern = in.substr(0, nul);
    std::string name = nul == std::string::npos ? "" : in.substr(nul + 1);
    name = name.substr(0, name.find('\0'));
    const std::string what =
        "\"" + kvfuzz::shown(pattern) + "\" against \"" + kvfuzz::shown(name) + "\"";

    const bool got = host::dos::wild_match(pattern.c_str(), name.c_str());
    KVFUZZ_CHECK(got == model(pattern, name), what);
    // Case never matters, on either side.
    KVFUZZ_CHECK(host::dos::wild_match(lower(pattern).c_str(), lower(name).c_str()) == got, what);
    // "*.*" takes every name an entry can hold, and every such name without
    // wildcards takes itself.
    const bool storable = name11(name).has_value();
    KVFUZZ_CHECK(host::dos::wild_match("*.*", name.c_str()) == storable, what);
    if (storable && name.find_first_of("*?") == std::string::npos)
        KVFUZZ_CHECK(host::dos::wild_match(name.c_str(), name.c_str()), what);
    return 0;
}
