// The bag header check over any first bytes of a file: a ZIP bag is a file
// of at least five bytes beginning "PK\3\4", and its version is the fifth
// byte; anything else is not a bag (-3).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"

#define main keltavox_main
#include "../src/keltavox.cpp"
#undef main

namespace {
std::string drive;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    drive = kvfuzz::scratch_dir("chk");
    setenv("KVOX_DRIVE_C", drive.c_str(), 1);
    host::dos::reset_drives();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kvfuzz::write_bytes(drive + "/B0001.ZIP", data, size);
    const int got = chk_file("C:\\B0001.ZIP");
    const std::string head(reinterpret_cast<const char*>(data), size < 10 ? size : 10);
    const int want = size >= 5 && head.compare(0, 4, "PK\3\4") == 0 ? data[4] : -3;
    KVFUZZ_CHECK(got == want, kvfuzz::shown(head) + " gave " + std::to_string(got) + ", not " +
                                  std::to_string(want));
    return 0;
}
