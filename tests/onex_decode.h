// Decoders of Shrink and Implode for the tests, written from the format
// alone and sharing nothing with the encoders.  They are strict where the
// encoders promise something: a code the table does not hold yet, a match
// reaching before the data or past its end, or data running out is an
// error rather than something to repair.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace onex_test {

// The `size` bytes of a shrunk entry; nullopt when the data is not valid.
std::optional<std::string> unshrink(const std::string& packed, std::uint64_t size);

// The `size` bytes of an imploded entry with general-purpose `flags`.
std::optional<std::string> explode(const std::string& packed, std::uint16_t flags,
                                   std::uint64_t size);

}  // namespace onex_test
