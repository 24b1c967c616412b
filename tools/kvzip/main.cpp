// kvzip: the packer, in place of the DOS PKZIP (kvzip.h says what it
// does).  The program checks its arguments and packs.
#include <malloc.h>
#include <signal.h>

#include "common/ziptool.h"
#include "host/sys/sysio.h"
#include "kvzip/kvzip.h"

using namespace kvtool;

int main(int argc, char** argv) {
    if (io::asks_version(argc, argv)) return io::print_version("kvzip");
    start_tool("KVZIP");
    // Past a file size limit a write fails and the bag is given up cleanly,
    // rather than the signal ending us half-way.
    signal(SIGXFSZ, SIG_IGN);
    // Each packing thread sets up tables of its own.  Taken from its heap,
    // grown in large steps, rather than each mapped and unmapped apart,
    // they do not make the threads wait on each other for the address
    // space: a bag of small packets packs in half the time.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TOP_PAD, 4 << 20);
    if (argc != 4 || !is_option(argv[1], 'm')) {
        log_error("usage: kvzip /m BAG PATTERN");
        return exit_usage;
    }
    kvzip::job j;
    j.bag_dos = argv[2];
    j.pattern_dos = argv[3];
    j.unzip = info_zip_path("KVOX_UNZIP", "/usr/bin/unzip");
    return log_status(kvzip::pack(j));
}
