// Shared pieces of the fuzz targets: a scratch directory standing for drive
// C:, and a check that names the property it found broken.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "host/dos/dosfs.h"

namespace kvfuzz {

// libFuzzer closes standard error under -close_fd_mask; what a broken
// property says goes out on a copy taken before that.
inline int report_fd = 2;

[[noreturn]] inline void broken(const char* what, const std::string& detail) {
    std::string text = std::string("property broken: ") + what + ": " + detail + "\n";
    (void)!::write(report_fd, text.data(), text.size());
    abort();
}

#define KVFUZZ_CHECK(cond, detail)                    \
    do {                                              \
        if (!(cond)) ::kvfuzz::broken(#cond, detail); \
    } while (0)

// Printable form of bytes for a report.
inline std::string shown(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 32 && c < 127 && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// A fresh scratch directory, removed when the process ends.
inline std::string scratch_dir(const char* what) {
    report_fd = dup(2);
    if (report_fd < 0) report_fd = 2;
    std::string tmpl = std::string("/tmp/kvfuzz-") + what + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    static std::string dir;
    dir = tmpl;
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    return dir;
}

inline void write_bytes(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && std::fwrite(data, 1, size, f) != size) abort();
    std::fclose(f);
}

}  // namespace kvfuzz
