// Faults a test asks the host layer for through the environment, so that
// failures no test could bring about on a healthy machine (a directory that
// cannot be read, a log on a disk that fills) are tried all the same.  Only
// test builds have them (KVOX_SEAMS): the programs as built for use read no
// such variable.
#pragma once

#include <cstdlib>
#include <string_view>

#include "host.h"

namespace host::seam {

// KVOX_SEAM_SEARCH: a search given exactly this pattern (its DOS text,
// compared ignoring case) fails as a directory that cannot be read.
inline bool search_fails([[maybe_unused]] const char* pattern) {
#ifdef KVOX_SEAMS
    const char* v = std::getenv("KVOX_SEAM_SEARCH");
    return v && pattern && same_nocase(std::string_view(v), std::string_view(pattern));
#else
    return false;
#endif
}

// KVOX_SEAM_LOG: the size the log file may grow to: a write of ours that
// would make it longer writes what fits and fails, as on a full disk; -1
// when the log has all the room it needs.
inline long long log_room() {
#ifdef KVOX_SEAMS
    const char* v = std::getenv("KVOX_SEAM_LOG");
    if (v && *v) return std::strtoll(v, nullptr, 10);
#endif
    return -1;
}

}  // namespace host::seam
