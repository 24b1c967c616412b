// Faults a test asks the host layer for through the environment, so that
// failures no test could bring about on a healthy machine (a directory that
// cannot be read, a log on a disk that fills) are tried all the same.  Only
// test builds have them (KVOX_SEAMS): the programs as built for use read no
// such variable.
#pragma once

#include <cstdlib>
#include <string_view>

#include "host/host.h"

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

// A seam asked for by an environment variable set and not empty.
inline bool asked([[maybe_unused]] const char* name) {
#ifdef KVOX_SEAMS
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
#else
    return false;
#endif
}

// KVOX_TEST_NO_EXCHANGE: the file system refuses to exchange two names, so
// the keep-and-rename way is taken.
inline bool exchange_refused() { return asked("KVOX_TEST_NO_EXCHANGE"); }

// KVOX_TEST_NO_MODE: a new bag cannot be given the original's mode.
inline bool mode_fails() { return asked("KVOX_TEST_NO_MODE"); }

// KVOX_TEST_NO_NOREPLACE: the file system refuses to rename without
// replacing (RENAME_NOREPLACE), as some network file systems do.
inline bool noreplace_refused() { return asked("KVOX_TEST_NO_NOREPLACE"); }

// KVOX_TEST_NO_LINK: the file system makes no hard links either.
inline bool link_refused() { return asked("KVOX_TEST_NO_LINK"); }

// KVOX_SEAM_LOCK: a lock of exactly this DOS path (compared ignoring case)
// fails as on a file system that keeps no locks (ENOLCK).
inline bool lock_fails([[maybe_unused]] const char* path) {
#ifdef KVOX_SEAMS
    const char* v = std::getenv("KVOX_SEAM_LOCK");
    return v && path && same_nocase(std::string_view(v), std::string_view(path));
#else
    return false;
#endif
}

// KVOX_TEST_NO_THREADS: no thread can be started, as when the user's
// process limit is reached.
inline bool threads_refused() { return asked("KVOX_TEST_NO_THREADS"); }

// KVOX_TEST_STOP_AFTER_EXCHANGE=N: the machine stops right after the N-th
// exchange of the run, the one instant no tool can stop it in; 0 when not
// asked for.
inline long stop_after_exchange() {
#ifdef KVOX_SEAMS
    if (const char* v = std::getenv("KVOX_TEST_STOP_AFTER_EXCHANGE"); v && *v) return std::atol(v);
#endif
    return 0;
}

// KVOX_SEAM_BZIP2: the library kvunzip loads to decode bzip2 in place of
// `library`, libbz2 by its soname: one that is missing, or lacks the
// decoder.
inline const char* bzip2_library(const char* library) {
#ifdef KVOX_SEAMS
    if (const char* v = std::getenv("KVOX_SEAM_BZIP2"); v && *v) return v;
#endif
    return library;
}

}  // namespace host::seam
