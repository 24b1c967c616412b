// Packs one file with onex::pack() (or one method) into another, and says
// on standard output what it chose, the sizes, the time the packing took
// and the peak resident size.  For bench/encode.py.
//   onex_pack IN OUT [store|shrink|implode FLAGS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "onex/onex.h"

namespace {

class file_source : public onex::source {
public:
    explicit file_source(FILE* f) : f_(f) {}
    long read(unsigned char* buf, std::size_t n) override {
        const std::size_t got = std::fread(buf, 1, n, f_);
        return got == 0 && std::ferror(f_) ? -1 : static_cast<long>(got);
    }
    bool rewind() override { return std::fseek(f_, 0, SEEK_SET) == 0; }

private:
    FILE* f_;
};

class file_sink : public onex::sink {
public:
    explicit file_sink(FILE* f) : f_(f) {}
    bool write(const unsigned char* buf, std::size_t n) override {
        return std::fwrite(buf, 1, n, f_) == n;
    }

private:
    FILE* f_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: onex_pack IN OUT [store|shrink|implode FLAGS]\n");
        return 2;
    }
    FILE* in = std::fopen(argv[1], "rb");
    FILE* out = std::fopen(argv[2], "wb");
    if (!in || !out) {
        std::perror("onex_pack");
        return 2;
    }
    file_source src(in);
    file_sink dst(out);
    const char* how = argc > 3 ? argv[3] : "pack";
    const auto t0 = std::chrono::steady_clock::now();
    onex::result r;
    if (!std::strcmp(how, "store"))
        r = onex::store(src, dst);
    else if (!std::strcmp(how, "shrink"))
        r = onex::shrink(src, dst);
    else if (!std::strcmp(how, "implode"))
        r = onex::implode(src, dst, static_cast<std::uint16_t>(argc > 4 ? std::atoi(argv[4]) : 6));
    else
        r = onex::pack(src, dst);
    const bool closed = std::fclose(out) == 0;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fclose(in);
    // The peak resident size of this program's own memory (getrusage's
    // counts the program that started it as well, across exec).
    long peak_kib = -1;
    if (FILE* st = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, st))
            if (std::sscanf(line, "VmHWM: %ld kB", &peak_kib) == 1) break;
        std::fclose(st);
    }
    std::printf(
        "{\"ok\": %s, \"method\": %d, \"flags\": %d, \"size\": %llu, \"packed\": %llu, "
        "\"crc\": %lu, \"seconds\": %.6f, \"maxrss_kib\": %ld}\n",
        r.ok && closed ? "true" : "false", r.how, r.flags, static_cast<unsigned long long>(r.size),
        static_cast<unsigned long long>(r.packed), static_cast<unsigned long>(r.crc), seconds,
        peak_kib);
    return r.ok && closed ? 0 : 1;
}
