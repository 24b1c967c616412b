// Little-endian fields of ZIP records, read and written by the tests and
// their models: the one reader and writer of them in tests/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kvtest {

// The `bytes`-byte field at `at` of b (std::out_of_range past its end).
inline std::uint64_t get_le(const std::string& b, std::uint64_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b.at(at + i));
    return v;
}

// v as a `bytes`-byte field appended to out.
inline void put_le(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The `bytes`-byte field at `at` of b set to v.
inline void set_le(std::string& b, std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.at(at + i) = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace kvtest
