// Placeholder: stores only, until the 1.x encoders land.
#include "onex.h"

#include <zlib.h>

namespace onex {

result store(source& in, sink& out) {
    result r;
    if (!in.rewind()) return r;
    unsigned char buf[65536];
    uLong crc = crc32(0L, Z_NULL, 0);
    for (;;) {
        long n = in.read(buf, sizeof buf);
        if (n < 0) return r;
        if (n == 0) break;
        crc = crc32(crc, buf, static_cast<uInt>(n));
        if (!out.write(buf, static_cast<std::size_t>(n))) return r;
        r.size += static_cast<std::uint64_t>(n);
    }
    r.ok = true;
    r.how = stored;
    r.packed = r.size;
    r.crc = static_cast<std::uint32_t>(crc);
    return r;
}

result shrink(source&, sink&) { return {}; }
result implode(source&, sink&, std::uint16_t) { return {}; }
result pack(source& in, sink& out) { return store(in, out); }

}  // namespace onex
