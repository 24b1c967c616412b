// Every 1.x method and form, and pack()'s choice, on arbitrary bytes,
// decoded again by the test decoders: the same bytes, the size and CRC-32
// the result says, and as many packed bytes as were written.
//
// Input: one byte for the size of the pieces the source reads in (1 to
// 256, or all at once for 0), then the data.
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "fuzz_util.h"
#include "onex/onex.h"
#include "onex_decode.h"

namespace {

class bytes_source : public onex::source {
public:
    bytes_source(const std::string& s, std::size_t piece) : s_(s), piece_(piece) {}
    long read(unsigned char* buf, std::size_t n) override {
        n = std::min({n, piece_, s_.size() - at_});
        std::memcpy(buf, s_.data() + at_, n);
        at_ += n;
        return static_cast<long>(n);
    }
    bool rewind() override {
        at_ = 0;
        return true;
    }

private:
    const std::string& s_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

class bytes_sink : public onex::sink {
public:
    bool write(const unsigned char* buf, std::size_t n) override {
        bytes.append(reinterpret_cast<const char*>(buf), n);
        return true;
    }
    std::string bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = data[0] ? data[0] : static_cast<std::size_t>(-1);
    const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto crc = static_cast<std::uint32_t>(crc32(crc32(0L, Z_NULL, 0),
                                                      reinterpret_cast<const Bytef*>(in.data()),
                                                      static_cast<uInt>(in.size())));
    for (int v = 0; v < 7; ++v) {
        bytes_source src(in, piece);
        bytes_sink out;
        onex::result r;
        switch (v) {
        case 0: r = onex::store(src, out); break;
        case 1: r = onex::shrink(src, out); break;
        case 2: r = onex::implode(src, out, 0); break;
        case 3: r = onex::implode(src, out, onex::implode_8k_window); break;
        case 4: r = onex::implode(src, out, onex::implode_literal_tree); break;
        case 5:
            r = onex::implode(src, out, onex::implode_8k_window | onex::implode_literal_tree);
            break;
        default: r = onex::pack(src, out); break;
        }
        const std::string what =
            "variant " + std::to_string(v) + ", " + std::to_string(in.size()) + " bytes";
        KVFUZZ_CHECK(r.ok, what);
        KVFUZZ_CHECK(r.size == in.size() && r.crc == crc && r.packed == out.bytes.size(), what);
        std::optional<std::string> back;
        switch (r.how) {
        case onex::stored: back = out.bytes; break;
        case onex::shrunk: back = onex_test::unshrink(out.bytes, r.size); break;
        case onex::imploded: back = onex_test::explode(out.bytes, r.flags, r.size); break;
        }
        KVFUZZ_CHECK(back.has_value(), what + ": not decodable");
        KVFUZZ_CHECK(*back == in, what + ": decoded to other bytes");
        if (v == 6) KVFUZZ_CHECK(r.packed <= in.size(), what + ": pack() grew the data");
    }
    return 0;
}
