// The bag header check over any bytes of a file, against a model of the
// whole-bag rules (tests/bag_model.h): a file of at least five bytes
// beginning "PK\3\4" (or a spanning marker and then "PK\3\4") is a ZIP bag;
// whole, it needs the highest version its headers, methods, data
// descriptors and zip64 records call for; otherwise (end records that do
// not hold together or another that gives another directory, a gap before
// them, counts other than the records found, local headers or descriptors
// that disagree with the central directory, entries that overlap, a
// Unicode Path naming another name, a zip64 value that cannot be found) it
// is damaged (-4).  Anything else is not a bag (-3).  The reader is run
// over the file, and over the bytes in memory with first reads of several
// sizes, so that pieces outside the first read are fetched as well.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../tests/bag_model.h"
#include "fuzz_util.h"

#include "bagcheck.h"
#include "keltavox.h"

namespace {
std::string drive;

int judged(const uint8_t* data, size_t size, std::size_t head) {
    bag::memory_source src(data, size);
    const bag::verdict v = bag::judge(src, head);
    switch (v.what) {
    case bag::kind::whole: return v.needs;
    case bag::kind::damaged: return kvmodel::damaged;
    case bag::kind::not_zip: return kvmodel::not_zip;
    case bag::kind::unreadable: break;
    }
    return -2;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    drive = kvfuzz::scratch_dir("chk");
    setenv("KVOX_DRIVE_C", drive.c_str(), 1);
    host::dos::reset_drives();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const int want = kvmodel::model_needs(bytes);
    const std::string head = kvfuzz::shown(bytes.substr(0, 64));
    for (std::size_t first : {std::size_t{5}, std::size_t{64}, bag::head_size}) {
        const int got = judged(data, size, first);
        KVFUZZ_CHECK(got == want, head + " read " + std::to_string(first) + " first gave " +
                                      std::to_string(got) + ", not " + std::to_string(want));
    }
    kvfuzz::write_bytes(drive + "/B0001.ZIP", data, size);
    const int got = chk_file("C:\\B0001.ZIP");
    KVFUZZ_CHECK(got == want,
                 head + " gave " + std::to_string(got) + ", not " + std::to_string(want));
    return 0;
}
