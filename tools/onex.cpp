// Storing, and the choice between the methods.
//
// pack() reads the data once to size every choice and once more to write
// the one it takes.  The first pass parses it for Implode with the 8 KB
// window, counting its tokens as each of the four forms would code them,
// and feeds the same bytes to a Shrink encoder that only counts its bits.
// Both 8 KB forms' sizes come out exact (the writing pass parses the same
// way) and so does Shrink's; the 4 KB forms are sized from the 8 KB parse,
// with the matches they cannot reach as literals.  When one of those looks
// best, a parse with the 4 KB window sizes them exactly before the choice.
#include <memory>

#include "onex_core.h"

namespace onex {

result store(source& in, sink& out) {
    if (!in.rewind()) return {};
    detail::reader src(in);
    detail::bit_writer bits(out);
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
        const long n = src.read(buf.data(), buf.size());
        if (n <= 0) break;
        bits.put_bytes(buf.data(), static_cast<std::size_t>(n));
        if (!bits.ok()) break;
    }
    return detail::finished(stored, 0, src, bits);
}

namespace {

using detail::form;
using detail::tally;

constexpr form forms[4] = {{true, true}, {true, false}, {false, true}, {false, false}};

struct choice {
    method how = stored;
    int form = -1;  // into forms[], for Implode
    std::uint64_t bytes = 0;
};

// Of the sizes, the fewest bytes; storing on a tie, then Implode.
choice best(std::uint64_t stored_bytes, std::uint64_t shrunk_bytes, const std::uint64_t* imploded) {
    choice c{stored, -1, stored_bytes};
    for (int i = 0; i < 4; ++i)
        if (imploded[i] < c.bytes) c = {onex::imploded, i, imploded[i]};
    if (shrunk_bytes < c.bytes) c = {shrunk, -1, shrunk_bytes};
    return c;
}

}  // namespace

result pack(source& in, sink& out) {
    auto counts = std::make_unique<tally[]>(4);
    std::uint64_t size = 0, imploded[4];
    detail::shrink_counter shrinking;
    if (!detail::survey(in, 8192, forms, counts.get(), 4, size, &shrinking)) return {};
    for (int i = 0; i < 4; ++i) imploded[i] = detail::imploded_size(forms[i], counts[i]);
    const std::uint64_t shrunk_bytes = shrinking.bytes();
    choice c = best(size, shrunk_bytes, imploded);
    if (c.form >= 2) {
        std::uint64_t again = 0;
        if (!detail::survey(in, 4096, forms + 2, counts.get() + 2, 2, again)) return {};
        for (int i = 2; i < 4; ++i) imploded[i] = detail::imploded_size(forms[i], counts[i]);
        c = best(size, shrunk_bytes, imploded);
    }
    switch (c.how) {
    case onex::imploded:
        return detail::implode_with(in, out, forms[c.form], counts[c.form]);
    case shrunk:
        return shrink(in, out);
    default:
        return store(in, out);
    }
}

}  // namespace onex
